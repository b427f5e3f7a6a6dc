/*
 * Feature extraction of the tie-point matcher: interest points of one image
 * at one pyramid level from Roberts-gradient cells (interest and roundness
 * of the local gradient matrix), non-maximum suppression and a sub-pixel
 * location, each with the grey, gradient and direction attributes that
 * correlation compares; and the back-propagation of matched coarse features
 * to the next finer level. All gradient sums are integers.
 */
#include "blockkit/automatch/matching.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

/* Integer gradient sums of a set of cells. */
struct CellSums {
    // The first three are the entries of the symmetric gradient matrix; b1 and b2 are the
    // right-hand side that locate solves against it for the sub-pixel offset.
    int32_t sxx, syy, sxy, b1, b2;
};

/* Pixels of one buffer: top-left pixel (column0, row0) of the layer. */
struct View {
    // Rows follow each other without padding, so width is also the stride. column0 and row0 let
    // callers address pixels in layer coordinates whichever part of the layer is loaded.
    const uint8_t *data;
    int32_t width;
    int32_t column0, row0;
};

} // namespace

static inline int32_t pixelAt(const View &v, int32_t c, int32_t r)
{
    // There is no range check: the caller must have loaded the pixel. cellSums reads from half
    // before to half after its centre, both ends included, in rows and columns.
    return v.data[(size_t)(r - v.row0) * v.width + (c - v.column0)];
}

/* Sums over the n x n cells with top-left pixels (c + i, r + j), i and j
 * from -half to half - 1; b1 and b2 weighted by the cell offsets. */
static CellSums cellSums(const View &v, int32_t c, int32_t r, int32_t half)
{
    CellSums s = {0, 0, 0, 0, 0};
    for (int32_t j = -half; j < half; j++)
        for (int32_t i = -half; i < half; i++) {
            int32_t cc = c + i, rr = r + j;
            // u and w are the two diagonal differences of the cell. Their difference gx is the
            // right column minus the left, their sum gy the lower row minus the upper. With the
            // right column 10 brighter and equal rows, u = 10 and w = -10, so gx = 20 and gy = 0.
            int32_t u = pixelAt(v, cc + 1, rr + 1) - pixelAt(v, cc, rr);
            int32_t w = pixelAt(v, cc, rr + 1) - pixelAt(v, cc + 1, rr);
            int32_t gx = u - w, gy = u + w;
            s.sxx += gx * gx;
            s.syy += gy * gy;
            s.sxy += gx * gy;
            s.b1 += i * gx * gx + j * gx * gy;
            s.b2 += i * gx * gy + j * gy * gy;
        }
    return s;
}

/* Interest w and roundness q of the sums; false when the trace is 0. */
static bool measures(const CellSums &s, double *w, double *q, double *det)
{
    // The determinant is at most a quarter of the squared trace, so q lies between 0 and 0.25, the
    // top being equal gradients in both axes. With sxx = syy = 100 and sxy = 0, w is 50 and q is
    // 0.25; a straight edge gives 0 for both.
    double t = (double)s.sxx + (double)s.syy;
    if (t == 0.0) return false;
    *det = (double)s.sxx * s.syy - (double)s.sxy * s.sxy;
    *w = *det / t;
    *q = *det / (t * t);
    return true;
}

/* Sub-pixel location at pixel (c, r) with its measures; false when the trace
 * or the determinant is 0 or the location leaves the shift window. */
static bool locate(const View &v, int32_t c, int32_t r, int32_t d, int32_t e, double *x, double *y, double *w,
                   double *q)
{
    CellSums s = cellSums(v, c, r, d);
    double det = 0.0;
    if (!measures(s, w, q, &det) || det == 0.0) return false;
    // Cramer's rule for the 2 x 2 system of the gradient matrix and (b1, b2). The offsets count
    // from the cell whose top-left pixel is (c, r); the 1 added below moves from that pixel's
    // index to the corner its four pixels share.
    double x0 = ((double)s.b1 * s.syy - (double)s.b2 * s.sxy) / det;
    double y0 = ((double)s.b2 * s.sxx - (double)s.b1 * s.sxy) / det;
    *x = c + 1 + x0;
    *y = r + 1 + y0;
    // Pixel c covers c up to but not including c + 1, so with e = 0 the point must stay inside its
    // own pixel, and each unit of e allows one more pixel on either side.
    return *x >= c - e && *x < c + e + 1 && *y >= r - e && *y < r + e + 1;
}

