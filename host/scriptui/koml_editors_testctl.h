/*
 * Test control of the host's editors: play the person in the projection
 * chooser, the ASCII import, the attribute editor and the transform editor.
 * For tests and tools only.
 */
#ifndef SCRIPTUI_KOML_EDITORS_TESTCTL_H
#define SCRIPTUI_KOML_EDITORS_TESTCTL_H

#include <stdint.h>
#include "host/scriptui/koml_editors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The projection chooser: the parameters it edits (null when closed), the
 * flag it was opened with, the number of openings; the next opening fails;
 * closing calls the callback with `accepted` and returns its code (-1 when
 * no chooser is open). The test edits the parameters in place before
 * closing, as the person would. */
Kprj_ProParameters *ktc_PrjEditorParameters(void);
int32_t ktc_PrjEditorIsOld(void);
int32_t ktc_PrjEditorOpenCount(void);
void ktc_PrjEditorFailNext(void);
int32_t ktc_PrjEditorClose(int32_t accepted);
/* The text koml_ProjectionInfoShow put into a part is the part's value. */

/* The ASCII import: the file field (0-based, -1 none) each column takes
 * (null: the i-th), head lines to skip, the separator (0: blanks, tabs and
 * commas), cancel the next import; the last import's file. */
void ktc_ImportFieldsSet(const int32_t *fields, int32_t count);
void ktc_ImportSkipLinesSet(int32_t lines);
void ktc_ImportSeparatorSet(char separator);
void ktc_ImportCancelNext(void);
const char *ktc_ImportLastFile(void);

/* The attribute editor: the next kced_Init fails; the open editor count; an
 * editor's file and layer; closing it (its close callback, then it is
 * freed; returns the callback's code, -1 for an editor not open). */
void ktc_CedInitFailNext(void);
int32_t ktc_CedOpenCount(void);
const char *ktc_CedFile(Kced_Editor *editor);
const char *ktc_CedLayer(Kced_Editor *editor);
int32_t ktc_CedClose(Kced_Editor *editor);

/* The transform editor: whether the host can edit transforms (default 0:
 * kmod_XFormIsEditable gives null), and what an edit gives: a copy of
 * `result` (null: the person cancelled), or a failure when `fail`. */
void ktc_XFormEditableSet(int32_t editable);
void ktc_XFormEditResultSet(const Kxfr_XForm *result, int32_t fail);
int32_t ktc_XFormEditCount(void);

void ktc_WindowsVersionSet(int32_t version);

#ifdef __cplusplus
}
#endif

#endif
