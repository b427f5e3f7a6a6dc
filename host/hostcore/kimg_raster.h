/*
 * Pixel reads of an open layer by raster position, as the geometric models
 * read elevation layers: a rectangle at (column, row) into a pixel
 * rectangle, with the read setting the open layer keeps.
 */
#ifndef HOSTCORE_KIMG_RASTER_H
#define HOSTCORE_KIMG_RASTER_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The read setting kept in the open layer (opaque; null for a null layer). */
const void *kimg_LayerRasterReadSetting(const Kimg_Layer *layer);
/* Reads width x height pixels at (column, row) into the upper-left of rect,
 * converted to the rectangle's type; a part outside the layer repeats the
 * nearest edge pixel, as kimg_LayerRead does. The setting is the layer's
 * own (kimg_LayerRasterReadSetting) or null. */
void kimg_LayerRasterPixelRectGet(Kimg_Layer *layer, int32_t column, int32_t row, int32_t width, int32_t height,
                                  const void *setting, Kimg_PixelRect *rect, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