/* Appends a zero-filled entry to a 1-based feature array growing by 50;
 * null when the heap is exhausted (the array is kept). */
static TieFeature *appendFeature(TieFeature **array, int32_t *count, int32_t *room)
{
    // Entry 0 is never handed out, so a room of 50 holds 49 features; the fiftieth append grows it
    // to 100. Growth can move the block, so a pointer returned earlier must not be used after the
    // next append.
    if (*count + 1 >= *room) {
        int32_t grown = *room + 50;
        TieFeature *bigger = (TieFeature *)kmsc_HeapRealloc(*array, sizeof(TieFeature) * (size_t)grown);
        if (!bigger) return nullptr;
        std::memset(bigger + *room, 0, sizeof(TieFeature) * (size_t)(grown - *room));
        *array = bigger;
        *room = grown;
    }
    (*count)++;
    return &(*array)[*count];
}

/* Brings the features into ascending order of integer row by the local
 * swaps that suffice for a located point moved a few rows. */
static void orderByRow(TieFeature *f, int32_t n, int32_t e)
{
    for (int32_t i = 1; i < n; i++) {
        // Candidates arrive by ascending pixel row and locate moves each by at most e rows, so two
        // neighbours can be out of order by 2e at most. With e = 2, rows 12, 14, 10 become 10, 14,
        // 12 and then 10, 12, 14.
        int32_t limit = (int32_t)f[i].Y + 2 * e + 1;
        int32_t smallest = (int32_t)f[i].Y, pick = 0;
        for (int32_t k = i + 1; k <= n && (int32_t)f[k].Y <= limit; k++)
            if ((int32_t)f[k].Y < smallest) {
                smallest = (int32_t)f[k].Y;
                pick = k;
            }
        if (pick) std::swap(f[i], f[pick]);
    }
}

// Means and standard deviations over entries 1 to n. greys and gradients run parallel to f by
// index and hold the unrounded values, whereas the weights are the stored integers.
static void featureStatistics(TieMatchImage *image, const std::vector<float> &greys,
                              const std::vector<float> &gradients, const TieFeature *f, int32_t n)
{
    if (n <= 0) return; /* no value has no mean: the statistics stay as they were */
    float sw = 0, sww = 0, sg = 0, sgg = 0, sd = 0, sdd = 0;
    for (int32_t k = 1; k <= n; k++) {
        float w = (float)f[k].Weight;
        sw += w;
        sww += w * w;
        sg += greys[k];
        sgg += greys[k] * greys[k];
        sd += gradients[k];
        sdd += gradients[k] * gradients[k];
    }
    float m = (float)n;
    float mw = sw / m, mg = sg / m, md = sd / m;
    image->WeightMean = (int32_t)mw;
    // Mean square minus squared mean; the absolute value keeps a slightly negative rounding result
    // out of the root. Weights 10 and 20 give 250 - 225 = 25, a spread of 5.
    image->WeightSpread = (int32_t)std::sqrt(std::fabs(sww / m - mw * mw));
    image->GreyMean = (uint8_t)(int32_t)mg;
    image->GreySpread = (uint8_t)(int32_t)std::sqrt(std::fabs(sgg / m - mg * mg));
    image->GradientMean = (uint8_t)(int32_t)md;
    image->GradientSpread = (uint8_t)(int32_t)std::sqrt(std::fabs(sdd / m - md * md));
}

/* The level layer raises under the stage's own name already: its report is
 * the stage's. */
static void passUp(Kerr_ErrorReport **err, Kerr_ErrorReport *report)
{
    if (err)
        *err = report;
    else
        kerr_DeleteErrorReportEx(&report);
}

// Takes ownership of the array and frees the level's previous one, so the caller must drop its own
// pointer afterwards or the block is freed twice at done.
static void installFeatures(TieMatchImage *image, int16_t level, TieFeature *array, int32_t n)
{
    kmsc_HeapFree(image->Features[level]);
    image->Features[level] = array;
    image->FeatureCount[level] = n;
}

