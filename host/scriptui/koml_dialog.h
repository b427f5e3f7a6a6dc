/*
 * Message boxes of the dialog-script runtime. Headless: each question is
 * answered from a queue that test control fills (koml_dialog_testctl.h);
 * a question asked with the queue empty is an unexpected box: it is counted
 * (and reported to the test's handler, if one is set) and answered with the
 * answer that changes nothing: "no" for yes/no, "cancel" for
 * yes/no/cancel, the first button for a two-button query.
 */
#ifndef SCRIPTUI_KOML_DIALOG_H
#define SCRIPTUI_KOML_DIALOG_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers queued by test control. */
enum { KOML_ANSWER_NO = 0, KOML_ANSWER_YES = 1, KOML_ANSWER_CANCEL = 2 };

/* Asks `text`; 1 for yes, 0 for no. `parent` is the owning frame or null. */
int32_t koml_DialogYesNo(void *parent, const char *text, Kerr_ErrorReport **err);
/* Asks `text`; 0 yes, 1 no, 2 cancel. */
int32_t koml_DialogYesNoCancel(void *parent, const char *text, Kerr_ErrorReport **err);
/* Asks `text` with two buttons labelled `first` and `second` (e.g. "Cancel",
 * "OK"); 1 when the second is pressed, 0 for the first. `root` is the
 * dialog root or null. A queued KOML_ANSWER_YES presses the second button,
 * any other answer the first. */
int32_t koml_QueryYesNo(void *root, const char *text, const char *first, const char *second);
/* Shows a message; the text is recorded for test control. */
void koml_DialogError(void *parent, const char *text, Kerr_ErrorReport **err);
void koml_DialogWarning(void *parent, const char *text, Kerr_ErrorReport **err);
void koml_DialogInfo(void *parent, const char *text, Kerr_ErrorReport **err);
void koml_DialogMessage(void *parent, const char *text, Kerr_ErrorReport **err);
/* A message that stays up without a button until koml_RemoveMessage;
 * `flag` is recorded. Showing another replaces it. */
void koml_ShowMessage(void *root, const char *text, int32_t flag);
void koml_RemoveMessage(void *root);

#ifdef __cplusplus
}
#endif

#endif
