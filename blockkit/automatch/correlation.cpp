/*
 * Correlation matching of one image pair at one pyramid level: the features
 * of the left image are paired with those of its neighbour in one slot (the
 * right image) by gradient direction, feature attributes and the
 * correlation coefficient of two chips around them.
 *
 * BasicMatch searches around the pair affine's prediction, InterMatch around
 * a projective fit of the five nearest matches of the coarser level (moved
 * onto that level's epipolar line when it is reliable); both keep the best
 * candidate of each left feature and thin the result by uniqueness and by
 * the spread of the scores. BackMatch verifies the matches that
 * back-propagation carried down. All three write only the left features'
 * Match of the slot, the sign of Roundness of matched features (negative:
 * matched at this level) and the left image's MatchCount of the slot.
 *
 * Coordinates are pixels of the level from the image's outer corner. The
 * working lists come from the toolkit heap and are freed before returning.
 */
#include "blockkit/automatch/matching.h"
#include "blockkit/core/memory_guard.h"
#include "blockkit/automatch/pairmatch.h"
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

/* One candidate of the working list: a left feature, its best right feature
 * and the score; a left index of 0 marks a dropped candidate. */
struct Candidate {
    int32_t left, right;
    float score;
};

/* The 1-based working list, grown by 20. */
struct CandidateList {
    Candidate *items;
    int32_t count, room;
};

/* Attribute tolerances of grey, gradient, weight and roundness. */
struct Tolerances {
    float grey, gradient, weight, roundness;
};

/* What one search of the pair works with. */
struct PairSearch {
    TieMatchImage *left, *right;
    const TieMatchParameters *settings;
    int32_t slot, level;
    TieLevel *leftLayer, *rightLayer;
    Kimg_PixelRect *leftChip, *rightChip;
    int32_t h, side;      /* chip half size and side */
    bool noRotation;
    Tolerances tolerance;
    int32_t lowRow, highRow, lowColumn, highColumn; /* the right bounds */
    TiePixelArea leftExposed, rightExposed;         /* the levels' exposed areas */
};

/* A coarse match used to predict: left and right positions at level + 1. */
struct Seed {
    double xL, yL, xR, yR;
};

} // namespace

static const float kTwoPi = 6.28318530717959f;

/* The direction test: the two gradient directions, each taken relative to
 * its image's grid rotation, differ by at most DirectionLimit, with the wrap
 * at 2 pi. */
static bool directionsAgree(const TieFeature &l, const TieFeature &r, const TieMatchImage *left,
                            const TieMatchImage *right, float limit)
{
    double aL = l.Direction - left->Rotation, aR = r.Direction - right->Rotation;
    if (aL < 0) aL += kTwoPi;
    if (aR < 0) aR += kTwoPi;
    double D = std::fabs(aR - aL);
    if (D > kTwoPi / 2) {
        if (aL < limit && aR > kTwoPi - limit)
            D = std::fabs(aL - aR + kTwoPi);
        else if (aR < limit && aL > kTwoPi - limit)
            D = std::fabs(aR - aL + kTwoPi);
    }
    return D <= limit;
}

/* One attribute's share of the score; false when the difference exceeds the
 * tolerance. A zero tolerance admits only a zero difference, which scores the
 * full weight (the features' statistics had no spread at all). */
static bool attributeTerm(double difference, float tolerance, float weight, double *score)
{
    if (difference > tolerance) return false;
    *score += tolerance > 0 ? weight * (1.0 - difference / tolerance) : weight;
    return true;
}

/* The attribute part of a candidate's score; false when an attribute is out
 * of tolerance (grey, gradient, weight, roundness tested in this order). */
static bool attributeScore(const TieFeature &l, const TieFeature &r, const Tolerances &t, const float W[5],
                           double *score)
{
    *score = 0.0;
    return attributeTerm(std::abs((int32_t)l.Grey - (int32_t)r.Grey), t.grey, W[0], score) &&
           attributeTerm(std::abs((int32_t)l.Gradient - (int32_t)r.Gradient), t.gradient, W[1], score) &&
           attributeTerm(std::fabs(std::fabs((double)l.Weight) - std::fabs((double)r.Weight)), t.weight, W[2],
                         score) &&
           attributeTerm(std::abs(std::abs((int32_t)l.Roundness) - std::abs((int32_t)r.Roundness)), t.roundness,
                         W[3], score);
}

