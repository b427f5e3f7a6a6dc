/*
 * Test control of message boxes: queue the answers a person would give, be
 * told of questions nobody expected, and read the questions and messages
 * that were shown. For tests and tools only.
 */
#ifndef SCRIPTUI_KOML_DIALOG_TESTCTL_H
#define SCRIPTUI_KOML_DIALOG_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends an answer (KOML_ANSWER_*) for the next question asked. */
void ktc_DialogAnswerPush(int32_t answer);
void ktc_DialogAnswersClear(void);
/* Answers still queued. */
int32_t ktc_DialogAnswersPending(void);
/* Boxes shown since the last clear: kind is "yesno", "yesnocancel", "file"
 * (a file chooser, its title the text), "text" (a text prompt, its question),
 * "query", "error", "warning", "info" or "message". A query's text is
 * recorded as the question; its labels through ktc_DialogShownLabels. */
int32_t ktc_DialogShownCount(void);
const char *ktc_DialogShownText(int32_t index);
const char *ktc_DialogShownKind(int32_t index);
/* "first|second" for a query, "" otherwise. */
const char *ktc_DialogShownLabels(int32_t index);
void ktc_DialogShownClear(void);
/* Questions asked with no answer queued since the last clear; the handler
 * (null: none) is called with the question's text as it is asked, so that
 * a test can fail at once. The clear also resets the count. */
int32_t ktc_DialogUnexpectedCount(void);
typedef void (*Ktc_DialogUnexpectedHandler)(const char *kind, const char *text);
void ktc_DialogUnexpectedHandlerSet(Ktc_DialogUnexpectedHandler handler);
/* The lasting message of koml_ShowMessage, or null when none is shown. */
const char *ktc_DialogLastingMessage(void);

#ifdef __cplusplus
}
#endif

#endif
