/*
 * The matching stages of a tie-point run and their shared level layer:
 * feature extraction (full and back-propagated), correlation matching,
 * least-squares matching and the driver that runs them over the block. The
 * records are those of tiematch.h; BaseComputation is exported by the
 * library, the rest are steps used between the matcher's files and by its
 * tests.
 */
#ifndef BLOCKKIT_AUTOMATCH_MATCHING_H
#define BLOCKKIT_AUTOMATCH_MATCHING_H

#include "blockkit/automatch/tiematch.h"
#include "host/hostcore/kimg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the image's layer at a pyramid level for 8-bit grey reads (the
 * run's stretch applied to layers of other types); each failure is raised
 * under `stage`. Null on failure. */
Kimg_Layer *TieLevelOpen(const char *stage, const TieMatchImage *image, const TieMatchParameters *settings,
                         int16_t level, Kerr_ErrorReport **err);

/* An 8-bit buffer of width x height pixels; null with a report under
 * `stage` on failure. */
Kimg_PixelRect *TieBufferCreate(const char *stage, int32_t width, int32_t height, Kerr_ErrorReport **err);

/* Reads the rectangle into the buffer; 0, or -1 with a report under
 * `stage`. Reads past the layer's edge repeat the edge pixels. */
int32_t TieLevelRead(const char *stage, Kimg_Layer *layer, int32_t column, int32_t row, int32_t width,
                     int32_t height, Kimg_PixelRect *buffer, Kerr_ErrorReport **err);

/* Features of one image at one level, replacing those there. */
void PointParamByte(int16_t level, TieMatchImage *image, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Features of one image at one level re-located from the matched features
 * of level + 1, entry for entry. */
void BackPoParam(int16_t level, TieMatchImage *image, TieMatchParameters *settings, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
