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

/* Rows [row0, row1) and columns [col0, col1) of a level, in its pixels. */
typedef struct TiePixelArea {
    int32_t row0, row1, col0, col1;
} TiePixelArea;

/* An image's layer at one pyramid level as the stages read it: 8-bit grey
 * (the run's stretch applied), width x height pixels, the stored block
 * height. Either the level's pixels held in memory for the run (`pixels`,
 * width x height bytes row by row, owned by the run's level store) or the
 * open host layer (`layer`). During a run a level also carries its exposed
 * area (`exposed`, owned by the run's level store), found once per image:
 * as the store read a held level, at the first opening of one read from
 * the host layer; null when it is not known. */
typedef struct TieLevel {
    int32_t width, height, blockHeight;
    const uint8_t *pixels;
    Kimg_Layer *layer;
    const TiePixelArea *exposed;
} TieLevel;

/* Opens the image's layer at a pyramid level for 8-bit grey reads: the
 * level held in memory when the run's level store has it, else the host
 * layer (the run's stretch applied to layers of other types); each failure
 * is raised under `stage`. Null on failure. */
TieLevel *TieLevelOpen(const char *stage, const TieMatchImage *image, const TieMatchParameters *settings, int16_t level,
                       Kerr_ErrorReport **err);

/* Closes a level opened by TieLevelOpen; null accepted. */
void TieLevelClose(TieLevel *level);

/* An 8-bit buffer of width x height pixels; null with a report under
 * `stage` on failure. */
Kimg_PixelRect *TieBufferCreate(const char *stage, int32_t width, int32_t height, Kerr_ErrorReport **err);

/* Reads the rectangle into the buffer; 0, or -1 with a report under
 * `stage`. Reads past the layer's edge repeat the edge pixels. */
int32_t TieLevelRead(const char *stage, TieLevel *level, int32_t column, int32_t row, int32_t width, int32_t height,
                     Kimg_PixelRect *buffer, Kerr_ErrorReport **err);

/* The run's level store: level `level` of every image read into memory,
 * each image in one read of its whole layer, so that the stages' chip reads
 * take no lock and may run on several threads; each image's exposed area
 * is found there once, for every pair the image takes part in. Replaces
 * the level held before. 1 when every image's level is held; 0 when one
 * could not be read or the level would take more than `limit` bytes:
 * nothing is held then and the stages read the host layers on the caller's
 * thread alone (and raise their own reports), the store keeping each
 * image's exposed area as the first opening of its level finds it. Runs on
 * the caller's thread only. */
int32_t TieLevelsHold(const TieMatchImage *images, const TieMatchParameters *settings, int32_t count, int16_t level,
                      int64_t limit);

/* Empties the run's level store. */
void TieLevelsRelease(void);

/* Features of one image at one level, replacing those there. */
void PointParamByte(int16_t level, TieMatchImage *image, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Features of one image at one level re-located from the matched features
 * of level + 1, entry for entry. */
void BackPoParam(int16_t level, TieMatchImage *image, TieMatchParameters *settings, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
