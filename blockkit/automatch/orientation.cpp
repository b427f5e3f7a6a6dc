/*
 * Approximate orientation and overlap from the measured tie points: every
 * image placed in the pixel frame of image 0 by chaining plane transforms
 * through shared measured points, and for each image and neighbour the affine
 * between their pixel frames, the predicted overlap window and its share of
 * the image. The fits are those of the orientation's steps (an affine for
 * 2 or 3 ties, a projective for 4 or more, an affine for every pair). Where
 * such a fit fails (ties exactly on one line) or collapses the image onto a
 * line (ties in a row whose points in the other frame lie on one line), a
 * similarity (scale, rotation, shift) is fitted instead: across the line
 * such ties fix nothing.
 *
 * Two things keep the chain from drifting. A projective is fitted only to
 * ties that span at least half of the image across their narrowest
 * direction; ties in a narrower band (a side overlap, a forward overlap of
 * 60 %) get the affine. Fitted to a band, the perspective terms follow the
 * relief under the ties and, extrapolated over the rest of the image and
 * chained from strip to strip, put images hundreds of pixels off: in five
 * strips of ten images the projectives left images 616 pixels out of place
 * against the others and the neighbour search paired images that do not
 * overlap. And an image is oriented on every image oriented before it at
 * once, one fit to all the ties it shares with them: on one neighbour's band
 * alone it may still turn and shear about the band, so that images next to
 * each other in a strip, each placed through its own chain of side overlaps,
 * disagree by tens of pixels (in six strips of twelve, enough for the pair
 * affine chained through the orientations of a diagonal neighbour to miss
 * its overlap by 85 pixels). Together they keep the images of blocks of up
 * to eight strips of twenty within 80 pixels and every pair affine within 20.
 *
 * The measured ties are block image coordinates, 0.5 pixel below the
 * matcher's pixel coordinates. The affines fitted to them are kept as they
 * are: the difference is a shift of at most one pixel, far inside every
 * search window of the correlation.
 *
 * Owns nothing between calls. Frees TieCoordinates (GetImageParameter) and
 * MeasuredTies and PointIds (OverlapFromTie) as the run's records ask.
 */
#include "blockkit/automatch/stages.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_geometry.h"
#include "host/sensorlib/kpho_numeric.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

static const double TWO_PI = 6.283185307179586;

/* Number of measured ties of an image (0 when its arrays are missing). */
static int32_t tieCount(const TieMatchImage *image, const double *coordinates)
{
    if (!image->PointIds || !coordinates || image->MatchCount[0] < 0) return 0;
    return image->MatchCount[0];
}

/* An image's measured-tie ids sorted with their indices, so that the first
 * index of an id is found by binary search. */
typedef std::vector<std::pair<int32_t, int32_t>> IdIndex;

static IdIndex idIndexOf(const TieMatchImage *image, int32_t count)
{
    IdIndex index;
    index.reserve((size_t)count);
    for (int32_t i = 0; i < count; i++) index.emplace_back(image->PointIds[i], i);
    std::sort(index.begin(), index.end());
    return index;
}

/* First index of id in the image, -1 when absent. */
static int32_t firstIndexOf(const IdIndex &index, int32_t id)
{
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(id, INT32_MIN));
    return it != index.end() && it->first == id ? it->second : -1;
}

/* How many ids of image a occur among the ids of image b. */
static int32_t sharedIds(const TieMatchImage *a, const TieMatchImage *b)
{
    int32_t na = tieCount(a, a->TieCoordinates), nb = tieCount(b, b->TieCoordinates);
    if (na == 0 || nb == 0) return 0;
    IdIndex ib = idIndexOf(b, nb);
    int32_t shared = 0;
    for (int32_t i = 0; i < na; i++)
        if (firstIndexOf(ib, a->PointIds[i]) >= 0) shared++;
    return shared;
}

/* Heap arrays for up to `most` point pairs of source and target x, y
 * doubles; false, both null, when memory ran out. */