/* The tolerances of BasicMatch from the two images' feature statistics. */
static Tolerances statisticTolerances(const TieMatchImage *left, const TieMatchImage *right,
                                      const TieMatchParameters *settings)
{
    Tolerances t;
    t.grey = (float)(std::abs((int32_t)left->GreyMean - (int32_t)right->GreyMean) + left->GreySpread +
                     right->GreySpread);
    t.gradient = (float)(std::abs((int32_t)left->GradientMean - (int32_t)right->GradientMean) +
                         left->GradientSpread + right->GradientSpread);
    t.weight = (float)(std::fabs((double)left->WeightMean - (double)right->WeightMean) +
                       (double)left->WeightSpread + (double)right->WeightSpread);
    t.roundness = settings->RoundnessTolerance * 10000.0f;
    return t;
}

/* What every stage of the pair starts from: the pair, the chip about a
 * feature (correlation window plus 3 on each side) and the correlation
 * variant. The slot's match count starts at 0. */
static void startPair(PairSearch *p, TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                      const TieMatchParameters *settings)
{
    left->MatchCount[slot] = 0;
    p->left = left;
    p->right = right;
    p->settings = settings;
    p->slot = slot;
    p->level = level;
    p->h = settings->CorrelationSize / 2 + 3;
    p->side = 2 * p->h + 1;
    p->noRotation = tieNoRotation(left, right);
}

/* The margin of a level that chips and the correlation window keep. */
static int32_t correlationMargin(const PairSearch *p, const TieMatchImage *image)
{
    return tieLevelMargin(image, p->level, p->settings->CorrelationSize / 2);
}

/* The left image's area of the slot at the level, inside that margin. */
static TiePixelArea leftSearchArea(const PairSearch *p)
{
    return tieLeftArea(p->left, p->slot, p->level, correlationMargin(p, p->left), p->leftExposed);
}

/* Opens both level layers (left first), finds their exposed areas and
 * makes the two chip buffers. 0, or -1 with the report under the stage's
 * name. */
static int32_t openPair(const char *stage, PairSearch *p, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    p->leftLayer = TieLevelOpen(stage, p->left, p->settings, (int16_t)p->level, &lerr);
    if (!lerr) p->rightLayer = TieLevelOpen(stage, p->right, p->settings, (int16_t)p->level, &lerr);
    if (!lerr) TieExposedArea(stage, p->leftLayer, &p->leftExposed, &lerr);
    if (!lerr) TieExposedArea(stage, p->rightLayer, &p->rightExposed, &lerr);
    if (!lerr) p->leftChip = TieBufferCreate(stage, p->side, p->side, &lerr);
    if (!lerr) p->rightChip = TieBufferCreate(stage, p->side, p->side, &lerr);
    if (lerr) {
        tiePassUp(err, lerr);
        return -1;
    }
    return 0;
}

static void closePair(PairSearch *p)
{
    kimg_PixelRectDelete(p->rightChip, nullptr);
    kimg_PixelRectDelete(p->leftChip, nullptr);
    TieLevelClose(p->rightLayer);
    TieLevelClose(p->leftLayer);
}

/* Chip size, correlation variant and the right bounds of a searching stage;
 * false when either image has fewer than 20 features at the level. */
static bool prepareSearch(PairSearch *p)
{
    const int32_t level = p->level;
    const int32_t ln = tieFeatureCount(p->left, level);
    const int32_t rn = tieFeatureCount(p->right, level);
    if (ln < 20 || rn < 20) return false;
    const int32_t mR = correlationMargin(p, p->right);
    const TieFeature *rf = p->right->Features[level];
    const TiePixelArea bounds = tieInnerArea(mR, p->rightExposed);
    p->lowRow = std::max(bounds.row0, tieIntPart(rf[1].Y));
    p->highRow = std::min(bounds.row1, tieIntPart(rf[rn].Y));
    p->lowColumn = bounds.col0;
    p->highColumn = bounds.col1;
    return true;
}

/* The search window around (column, row) with half sizes rRow and
 * rColumn, clipped to the right bounds; false when nothing of it is left. */
static bool searchWindow(const PairSearch *p, int32_t column, int32_t row, int64_t radius, int32_t *rowLo,
                         int32_t *rowHi, int32_t *colLo, int32_t *colHi)
{
    *rowLo = (int32_t)std::max<int64_t>((int64_t)row - radius, p->lowRow);
    *rowHi = (int32_t)std::min<int64_t>((int64_t)row + radius, p->highRow);
    *colLo = (int32_t)std::max<int64_t>((int64_t)column - radius, p->lowColumn);
    *colHi = (int32_t)std::min<int64_t>((int64_t)column + radius, p->highColumn);
    return !(*rowHi <= p->lowRow || *rowLo >= p->highRow || *colHi <= p->lowColumn || *colLo >= p->highColumn);
}

