/*
 * Pieces shared by the correlation and the least-squares matching of one
 * image pair at one pyramid level: the margins and areas where chips can be
 * read, the chips around features, the choice between plain and turned
 * correlation, the coefficient of two chips and the integer position of a
 * feature. Inline helpers of the matcher's own files; nothing here is
 * exported or keeps state.
 */
#ifndef BLOCKKIT_AUTOMATCH_PAIRMATCH_H
#define BLOCKKIT_AUTOMATCH_PAIRMATCH_H

#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/tiematch.h"
#include "host/sensorlib/kpho_match.h"

#include <algorithm>
#include <cmath>
#include <stdint.h>

/* The integer part (towards zero) of a coordinate; values that are not
 * finite or lie far beyond any layer are pinned at +-2^30, so that they fall
 * outside every area instead of overflowing the conversion. */
static inline int32_t tieIntPart(double v)
{
    if (!(v > -1073741824.0)) return -1073741824;
    if (v > 1073741824.0) return 1073741824;
    return (int32_t)v;
}

/* The number of features of an image at a level; 0 when it has none. */
static inline int32_t tieFeatureCount(const TieMatchImage *image, int32_t level)
{
    return image->Features[level] ? image->FeatureCount[level] : 0;
}

/* The 1-based right feature of a left feature's match in the slot; 0 when
 * its match is not one of the rn features of the right image's level. */
static inline int32_t tieMatchOf(const TieFeature &l, int32_t slot, int32_t rn)
{
    const int32_t j = l.Match[slot];
    return j >= 1 && j <= rn ? j : 0;
}

/* The left image's area of a slot at a level: its predicted overlap window
 * (full-resolution pixels, divided by 2^level) inside the margin of the
 * level's exposed area. */
static inline TiePixelArea tieLeftArea(const TieMatchImage *left, int32_t slot, int32_t level, int32_t margin,
                                       const TiePixelArea &exposed)
{
    const int32_t k = 1 << level;
    const int32_t *w = left->Window[slot];
    TiePixelArea a;
    a.row0 = std::max(w[0] / k, exposed.row0 + margin);
    a.row1 = std::min(w[1] / k, exposed.row1 - margin);
    a.col0 = std::max(w[2] / k, exposed.col0 + margin);
    a.col1 = std::min(w[3] / k, exposed.col1 - margin);
    return a;
}

/* The margin of an image's level that keeps chips of half size `half`
 * about a feature inside the layer: the level's border plus 2, at least
 * half + 2. */
static inline int32_t tieLevelMargin(const TieMatchImage *image, int32_t level, int32_t half)
{
    return std::max(image->LevelBorder[level] + 2, half + 2);
}

/* The exposed area of a level inside `margin` on every side. */
static inline TiePixelArea tieInnerArea(int32_t margin, const TiePixelArea &exposed)
{
    TiePixelArea a = {exposed.row0 + margin, exposed.row1 - margin, exposed.col0 + margin, exposed.col1 - margin};
    return a;
}

static inline bool tieInArea(const TiePixelArea &a, int32_t column, int32_t row)
{
    return row >= a.row0 && row < a.row1 && column >= a.col0 && column < a.col1;
}

/* Both features of a match lie where their chips can be read: the left one
 * in the left area, the right one in the right area. */
static inline bool tiePairInAreas(const TiePixelArea &leftArea, const TiePixelArea &rightArea, const TieFeature &l,
                                  const TieFeature &r)
{
    return tieInArea(leftArea, tieIntPart(l.X), tieIntPart(l.Y)) &&
           tieInArea(rightArea, tieIntPart(r.X), tieIntPart(r.Y));
}

/* Reads the side x side chip about a feature: its integer position is the
 * chip's pixel (half, half). 0, or -1 with a report under `stage`. */
static inline int32_t tieReadChip(const char *stage, TieLevel *layer, const TieFeature &f, int32_t half, int32_t side,
                                  Kimg_PixelRect *chip, Kerr_ErrorReport **err)
{
    return TieLevelRead(stage, layer, tieIntPart(f.X) - half, tieIntPart(f.Y) - half, side, side, chip, err);
}

