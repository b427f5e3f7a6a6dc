/*
 * The two blunder-checking bundle adjustments of a triangulation run: the
 * robust adjustment (studentised tests with redundancy numbers) and the fast
 * blunder check (tests without redundancy numbers, no inverse during the
 * iteration).
 */
#ifndef CAMERA_TRIANGULATION_TRI_ROBUST_H
#define CAMERA_TRIANGULATION_TRI_ROBUST_H

#include <stdint.h>
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Adjusts the run in `data` (the entry state of tri_records.h, every image
 * coordinate weight 1.0, fixed ground) without additional parameters in an
 * ordinary and then a robust phase that re-weights every image coordinate.
 * Returns 1 when the caller is to run SelfBundle next on the same data and
 * report: blunders were found (rejected, Target -(i + 1); points left without
 * enough rays excluded, State POINT_BLUNDER) or the run asks for additional
 * parameters or weighted ground. Returns 0 when it wrote the result sections
 * itself, failed (report in *err, severity 2, function "RobustBundle"; "Out
 * of memory" for a failed allocation of its work containers), or
 * the user aborted (no report).
 */
uint8_t RobustBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err);

/*
 * The same with the fast test: BlunderThreshold is multiplied by 0.75 on
 * entry; the test divides the squared misclosure by the variance of unit
 * weight without that coordinate. Function name "DenmarkBundle".
 */
uint8_t DenmarkBundle(TriangulationData *data, Kfio_Stream *report, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
