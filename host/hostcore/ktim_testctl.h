/*
 * Test control of the host clock: a fixed time that ktim_Now answers until it
 * is cleared. For tests and tools only.
 */
#ifndef HOSTCORE_KTIM_TESTCTL_H
#define HOSTCORE_KTIM_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the clock at `seconds` since 1970; 0 lets the system clock run again. */
void ktc_TimeClockSet(int64_t seconds);

#ifdef __cplusplus
}
#endif

#endif