/* Reads the chips of both features of a match, the left one first. */
static inline int32_t tieReadPairChips(const char *stage, TieLevel *leftLayer, const TieFeature &l,
                                       TieLevel *rightLayer, const TieFeature &r, int32_t half, int32_t side,
                                       Kimg_PixelRect *leftChip, Kimg_PixelRect *rightChip, Kerr_ErrorReport **err)
{
    if (tieReadChip(stage, leftLayer, l, half, side, leftChip, err)) return -1;
    return tieReadChip(stage, rightLayer, r, half, side, rightChip, err);
}

/* A feature coordinate (single precision, as the features hold it) in its
 * chip about the integer position (half, half); the difference is taken in
 * single precision. */
static inline double tieInChip(float v, int32_t half) { return v - (tieIntPart(v) - half); }

/* True when the two grids are turned by less than about 5 degrees against
 * each other, so that correlation needs no resampling by direction. The
 * difference is wrapped into [0, pi] in single precision. */
static inline bool tieNoRotation(const TieMatchImage *left, const TieMatchImage *right)
{
    const float pi = 3.14159265358979f, twoPi = 6.28318530717959f;
    float delta = (float)std::fabs(left->Rotation - right->Rotation);
    if (delta > pi) delta = std::fabs(delta - twoPi);
    return delta < 0.087f;
}

/* Correlation coefficient of window x window pixels centred at (xA, yA) in
 * chip A and (xB, yB) in chip B, both side x side; turned along the two
 * directions unless noRotation. */
static inline double tieCoefficient(bool noRotation, const uint8_t *chipA, const uint8_t *chipB, int32_t side,
                                    double directionA, double directionB, double xA, double yA, double xB, double yB,
                                    int16_t window)
{
    if (noRotation) return kpho_CrossCoefByteNoRotation(chipA, chipB, side, side, xA, yA, xB, yB, window, window);
    return kpho_CrossCoefByteBothResample(chipA, chipB, side, side, directionA, directionB, xA, yA, xB, yB, window,
                                          window);
}

/* The level layer and chip buffers raise under the stage's own name
 * already: their report becomes the stage's. */
static inline void tiePassUp(Kerr_ErrorReport **err, Kerr_ErrorReport *report)
{
    if (err)
        *err = report;
    else
        kerr_DeleteErrorReportEx(&report);
}

/* One pair's least-squares matching, opened for refinement match by
 * match. */
typedef struct TieLeastSquaresPair {
    TieMatchImage *left, *right;
    int32_t slot, level;
    TieLevel *leftLevel, *rightLevel;
    TiePixelArea area, bounds; /* where left and right features must lie */
    bool noRotation;
    int32_t ls, side; /* chip half size and side */
} TieLeastSquaresPair;

extern "C" {
/* The exposed area of a level (exposure.cpp): its rows and columns inside
 * the plain border of a scanned film frame, the whole level when it shows
 * none. A level that carries the area the run's level store found once
 * for its image is given that; other levels are read. 0, or
 * -1 with the report under `stage` (the whole level given). */
int32_t TieExposedArea(const char *stage, TieLevel *level, TiePixelArea *area, Kerr_ErrorReport **err);

/* Opens both levels of the pair and its areas; 0, or -1 with the report
 * under LSTieMatch. Close it in every case. */
int32_t TieLeastSquaresOpen(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                            const TieMatchParameters *settings, TieLeastSquaresPair *pair, Kerr_ErrorReport **err);
/* Refines the match of left feature `index` with chip buffers of the
 * pair's side: 1 kept (both features fixed), 0 rejected or no match (the
 * left feature's Match is left for the caller to clear), -1 a failed read
 * with the report under LSTieMatch. */
int32_t TieLeastSquaresMatch(const TieLeastSquaresPair *pair, int32_t index, Kimg_PixelRect *leftChip,
                             Kimg_PixelRect *rightChip, const TieMatchParameters *settings, Kerr_ErrorReport **err);
void TieLeastSquaresClose(TieLeastSquaresPair *pair);
}

#endif