static bool pairArrays(int32_t most, double **source, double **target)
{
    *source = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * (size_t)(most + 1));
    *target = (double *)kmsc_HeapMalloc(sizeof(double) * 2 * (size_t)(most + 1));
    if (*source && *target) return true;
    kmsc_HeapFree(*source);
    kmsc_HeapFree(*target);
    *source = *target = nullptr;
    return false;
}

/* Pairs the points of `from` with those of `to` by id: for each id of `to`
 * in order, the first equal id of `from`. Writes source (from) and target
 * (to) coordinates into heap arrays of 2 x count doubles; the pair count is
 * returned, -1 when memory ran out. */
static int32_t pairPoints(const TieMatchImage *to, const double *toCoordinates, const TieMatchImage *from,
                          const double *fromCoordinates, double **source, double **target)
{
    int32_t nt = tieCount(to, toCoordinates), nf = tieCount(from, fromCoordinates);
    int32_t most = std::min(nt, nf);
    if (!pairArrays(most, source, target)) return -1;
    if (most == 0) return 0;
    IdIndex fi = idIndexOf(from, nf);
    int32_t pairs = 0;
    for (int32_t i = 0; i < nt && pairs < most; i++) {
        int32_t f = firstIndexOf(fi, to->PointIds[i]);
        if (f < 0) continue;
        (*source)[2 * pairs] = fromCoordinates[2 * f];
        (*source)[2 * pairs + 1] = fromCoordinates[2 * f + 1];
        (*target)[2 * pairs] = toCoordinates[2 * i];
        (*target)[2 * pairs + 1] = toCoordinates[2 * i + 1];
        pairs++;
    }
    return pairs;
}

/* Pairs the ties of `image` with those of the oriented images `from` (in
 * image 0's frame), in the order of `from`: for each id of an oriented
 * image in order, the first equal id of `image` not paired yet. Writes
 * source (image) and target (oriented) coordinates into heap arrays of
 * 2 x count doubles; the pair count is returned, -1 when memory ran out. */
static int32_t pairWithOriented(const TieMatchImage *images, const int32_t *from, int32_t fromCount,
                                const TieMatchImage *image, double **source, double **target)
{
    const int32_t n = tieCount(image, image->TieCoordinates);
    if (!pairArrays(n, source, target)) return -1;
    if (n == 0) return 0;
    IdIndex index = idIndexOf(image, n);
    std::vector<char> paired((size_t)n, 0);
    int32_t pairs = 0;
    for (int32_t f = 0; f < fromCount; f++) {
        const TieMatchImage *oriented = &images[from[f]];
        const int32_t no = tieCount(oriented, oriented->TieCoordinates);
        for (int32_t i = 0; i < no; i++) {
            int32_t k = firstIndexOf(index, oriented->PointIds[i]);
            if (k < 0 || paired[(size_t)k]) continue;
            paired[(size_t)k] = 1;
            (*source)[2 * pairs] = image->TieCoordinates[2 * k];
            (*source)[2 * pairs + 1] = image->TieCoordinates[2 * k + 1];
            (*target)[2 * pairs] = oriented->TieCoordinates[2 * i];
            (*target)[2 * pairs + 1] = oriented->TieCoordinates[2 * i + 1];
            pairs++;
        }
    }
    return pairs;
}

/* Least-squares similarity x' = a0 + a x - b y, y' = b0 + b x + a y from
 * source to target, written as an affine (a0, a, -b, b0, b, a); non-zero
 * when the source points coincide. */
static int32_t similarityFit(int32_t n, const double *source, const double *target, double c[6])
{
    double sx = 0, sy = 0, tx = 0, ty = 0;
    for (int32_t i = 0; i < n; i++) {
        sx += source[2 * i];
        sy += source[2 * i + 1];
        tx += target[2 * i];
        ty += target[2 * i + 1];
    }
    if (n < 1) return 1;
    sx /= n;
    sy /= n;
    tx /= n;
    ty /= n;
    double ss = 0, pa = 0, pb = 0;
    for (int32_t i = 0; i < n; i++) {
        double x = source[2 * i] - sx, y = source[2 * i + 1] - sy;
        double u = target[2 * i] - tx, v = target[2 * i + 1] - ty;
        ss += x * x + y * y;
        pa += x * u + y * v;
        pb += x * v - y * u;
    }
    if (!(ss > 0.0)) return 1;
    double a = pa / ss, b = pb / ss;
    c[0] = tx - a * sx + b * sy;
    c[1] = a;
    c[2] = -b;
    c[3] = ty - b * sx - a * sy;
    c[4] = b;
    c[5] = a;
    return 0;
}

