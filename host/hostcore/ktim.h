/*
 * Times as text: the host's conversion of a time stamp to the form people
 * read in information dialogs.
 */
#ifndef HOSTCORE_KTIM_H
#define HOSTCORE_KTIM_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds since 1970 as a new heap text in the form of ctime: local time,
 * "Www Mmm dd hh:mm:ss yyyy\n". A time the C library cannot convert is a
 * report and null. */
char *ktim_TimeConvert(int64_t seconds, Kerr_ErrorReport **err);
/* The host's clock: seconds since 1970 (the test clock while one is set,
 * ktim_testctl.h). */
int64_t ktim_Now(void);

#ifdef __cplusplus
}
#endif

#endif
