/*
 * Helpers that the block-side triangulation files share: the unit factors
 * of the block and whether its reference is geographic.
 */
#ifndef CAMERA_TRIANGULATION_TRI_INTEGRATION_INTERNAL_H
#define CAMERA_TRIANGULATION_TRI_INTEGRATION_INTERNAL_H

#include <stdint.h>
#include "blockkit/core/records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kprj.h"
#include "host/xformlib/kmod.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the block's reference projection is geographic (type 0, number 0). */
int32_t TriBlockIsGeographic(const Warpinfo *w);

/* The x (axis 0) or y (axis 1) of the unit point along that axis converted
 * from `from` to `to`; 0 with the host's report in *hostErr on failure. */
int32_t TriUnitFactor(const char *from, const char *to, int32_t axis, double *factor, Kerr_ErrorReport **hostErr);

/* The block's horizontal factor to metres (radians for a geographic
 * reference) and vertical factor to metres; `toBlock` gives the inverse
 * direction. 0 with the host's report on failure. */
int32_t TriBlockFactors(const Warpinfo *w, int32_t toBlock, double *horizontal, double *vertical,
                        Kerr_ErrorReport **hostErr);

#ifdef __cplusplus
}
#endif

#endif