/* The first right feature whose integer row is at least `row` (right
 * features ascend by integer row); count + 1 when there is none. */
static int32_t firstAtRow(const TieFeature *f, int32_t count, int32_t row)
{
    int32_t lo = 1, hi = count + 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (tieIntPart(f[mid].Y) < row)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* The working list's first room, zeroed; false when there is no memory. */
static bool startList(CandidateList *list)
{
    list->items = (Candidate *)kmsc_HeapMalloc(sizeof(Candidate) * (size_t)list->room);
    if (!list->items) return false;
    std::memset(list->items, 0, sizeof(Candidate) * (size_t)list->room);
    return true;
}

/* Appends to the working list; false when it cannot grow. */
static bool appendCandidate(CandidateList *list, int32_t left, int32_t right, float score)
{
    if (list->count + 1 >= list->room) {
        int32_t grown = list->room + 20;
        Candidate *bigger = (Candidate *)kmsc_HeapRealloc(list->items, sizeof(Candidate) * (size_t)grown);
        if (!bigger) return false;
        std::memset(bigger + list->room, 0, sizeof(Candidate) * (size_t)(grown - list->room));
        list->items = bigger;
        list->room = grown;
    }
    list->count++;
    list->items[list->count] = Candidate{left, right, score};
    return true;
}

/* Best-scoring right candidate of left feature `index` in the window, if
 * any; 1 found, 0 none, -1 a failed read (report under the stage). */
static int32_t bestCandidate(const char *stage, PairSearch *p, int32_t index, int32_t rowLo, int32_t rowHi,
                             int32_t colLo, int32_t colHi, int32_t *bestRight, float *bestScore,
                             Kerr_ErrorReport **err)
{
    const TieMatchParameters *st = p->settings;
    const TieFeature &l = p->left->Features[p->level][index];
    const TieFeature *rf = p->right->Features[p->level];
    const int32_t rn = p->right->FeatureCount[p->level];
    const int32_t h = p->h;
    const double xL = tieInChip(l.X, h), yL = tieInChip(l.Y, h);
    bool leftRead = false;
    *bestRight = 0;
    *bestScore = 0.0f;
    for (int32_t j = firstAtRow(rf, rn, rowLo); j <= rn && tieIntPart(rf[j].Y) <= rowHi; j++) {
        const TieFeature &r = rf[j];
        const int32_t column = tieIntPart(r.X);
        if (column < colLo || column > colHi) continue;
        if (!directionsAgree(l, r, p->left, p->right, st->DirectionLimit)) continue;
        double score = 0.0;
        if (!attributeScore(l, r, p->tolerance, st->ScoreWeights, &score)) continue;
        /* the left chip is read once, when a first candidate needs it */
        if (!leftRead) {
            if (tieReadChip(stage, p->leftLayer, l, h, p->side, p->leftChip, err)) return -1;
            leftRead = true;
        }
        if (tieReadChip(stage, p->rightLayer, r, h, p->side, p->rightChip, err)) return -1;
        const double xR = tieInChip(r.X, h), yR = tieInChip(r.Y, h);
        const double coefficient =
            tieCoefficient(p->noRotation, p->leftChip->data, p->rightChip->data, p->side, l.Direction, r.Direction,
                           xL, yL, xR, yR, st->CorrelationSize);
        if (!(coefficient >= st->CoefficientLimit)) continue;
        const float total = (float)(score + st->ScoreWeights[4] * coefficient);
        if (total > 0.0f && total > *bestScore) {
            *bestScore = total;
            *bestRight = j;
        }
    }
    return *bestRight ? 1 : 0;
}

/* The best candidate of left feature `index` in the search window of
 * `radius` about (column, row), appended to the working list. 0 when the
 * pass goes on (with or without a candidate), -1 with *err raised under
 * `stage`'s name: a failed read, or no memory (the text `memoryText`). */
static int32_t searchAndKeep(const char *stage, PairSearch *p, int32_t index, int32_t column, int32_t row,
                             int64_t radius, CandidateList *list, const char *memoryText, Kerr_ErrorReport **err)
{
    int32_t rowLo, rowHi, colLo, colHi;
    if (!searchWindow(p, column, row, radius, &rowLo, &rowHi, &colLo, &colHi)) return 0;
    Kerr_ErrorReport *lerr = nullptr;
    int32_t best = 0;
    float score = 0;
    int32_t found = bestCandidate(stage, p, index, rowLo, rowHi, colLo, colHi, &best, &score, &lerr);
    if (found < 0) {
        tiePassUp(err, lerr);
        return -1;
    }
    if (found && !appendCandidate(list, index, best, score)) {
        KERR_RAISE_AS(stage, err, 2, nullptr, "%s", memoryText);
        return -1;
    }
    return 0;
}

/* Uniqueness, the spread test and the score limit over the working list;
 * writes the surviving matches and the slot's match count. */
static void thinAndWrite(PairSearch *p, CandidateList *list)
{
    TieMatchImage *left = p->left, *right = p->right;
    Candidate *c = list->items;
    const int32_t n = list->count;
    left->MatchCount[p->slot] = 0;
    if (n < 8) return;

    /* of candidates sharing a right feature the best stays, the earliest of
     * equal scores */
    std::vector<int32_t> holder((size_t)right->FeatureCount[p->level] + 1, 0);
    for (int32_t i = 1; i <= n; i++) {
        int32_t &k = holder[(size_t)c[i].right];
        if (k == 0) {
            k = i;
        } else if (c[i].score > c[k].score) {
            c[k].left = 0;
            k = i;
        } else {
            c[i].left = 0;
        }
    }
    int32_t kept = 0;
    double sum = 0.0, squares = 0.0;
    for (int32_t i = 1; i <= n; i++)
        if (c[i].left) {
            kept++;
            sum += c[i].score;
            squares += (double)c[i].score * c[i].score;
        }
    if (kept < 8) return;
    const double mean = sum / kept, variance = squares / kept - mean * mean;
    if (variance >= 0.0) {
        const double sd = std::sqrt(variance);
        for (int32_t i = 1; i <= n; i++)
            if (c[i].left && mean - c[i].score > 2.41 * sd) c[i].left = 0;
    }
    TieFeature *lf = left->Features[p->level], *rf = right->Features[p->level];
    int32_t written = 0;
    for (int32_t i = 1; i <= n; i++) {
        if (!c[i].left || !(c[i].score >= p->settings->ScoreLimit)) continue;
        TieFeature &l = lf[c[i].left], &r = rf[c[i].right];
        l.Match[p->slot] = c[i].right;
        l.Roundness = (int16_t)-std::abs((int32_t)l.Roundness);
        r.Roundness = (int16_t)-std::abs((int32_t)r.Roundness);
        written++;
    }
    left->MatchCount[p->slot] = written;
}

static bool validSlotAndLevel(int16_t slot, int16_t level, int32_t finest)
{
    return slot >= 0 && slot < TIEMATCH_SLOTS && level >= 0 && level < finest;
}

extern "C" void BasicMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                           TieMatchParameters *settings, Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    CandidateList list = {nullptr, 0, 20};
    PairSearch p = {};
    if (!validSlotAndLevel(slot, level, TIEMATCH_LEVELS)) {
        KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", left->FileName ? left->FileName : "");
        return;
    }
    startPair(&p, left, right, slot, level, settings);
    p.tolerance = statisticTolerances(left, right, settings);

    try {
    if (openPair(__func__, &p, err)) goto done;
    if (!prepareSearch(&p)) goto done;
    if (!startList(&list)) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for BasicMatch");
        goto done;
    }
    {
        const int32_t k = 1 << level;
        const TiePixelArea area = leftSearchArea(&p);
        /* the search radius in 32 bits: wide images must not wrap it */
        double span = (double)settings->ExteriorAccuracy * p.rightLayer->width;
        if (!(span > 0.0)) span = 0.0;
        if (span > 1073741824.0) span = 1073741824.0;
        const int64_t radius = std::max<int64_t>((int64_t)span, settings->SearchSize / 2);
        const double *A = left->PairAffine[slot];
        const TieFeature *lf = left->Features[level];
        for (int32_t i = 1; i <= left->FeatureCount[level]; i++) {
            const TieFeature &l = lf[i];
            if (!tieInArea(area, tieIntPart(l.X), tieIntPart(l.Y))) continue;
            const double px = A[0] / k + A[1] * l.X + A[2] * l.Y;
            const double py = A[3] / k + A[4] * l.X + A[5] * l.Y;
            if (searchAndKeep(__func__, &p, i, tieIntPart(px), tieIntPart(py), radius, &list,
                              "Not enough memory for BasicMatching", err) < 0)
                goto done;
        }
        thinAndWrite(&p, &list);
    }
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for BasicMatch")

done:
    kmsc_HeapFree(list.items);
    closePair(&p);
} MEMORY_FAILURE_CATCH(err, "Not enough memory for BasicMatch")

