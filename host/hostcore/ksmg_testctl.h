/*
 * Test control of the session log and the process exit. For tests and tools
 * only.
 */
#ifndef HOSTCORE_KSMG_TESTCTL_H
#define HOSTCORE_KSMG_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lines logged since the last clear, oldest first. */
int32_t ktc_LogCount(void);
const char *ktc_LogText(int32_t index);   /* null past the end */
int32_t ktc_LogLevel(int32_t index);      /* -1 past the end */
void ktc_LogClear(void);
/* Non-zero: log lines are kept but not written to stderr. */
void ktc_LogQuiet(int32_t quiet);

/* Calls `hook`(code) in place of ending the process; null restores the
 * real exit. */
typedef void (*Ktc_ProcessExitHook)(int32_t code);
void ktc_ProcessExitHookSet(Ktc_ProcessExitHook hook);

#ifdef __cplusplus
}
#endif

#endif
