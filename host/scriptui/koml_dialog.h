/*
 * Message boxes of the dialog-script runtime. Headless: each question is
 * answered from a queue that test control fills (koml_dialog_testctl.h);
 * with the queue empty a yes/no question is answered "no" and a
 * yes/no/cancel question "cancel", the answers that change nothing.
 */
#ifndef SCRIPTUI_KOML_DIALOG_H
#define SCRIPTUI_KOML_DIALOG_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KOML_ANSWER_NO = 0, KOML_ANSWER_YES = 1, KOML_ANSWER_CANCEL = 2 };

/* Asks `text`; 1 for yes, 0 for no. `parent` is the owning frame or null. */
int32_t koml_DialogYesNo(void *parent, const char *text, Kerr_ErrorReport **err);
/* Asks `text`; 1 yes, 0 no, 2 cancel. */
int32_t koml_DialogYesNoCancel(void *parent, const char *text, Kerr_ErrorReport **err);
/* Shows a message; the text is recorded for test control. */
void koml_DialogError(void *parent, const char *text, Kerr_ErrorReport **err);
void koml_DialogWarning(void *parent, const char *text, Kerr_ErrorReport **err);
void koml_DialogInfo(void *parent, const char *text, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