/* The seeds of InterMatch: the pair's matches at level + 1. Null with
 * *count 0 when there are none, null with *count -1 when memory ran out. */
static Seed *collectSeeds(const TieMatchImage *left, const TieMatchImage *right, int32_t slot, int32_t coarse,
                          int32_t *count)
{
    *count = 0;
    const TieFeature *lf = left->Features[coarse], *rf = right->Features[coarse];
    const int32_t ln = tieFeatureCount(left, coarse), rn = tieFeatureCount(right, coarse);
    int32_t n = 0;
    for (int32_t i = 1; i <= ln; i++)
        if (tieMatchOf(lf[i], slot, rn)) n++;
    Seed *seeds = (Seed *)kmsc_HeapMalloc(sizeof(Seed) * (size_t)(n + 1));
    if (!seeds) {
        *count = -1;
        return nullptr;
    }
    int32_t s = 0;
    for (int32_t i = 1; i <= ln; i++) {
        const int32_t j = tieMatchOf(lf[i], slot, rn);
        if (j) seeds[s++] = Seed{lf[i].X, lf[i].Y, rf[j].X, rf[j].Y};
    }
    *count = n;
    return seeds;
}

/* Tolerances from the attribute differences of the seeds' features: mean +
 * 3.3 spread of each, blended with the statistics' tolerances for grey,
 * gradient and weight. */