/* Centre of n points given as x, y doubles. */
static void centroid(int32_t n, const double *points, double *mx, double *my)
{
    double x = 0, y = 0;
    for (int32_t i = 0; i < n; i++) {
        x += points[2 * i];
        y += points[2 * i + 1];
    }
    *mx = x / n;
    *my = y / n;
}

/* Whether a fitted map collapses or mirrors the frame at the centre of the
 * source points: the determinant of its derivative there is not positive
 * against the derivative's size (a similarity gives 1). Ties in a row along
 * a thin overlap, the row's points in the other frame on one line, give
 * fits that put the whole image onto that line. c holds an affine's six
 * coefficients, or a projective's eight when projective is set. */
static bool collapses(const double *c, bool projective, int32_t n, const double *source)
{
    double mx, my;
    centroid(n, source, &mx, &my);
    double g = projective ? c[6] : 0.0, h = projective ? c[7] : 0.0;
    double d = g * mx + h * my + 1.0;
    double u = (c[0] + c[1] * mx + c[2] * my) / d, v = (c[3] + c[4] * mx + c[5] * my) / d;
    double ux = (c[1] - u * g) / d, uy = (c[2] - u * h) / d, vx = (c[4] - v * g) / d, vy = (c[5] - v * h) / d;
    double size = 0.5 * (ux * ux + uy * uy + vx * vx + vy * vy);
    return !(ux * vy - uy * vx > 1e-6 * size);
}

/* Affine from source to target: kpho_Affine. Where that fit fails (the
 * source points lie exactly on one line) or collapses the frame, the
 * least-squares similarity: it fixes the scale, rotation and shift the
 * line determines. */
static int32_t affineFit(int32_t n, const double *source, const double *target, double c[6])
{
    if (kpho_Affine(n, source, target, c) == 0 && !collapses(c, false, n, source)) return 0;
    return n > 2 ? similarityFit(n, source, target, c) : 1;
}

/* Whether the source points span at least half of the image across their
 * narrowest direction: the width of their spread there (that of a band
 * evenly filled with the same variance) against the image's extent in that
 * direction, the extent of its ties and film origin where its size is not
 * known. */
static bool spansTheImage(int32_t n, const double *source, const TieMatchImage *image, const double *ties,
                          int32_t tieCount, double p, double q)
{
    double mx, my;
    centroid(n, source, &mx, &my);
    double xx = 0, xy = 0, yy = 0;
    for (int32_t i = 0; i < n; i++) {
        double x = source[2 * i] - mx, y = source[2 * i + 1] - my;
        xx += x * x;
        xy += x * y;
        yy += y * y;
    }
    xx /= n;
    xy /= n;
    yy /= n;
    /* the smaller eigenvalue of the spread and its direction (ex, ey) */
    const double half = 0.5 * (xx + yy), root = std::sqrt(std::max(0.0, 0.25 * (xx - yy) * (xx - yy) + xy * xy));
    const double least = std::max(0.0, half - root);
    double ex = xy, ey = least - xx;
    if (std::fabs(ex) + std::fabs(ey) == 0.0) {
        ex = xx <= yy ? 1.0 : 0.0;
        ey = 1.0 - ex;
    }
    const double norm = std::hypot(ex, ey);
    ex /= norm;
    ey /= norm;
    double extent;
    if (image->Columns > 0 && image->Rows > 0) {
        extent = std::fabs(ex) * image->Columns + std::fabs(ey) * image->Rows;
    } else {
        double low = ex * p + ey * q, high = low;
        for (int32_t i = 0; i < tieCount; i++) {
            double t = ex * ties[2 * i] + ey * ties[2 * i + 1];
            low = std::min(low, t);
            high = std::max(high, t);
        }
        extent = high - low;
    }
    return std::sqrt(12.0 * least) >= 0.5 * extent;
}

