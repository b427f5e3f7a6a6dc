/*
 * Least-squares matching of one image pair at full resolution: every match
 * of the left image with its neighbour in one slot is refined to sub-pixel
 * accuracy by least-squares matching of two chips. One feature is the
 * reference and stays; the other moves to the least-squares position and
 * takes the direction and grey attributes measured there. Both features of a
 * kept pair are then fixed (negative Weight), so that over the block each
 * feature moves at most once; a pair of two fixed features only checks that
 * least squares agrees with their positions.
 *
 * Writes the moved features' X, Y, Direction, Grey and Gradient, the sign of
 * Weight, the left features' Match of the slot (cleared for rejected pairs,
 * whose features are left as they were) and the left image's MatchCount.
 *
 * The stage is also offered match by match (TieLeastSquaresOpen, ...Match,
 * ...Close): one match reads and writes its two features alone, so the
 * driver may refine the matches of a block on several threads, each match
 * after the earlier ones that share one of its features.
 */
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/pairmatch.h"
#include "blockkit/automatch/stages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

/* Largest difference, in pixels of x and of y, between least squares and
 * the positions of two fixed features that still confirms their pair. */
static const double kCheckTolerance = 0.4;

static bool isFixed(const TieFeature &f) { return f.Weight <= 0; }

/* One pair: 1 kept, 0 rejected. Chips are read by the caller. */
static int32_t refinePair(TieFeature &l, TieFeature &r, const Kimg_PixelRect *leftChip, const Kimg_PixelRect *rightChip,
                          int32_t ls, bool noRotation, const TieMatchParameters *settings)
{
    const int32_t side = 2 * ls + 1;
    const double leftX0 = tieIntPart(l.X) - ls, leftY0 = tieIntPart(l.Y) - ls;
    const double rightX0 = tieIntPart(r.X) - ls, rightY0 = tieIntPart(r.Y) - ls;
    const bool check = isFixed(r) && isFixed(l);
    /* the right feature moves unless it is fixed already */
    const bool moveRight = !isFixed(r) || check;
    TieFeature &ref = moveRight ? l : r, &moved = moveRight ? r : l;
    const Kimg_PixelRect *refChip = moveRight ? leftChip : rightChip;
    const Kimg_PixelRect *movedChip = moveRight ? rightChip : leftChip;
    const double refX = ref.X - (moveRight ? leftX0 : rightX0), refY = ref.Y - (moveRight ? leftY0 : rightY0);
    const double movedX0 = moveRight ? rightX0 : leftX0, movedY0 = moveRight ? rightY0 : leftY0;
    const double startX = moved.X - movedX0, startY = moved.Y - movedY0;
    double x = startX, y = startY;

    Kerr_ErrorReport *lsc = nullptr;
    const int16_t result =
        kpho_OnePtLSCByte(refChip->data, side, ref.Direction, refX, refY, movedChip->data, side, moved.Direction, &x,
                          &y, (int16_t)ls, (int16_t)ls, settings->LeastSquareIterations, 0.04f, 2.0f, &lsc);
    /* judged by its result alone */
    kerr_DeleteErrorReportEx(&lsc);
    if (result > 0) return 0;
    if (check) return std::fabs(x - startX) <= kCheckTolerance && std::fabs(y - startY) <= kCheckTolerance;

    double grey = 0, gradient = 0;
    const double direction = kpho_GradiAngleByte(movedChip->data, side, x, y, &grey, &gradient);
    if (direction < 0.0) return 0;
    const double coefficient = tieCoefficient(noRotation, refChip->data, movedChip->data, side, ref.Direction,
                                              direction, refX, refY, x, y, settings->CorrelationSize);
    if (!(coefficient >= settings->CoefficientLimit)) return 0;
    moved.X = (float)(x + movedX0);
    moved.Y = (float)(y + movedY0);
    moved.Direction = (float)direction;
    moved.Grey = (uint8_t)(int32_t)grey;
    moved.Gradient = (uint8_t)(int32_t)gradient;
    l.Weight = -std::abs(l.Weight);
    r.Weight = -std::abs(r.Weight);
    return 1;
}