// Slides a full-width strip down the level, keeps the interest values of the rows around the
// current one in a ring, and turns each strict local maximum that passes location and the second
// thresholds into a feature. The image's array is replaced only at the end, so a failure leaves
// the level's earlier features in place.
extern "C" void PointParamByte(int16_t level, TieMatchImage *image, TieMatchParameters *settings,
                               Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    /* released at done, however the body ends */
    TieLevel *layer = nullptr;
    Kimg_PixelRect *strip = nullptr;
    TieFeature *features = nullptr;
    try {
        Kerr_ErrorReport *lerr = nullptr;
        int32_t count = 0, room = 50;
        std::vector<float> greys(1), gradients(1);

        if (level < 0 || level >= TIEMATCH_LEVELS) {
            KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", image->FileName ? image->FileName : "");
            return;
        }
        const int32_t a = settings->OperatorWindow / 2, b = settings->SuppressionWindow / 2;
        const int32_t d = settings->LocationWindow / 2, e = settings->ShiftWindow / 2;
        const int32_t border = image->LevelBorder[level] + 2;
        // The margin leaves room for the operator window of half-width a. With a = 2, a
        // LevelBorder of 3 gives border 5 and B = 7; with a = 3 and a LevelBorder of 0, border is
        // 2 and B = 4.
        const int32_t B = border >= a ? border + a : a + 1;
        // The image's own threshold counts only up to the cap from the settings, so a strongly
        // textured image cannot push the demand beyond it. T1 selects candidates, T2 judges them
        // after location.
        const double T1 = std::min(image->CandidateInterestThreshold, settings->CandidateInterestCap);
        const double T2 = std::min(image->InterestThreshold, settings->InterestCap);
        // Rows needed around a centre row: suppression looks b rows away and each value there
        // reads a rows further, while location reads d rows. Below, e + 3 also leaves rows for the
        // direction at a point shifted down.
        const int32_t above = std::max(b + a, d + 0), below = std::max(std::max(b + a, d), e + 3);

        layer = TieLevelOpen(__func__, image, settings, level, &lerr);
        if (lerr) {
            passUp(err, lerr);
            goto done;
        }
        {
            const int32_t rows = layer->height, cols = layer->width;
            const int32_t span = 2 * b + 1;
            int32_t H = (2 * b + 1) + (std::max(d, a - b) + 2) + (std::max(a + b + 1, d + 1) + 2);
            H = std::max(H, std::max(layer->blockHeight, 64));
            // The strip must hold the whole neighbourhood of one centre row, otherwise the reload
            // test below could not be satisfied by a fresh read.
            H = std::max(H, above + below + 1);
            features = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (size_t)room);
            if (features) std::memset(features, 0, sizeof(TieFeature) * (size_t)room);
            strip = cols > 0 ? TieBufferCreate(__func__, cols, H, &lerr) : nullptr;
            if (!features) {
                KERR_RAISE(err, 2, nullptr, "Not enough memory for point extraction");
                goto done;
            }
            if (lerr) {
                passUp(err, lerr);
                goto done;
            }
            /* interest values of 2b + 1 rows, a ring indexed by row */
            std::vector<int32_t> ring((size_t)span * (size_t)std::max(cols, 1), 0);
            // Holds the layer row each ring slot currently contains; -1 matches no row, so every
            // slot is computed on first use.
            std::vector<int32_t> ringRow((size_t)span, -1);
            // Makes the first pass of the loop read the strip, because hi then lies beyond
            // stripRow + H.
            int32_t stripRow = INT32_MIN;
            View view = {strip ? strip->data : nullptr, cols, 0, 0};

            for (int32_t r = B + b; r < rows - B - b; r++) {
                int32_t lo = r - above, hi = r + below;
                // A reload starts at the topmost row still needed. With H = 64 and above = below =
                // 5, one read serves 54 centre rows before the next.
                if (lo < stripRow || hi >= stripRow + H) {
                    stripRow = lo;
                    if (TieLevelRead(__func__, layer, 0, stripRow, cols, H, strip, &lerr)) {
                        passUp(err, lerr);
                        goto done;
                    }
                    view.row0 = stripRow;
                }
                // The first centre row fills all 2b + 1 slots; each later one computes only row r
                // + b, which overwrites the row that has left the window. Ring values survive a
                // strip reload, so they are not computed again.
                for (int32_t y = r - b; y <= r + b; y++) {
                    int32_t slot = ((y % span) + span) % span;
                    if (ringRow[slot] == y) continue;
                    ringRow[slot] = y;
                    int32_t *values = &ring[(size_t)slot * cols];
                    std::fill(values, values + cols, 0);
                    if (y < B || y > rows - B - 1) continue;
                    for (int32_t c = B; c <= cols - B - 1; c++) {
                        double w = 0, q = 0, det = 0;
                        CellSums s = cellSums(view, c, y, a);
                        // A value of 0 marks no candidate. Interest is truncated to an integer, so
                        // one below 1 is dropped as well.
                        if (measures(s, &w, &q, &det) && w >= T1 && q >= settings->CandidateRoundnessMinimum)
                            values[c] = (int32_t)w;
                    }
                }
                const int32_t *centre = &ring[(size_t)(r % span) * cols];
                for (int32_t c = B + b; c < cols - B - b; c++) {
                    int32_t v = centre[c];
                    if (v == 0) continue;
                    // An equal neighbour is enough to suppress, so two adjacent values of 120
                    // eliminate each other. The comparison uses truncated values: 120.2 and 120.9
                    // count as equal.
                    bool strict = true;
                    for (int32_t y = r - b; y <= r + b && strict; y++) {
                        const int32_t *values = &ring[(size_t)(y % span) * cols];
                        for (int32_t x = c - b; x <= c + b; x++)
                            if ((x != c || y != r) && values[x] >= v) {
                                strict = false;
                                break;
                            }
                    }
                    if (!strict) continue;
                    double X = 0, Y = 0, w = 0, q = 0;
                    if (!locate(view, c, r, d, e, &X, &Y, &w, &q)) continue;
                    // w and q now come from the location window, not from the operator window that
                    // produced the candidate, so both measures are tested afresh.
                    if (q < settings->RoundnessMinimum || w < T2) continue;
                    double grey = 0, gradient = 0;
                    // The strip spans the full width, so only the row needs shifting into strip
                    // coordinates. A negative direction means the point is not used.
                    double direction = kpho_GradiAngleByte(strip->data, cols, X, Y - stripRow, &grey, &gradient);
                    if (direction < 0.0) continue;
                    TieFeature *f = appendFeature(&features, &count, &room);
                    if (!f) {
                        KERR_RAISE(err, 2, nullptr, "Not enough memory for point extraction");
                        goto done;
                    }
                    f->X = (float)X;
                    f->Y = (float)Y;
                    // gx and gy each sum two pixel differences, so w is four times its value for
                    // mean differences; the quarter removes that. The thresholds above apply to
                    // the undivided w.
                    f->Weight = (int32_t)(w / 4.0);
                    // With q at most 0.25 the product stays within 10000 and fits 16 bits; q = 0.2
                    // is stored as 8000. BackPoParam reads a negative sign as a mark, so the scale
                    // must leave the sign free.
                    f->Roundness = (int16_t)(int32_t)(40000.0 * q);
                    f->Direction = (float)direction;
                    f->Grey = (uint8_t)(int32_t)(grey + 0.5);
                    f->Gradient = (uint8_t)(int32_t)(gradient + 0.5);
                    // Pushed once per appended feature, after the unused entry 0, which keeps the
                    // index equal to the feature's.
                    greys.push_back((float)grey);
                    gradients.push_back((float)gradient);
                }
            }
            /* ordering swaps features, so the statistics are taken first */
            featureStatistics(image, greys, gradients, features, count);
            orderByRow(features, count, e);
            // One entry more than count because entry 0 is unused. If the heap refuses, the larger
            // block is still valid and is installed instead.
            TieFeature *shrunk = (TieFeature *)kmsc_HeapRealloc(features, sizeof(TieFeature) * (size_t)(count + 1));
            if (shrunk) features = shrunk;
            installFeatures(image, level, features, count);
            features = nullptr;
        }
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for point extraction")
done:
    kmsc_HeapFree(features);
    kimg_PixelRectDelete(strip, nullptr);
    TieLevelClose(layer);
}

