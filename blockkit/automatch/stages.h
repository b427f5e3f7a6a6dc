/*
 * Steps of the tie-point matcher used between its own files and by its
 * tests: one image's statistics, the orientation of one image on another, the
 * affine of one image pair, point numbering and selection, the epipolar
 * and projective filters of one image pair, and the correlation and
 * least-squares matching of one image pair, and the reports the stages
 * show. Not part of the library's interface to the host; the records are
 * those of tiematch.h.
 */
#ifndef BLOCKKIT_AUTOMATCH_STAGES_H
#define BLOCKKIT_AUTOMATCH_STAGES_H

#include "blockkit/automatch/tiematch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layer size, statistics, grey stretch and interest thresholds of one image;
 * lowers settings->LayerIndex to the image's last layer when it has fewer. */
void ReadImageStatis(TieMatchImage *image, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Orients image m on the already oriented image k through their shared
 * measured ties. */
void TransformTie(int32_t k, int32_t m, TieMatchImage *images, Kerr_ErrorReport **err);

/* The affine from image i's pixels to image j's pixels: fitted to their
 * shared measured ties, or chained through image 0's frame. */
void GetAffineFromTie(int32_t j, int32_t i, TieMatchImage *images, double coefficients[6], Kerr_ErrorReport **err);

/* Block-wide point ids of the level-0 features from the pairwise matches. */
void SetPoNumber(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Thins every image to about TotalTiePoints points spread over the image. */
void SelectPoint(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Epipolar filtering of the matches of left's slot at one level. */
void EpipoLine(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level, int16_t direction,
               int16_t final, Kerr_ErrorReport **err);

/* Projective filtering of the matches of left's slot at one level. */
void RefinePers(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level, int16_t unused,
                Kerr_ErrorReport **err);

/* Correlation matching of left's features with those of its neighbour in
 * `slot` (right) at one level, searched around the pair affine's
 * prediction. Sets left's Match[slot] and MatchCount[slot]; marks matched
 * features by a negative Roundness. */
void BasicMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                TieMatchParameters *settings, Kerr_ErrorReport **err);

/* As BasicMatch, searched around a prediction from the pair's matches of
 * level + 1 (the five nearest of them, and the epipolar line of that level
 * when it is reliable). */
void InterMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Verifies by correlation the matches that back-propagation carried down to
 * the level; clears those that fail. */
void BackMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
               TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Least-squares refinement of the pair's matches at the level (the driver
 * passes 0): moves the feature not yet fixed, fixes both (negative Weight),
 * clears the matches that fail. */
void LSTieMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                TieMatchParameters *settings, Kerr_ErrorReport **err);

/* Shows a report a stage does not pass on (a warning), and deletes it. On
 * a worker thread of the driver's phases it is held instead and shown on
 * the driver's own thread after the phase, in the driver's order of the
 * steps, as a run on one thread shows it. */
void TieReportShow(Kerr_ErrorReport **report);

/* The driver's decision before matching `level` by correlation, from the
 * match counts of level + 1: 1 when the descent stops there (the remaining
 * levels are back-matched), 0 when it goes on. */
int32_t TieDescentStops(const TieMatchImage *images, const TieMatchParameters *settings, int32_t level);

#ifdef __cplusplus
}
#endif

#endif
