/*
 * The self-calibrating bundle block adjustment of a triangulation run.
 */
#ifndef CAMERA_TRIANGULATION_TRI_SELFBUNDLE_H
#define CAMERA_TRIANGULATION_TRI_SELFBUNDLE_H

#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Adjusts the run in `data` (in the entry state described in tri_records.h)
 * with optional interior orientation (common or per image) and additional
 * parameters, iterating to convergence, and writes its output section to
 * `report` (never closed here). On return: Parameters and Rotation of every
 * image, X, Y, Z of every point, StandardError (report units), ApCount,
 * NotConverged, the AdditionalParameterTable, and image residuals in pixels
 * (computed minus observed) in SigmaX/SigmaY of the observations.
 * Failures (severity 2, function "SelfBundle"): "There is not enough
 * control!", "The number of observations is less than the number of
 * unknowns!", "Not enough memory for additional parameters!", "Not enough
 * memory for SelfBundle !", "Divided by zero with affine transformation".
 * Exterior parameters with ParameterStatus 0 are held: taken out of the
 * solved system (and of the unknowns in the redundancy), never corrected.
 * A banded system keeps only the band and the border of its reduced normal
 * equations (band storage, tri_band.h: memory linear in the images for a
 * fixed band), its accuracies from the selected inverse within that profile;
 * a full one (BandWidth = ImageCount), and a band reaching into the border
 * (pseudo-free datum, band of all images but one), the packed triangle,
 * solved and inverted with the full solver.
 * A singular point block or solver failure is no error: NotConverged 1 and
 * the report without accuracy. A confirmed user abort ends without report
 * and without error, NotConverged 1.
 */
void SelfBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
