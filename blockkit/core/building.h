/*
 * Building a block in code: the block with its model and camera setup, its
 * oriented images, reference points with their measurements, solving and
 * writing; a two-image block from outside values; and the starting tie
 * point of an image pair.
 */
#ifndef BLOCKKIT_CORE_BUILDING_H
#define BLOCKKIT_CORE_BUILDING_H

#include <stdint.h>
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kprj.h"

#ifdef __cplusplus
extern "C" {
#endif

BlockData *kpho_BlockInit(const char *fileName, const char *horizontalUnits, const char *verticalUnits,
                          const char *angularUnits, Kprj_ProParameters *projection, const char *modelTitle,
                          ExternalSetupData *setup, Kerr_ErrorReport **err);
void kpho_BlockDataSetDefaultStdDev(BlockData *block, double sx, double sy, double sz, Kerr_ErrorReport **err);
void kpho_BlockImageAdd(BlockData *block, ExternalFrameData *frame, int32_t imageId, int32_t unused,
                        Kerr_ErrorReport **err);

GroundPoint *kpho_ReferencePointNew(int32_t id, double x, double y, double z, int32_t xDefined, int32_t yDefined,
                                    int32_t zDefined, int32_t pointType, int32_t pointUsage, const char *description,
                                    Kerr_ErrorReport **err);
void kpho_ReferencePointSetGroundResidual(GroundPoint *point, double rx, double ry, double rz, Kerr_ErrorReport **err);
void kpho_ReferencePointSetGroundStdDev(GroundPoint *point, double sx, double sy, double sz, Kerr_ErrorReport **err);
void kpho_ReferencePointSetImageResidual(GroundPoint *point, int32_t imageId, double rx, double ry,
                                         Kerr_ErrorReport **err);
void kpho_ReferencePointAddImageCoords(GroundPoint *point, double x, double y, int32_t imageId,
                                       Kerr_ErrorReport **err);
void kpho_BlockAddReferencePoint(BlockData *block, GroundPoint *point, Kerr_ErrorReport **err);

void kpho_BlockSystemSolve(BlockData *block, Kerr_ErrorReport **err);
void kpho_BlockWrite(const char *fileName, BlockData *block, Kerr_ErrorReport **err);

void kpho_BlockDataInitOstra(BlockData *block, const char *fileName, const char *modelTitle,
                             const char *horizontalUnits, const char *verticalUnits, const char *angularUnits,
                             Kprj_ProParameters *projection, int32_t rotationType, int32_t directionType,
                             double averageFlyHeight, double focal0, double xp0, double yp0, double focal1,
                             double xp1, double yp1, const char *imageName0, int32_t affineIsPixelToFilm0,
                             const double *affine0, const double *exterior0, const char *imageName1,
                             int32_t affineIsPixelToFilm1, const double *affine1, const double *exterior1,
                             int32_t flyHeightValid, const double *tiePoint0, const double *tiePoint1,
                             int32_t withTiePoint, Kerr_ErrorReport **err);

/* A starting tie point of images a and b (indices in the block): 1, or 0
 * (outputs 0) when either index names no image of the model's block. */
int32_t kpho_EstimatePairTiePoints(BlockModelHandle *handle, int32_t imageA, int32_t imageB, double *ax, double *ay,
                                   double *bx, double *by);

#ifdef __cplusplus
}
#endif

#endif
