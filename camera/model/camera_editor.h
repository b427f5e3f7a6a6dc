/*
 * The camera editor (the dialog frame camerainfoframe): its commands, each
 * taking the block's Warpinfo as client data and the command's arguments,
 * and the change levels that carry an edited camera to the images that use
 * it.
 */
#ifndef CAMERA_MODEL_CAMERA_EDITOR_H
#define CAMERA_MODEL_CAMERA_EDITOR_H

#include <stdint.h>
#include "camera/model/frame_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the working list: slot 0 the working camera, slot 1 the defaults
 * of a new camera of the model's type, slot 0 a copy of slot 1. */
void InitialCameraInfoStruct(FrameModelInfo *model, Kerr_ErrorReport **err);
void SetupFiducialCellarray(FrameModelInfo *model, Kerr_ErrorReport **err);
void SetupDistortionCellarray(FrameModelInfo *model, Kerr_ErrorReport **err);

/* 0 unchanged; 1 fiducial marks; 2 focal length or principal point;
 * 3 description or distortion. The first difference decides. 0 and a
 * report when the number of fiducials shown is no number. */
int32_t CompareIfChanged(FrameModelInfo *model, int32_t camera, Kerr_ErrorReport **err);
/* Carries a change of level 1 to 3 of camera EditedCamera to the images
 * that use it (and to the frame editor's fiducial rows when the current
 * image is one of them). */
void ResetIntExtStatus(FrameModelInfo *model, int32_t level, Kerr_ErrorReport **err);

/* The editor's commands (argument vectors as the dialog script gives them). */
void CameraEditorCommand(const char *command, Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
