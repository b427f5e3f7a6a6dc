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

static bool isFixed(const TieFeature &f)
{
    return f.Weight <= 0;
}

/* One pair: 1 kept, 0 rejected. Chips are read by the caller. */
static int32_t refinePair(TieFeature &l, TieFeature &r, const Kimg_PixelRect *leftChip,
                          const Kimg_PixelRect *rightChip, int32_t ls, bool noRotation,
                          const TieMatchParameters *settings)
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
    const int16_t result = kpho_OnePtLSCByte(refChip->data, side, ref.Direction, refX, refY, movedChip->data, side,
                                             moved.Direction, &x, &y, (int16_t)ls, (int16_t)ls,
                                             settings->LeastSquareIterations, 0.04f, 2.0f, &lsc);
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

extern "C" void LSTieMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                           TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Kimg_Layer *leftLayer = nullptr, *rightLayer = nullptr;
    Kimg_PixelRect *leftChip = nullptr, *rightChip = nullptr;
    if (slot < 0 || slot >= TIEMATCH_SLOTS || level < 0 || level >= TIEMATCH_LEVELS) {
        KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", left->FileName ? left->FileName : "");
        return;
    }
    const int32_t c = settings->CorrelationSize;
    const int32_t ls = std::max<int32_t>(settings->LeastSquareSize, c + 3);
    const int32_t side = 2 * ls + 1;

    leftLayer = TieLevelOpen(__func__, left, settings, level, &lerr);
    if (!lerr) rightLayer = TieLevelOpen(__func__, right, settings, level, &lerr);
    if (!lerr) leftChip = TieBufferCreate(__func__, side, side, &lerr);
    if (!lerr) rightChip = TieBufferCreate(__func__, side, side, &lerr);
    if (lerr) {
        tiePassUp(err, lerr);
        goto done;
    }
    {
        const int32_t mL = tieLevelMargin(left, level, ls / 2 + c / 2);
        const int32_t mR = tieLevelMargin(right, level, ls / 2 + c / 2);
        const TiePixelArea area = tieLeftArea(left, slot, level, mL, leftLayer->height, leftLayer->width);
        const TiePixelArea bounds = tieInnerArea(mR, rightLayer->height, rightLayer->width);
        const bool noRotation = tieNoRotation(left, right);
        TieFeature *lf = left->Features[level], *rf = right->Features[level];
        const int32_t ln = tieFeatureCount(left, level), rn = tieFeatureCount(right, level);
        int32_t kept = 0;
        for (int32_t i = 1; i <= ln; i++) {
            const int32_t j = tieMatchOf(lf[i], slot, rn);
            if (!j) continue;
            TieFeature &l = lf[i], &r = rf[j];
            int32_t keep = 0;
            if (tiePairInAreas(area, bounds, l, r)) {
                if (tieReadPairChips(__func__, leftLayer, l, rightLayer, r, ls, side, leftChip, rightChip, &lerr)) {
                    tiePassUp(err, lerr);
                    goto done;
                }
                keep = refinePair(l, r, leftChip, rightChip, ls, noRotation, settings);
            }
            if (keep)
                kept++;
            else
                l.Match[slot] = 0;
        }
        left->MatchCount[slot] = kept;
    }

done:
    kimg_PixelRectDelete(rightChip, nullptr);
    kimg_PixelRectDelete(leftChip, nullptr);
    kimg_LayerClose(rightLayer, nullptr);
    kimg_LayerClose(leftLayer, nullptr);
}
