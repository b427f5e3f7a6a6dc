/*
 * The triangulation driver: turns the adjustment input of a block into an
 * adjusted block.
 */
#ifndef CAMERA_TRIANGULATION_TRI_DRIVER_H
#define CAMERA_TRIANGULATION_TRI_DRIVER_H

#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Triangulates the run in `data` as the input builder leaves it (per-image
 * Observations with point ids and pixel coordinates, the spare image
 * record's FirstObservation holding their total; pixel-to-film affines;
 * block units and sigmas; ControlCount control entries with one spare
 * record). Writes the report to ReportFileName (replaced), finds initial
 * values by resection and intersection, fixes a pseudo-free datum or orders
 * the images for a narrow band, runs the adjustment, and brings the results
 * back into the block's frame and angle unit. The data is changed in place
 * and left at the failing step on a failure (severity 2, "Triangulate", or
 * an adjustment's report passed on unchanged).
 */
void Triangulate(TriangulationData *data, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