static const char *const transformName = "TransformTie";

/* TransformTie of image m on the oriented images `from` at once: one fit
 * to all the ties m shares with them. */
static void transformOn(const int32_t *from, int32_t fromCount, int32_t m, TieMatchImage *images,
                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    /* freed at done, however the body ends */
    double *source = nullptr, *target = nullptr;
    try {
        TieMatchImage *image = &images[m];
        double c[8] = {0};
        const double p = image->Affine[0], q = image->Affine[3];
        const int32_t count = tieCount(image, image->TieCoordinates);
        double *xy = image->TieCoordinates;

        int32_t pairs = pairWithOriented(images, from, fromCount, image, &source, &target);
        if (pairs < 0) {
            KERR_RAISE_AS(transformName, err, 2, nullptr, "Not enough memory for block preparation !");
            goto done;
        }
        if (pairs < 2) {
            KERR_RAISE_AS(transformName, err, 2, nullptr, "Not enough tie points for transformation.");
            goto done;
        }
        /* 2 or 3 pairs: an affine; 4 or more spanning the image: a
         * projective, or affineFit where the projective fit fails or
         * collapses the frame; 4 or more in a band: affineFit. */
        if (pairs <= 3 || !spansTheImage(pairs, source, image, xy, count, p, q) ||
            kpho_Perspect(pairs, source, target, c) != 0 || collapses(c, true, pairs, source)) {
            if (affineFit(pairs, source, target, c) != 0) {
                KERR_RAISE_AS(transformName, err, 2, nullptr, "Error with tie points transformation.");
                goto done;
            }
            for (int32_t i = 0; i < count; i++) {
                double x = xy[2 * i], y = xy[2 * i + 1];
                xy[2 * i] = c[0] + c[1] * x + c[2] * y;
                xy[2 * i + 1] = c[3] + c[4] * x + c[5] * y;
            }
            image->Position[0] = c[0] + c[1] * p + c[2] * q;
            image->Position[1] = c[3] + c[4] * p + c[5] * q;
            image->Position[5] = std::atan2(-c[4], c[1]);
            for (int i = 0; i < 6; i++) image->Affine[i] = c[i];
        } else {
            for (int32_t i = 0; i < count; i++) {
                double x = xy[2 * i], y = xy[2 * i + 1];
                double d = c[6] * x + c[7] * y + 1.0;
                xy[2 * i] = (c[0] + c[1] * x + c[2] * y) / d;
                xy[2 * i + 1] = (c[3] + c[4] * x + c[5] * y) / d;
            }
            double d = c[6] * p + c[7] * q + 1.0;
            image->Position[0] = (c[0] + c[1] * p + c[2] * q) / d;
            image->Position[1] = (c[3] + c[4] * p + c[5] * q) / d;
            image->Position[5] = std::atan2(-c[4] / d, c[1] / d);
            for (int i = 0; i < 6; i++) image->Affine[i] = c[i] / d;
        }
        image->Position[2] = image->Position[3] = image->Position[4] = 0.0;
    } MEMORY_FAILURE_CATCH_AS(transformName, err, "Not enough memory for block preparation !")
done:
    kmsc_HeapFree(source);
    kmsc_HeapFree(target);
}

extern "C" void TransformTie(int32_t k, int32_t m, TieMatchImage *images, Kerr_ErrorReport **err)
{
    transformOn(&k, 1, m, images, err);
}

/* Orients image m on the oriented image k and every other oriented image
 * (in index order) together: the ties of one neighbour alone (a band of a
 * side or forward overlap) leave the image free to turn and shear about
 * them. */
static void orientOnAll(const std::vector<char> &oriented, int32_t k, int32_t m, TieMatchImage *images,
                        Kerr_ErrorReport **err)
{
    std::vector<int32_t> from(1, k);
    for (int32_t o = 0; o < (int32_t)oriented.size(); o++)
        if (oriented[(size_t)o] && o != k) from.push_back(o);
    transformOn(from.data(), (int32_t)from.size(), m, images, err);
}

