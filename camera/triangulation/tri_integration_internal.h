/*
 * Helpers that the block-side triangulation files share: the unit factors
 * of the block, whether its reference is geographic, and the steps of the
 * conversion into the block's topocentric frame (the topocentre, map to
 * geographic to tangent plane, and the map-to-topocentric similarity from
 * four reference points).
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

/* 1 when the run's 16-bit iteration limit holds `limit` (a whole number);
 * else 0 and "The number of iterations %g is out of range", raised under
 * `caller`. The properties dialog's OK and the adjustment input both
 * judge a limit by it. */
int32_t TriIterationLimitHeld(const char *caller, double limit, Kerr_ErrorReport **err);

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

/* Defines the block's topocentre at the centre (cx, cy) when it has none:
 * map coordinates are taken to longitude and latitude first, a geographic
 * block's are those already. 1, or 0 with the projection's report in
 * *hostErr (the topocentre stays undefined). */
int32_t TriTopocentreDefine(Warpinfo *w, const Kprj_Projection *projection, int32_t geographic, double cx,
                            double cy, Kerr_ErrorReport **hostErr);

/* Map coordinates (x, y) to longitude and latitude in place; 1, or 0 with
 * the projection's report in *hostErr. */
int32_t TriToGeographic(const Kprj_Projection *projection, double *x, double *y, Kerr_ErrorReport **hostErr);

/* Longitude, latitude (radians) and height (metres) on the spheroid to the
 * tangent plane of `transform` (x east, y north, z up, metres), in place. */
void TriToTangentPlane(const Kprj_Spheroid *s, const Kmod_TangentPlaneTransform *transform, double *x, double *y,
                       double *z);

/* The four reference points of the map-to-topocentric similarity about the
 * centre (cx, cy), map metres, into both arrays; `topo` is then taken to
 * geographic and to the tangent plane (TriReferenceSimilarity). */
void TriReferencePoints(double cx, double cy, double map[4][3], double topo[4][3]);

/* The geographic reference points `topo` to the tangent plane, and the
 * seven parameters of the similarity from `map` to them; the return of
 * kpho_Solve3DLinearTrans (0 when solved). */
int32_t TriReferenceSimilarity(const Kprj_Spheroid *s, const Kmod_TangentPlaneTransform *transform,
                               double map[4][3], double topo[4][3], double par[7]);

#ifdef __cplusplus
}
#endif

#endif
