/*
 * The camera parameter file (one Camera_Info as a small text file, written
 * and read by the camera editor) and the least-squares fit of the radial
 * distortion coefficients k0, k1, k2 to a camera's distortion table.
 */
#ifndef CAMERA_MODEL_CAMERA_FILE_H
#define CAMERA_MODEL_CAMERA_FILE_H

#include <stdint.h>
#include "camera/model/frame_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most fiducial marks, and the most distortion rows, a camera may have:
 * what a camera parameter file holds (twice as many values a count). */
#define CAMERA_MAX_PAIRS 10000
/* The longest camera name or description a camera parameter file holds,
 * in bytes (its line, line feed included, is at most 4,096 bytes). */
#define CAMERA_MAX_TEXT_BYTES 4095

/* 1 when the camera's values can be used: a finite focal length above
 * zero and a UseFieldAngle of 0 (radial distance) or 1 (field angle);
 * else 0 and a report naming the value. */
int32_t CameraValuesCheck(const Camera_Info *camera, Kerr_ErrorReport **err);

/* Writes the camera to the file, creating or truncating it. A null camera,
 * and a camera the reader could not read back whole (values refused by
 * CameraValuesCheck, a name or description over CAMERA_MAX_TEXT_BYTES or
 * holding a line end, more than CAMERA_MAX_PAIRS marks or rows, a number
 * that is not finite) are refused before the file is opened. */
void CameraInfoFileWrite(const char *fileName, const Camera_Info *camera, Kerr_ErrorReport **err);

/*
 * Reads the file into the given record (a new one when null) and returns
 * it; null when the file cannot be opened (a warning; a file that is not a
 * regular file, such as a folder, a device or a named pipe, is not opened)
 * or a new record cannot be made. A file that is not a whole camera file
 * ("Invalid camera parameter file <name>"), one whose camera values
 * CameraValuesCheck refuses, or one that memory does not suffice for is
 * reported and leaves the given record exactly as it was (the result is
 * then the given record, null when none was given).
 */
Camera_Info *CameraInfoFileRead(const char *fileName, Camera_Info *camera, Kerr_ErrorReport **err);

/*
 * Fits k0, k1, k2 of list[0] to its distortion table (distortion / 1000 =
 * k0 r + k1 r^3 + k2 r^5, r in millimetres; the keys are field angles in
 * degrees, r = tan(key) x FocalLength, when fieldAngle is non-zero).
 * Returns 0 on success; 1, the coefficients untouched, for fewer than
 * three rows or a table that does not determine them.
 */
int32_t ComputeDistCoeffs(Camera_Info *list, int32_t fieldAngle);

/*
 * The camera editor's two file commands on its working camera (slot 0 of
 * EditCameras), the block's Warpinfo being the client data:
 * archivecamerainfo(file, camera name) names the working camera, takes its
 * description from the editor and writes it; retrievecamerainfo(file)
 * reads the file into it and shows it in the editor. Without a model they
 * do nothing; without their arguments or a working camera they warn.
 */
void ArchiveCameraInfo(Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err);
void RetrieveCameraInfo(Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