extern "C" void GetImageParameter(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const int32_t n = settings->ImageCount;
    if (n < 1) return;
    std::vector<char> oriented((size_t)n, 0);
    bool left = false;

    TieMatchImage *reference = &images[0];
    reference->Position[0] = reference->Affine[0];
    reference->Position[1] = reference->Affine[3];
    reference->Position[2] = reference->Position[3] = reference->Position[4] = 0.0;
    reference->Position[5] = 0.0;
    reference->Neighbour[0] = 1;
    oriented[0] = 1;
    static const double identity[6] = {0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 6; i++) reference->Affine[i] = identity[i];

    for (int32_t j = 1; j < n; j++) {
        if (sharedIds(&images[0], &images[j]) >= 2) {
            orientOnAll(oriented, 0, j, images, &lerr);
            if (lerr) {
                KERR_RAISE(err, 2, lerr, "Error with TransformTie");
                return;
            }
            images[j].Neighbour[0] = 1;
            oriented[(size_t)j] = 1;
        } else {
            left = true;
        }
    }

    while (left) {
        bool progress = false;
        for (int32_t k = 1; k < n; k++) {
            if (!oriented[(size_t)k]) continue;
            for (int32_t m = 1; m < n; m++) {
                if (oriented[(size_t)m]) continue;
                if (sharedIds(&images[k], &images[m]) < 2) continue;
                orientOnAll(oriented, k, m, images, &lerr);
                if (lerr) {
                    KERR_RAISE(err, 2, lerr, "Error with TransformTie");
                    return;
                }
                images[m].Neighbour[0] = 1;
                oriented[(size_t)m] = 1;
                progress = true;
            }
        }
        int32_t first = -1;
        for (int32_t j = 0; j < n && first < 0; j++)
            if (!oriented[(size_t)j]) first = j;
        if (first < 0) break;
        if (!progress) {
            KERR_RAISE(err, 2, nullptr, "Image %s hasn't enough measured tie points to its neighbors.",
                       images[first].FileName);
            return;
        }
    }

    for (int32_t j = 0; j < n; j++) {
        TieMatchImage *image = &images[j];
        double kappa = image->Position[5];
        if (kappa < 0.0)
            kappa += TWO_PI;
        else if (kappa > TWO_PI)
            kappa -= TWO_PI;
        image->Position[5] = kappa;
        image->Rotation = kappa;
        kmsc_HeapFree(image->TieCoordinates);
        image->TieCoordinates = nullptr;
    }
} MEMORY_FAILURE_CATCH(err, "Out of memory")

