/*
 * The triangulation of a block of the frame camera model: the adjustment
 * input built from the block and the model's settings, the run with its
 * summary, the results brought back to the block's projection and units
 * and accepted into the block, the properties dialog of the settings, and
 * the fixed exterior orientations turned into the internal form without a
 * run.
 *
 * Every function here runs on the host's user-interface thread.
 */
#ifndef CAMERA_TRIANGULATION_TRI_INTEGRATION_H
#define CAMERA_TRIANGULATION_TRI_INTEGRATION_H

#include <stdint.h>
#include "camera/model/frame_model.h"
#include "camera/triangulation/tri_records.h"
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while the triangulation properties frame is shown. */
extern int32_t TriFrameShown;

/* Solved orientations (metres, radians, topocentric where the block has a
 * topocentre) and footprints of every image whose six exterior values are
 * all Fixed. */
void ConvertExt2Internal(FrameModelInfo *model, Kerr_ErrorReport **err);

/* The input of a run, into an empty record. */
void GetTriangulationData(FrameModelInfo *model, TriangulationData *data, Kerr_ErrorReport **err);

/* Footprints, results in the block's projection and units, and the
 * statistics of control and check points. */
void BackTriResultsToMap(FrameModelInfo *model, TriangulationData *data, Kerr_ErrorReport **err);

/* Fills and shows the summary frame of the model's last run. */
void DisplayTriSummary(FrameModelInfo *model, Kerr_ErrorReport **err);

/* Whether the model's record is a run that finished bringing its results
 * back (only then can they be accepted). */
int32_t TriResultsReady(const FrameModelInfo *model);

/* The bodies of the dialog commands gettrianguresults, updatetriresults,
 * gettriparameters and closetri for the model of a block; the commands
 * find the model and hand their report on. */
void TriResultsAccept(FrameModelInfo *model);
void TriResultsToInitialValues(FrameModelInfo *model);
void TriParametersRead(FrameModelInfo *model, Kerr_ErrorReport **err);
void TriPropertiesClose(FrameModelInfo *model, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