extern "C" int32_t TieLeastSquaresOpen(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                                       const TieMatchParameters *settings, TieLeastSquaresPair *pair,
                                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    *pair = TieLeastSquaresPair{};
    pair->left = left;
    pair->right = right;
    pair->slot = slot;
    pair->level = level;
    const int32_t c = settings->CorrelationSize;
    pair->ls = std::max<int32_t>(settings->LeastSquareSize, c + 3);
    pair->side = 2 * pair->ls + 1;
    pair->leftLevel = TieLevelOpen("LSTieMatch", left, settings, level, &lerr);
    if (!lerr) pair->rightLevel = TieLevelOpen("LSTieMatch", right, settings, level, &lerr);
    if (lerr) {
        tiePassUp(err, lerr);
        return -1;
    }
    TiePixelArea leftExposed, rightExposed;
    TieExposedArea("LSTieMatch", pair->leftLevel, &leftExposed, &lerr);
    if (!lerr) TieExposedArea("LSTieMatch", pair->rightLevel, &rightExposed, &lerr);
    if (lerr) {
        tiePassUp(err, lerr);
        return -1;
    }
    const int32_t mL = tieLevelMargin(left, level, pair->ls / 2 + c / 2);
    const int32_t mR = tieLevelMargin(right, level, pair->ls / 2 + c / 2);
    pair->area = tieLeftArea(left, slot, level, mL, leftExposed);
    pair->bounds = tieInnerArea(mR, rightExposed);
    pair->noRotation = tieNoRotation(left, right);
    return 0;
}

extern "C" int32_t TieLeastSquaresMatch(const TieLeastSquaresPair *pair, int32_t index, Kimg_PixelRect *leftChip,
                                        Kimg_PixelRect *rightChip, const TieMatchParameters *settings,
                                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    TieFeature *lf = pair->left->Features[pair->level], *rf = pair->right->Features[pair->level];
    const int32_t j = tieMatchOf(lf[index], pair->slot, tieFeatureCount(pair->right, pair->level));
    if (!j) return 0;
    TieFeature &l = lf[index], &r = rf[j];
    if (!tiePairInAreas(pair->area, pair->bounds, l, r)) return 0;
    if (tieReadPairChips("LSTieMatch", pair->leftLevel, l, pair->rightLevel, r, pair->ls, pair->side, leftChip,
                         rightChip, &lerr)) {
        tiePassUp(err, lerr);
        return -1;
    }
    return refinePair(l, r, leftChip, rightChip, pair->ls, pair->noRotation, settings);
}

extern "C" void TieLeastSquaresClose(TieLeastSquaresPair *pair)
{
    TieLevelClose(pair->rightLevel);
    TieLevelClose(pair->leftLevel);
    pair->rightLevel = pair->leftLevel = nullptr;
}

extern "C" void LSTieMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                           TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    TieLeastSquaresPair pair = {};
    Kimg_PixelRect *leftChip = nullptr, *rightChip = nullptr;
    if (slot < 0 || slot >= TIEMATCH_SLOTS || level < 0 || level >= TIEMATCH_LEVELS) {
        KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", left->FileName ? left->FileName : "");
        return;
    }
    if (TieLeastSquaresOpen(left, right, slot, level, settings, &pair, &lerr)) {
        tiePassUp(err, lerr);
        goto done;
    }
    leftChip = TieBufferCreate(__func__, pair.side, pair.side, &lerr);
    if (!lerr) rightChip = TieBufferCreate(__func__, pair.side, pair.side, &lerr);
    if (lerr) {
        tiePassUp(err, lerr);
        goto done;
    }
    {
        TieFeature *lf = left->Features[level];
        const int32_t ln = tieFeatureCount(left, level), rn = tieFeatureCount(right, level);
        int32_t kept = 0;
        for (int32_t i = 1; i <= ln; i++) {
            if (!tieMatchOf(lf[i], slot, rn)) continue;
            const int32_t keep = TieLeastSquaresMatch(&pair, i, leftChip, rightChip, settings, &lerr);
            if (keep < 0) {
                tiePassUp(err, lerr);
                goto done;
            }
            if (keep)
                kept++;
            else
                lf[i].Match[slot] = 0;
        }
        left->MatchCount[slot] = kept;
    }

done:
    kimg_PixelRectDelete(rightChip, nullptr);
    kimg_PixelRectDelete(leftChip, nullptr);
    TieLeastSquaresClose(&pair);
}
