/*
 * Test control of the geometric-model framework's resampling support: the
 * framework refusing the tiles a model reports (kmod_BoundingArea returning
 * a report). For tests and tools only.
 */
#ifndef XFORMLIB_KMOD_TESTCTL_H
#define XFORMLIB_KMOD_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* While refuse is non-zero, kmod_BoundingArea still stores the extent and
 * then returns a new report "Tile refused" (severity 2) that the caller
 * owns; 0 accepts again. */
void ktc_BoundingAreaRefuse(int32_t refuse);

#ifdef __cplusplus
}
#endif

#endif
