/*
 * Three-dimensional points between two map projections and two sets of
 * units: horizontal through geographic coordinates, vertical by unit factor
 * alone (heights are ellipsoidal and carried over unchanged in metres; no
 * datum shift is applied between the two projections' spheroids).
 */
#ifndef SENSORLIB_KPRJ3D_H
#define SENSORLIB_KPRJ3D_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kprj.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Converts `count` points, stored as triples X, Y, Z in `source`, from the
 * prepared projection `sourceProjection` with horizontal units
 * `sourceUnits` and vertical units `sourceZUnits`, to `destinationProjection`
 * with `destinationUnits` and `destinationZUnits`, into `destination` (may
 * be `source`). Horizontal units of a Geographic projection are angles
 * ("dd", "radians", ...), of any other projection lengths. Both projections
 * null converts the units alone. Returns 0, or -1 and a report (an unknown
 * or unfit unit name, one projection missing, a projection without the
 * conversion it needs, a point that cannot be converted); on failure
 * `destination` is not written.
 */
int32_t kprj_3DProjectWithUnits(const double *source, Kprj_Projection *sourceProjection, const char *sourceUnits,
                                const char *sourceZUnits, double *destination, Kprj_Projection *destinationProjection,
                                const char *destinationUnits, const char *destinationZUnits, int32_t count,
                                Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