// Carries marked features of the next coarser level down to this one: each position is doubled,
// the strongest interest nearby is searched in a small chip, and the point is located and measured
// again there. Feature k stays feature k, and the image's statistics are not touched.
extern "C" void BackPoParam(int16_t level, TieMatchImage *image, TieMatchParameters *settings,
                            Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    /* released at done, however the body ends */
    TieLevel *layer = nullptr;
    Kimg_PixelRect *chip = nullptr;
    TieFeature *features = nullptr;
    try {
        Kerr_ErrorReport *lerr = nullptr;

        if (level < 0 || level + 1 >= TIEMATCH_LEVELS) {
            KERR_RAISE(err, 2, nullptr, "Can not open pyramid layer %s!", image->FileName ? image->FileName : "");
            return;
        }
        const TieFeature *K = image->Features[level + 1];
        const int32_t n = K ? image->FeatureCount[level + 1] : 0;
        const int32_t a = settings->OperatorWindow / 2, s = settings->BackSearchWindow / 2;
        const int32_t d = settings->LocationWindow / 2, e = settings->ShiftWindow / 2;
        const int32_t M = std::max(image->LevelBorder[level] + 2, s + d + 2);
        // The half-width covers the search shift s plus the operator and location windows, with 3
        // pixels to spare. With s = 3, a = 2 and d = 2, h is 10 and the chip 21 x 21.
        const int32_t h = s + a + d + 3, side = 2 * h + 1;
        const double T = std::min(image->BackInterestThreshold, settings->BackInterestCap);

        layer = TieLevelOpen(__func__, image, settings, level, &lerr);
        if (lerr) {
            passUp(err, lerr);
            goto done;
        }
        // Same numbering as the coarse level, entry 0 included. A feature skipped in the loop
        // keeps its place with all Match entries zero, so indices held elsewhere still point to
        // the same feature.
        features = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (size_t)(n + 1));
        if (!features) {
            KERR_RAISE(err, 2, nullptr, "Not enough memory for point extraction");
            goto done;
        }
        std::memset(features, 0, sizeof(TieFeature) * (size_t)(n + 1));
        chip = TieBufferCreate(__func__, side, side, &lerr);
        if (lerr) {
            passUp(err, lerr);
            goto done;
        }
        for (int32_t k = 1; k <= n; k++) {
            // Only a negative roundness selects a feature for propagation. The values stored below
            // are not negative, so going down another level requires the mark to be set again.
            if (K[k].Roundness >= 0) continue;
            // A level has twice the resolution of the next coarser one: X = 25.3 becomes pixel 50,
            // the centre of the search.
            int32_t xi = (int32_t)(2.0f * K[k].X), yi = (int32_t)(2.0f * K[k].Y);
            if (yi < M || yi >= layer->height - M || xi < M || xi >= layer->width - M) continue;
            if (TieLevelRead(__func__, layer, xi - h, yi - h, side, side, chip, &lerr)) {
                passUp(err, lerr);
                goto done;
            }
            View view = {chip->data, side, xi - h, yi - h};
            double best = 0.0;
            int32_t bi = 0, bj = 0;
            bool found = false;
            for (int32_t j = -s; j <= s; j++)
                for (int32_t i = -s; i <= s; i++) {
                    double w = 0, q = 0, det = 0;
                    if (!measures(cellSums(view, xi + i, yi + j, a), &w, &q, &det)) w = 0.0;
                    // Being strict, the comparison lets the first of equal maxima in row order win
                    // and never accepts an interest of 0, so a flat chip finds nothing.
                    if (w > best) {
                        best = w;
                        bi = i;
                        bj = j;
                        found = true;
                    }
                }
            if (!found) continue;
            double X = 0, Y = 0, w = 0, q = 0;
            if (!locate(view, xi + bi, yi + bj, d, e, &X, &Y, &w, &q)) continue;
            if (q < settings->BackRoundnessMinimum || w < T) continue;
            TieFeature &f = features[k];
            f.X = (float)X;
            f.Y = (float)Y;
            f.Weight = (int32_t)(w / 4.0);
            f.Roundness = (int16_t)(int32_t)(40000.0 * q);
            double grey = 0, gradient = 0;
            double direction = kpho_GradiAngleByte(chip->data, side, X - (xi - h), Y - (yi - h), &grey, &gradient);
            if (direction < 0.0) continue;
            f.Direction = (float)direction;
            // Truncated here, while PointParamByte rounds: 127.6 is stored as 127 here and as 128
            // there.
            f.Grey = (uint8_t)(int32_t)grey;
            f.Gradient = (uint8_t)(int32_t)gradient;
            // Copied last, so only a feature that passed every test takes over its matches.
            for (int32_t m = 0; m < TIEMATCH_SLOTS; m++) f.Match[m] = K[k].Match[m];
        }
        // The count is n, not the number of points located, so entries without a match are
        // included.
        installFeatures(image, level, features, n);
        features = nullptr;

    } MEMORY_FAILURE_CATCH(err, "Not enough memory for point extraction")
done:
    kmsc_HeapFree(features);
    kimg_PixelRectDelete(chip, nullptr);
    TieLevelClose(layer);
}
