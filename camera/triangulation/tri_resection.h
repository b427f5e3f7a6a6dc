/*
 * Initial values of a triangulation run: space resection of one image from
 * points of known coordinates (with an optional robust phase), and forward
 * intersection of object points from the rays of oriented images.
 *
 * Both work in place on a TriangulationData in the driver's internal frame:
 * ground metres about the control centroid, angles in radians, film
 * millimetres corrected for radial distortion, weights in the sigma slots.
 */
#ifndef CAMERA_TRIANGULATION_TRI_RESECTION_H
#define CAMERA_TRIANGULATION_TRI_RESECTION_H

#include <stdint.h>
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Object coordinates of every point whose State is not POINT_ACTIVE from the
 * rays (PointObservations, Target = image index) of the images with
 * WorkFlag 0, whose Rotation is recomputed here. A point with at least two
 * such rays and a regular normal matrix gets X, Y, Z and POINT_ACTIVE.
 * Returns 1 when at least one point was computed, else 0; never fails.
 */
int32_t ForwardIntersection(TriangulationData *data);

/*
 * ForwardIntersection for the driver's passes, with a check of the rays'
 * agreement: when a ray misses the point met by all rays by more than ten
 * pixels (through the image's film-to-pixel affine), the point is met by the
 * others alone if leaving out exactly one ray makes them agree (within five
 * pixels) and that ray misses them by more than ten; failing
 * that it gets no coordinates (and is counted in *deferred, when given)
 * unless mustIntersect (when given) is set for it, when it gets the meeting
 * of all its rays as ForwardIntersection gives it. Returns as
 * ForwardIntersection; never fails.
 */
int32_t ForwardIntersectionChecked(TriangulationData *data, const uint8_t *mustIntersect, int32_t *deferred);

/*
 * Space resection of image `image` from the input table Observations
 * (Target = point id; the image's range runs from its FirstObservation to
 * the next image record's, the spare record after the last image holding
 * the total) and the points with State POINT_ACTIVE. `final` is set for the
 * resection that is the result of a one-image block: it allows the robust
 * phase and stores residuals in the diagnostic section. The passes converge
 * when the standard error changes by less than RelativeChangeLimit; a fit
 * without redundancy (a zero standard error) only once its corrections are
 * below 1e-6 film mm as well. Returns 0 when the adjustment converged, 1
 * when the image has usable values without a converged adjustment, -1 when
 * it stays without an orientation.
 * Failures (severity 2, "Resection"): "Not enough memory for Triangulate",
 * "Image %d may have large error and not reversible!" (a zero pivot; the
 * diagnostic section goes to `report` first).
 */
int32_t Resection(TriangulationData *data, int32_t image, int32_t final, Kfio_Stream *report, Kerr_ErrorReport **err);

/*
 * Resection of image `image` as Resection with the final flag clear, for a
 * driver that keeps the point search itself: activePoint[o] is, for every
 * input observation o, the index of the first POINT_ACTIVE point with the
 * observation's id, or -1 (a negative entry where no such point exists).
 * With `fromCurrent` set the iteration starts from the image's present
 * Parameters instead of the planar similarity (the refinement of an
 * orientation found before). Same results and failures as Resection, but
 * a fit without redundancy converges at the standard error's test as any
 * other (the driver refines every orientation it takes); the working
 * arrays are local storage, not the toolkit heap's.
 *
 * With `checkGross` set, an adjustment that has converged (or reached the
 * iteration limit) with a point whose residual is gross, over ten pixels
 * through the image's film-to-pixel affine and three times the median
 * residual, leaves that point out and resumes, one point at a time while
 * more than six remain; with six or fewer points a residual over ten pixels
 * makes the result 1 (the values of the fit kept, not counted as converged).
 */
int32_t ResectionWithPoints(TriangulationData *data, int32_t image, const int32_t *activePoint, int32_t fromCurrent,
                            int32_t checkGross, Kfio_Stream *report, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
