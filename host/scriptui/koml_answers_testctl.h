/*
 * Test control of the file chooser and the text prompt: queue the answers a
 * person would give when a dialog control asks for a file or a text (a
 * command line holding `$file` or `$text`, see host/README.md). Each asking
 * takes the next answer of its kind; a null answer is the person's Cancel.
 * An asking with no answer queued is unexpected: it is counted and passed to
 * the handler of koml_dialog_testctl.h (kind "file" or "text"), its command
 * line fails with a report, and nothing waits. Every asking is recorded with
 * the shown boxes (ktc_DialogShownKind "file" or "text", the text the
 * chooser's title or the prompt's question). For tests and tools only.
 */
#ifndef SCRIPTUI_KOML_ANSWERS_TESTCTL_H
#define SCRIPTUI_KOML_ANSWERS_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next file chooser answers `path`; null: the person cancels it. */
void ktc_FileAnswerPush(const char *path);
/* The next text prompt answers `text`; null: the person cancels it. */
void ktc_TextAnswerPush(const char *text);
/* Forgets the queued chooser and prompt answers (not the question boxes'
 * answers of ktc_DialogAnswerPush). */
void ktc_AnswersClear(void);
/* Chooser and prompt answers still queued. */
int32_t ktc_AnswersPending(void);

#ifdef __cplusplus
}
#endif

#endif
