/*
 * Test control of message boxes: queue the answers a person would give and
 * read the questions and messages that were shown. For tests and tools only.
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
/* Boxes shown since the last clear: kind is "yesno", "yesnocancel",
 * "error", "warning" or "info". */
int32_t ktc_DialogShownCount(void);
const char *ktc_DialogShownText(int32_t index);
const char *ktc_DialogShownKind(int32_t index);
void ktc_DialogShownClear(void);

#ifdef __cplusplus
}
#endif

#endif
