/*
 * The block file: writing a block with its plug-in objects to a node-tree
 * file and reading it back, the plug-in's sensor and per-image objects, and
 * the availability checks of the block's image files.
 *
 * The tree below the root ":": "BlockProperty" (Block_Property) with one
 * child "GroundPoint%d" (GroundPoint) per reference point, each with one
 * child "ImagePoint%d" (ImagePoint) per measurement; "FrameData"
 * (Frame_Data) with the plug-in's "Frame%d" objects; the projection node;
 * "SensorData" (the plug-in's sensor object).
 */
#ifndef BLOCKKIT_CORE_BLOCKFILE_H
#define BLOCKKIT_CORE_BLOCKFILE_H

#include <stdint.h>
#include "blockkit/core/loader.h"
#include "blockkit/core/records.h"
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

void kpho_BlockDataWrite(const char *fileName, BlockData *block, Kerr_ErrorReport **err);
void kpho_BlockDataRead(const char *fileName, BlockData *block, Kerr_ErrorReport **err);

void kblk_ModelSensorWrite(BlockModelHandle *handle, const char *fileName, Kerr_ErrorReport **err);
void kblk_ModelSensorRead(BlockModelHandle *handle, const char *fileName, Kerr_ErrorReport **err);
void kblk_ModelWrite(BlockModelHandle *handle, const char *fileName, int32_t imageCount, Kerr_ErrorReport **err);
void kblk_ModelRead(BlockModelHandle *handle, const char *fileName, int32_t imageCount, Kerr_ErrorReport **err);

/* Each tests image `index` of the block; *foundPath (when given) becomes a
 * new heap string of the path the file was found under, or null. */
int32_t kpho_BlockDataSimpleCheckImageAvailability(BlockData *block, int32_t index, char **foundPath,
                                                   Kerr_ErrorReport **err);
int32_t kpho_BlockDataCheckImageAvailability(BlockData *block, int32_t index, char **foundPath,
                                             Kerr_ErrorReport **err);
int32_t kpho_BlockDataCheckImageOnlineOnly(BlockData *block, int32_t index, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
