/*
 * Test control of progress meters: press cancel at the n-th poll, and read
 * what the meters showed. For tests and tools only.
 */
#ifndef HOSTCORE_KMET_TESTCTL_H
#define HOSTCORE_KMET_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The n-th cancel query from now (n = 1: the next) finds the button pressed;
 * 0 disarms. Applies to whichever meter is polled. */
void ktc_MeterPressCancelAtPoll(int64_t n);
/* Cancel queries made since the process started. */
int64_t ktc_MeterPollCount(void);
/* Meters open now, and meters created since the process started. */
int32_t ktc_MeterOpenCount(void);
int64_t ktc_MeterCreatedCount(void);
/* Last task name and percentage shown by any meter (null / -1 when none). */
const char *ktc_MeterLastTask(void);
double ktc_MeterLastPercent(void);
/* Called with the meter's task (null when it has none) and the percentage at
 * every print of any meter, in place of the terminal line; null restores
 * the terminal line. */
typedef void (*Ktc_MeterPrintHook)(const char *task, double percent, void *clientData);
void ktc_MeterPrintHookSet(Ktc_MeterPrintHook hook, void *clientData);

#ifdef __cplusplus
}
#endif

#endif
