/*
 * Host preferences, by category and name. Headless, the store is in memory
 * and only test control fills it (kpmg_testctl.h); a missing preference
 * gives the caller's default.
 */
#ifndef HOSTCORE_KPMG_H
#define HOSTCORE_KPMG_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stores the colour preference `name` of `category` as red, green, blue in
 * rgb[0..2], on the scale the defaults use (the callers pass 0..255). A
 * missing preference gives the defaults without a report. A stored value that
 * is not three numbers is a report, and rgb then holds the defaults. A null
 * category, name or rgb is a report (rgb, when given, holds the defaults).
 */
void kpmg_GetColorPreference(const char *category, const char *name, double defaultRed, double defaultGreen,
                             double defaultBlue, double *rgb, Kerr_ErrorReport **err);

/* The boolean preference `name` of `category` (1 or 0); `defaultValue` when
 * it is missing or its text is not a boolean word or number. */
int32_t kpmg_GetBooleanPreference(const char *category, const char *name, int32_t defaultValue);

/* The number preference `name` of `category`; `defaultValue` when it is
 * missing or its text is not one finite number. */
double kpmg_GetNumberPreference(const char *category, const char *name, double defaultValue);

#ifdef __cplusplus
}
#endif

#endif
