/*
 * Text parts: a multi-line text with an insertion point and a selection.
 * Positions count a line break as two (the host's text control keeps line
 * breaks as carriage return and line feed), so koml_TextGetString gives the
 * text with "\r\n" breaks and its byte length equals the last position;
 * koml_StringPartValueGet gives the same text with "\n" breaks.
 */
#ifndef SCRIPTUI_KOML_TEXT_H
#define SCRIPTUI_KOML_TEXT_H

#include <stdint.h>
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends `text` as it is (the caller ends it with "\n" when it wants a line
 * break); the insertion point moves to the end. A null text appends nothing. */
void koml_TextAppendLine(Koml_Part *part, const char *text, Kerr_ErrorReport **err);
/* Replaces the whole text (null: empty); insertion point and selection at 0. */
void koml_TextSetString(Koml_Part *part, const char *text, Kerr_ErrorReport **err);
/* The whole text with "\r\n" line breaks, a new heap string. */
char *koml_TextGetString(Koml_Part *part, Kerr_ErrorReport **err);
/* The position after the last character. */
int32_t koml_TextGetLastPosition(Koml_Part *part, Kerr_ErrorReport **err);
/* Selects [start, end) (positions are kept within the text and ordered; a
 * position inside a line break moves to its start). */
void koml_TextSetSelection(Koml_Part *part, int32_t start, int32_t end, Kerr_ErrorReport **err);
/* Removes the selected text; the insertion point goes to where it was. */
void koml_TextCut(Koml_Part *part, Kerr_ErrorReport **err);
int32_t koml_TextGetInsertionPosition(Koml_Part *part, Kerr_ErrorReport **err);
/* The selection's ends (equal when nothing is selected). */
void koml_TextGetSelection(Koml_Part *part, int32_t *start, int32_t *end, Kerr_ErrorReport **err);
void koml_TextSetInsertionPosition(Koml_Part *part, int32_t position, Kerr_ErrorReport **err);
/* The font the text is shown in (recorded). */
void koml_TextFontSet(Koml_Part *part, const char *font, Kerr_ErrorReport **err);

/* Test control: the selected text ("\n" breaks), the font, selection ends. */
const char *ktc_OmlTextSelection(Koml_Part *part);
const char *ktc_OmlTextFont(Koml_Part *part);
int32_t ktc_OmlTextSelectionStart(Koml_Part *part);
int32_t ktc_OmlTextSelectionEnd(Koml_Part *part);

#ifdef __cplusplus
}
#endif

#endif
