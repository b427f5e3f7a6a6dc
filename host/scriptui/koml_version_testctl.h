/*
 * Test control of the windowing system's version that the dialog runtime
 * reports. For tests and tools only.
 */
#ifndef SCRIPTUI_KOML_VERSION_TESTCTL_H
#define SCRIPTUI_KOML_VERSION_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes koml_WindowsVersionGet report `version` from now on. */
void ktc_OmlWindowsVersionSet(int32_t version);

#ifdef __cplusplus
}
#endif

#endif