static Tolerances seedTolerances(const TieMatchImage *left, const TieMatchImage *right, int32_t slot,
                                 int32_t coarse, const Tolerances &basic)
{
    const TieFeature *lf = left->Features[coarse], *rf = right->Features[coarse];
    const int32_t ln = left->FeatureCount[coarse], rn = right->FeatureCount[coarse];
    float sum[4] = {0, 0, 0, 0}, squares[4] = {0, 0, 0, 0};
    int32_t n = 0;
    for (int32_t i = 1; i <= ln; i++) {
        const int32_t j = tieMatchOf(lf[i], slot, rn);
        if (!j) continue;
        const TieFeature &l = lf[i], &r = rf[j];
        const float d[4] = {(float)std::abs((int32_t)l.Grey - (int32_t)r.Grey),
                            (float)std::abs((int32_t)l.Gradient - (int32_t)r.Gradient),
                            (float)std::fabs(std::fabs((double)l.Weight) - std::fabs((double)r.Weight)),
                            (float)std::abs(std::abs((int32_t)l.Roundness) - std::abs((int32_t)r.Roundness))};
        for (int m = 0; m < 4; m++) {
            sum[m] += d[m];
            squares[m] += d[m] * d[m];
        }
        n++;
    }
    float tol[4] = {0, 0, 0, 0};
    for (int m = 0; m < 4 && n > 0; m++) {
        const float mean = sum[m] / (float)n;
        tol[m] = mean + 3.3f * std::sqrt(std::fabs(squares[m] / (float)n - mean * mean));
    }
    Tolerances t;
    t.grey = 0.6f * tol[0] + 0.4f * basic.grey;
    t.gradient = 0.6f * tol[1] + 0.4f * basic.gradient;
    t.weight = 0.6f * tol[2] + 0.4f * basic.weight;
    t.roundness = tol[3];
    return t;
}

namespace {

/* A uniform grid of cells over the seeds' left positions, each cell listing
 * its seeds, for the nearest seeds of a point without a scan of all. */
struct SeedGrid {
    double x0, y0, cell;
    int32_t nx, ny;
    std::vector<int32_t> start; /* nx * ny + 1 offsets into `items` */
    std::vector<int32_t> items; /* seed indices, cell by cell */
};

/* The nearest seeds so far, ordered by squared distance and then by seed
 * index: a seed displaces an entry only when strictly nearer, or as near
 * and earlier in the seed list, so the five are those a scan in seed order
 * keeps. */
struct Nearest {
    int32_t index[5];
    double distance[5];
    int32_t count;
};

} // namespace

