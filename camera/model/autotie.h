/*
 * Automatic tie points of a frame-camera block: the matcher input built from
 * the block (ReadCameraStruct, ReadTiePointStruct, EnsureExterCamera,
 * OverlapCamera in autotie_input.cpp), the hand-over of the matcher's result
 * to the model and its warnings (SetResultAndWarning in autotie.cpp, beside
 * the ComputeAutoTie entry) and the commands of the tie-point text frame
 * (autotie_report.cpp).
 */
#ifndef CAMERA_MODEL_AUTOTIE_H
#define CAMERA_MODEL_AUTOTIE_H

#include "blockkit/automatch/tiematch.h"
#include "camera/model/frame_model.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The image array of a run initialised from exterior orientations, or null
 * when fewer than two images take part. On a failure after the first image
 * was appended the array built so far comes back with the report; ImageCount
 * of the parameters always counts its records. */
TieMatchImage *ReadCameraStruct(FrameModelInfo *model, TieMatchParameters *params, Kerr_ErrorReport **err);
/* The same from the measured tie points of every image. */
TieMatchImage *ReadTiePointStruct(FrameModelInfo *model, TieMatchParameters *params, Kerr_ErrorReport **err);
/* Positions to image scale, angles and the pixel-axis rotation into
 * [0, 2 pi]; never fails. */
void EnsureExterCamera(TieMatchImage *images, TieMatchParameters *params, Kerr_ErrorReport **err);
/* Pair affines, overlap windows, percentages and rejections of every used
 * neighbour slot, from the orientations. */
void OverlapCamera(TieMatchImage *images, TieMatchParameters *params, Kerr_ErrorReport **err);
/* The run's tie observations grouped by point into the model, and the
 * warnings of weak pairs in the text frame. */
void SetResultAndWarning(FrameModelInfo *model, TieMatchImage *images, TieMatchParameters *params,
                         Kerr_ErrorReport **err);
/* Frees every buffer the run left in the array (levels below
 * min(LevelCount, 8)), then the array; null-safe. */
void TieImagesFree(TieMatchImage *images, const TieMatchParameters *params);

/* Commands of the "tedit" frame; client data is the FrameModelInfo. */
Kstr_StringList *AutoTieTextPrint(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *AutoTieTextSave(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *AutoTieTextClose(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
