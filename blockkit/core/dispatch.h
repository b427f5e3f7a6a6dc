/*
 * Model dispatch: the kblk_ operations through which the host drives a
 * model. Each forwards to the entry of the plug-in that made the model,
 * passing the handle's ModelInfo first; an optional entry that the plug-in
 * lacks gives 0 without a call. Where an operation has an error report it is
 * cleared on entry and never set by a forwarder.
 */
#ifndef BLOCKKIT_CORE_DISPATCH_H
#define BLOCKKIT_CORE_DISPATCH_H

#include <stdint.h>
#include "blockkit/core/loader.h"
#include "host/hostcore/kxfr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of kblk_ModelExternalGet; the caller frees Values and the record. */
typedef struct ExternalParms {
    int32_t Count;
    double *Values;
} ExternalParms;

/* Entries without a result give 0. */
int32_t kblk_ModelPropertiesDisplay(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_TriPropertiesDisplay(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_BlockPropertiesDisplay(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ComputeAutoTie(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_RunTriangulation(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelPropertiesRemove(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelReset(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelElevationUpdate(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelSolutionDelete(BlockModelHandle *handle, int32_t imageIndex, Kerr_ErrorReport **err);
int32_t kblk_ModelErrorDisplay(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelErrorRemove(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelSupportsAutoCompute(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelSupportsForwardPredict(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelSupportsReversePredict(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelIsInvertable(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelSupportsGCPs(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelNeedsElevation(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelNeedsReferenceProjection(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelIsFileBased(BlockModelHandle *handle, Kerr_ErrorReport **err);
int32_t kblk_ModelExternalAssignParms(BlockModelHandle *handle, int32_t rotationType, int32_t directionType,
                                      double averageFlyHeight, double focal0, double xp0, double yp0,
                                      double focal1, double xp1, double yp1,
                                      const char *imageName0, int32_t affineIsPixelToFilm0,
                                      const double *affine0, const double *exterior0,
                                      const char *imageName1, int32_t affineIsPixelToFilm1,
                                      const double *affine1, const double *exterior1, int32_t flyHeightValid);
int32_t kblk_FileToObject(BlockModelHandle *handle, int32_t imageA, int32_t imageB, int32_t n,
                          const double *pixelsA, const double *pixelsB, double *ground, int32_t toMap);
/* The heights `z` and the ground points `groundXYZ` are in and out: with
 * toMap 1 the plug-in may convert them in place. */
int32_t kblk_FileAndZToObjectXY(BlockModelHandle *handle, int32_t image, int32_t n, const double *pixels, double *z,
                                double *groundXY, int32_t toMap);
int32_t kblk_ObjectToFile(BlockModelHandle *handle, int32_t image, int32_t n, double *groundXYZ, double *pixels,
                          int32_t toMap);
int32_t kblk_ModelAuxInfoUpdate(BlockModelHandle *handle);
int32_t kblk_PairOpenGLModelViewMatrixGet(BlockModelHandle *handle, int32_t left, int32_t right,
                                          double *leftMatrix16, double *rightMatrix16);
int32_t kblk_PairEpipolarMatrixGet(BlockModelHandle *handle, int32_t left, int32_t right, double *out10);
int32_t kblk_MeanElevationGet(BlockModelHandle *handle, int32_t image, double *elevation);
int32_t kblk_EstimateFrameCenter(BlockModelHandle *handle, int32_t image, double a, double b, double *center3,
                                 int32_t useInitialValues);
/* kblk_ExternalSetup and kblk_ExternalFrameAdd are internal: internal.h. */

/* 1 when the plug-in has both ModelErrorDisplay and ModelErrorRemove. */
int32_t kblk_ModelErrorDisplayAndRemoveExist(BlockModelHandle *handle, Kerr_ErrorReport **err);

Kxfr_XForm *kblk_ModelXFormGet(BlockModelHandle *handle, int32_t imageIndex, Kerr_ErrorReport **err);
ExternalParms *kblk_ModelExternalGet(BlockModelHandle *handle, int32_t imageIndex, Kerr_ErrorReport **err);
/* One editor (a BlockModelInterface, opaque to the caller) or null per
 * sub-transform; null when none can be edited. The caller frees the array
 * with kmsc_HeapFree. */
void **kblk_XFormIsEditable(Kxfr_XForm *transform, Kerr_ErrorReport **err);
/* A new transform holding the edited copy; the editor array stays the caller's. */
Kxfr_XForm *kblk_XFormEdit(Kxfr_XForm *transform, void **editors, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