static void buildSeedGrid(const Seed *seeds, int32_t n, SeedGrid *g)
{
    double x0 = seeds[0].xL, x1 = x0, y0 = seeds[0].yL, y1 = y0;
    for (int32_t i = 1; i < n; i++) {
        x0 = std::min(x0, seeds[i].xL);
        x1 = std::max(x1, seeds[i].xL);
        y0 = std::min(y0, seeds[i].yL);
        y1 = std::max(y1, seeds[i].yL);
    }
    const double w = x1 - x0, h = y1 - y0;
    /* about two seeds a cell, at most 1024 cells a side */
    double cell = std::sqrt(2.0 * std::max(w * h, 1e-12) / n);
    cell = std::max(cell, std::max(w, h) / 1024.0);
    cell = std::max(cell, 1e-6);
    g->x0 = x0;
    g->y0 = y0;
    g->cell = cell;
    g->nx = std::min((int32_t)(w / cell) + 1, 1025);
    g->ny = std::min((int32_t)(h / cell) + 1, 1025);
    const size_t cells = (size_t)g->nx * (size_t)g->ny;
    std::vector<int32_t> of((size_t)n);
    g->start.assign(cells + 1, 0);
    for (int32_t i = 0; i < n; i++) {
        int32_t cx = std::min((int32_t)((seeds[i].xL - x0) / cell), g->nx - 1);
        int32_t cy = std::min((int32_t)((seeds[i].yL - y0) / cell), g->ny - 1);
        of[(size_t)i] = cy * g->nx + cx;
        g->start[(size_t)of[(size_t)i] + 1]++;
    }
    for (size_t c = 0; c < cells; c++) g->start[c + 1] += g->start[c];
    g->items.assign((size_t)n, 0);
    std::vector<int32_t> fill(g->start.begin(), g->start.end() - 1);
    for (int32_t i = 0; i < n; i++) g->items[(size_t)fill[(size_t)of[(size_t)i]]++] = i;
}

static void offerSeed(Nearest *near, int32_t index, double distance)
{
    int32_t at = near->count;
    while (at > 0 && (distance < near->distance[at - 1] ||
                      (distance == near->distance[at - 1] && index < near->index[at - 1])))
        at--;
    if (at >= 5) return;
    const int32_t last = std::min(near->count, 4);
    for (int32_t m = last; m > at; m--) {
        near->index[m] = near->index[m - 1];
        near->distance[m] = near->distance[m - 1];
    }
    near->index[at] = index;
    near->distance[at] = distance;
    if (near->count < 5) near->count++;
}

/* The five seeds nearest to (u, v) by the squared distance of their left
 * positions, visiting rings of cells outward until no unvisited cell can
 * hold a nearer seed. */
static void nearestSeeds(const SeedGrid &g, const Seed *seeds, double u, double v, Nearest *near)
{
    near->count = 0;
    const double fx = (u - g.x0) / g.cell, fy = (v - g.y0) / g.cell;
    const int32_t cx = fx < 0 ? 0 : (fx >= g.nx ? g.nx - 1 : (int32_t)fx);
    const int32_t cy = fy < 0 ? 0 : (fy >= g.ny ? g.ny - 1 : (int32_t)fy);
    const int32_t rings = std::max(std::max(cx, g.nx - 1 - cx), std::max(cy, g.ny - 1 - cy));
    for (int32_t ring = 0; ring <= rings; ring++) {
        /* every seed of ring R lies at least (R - 1) cells away */
        if (near->count == 5 && ring >= 1) {
            const double gap = (ring - 1) * g.cell * (1.0 - 1e-9);
            if (gap * gap > near->distance[4]) break;
        }
        for (int32_t y = cy - ring; y <= cy + ring; y++) {
            if (y < 0 || y >= g.ny) continue;
            const bool edgeRow = y == cy - ring || y == cy + ring;
            for (int32_t x = cx - ring; x <= cx + ring; x += edgeRow ? 1 : 2 * ring) {
                if (x >= 0 && x < g.nx) {
                    const int32_t c = y * g.nx + x;
                    for (int32_t k = g.start[(size_t)c]; k < g.start[(size_t)c + 1]; k++) {
                        const int32_t i = g.items[(size_t)k];
                        const double dx = seeds[i].xL - u, dy = seeds[i].yL - v;
                        offerSeed(near, i, dx * dx + dy * dy);
                    }
                }
                if (ring == 0) break;
            }
        }
    }
}

/* The projective transform from the chosen seeds' left to their right
 * positions, by least squares on its linear equations with the six affine
 * terms eliminated through G^-1, G = sum (x, y, 1)^T (x, y, 1); applied to
 * (u, v). When the remaining 2 x 2 system for the two perspective terms is
 * singular, they are 0 and the prediction is the fitted affine. Returns
 * false when G cannot be inverted. */