extern "C" void GetAffineFromTie(int32_t j, int32_t i, TieMatchImage *images, double coefficients[6],
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    /* freed at done, however the body ends */
    double *source = nullptr, *target = nullptr;
    try {
        TieMatchImage *neighbour = &images[j], *image = &images[i];
        double c[6];

        int32_t pairs = pairPoints(neighbour, neighbour->MeasuredTies, image, image->MeasuredTies, &source, &target);
        if (pairs < 0) {
            KERR_RAISE(err, 2, nullptr, "Not enough memory for block preparation !");
            goto done;
        }
        if (pairs >= 2) {
            if (affineFit(pairs, source, target, c) != 0) {
                KERR_RAISE(err, 2, nullptr, "Error with affine computation.");
                goto done;
            }
        } else {
            /* Through image 0's frame: image i's affine first, then the inverse of j's. */
            double inverse[6];
            for (int k = 0; k < 6; k++) inverse[k] = neighbour->Affine[k];
            if (kpho_ReverseAffine(inverse) != 0) {
                KERR_RAISE(err, 2, nullptr, "reverseAffine failed with %s ", neighbour->FileName);
                goto done;
            }
            const double *a = image->Affine;
            c[0] = inverse[0] + inverse[1] * a[0] + inverse[2] * a[3];
            c[1] = inverse[1] * a[1] + inverse[2] * a[4];
            c[2] = inverse[1] * a[2] + inverse[2] * a[5];
            c[3] = inverse[3] + inverse[4] * a[0] + inverse[5] * a[3];
            c[4] = inverse[4] * a[1] + inverse[5] * a[4];
            c[5] = inverse[4] * a[2] + inverse[5] * a[5];
        }
        for (int k = 0; k < 6; k++) coefficients[k] = c[k];
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for block preparation !")
done:
    kmsc_HeapFree(source);
    kmsc_HeapFree(target);
}

/* A slot whose pair affine could not be made is rejected outright, so that
 * no later stage reads coefficients that were never computed. */
static void rejectSlot(TieMatchImage *image, int32_t s, int32_t j)
{
    image->Neighbour[s] = (int16_t)-(std::abs(j) + 2);
    for (int k = 0; k < 6; k++) image->PairAffine[s][k] = 0.0;
    for (int k = 0; k < 4; k++) image->Window[s][k] = 0;
    image->OverlapPercent[s] = 0;
}

extern "C" void OverlapFromTie(TieMatchImage *images, TieMatchParameters *settings, Kerr_ErrorReport **err)
try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const int32_t n = settings->ImageCount;
    const double a = settings->ExteriorAccuracy / 2.0;

    for (int32_t i = 0; i < n; i++) {
        TieMatchImage *image = &images[i];
        for (int32_t s = 0; s < TIEMATCH_SLOTS; s++) {
            int32_t j = image->Neighbour[s];
            if (j < 0 || j >= n) continue;
            double affine[6];
            /* Its report reaches no one; the slot is rejected. */
            GetAffineFromTie(j, i, images, affine, &lerr);
            if (lerr) {
                kerr_DeleteErrorReportEx(&lerr);
                rejectSlot(image, s, j);
                continue;
            }
            for (int k = 0; k < 6; k++) image->PairAffine[s][k] = affine[k];
            if (kpho_ReverseAffine(affine) != 0) {
                KERR_RAISE(err, 2, nullptr, "reverseAffine failed with %s ", image->FileName);
                return;
            }
            const TieMatchImage *other = &images[j];
            const double corners[4][2] = {{0.0, 0.0},
                                          {(double)other->Columns, 0.0},
                                          {0.0, (double)other->Rows},
                                          {(double)other->Columns, (double)other->Rows}};
            double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
            for (int k = 0; k < 4; k++) {
                double x = affine[0] + affine[1] * corners[k][0] + affine[2] * corners[k][1];
                double y = affine[3] + affine[4] * corners[k][0] + affine[5] * corners[k][1];
                if (k == 0 || x < xmin) xmin = x;
                if (k == 0 || x > xmax) xmax = x;
                if (k == 0 || y < ymin) ymin = y;
                if (k == 0 || y > ymax) ymax = y;
            }
            double ex = (xmax - xmin) * a, ey = (ymax - ymin) * a;
            xmin -= ex;
            xmax += ex;
            ymin -= ey;
            ymax += ey;
            const double columns = image->Columns, rows = image->Rows;
            xmin = std::min(std::max(xmin, 0.0), columns);
            xmax = std::min(std::max(xmax, 0.0), columns);
            ymin = std::min(std::max(ymin, 0.0), rows);
            ymax = std::min(std::max(ymax, 0.0), rows);
            image->Window[s][0] = (int32_t)ymin;
            image->Window[s][1] = (int32_t)ymax;
            image->Window[s][2] = (int32_t)xmin;
            image->Window[s][3] = (int32_t)xmax;
            double fw = columns > 0 ? std::fabs(xmax - xmin) / columns : 0.0;
            double fh = rows > 0 ? std::fabs(ymax - ymin) / rows : 0.0;
            if (fw < 0.15 || fh < 0.15) image->Neighbour[s] = (int16_t)-(std::abs(j) + 2);
            image->OverlapPercent[s] = (uint8_t)(int32_t)(100.0 * fw * fh / ((1.0 + 2.0 * a) * (1.0 + 2.0 * a)) + 0.5);
        }
    }
    for (int32_t i = 0; i < n; i++) {
        kmsc_HeapFree(images[i].MeasuredTies);
        images[i].MeasuredTies = nullptr;
        kmsc_HeapFree(images[i].PointIds);
        images[i].PointIds = nullptr;
    }
} MEMORY_FAILURE_CATCH(err, "Out of memory")
