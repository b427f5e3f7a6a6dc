/*
 * Interior orientation of frame-camera images and the fiducial tools that
 * measure it: the solve of the two film/pixel affines from the fiducial
 * rows (interior.cpp), the fiducial table (fiducial_table.cpp) and the three
 * fiducial views with their markers and picks (fiducial_viewers.cpp).
 *
 * Film coordinates are millimetres, image coordinates file pixels (column,
 * row from the image corner). Row indices are 0-based positions in the
 * model's FiducialRows; every operation checks them against FiducialCount.
 */
#ifndef CAMERA_MODEL_INTERIOR_H
#define CAMERA_MODEL_INTERIOR_H

#include <stdint.h>
#include "camera/model/frame_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- interior orientation (interior.cpp) ---- */

/* Solves the current image's Camera_Frame from every row; a failure is
 * printed and deleted here, *err is null on return. */
void FiducialSolve(FrameModelInfo *model, Kerr_ErrorReport **err);
/* Dialog command and direct call: solves from the complete rows only, then
 * redraws the fiducial table. clientData is the block's Warpinfo. */
Kstr_StringList *setmanualsolve(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
/* The auto-move prediction (AutoMoveCoeffs): from the measured rows, or
 * from the film extent and the image corners while fewer than two rows are
 * measured. */
void setAutoMoveCoeffs(FrameModelInfo *model, Kerr_ErrorReport **err);
void updateAutoMoveCoeffs(FrameModelInfo *model, Kerr_ErrorReport **err);
/* Least-squares u = ax X + ay Y + a0, v = bx X + by Y + b0 over n points,
 * written as (ax, ay, a0, bx, by, b0). Returns 0; non-zero (a untouched)
 * when the normal equations have a zero divisor. */
int32_t computeAffineCoeffs(const double *X, const double *Y, const double *u, const double *v, int32_t n,
                            double a[6]);
/* Makes the table's exclusive row current and scrolls the views to it. */
void scrollToPosition(FrameModelInfo *model, Kerr_ErrorReport **err);
/* The RMSE text of value r, "RMSE %d.%d%dpixels" style: the digits are r
 * rounded to 1e-9 and then truncated at the second decimal. */
void InteriorRmseText(char *buffer, size_t size, const char *prefix, double r, const char *unit);

/* ---- fiducial table (fiducial_table.cpp) ---- */

void SetUpCellArray(FrameModelInfo *model, Kerr_ErrorReport **err);

/* ---- fiducial viewers (fiducial_viewers.cpp) ---- */

void SetViewerOn(FrameModelInfo *model, const char *file, Kerr_ErrorReport **err);
void displayviewer(FrameModelInfo *model, const char *file, Kerr_ErrorReport **err);
void cleardisplay(FrameModelInfo *model, Kerr_ErrorReport **err);
void viewerToPoint(FrameModelInfo *model, double x, double y, const char *coordinates);
void makeSelector(FrameModelInfo *model, FiducialRow *row, double x, double y, int32_t index);
void moveSelector(FrameModelInfo *model, FiducialRow *row);
void removePicks(FrameModelInfo *model);
/* Destroys the row's marker and frees its client record. */
void FiducialMarkerDrop(FrameModelInfo *model, FiducialRow *row);

Kstr_StringList *setviewer(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *view_image(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *leftcontrast(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *leftcontrastreset(void *caller, void *clientData, int32_t argc, char **argv,
                                   Kerr_ErrorReport **err);
Kstr_StringList *resizeviews(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
