/*
 * Test control of the projection layer: a prepared projection that lacks one
 * of its conversions, as some projections of the host do. For tests only.
 */
#ifndef HOSTCORE_KPRJ_TESTCTL_H
#define HOSTCORE_KPRJ_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next projection that kprj_ProjectionInit prepares successfully has
 * no `forward` (geographic to map) conversion when `forward` is non-zero,
 * and no `inverse` (map to geographic) when `inverse` is non-zero. Fires
 * once; (0, 0) disarms. */
void ktc_ProjectionLackNext(int32_t forward, int32_t inverse);

#ifdef __cplusplus
}
#endif

#endif