static bool projectivePrediction(const Seed *seeds, const Nearest &near, double u, double v, double *px,
                                 double *py)
{
    double G[9] = {0};
    double Nac[3][2] = {{0}}, Nbc[3][2] = {{0}}, Ncc[2][2] = {{0}};
    double ra[3] = {0}, rb[3] = {0}, rc[2] = {0};
    for (int32_t m = 0; m < near.count; m++) {
        const Seed &s = seeds[near.index[m]];
        const double p[3] = {s.xL, s.yL, 1.0}, q[2] = {s.xL, s.yL};
        const double xr = s.xR, yr = s.yR, rr = xr * xr + yr * yr;
        for (int i = 0; i < 3; i++) {
            for (int j = i; j < 3; j++) G[i * 3 + j] += p[i] * p[j];
            for (int j = 0; j < 2; j++) {
                Nac[i][j] -= xr * p[i] * q[j];
                Nbc[i][j] -= yr * p[i] * q[j];
            }
            ra[i] += xr * p[i];
            rb[i] += yr * p[i];
        }
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++) Ncc[i][j] += rr * q[i] * q[j];
            rc[i] -= rr * q[i];
        }
    }
    if (kpho_Reverse3S(G) != 0) return false;
    /* Gi Nac, Gi Nbc, Gi ra, Gi rb */
    double GNa[3][2] = {{0}}, GNb[3][2] = {{0}}, Gra[3] = {0}, Grb[3] = {0};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++) {
            for (int j = 0; j < 2; j++) {
                GNa[i][j] += G[i * 3 + k] * Nac[k][j];
                GNb[i][j] += G[i * 3 + k] * Nbc[k][j];
            }
            Gra[i] += G[i * 3 + k] * ra[k];
            Grb[i] += G[i * 3 + k] * rb[k];
        }
    double M[2][2], r[2];
    for (int i = 0; i < 2; i++) {
        r[i] = rc[i];
        for (int k = 0; k < 3; k++) r[i] -= Nac[k][i] * Gra[k] + Nbc[k][i] * Grb[k];
        for (int j = 0; j < 2; j++) {
            M[i][j] = Ncc[i][j];
            for (int k = 0; k < 3; k++) M[i][j] -= Nac[k][i] * GNa[k][j] + Nbc[k][i] * GNb[k][j];
        }
    }
    double c[2] = {0, 0};
    const double det = M[0][0] * M[1][1] - M[0][1] * M[1][0];
    /* the reduced matrix is bounded by Ncc: a determinant that is only
     * rounding noise of it means the seeds fix no perspective */
    if (std::isfinite(det) && std::fabs(det) > 1e-10 * Ncc[0][0] * Ncc[1][1]) {
        c[0] = (r[0] * M[1][1] - M[0][1] * r[1]) / det;
        c[1] = (M[0][0] * r[1] - r[0] * M[1][0]) / det;
    }
    double a[3], b[3];
    for (int i = 0; i < 3; i++) {
        a[i] = Gra[i] - GNa[i][0] * c[0] - GNa[i][1] * c[1];
        b[i] = Grb[i] - GNb[i][0] * c[0] - GNb[i][1] * c[1];
    }
    const double den = c[0] * u + c[1] * v + 1.0;
    *px = (a[0] * u + a[1] * v + a[2]) / den;
    *py = (b[0] * u + b[1] * v + b[2]) / den;
    return true;
}

