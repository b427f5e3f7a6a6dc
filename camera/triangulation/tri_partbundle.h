/*
 * Adjustment of the oriented part of a block while its initial values are
 * still being found: the images oriented so far and the points they
 * determine, adjusted together so that the errors of the resections and
 * intersections do not grow from image to image across a large block.
 * Internal to camera/triangulation (the triangulation driver uses it).
 */
#ifndef CAMERA_TRIANGULATION_TRI_PARTBUNDLE_H
#define CAMERA_TRIANGULATION_TRI_PARTBUNDLE_H

#include <stdint.h>
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Adjusts the images with WorkFlag 0 and the POINT_ACTIVE points in `data`
 * as the driver holds them during its resection and intersection passes
 * (internal frame, weights in the sigma slots, point-sorted
 * PointObservations with Target = image index). `known[j]` marks the points
 * whose coordinates are given (full control): they are held, every other
 * active point seen by two oriented images is adjusted. Each connected part
 * of the oriented images (images joined by common points) is adjusted on
 * its own by the self-calibrating bundle with fixed interior orientation and
 * no additional parameters, its images numbered for a narrow band. A part
 * without a datum (three held points, or the exterior observations of a
 * weighted exterior orientation) or without redundancy, or whose adjustment
 * does not converge, keeps its values. Writes back the exterior parameters
 * of the images and the coordinates of the points of every adjusted part;
 * nothing else of `data` changes; `adjusted` (one flag per image, or null)
 * gets 1 for every image of an adjusted part. Returns the number of parts
 * adjusted.
 * Failure (severity 2, "AdjustOrientedPart", the adjustment's report as
 * previous link): "Not enough memory for Triangulate"; `data` is unchanged
 * for the part that failed.
 */
int32_t AdjustOrientedPart(TriangulationData *data, const uint8_t *known, uint8_t *adjusted, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
