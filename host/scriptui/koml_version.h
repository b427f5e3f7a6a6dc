/*
 * The version of the windowing system the dialog runtime runs on, as the
 * host reports it to plug-ins that draw differently per version.
 */
#ifndef SCRIPTUI_KOML_VERSION_H
#define SCRIPTUI_KOML_VERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The windowing system's version number; cannot fail. */
int32_t koml_WindowsVersionGet(void);

#ifdef __cplusplus
}
#endif

#endif