extern "C" void InterMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                           TieMatchParameters *settings, Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    CandidateList list = {nullptr, 0, 20};
    PairSearch p = {};
    Seed *seeds = nullptr;
    int32_t seedCount = 0, m = 0;
    if (!validSlotAndLevel(slot, level, TIEMATCH_LEVELS - 1)) {
        KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", left->FileName ? left->FileName : "");
        return;
    }
    m = left->MatchCount[slot];
    startPair(&p, left, right, slot, level, settings);

    try {
    if (openPair(__func__, &p, err)) goto done;
    seeds = collectSeeds(left, right, slot, level + 1, &seedCount);
    if (seedCount < 0) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for InterMatch");
        goto done;
    }
    if (seedCount != m || seedCount < 5) goto done;
    p.tolerance = seedTolerances(left, right, slot, level + 1, statisticTolerances(left, right, settings));
    if (!prepareSearch(&p)) goto done;
    if (!startList(&list)) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for BasicMatch");
        goto done;
    }
    {
        const TiePixelArea area = leftSearchArea(&p);
        const TiePairOrientation &po = left->PairOrientation[slot];
        const bool epipolar = m >= 10 && po.Mse != 0.0f && std::fabs(po.Mse) < (double)(m - 8) / m;
        const int32_t half = settings->SearchSize / 2;
        SeedGrid grid;
        buildSeedGrid(seeds, seedCount, &grid);
        const TieFeature *lf = left->Features[level];
        for (int32_t i = 1; i <= left->FeatureCount[level]; i++) {
            const TieFeature &l = lf[i];
            if (!tieInArea(area, tieIntPart(l.X), tieIntPart(l.Y))) continue;
            const double u = l.X / 2.0, v = l.Y / 2.0;
            Nearest near;
            nearestSeeds(grid, seeds, u, v, &near);
            double px = 0, py = 0;
            if (!projectivePrediction(seeds, near, u, v, &px, &py)) {
                KERR_RAISE(err, 2, nullptr, "Divided-by-zero error for BasicMatch");
                goto done;
            }
            if (epipolar) {
                const float *A = po.A;
                const double l0 = A[0] * u + A[3] * v + A[6], l1 = A[1] * u + A[4] * v + A[7],
                             l2 = A[2] * u + A[5] * v + A[8];
                const double norm = l0 * l0 + l1 * l1;
                /* a line without direction has no foot: the fit's point stays */
                if (norm > 0.0) {
                    const double fx = (px * l1 * l1 - l0 * (l1 * py + l2)) / norm;
                    const double fy = (py * l0 * l0 - l1 * (l0 * px + l2)) / norm;
                    px = fx;
                    py = fy;
                }
            }
            if (searchAndKeep(__func__, &p, i, tieIntPart(2 * px), tieIntPart(2 * py), half, &list,
                              "Not enough memory for InterMatching", err) < 0)
                goto done;
        }
        thinAndWrite(&p, &list);
    }
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for InterMatch")

done:
    kmsc_HeapFree(list.items);
    kmsc_HeapFree(seeds);
    closePair(&p);
} MEMORY_FAILURE_CATCH(err, "Not enough memory for InterMatch")

extern "C" void BackMatch(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level,
                          TieMatchParameters *settings, Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    PairSearch p = {};
    if (!validSlotAndLevel(slot, level, TIEMATCH_LEVELS)) {
        KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", left->FileName ? left->FileName : "");
        return;
    }
    startPair(&p, left, right, slot, level, settings);

    try {
    if (openPair(__func__, &p, err)) goto done;
    {
        const TiePixelArea area = leftSearchArea(&p);
        const TiePixelArea bounds =
            tieInnerArea(correlationMargin(&p, right), p.rightExposed);
        TieFeature *lf = left->Features[level], *rf = right->Features[level];
        const int32_t ln = tieFeatureCount(left, level), rn = tieFeatureCount(right, level);
        int32_t kept = 0;
        for (int32_t i = 1; i <= ln; i++) {
            const int32_t j = tieMatchOf(lf[i], slot, rn);
            if (!j) continue;
            TieFeature &l = lf[i], &r = rf[j];
            bool keep = tiePairInAreas(area, bounds, l, r) &&
                        directionsAgree(l, r, left, right, settings->DirectionLimit);
            if (keep) {
                if (tieReadPairChips(__func__, p.leftLayer, l, p.rightLayer, r, p.h, p.side, p.leftChip, p.rightChip,
                                     &lerr)) {
                    tiePassUp(err, lerr);
                    goto done;
                }
                const double xL = tieInChip(l.X, p.h), yL = tieInChip(l.Y, p.h);
                const double xR = tieInChip(r.X, p.h), yR = tieInChip(r.Y, p.h);
                const double coefficient =
                    tieCoefficient(p.noRotation, p.leftChip->data, p.rightChip->data, p.side, l.Direction,
                                   r.Direction, xL, yL, xR, yR, settings->CorrelationSize);
                keep = coefficient >= settings->CoefficientLimit;
            }
            if (!keep) {
                l.Match[slot] = 0;
                continue;
            }
            l.Roundness = (int16_t)-std::abs((int32_t)l.Roundness);
            r.Roundness = (int16_t)-std::abs((int32_t)r.Roundness);
            kept++;
        }
        left->MatchCount[slot] = kept;
    }
    } MEMORY_FAILURE_CATCH(err, "Out of memory")

done:
    closePair(&p);
} MEMORY_FAILURE_CATCH(err, "Out of memory")
