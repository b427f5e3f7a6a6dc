/*
 * Seeded synthetic aerial blocks in the state the triangulation driver leaves
 * for the self-calibrating adjustment (see block_generator.h).
 *
 * Local frame: X along the strips, Y across, Z up, metres; the first image of
 * strip 0 sits above the origin. The internal frame of the run is the local
 * frame minus the control centroid. Film coordinates follow the collinearity
 * model x - xo = -f U/W, y - yo = -f V/W with (U, V, W) = R^T (P - S).
 * The rotation and the additional-parameter terms here are written from the
 * model's definition, not taken from the code under test.
 *
 * generateBlock runs its stages in the order of their draws from the one
 * random stream: images, ground points, control values, the point table,
 * the centroid, the image order, interior start values, image observations
 * with noise and deformation, blunders; then the record: header, images,
 * points and observations, band width, datum and removed counts, truth.
 */
#include "demo/synthetic/block_generator.h"

#include <math.h>
#include <string.h>
#include <algorithm>
#include <random>

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

namespace {

struct GroundPoint {
    int32_t id;
    int32_t kind;   /* 3 full, 2 horizontal, 1 vertical control, -3 check, 0 tie */
    double xyz[3];  /* true, local frame */
    double given[3]; /* control value handed to the run (local frame) */
    double sigma[3]; /* a-priori standard deviation of the given value, m (0 fixed) */
};

struct ImageTruth {
    double p[9];    /* local frame */
};

void matMul3(const double A[9], const double B[9], double C[9])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            C[r * 3 + c] = A[r * 3] * B[c] + A[r * 3 + 1] * B[3 + c] + A[r * 3 + 2] * B[6 + c];
}

double terrainHeight(const BlockSpec &s, const double phase[4], double X, double Y)
{
    double lx = 2.5 * s.flyingHeight, ly = 3.1 * s.flyingHeight;
    return s.terrainMean + s.relief * (0.5 * sin(2.0 * M_PI * X / lx + phase[0]) * cos(2.0 * M_PI * Y / ly + phase[1]) +
                                       0.3 * sin(2.0 * M_PI * (X + Y) / (0.9 * lx) + phase[2]) +
                                       0.2 * cos(2.0 * M_PI * (X - 0.5 * Y) / (0.6 * lx) + phase[3]));
}

/* Film coordinates (mm) of a ground point in an image, before deformation and
 * noise; false when the point lies behind the camera. */
bool projectPoint(const double p[9], int16_t code, const double P[3], double *x, double *y)
{
    double R[9];
    truthRotation(p + 3, code, R);
    double D[3] = {P[0] - p[0], P[1] - p[1], P[2] - p[2]};
    double U = R[0] * D[0] + R[3] * D[1] + R[6] * D[2];
    double V = R[1] * D[0] + R[4] * D[1] + R[7] * D[2];
    double W = R[2] * D[0] + R[5] * D[1] + R[8] * D[2];
    if (W >= -1.0)
        return false;
    *x = p[7] - p[6] * U / W;
    *y = p[8] - p[6] * V / W;
    return true;
}

/* Observed film point whose deformation-corrected value reproduces the
 * projection: (obs - xo) - D(obs - xo) = (x - xo). */
void deformObservation(int32_t set, const std::vector<double> &values, const std::vector<double> &scales,
                       double r0sq, double spacing, double xo, double yo, double *x, double *y)
{
    double px = *x - xo, py = *y - yo, qx = px, qy = py;
    for (int it = 0; it < 60; ++it) {
        double dx, dy;
        apDeformation(set, values.data(), scales.data(), qx, qy, r0sq, spacing, &dx, &dy);
        double nx = px + dx, ny = py + dy;
        bool done = fabs(nx - qx) < 1e-15 && fabs(ny - qy) < 1e-15;
        qx = nx;
        qy = ny;
        if (done)
            break;
    }
    *x = qx + xo;
    *y = qy + yo;
}

template <typename T> T *heapArray(size_t n)
{
    T *a = (T *)kmsc_HeapMalloc(sizeof(T) * (n ? n : 1));
    if (a)
        memset((void *)a, 0, sizeof(T) * (n ? n : 1));
    return a;
}

} // namespace

int32_t apSetSize(int32_t set)
{
    switch (set) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 12;
    case 4: return 14;
    default: return 0;
    }
}

void apTerm(int32_t set, int32_t k, double x, double y, double r0sq, double spacing, double *tx, double *ty)
{
    double r2 = x * x + y * y;
    double tX = 0, tY = 0;
    if (set == 1 || set == 2) {
        switch (k) {
        case 0: tX = x * (r2 - r0sq); tY = y * (r2 - r0sq); break;
        case 1: tX = x; tY = -y; break;
        case 2: tX = set == 1 ? 0.0 : y; tY = x; break;
        case 3: tX = 0; tY = x * x; break;
        }
    } else if (set == 3) {
        double q = 2.0 * spacing * spacing / 3.0;
        double Xq = x * x - q, Yq = y * y - q;
        switch (k) {
        case 0: tX = x; tY = -y; break;
        case 1: tX = y; tY = x; break;
        case 2: tX = -2.0 * Xq; tY = x * y; break;
        case 3: tX = x * y; tY = -2.0 * Yq; break;
        case 4: tX = Yq; break;
        case 5: tY = Xq; break;
        case 6: tX = x * Yq; break;
        case 7: tY = y * Xq; break;
        case 8: tX = y * Xq; break;
        case 9: tY = x * Yq; break;
        case 10: tX = Xq * Yq; break;
        case 11: tY = Xq * Yq; break;
        }
    } else if (set == 4) {
        double x2y2 = x * x * y * y;
        switch (k) {
        case 0: tX = x; break;
        case 1: tX = y; break;
        case 2: tX = x * y; break;
        case 3: tX = y * y; break;
        case 4: tX = x * x * y; break;
        case 5: tX = x * y * y; break;
        case 6: tX = x2y2; break;
        case 7: tY = x * y; break;
        case 8: tY = x * x; break;
        case 9: tY = x * x * y; break;
        case 10: tY = x * y * y; break;
        case 11: tY = x2y2; break;
        case 12: tX = x * x2y2; tY = y * x2y2; break;
        case 13: tX = x * r2; tY = y * r2; break;
        }
    }
    *tx = tX;
    *ty = tY;
}

int32_t apScalePower(int32_t set, int32_t k)
{
    static const int32_t bauer[] = {3, 1, 1};
    static const int32_t jacobsen[] = {3, 1, 1, 2};
    static const int32_t ebner[] = {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4};
    static const int32_t brown[] = {1, 1, 2, 2, 3, 3, 4, 2, 2, 3, 3, 4, 5, 3};
    if (k < 0 || k >= apSetSize(set))
        return 0;
    switch (set) {
    case 1: return bauer[k];
    case 2: return jacobsen[k];
    case 3: return ebner[k];
    default: return brown[k];
    }
}

float apScale(int32_t set, int32_t k, double S)
{
    return (float)pow(S, (double)apScalePower(set, k));
}

void apDeformation(int32_t set, const double *values, const double *scales, double x, double y, double r0sq,
                   double spacing, double *dx, double *dy)
{
    double sx = 0, sy = 0;
    for (int32_t k = 0; k < apSetSize(set); ++k) {
        double tx, ty;
        apTerm(set, k, x, y, r0sq, spacing, &tx, &ty);
        sx += values[k] * scales[k] * tx;
        sy += values[k] * scales[k] * ty;
    }
    *dx = sx;
    *dy = sy;
}

void truthRotation(const double angles[3], int16_t code, double R[9])
{
    /* Elementary rotations about x, y and z. */
    auto Rx = [](double a, double M[9]) {
        double c = cos(a), s = sin(a);
        double t[9] = {1, 0, 0, 0, c, -s, 0, s, c};
        memcpy(M, t, sizeof t);
    };
    auto Ry = [](double a, double M[9]) {
        double c = cos(a), s = sin(a);
        double t[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
        memcpy(M, t, sizeof t);
    };
    auto Rz = [](double a, double M[9]) {
        double c = cos(a), s = sin(a);
        double t[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
        memcpy(M, t, sizeof t);
    };
    double A[9], B[9], C[9], AB[9];
    if (code == 2) {
        /* omega about x, then phi about y, then kappa about z */
        Rx(angles[0], A);
        Ry(angles[1], B);
    } else {
        /* phi about y (primary, sign of the phi-omega-kappa system), then omega about x */
        Ry(-angles[0], A);
        Rx(angles[1], B);
    }
    Rz(angles[2], C);
    matMul3(A, B, AB);
    matMul3(AB, C, R);
}

void freeGeneratedBlock(TriangulationData *data)
{
    TriangulationDataFree(data);
}

namespace {

/* The state of one generation, stage to stage: the block asked for, the one random
 * stream with its two distributions (drawn from in a fixed order, so that a
 * seed gives one block), the layout's sizes, and what each stage adds. */
struct Generation {
    const BlockSpec &s;
    std::mt19937_64 rng;
    std::normal_distribution<double> gauss{0.0, 1.0};
    std::uniform_real_distribution<double> unif{-1.0, 1.0};
    int32_t ns = 0, ni = 0, nImg = 0;
    double footprint = 0, base = 0, stripSpacing = 0, margin = 0;
    double phase[4] = {0, 0, 0, 0};
    std::vector<ImageTruth> img;
    std::vector<GroundPoint> gp;
    std::vector<std::vector<int32_t>> rays;     /* images that see each ground point */
    std::vector<int32_t> order;                 /* point table entry -> ground point */
    int32_t fullEnd = 0, horEnd = 0, verEnd = 0, entryEnd = 0, nPts = 0;
    double cen[3] = {0, 0, 0};
    std::vector<int32_t> finalOrder, finalIndexOf;
    std::vector<double> startInterior;          /* f, xo, yo per input image */
    bool interiorWeighted = false;
    float inverseFocal = 0;
    double noiseMm = 0;
    int32_t pDef = 0;
    std::vector<double> defValues, defScales;
    std::vector<std::vector<double>> obsXY;     /* x, y per ray of each entry */
    float maxFilmX = 0, maxFilmY = 0, radialRef = 0, gridSpacing = 0;
    std::vector<std::pair<int32_t, int32_t>> blunderAt; /* (entry, ray) */
    std::vector<int32_t> blunderIndex;
    explicit Generation(const BlockSpec &spec) : s(spec), rng(spec.seed) {}
};

/* Film-to-pixel affine of the camera, from a pixel-to-film affine with a
 * small shear and rotation: film x = A0 + A1 col + A2 row, film y = B0 +
 * B1 col + B2 row; `inverse` the film-to-pixel form. */
struct FilmAffine {
    double A0, A1, A2, B0, B1, B2, ncol, nrow;
    double inverse[6];
};

} // namespace

/* Images in input order (strip after strip), odd strips flown back when
 * they alternate. */
static void placeImages(Generation &g)
{
    const BlockSpec &s = g.s;
    const double scale = s.flyingHeight / s.focal; /* metres of ground per film mm */
    g.footprint = s.format * scale;
    g.base = (1.0 - s.forwardOverlap) * g.footprint;
    g.stripSpacing = (1.0 - s.sideOverlap) * g.footprint;
    g.margin = 0.48 * s.format;
    for (double &ph : g.phase)
        ph = M_PI * g.unif(g.rng);
    const int32_t ns = g.ns, ni = g.ni;
    const double base = g.base;
    g.img.assign(g.nImg, ImageTruth());
    for (int32_t st = 0; st < ns; ++st)
        for (int32_t i = 0; i < ni; ++i) {
            double *p = g.img[st * ni + i].p;
            bool back = s.alternateStrips && (st % 2 == 1);
            p[0] = (back ? (ni - 1 - i) : i) * base + 0.02 * base * g.unif(g.rng);
            p[1] = st * g.stripSpacing + 0.02 * base * g.unif(g.rng);
            p[2] = s.terrainMean + s.flyingHeight + 5.0 * g.gauss(g.rng);
            p[3] = s.tiltSigma * g.gauss(g.rng);
            p[4] = s.tiltSigma * g.gauss(g.rng);
            p[5] = (back ? M_PI : 0.0) + s.kappaSigma * g.gauss(g.rng);
            p[6] = s.focal + s.perImageFocalSpread * g.gauss(g.rng);
            p[7] = s.principalX;
            p[8] = s.principalY;
        }
}

/* Ground points on the terrain: control, check, tie, with their ids. */
static void placeGroundPoints(Generation &g)
{
    const BlockSpec &s = g.s;
    auto &rng = g.rng;
    auto &unif = g.unif;
    const int32_t ns = g.ns, ni = g.ni, nImg = g.nImg;
    const double base = g.base, stripSpacing = g.stripSpacing, footprint = g.footprint;
    std::vector<GroundPoint> &gp = g.gp;
    const double xEnd = (ni - 1) * base, yLow = -0.45 * stripSpacing, yHigh = (ns - 1) * stripSpacing + 0.45 * stripSpacing;
    auto addPoint = [&](int32_t id, int32_t kind, double X, double Y) {
        GroundPoint p;
        memset(&p, 0, sizeof p);
        p.id = id;
        p.kind = kind;
        p.xyz[0] = X;
        p.xyz[1] = Y;
        p.xyz[2] = terrainHeight(s, g.phase, X, Y);
        gp.push_back(p);
    };
    int32_t nextControl = 1001;
    if (!s.noControl && nImg == 1) {
        /* One image: full control on a 3 x 3 grid of its footprint. */
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                addPoint(nextControl++, 3, g.img[0].p[0] + 0.33 * footprint * a + 0.02 * base * unif(rng),
                         g.img[0].p[1] + 0.33 * footprint * b + 0.02 * base * unif(rng));
    } else if (!s.noControl) {
        int32_t spacing = std::max(1, s.controlSpacing);
        for (int32_t i = 0; i <= ni - 1; i += spacing) {
            addPoint(nextControl++, 3, i * base + 0.05 * base * unif(rng), yLow + 0.03 * base * unif(rng));
            addPoint(nextControl++, 3, i * base + 0.05 * base * unif(rng), yHigh + 0.03 * base * unif(rng));
        }
        if ((ni - 1) % spacing != 0) {
            addPoint(nextControl++, 3, xEnd - 0.03 * base * fabs(unif(rng)), yLow + 0.03 * base * unif(rng));
            addPoint(nextControl++, 3, xEnd - 0.03 * base * fabs(unif(rng)), yHigh + 0.03 * base * unif(rng));
        }
        for (int32_t st = 1; st < ns && s.junctionControl; ++st) {
            double yc = (st - 0.5) * stripSpacing;
            addPoint(nextControl++, 3, 0.03 * base * fabs(unif(rng)), yc);
            addPoint(nextControl++, 3, xEnd - 0.03 * base * fabs(unif(rng)), yc);
        }
        /* Horizontal and vertical control inside the block. */
        auto interior = [&](int32_t kind) {
            double X = ni > 1 ? 0.15 * xEnd + 0.35 * xEnd * (unif(rng) + 1.0) : 0.2 * base * unif(rng);
            double Y = 0.5 * (yLow + yHigh) + 0.35 * (yHigh - yLow) * unif(rng);
            addPoint(nextControl++, kind, X, Y);
        };
        for (int32_t k = 0; k < s.horizontalControl; ++k)
            interior(2);
        for (int32_t k = 0; k < s.verticalControl; ++k)
            interior(1);
    }
    /* Ids: control from 1001, check points from 2001 (or after the last
     * control id), tie points from the next multiple of 100000 above every
     * control and check id plus one, so that the three never meet. */
    int32_t nextCheck = std::max(2001, nextControl);
    for (int32_t k = 0; k < s.checkPoints; ++k) {
        double X = ni > 1 ? 0.1 * xEnd + 0.8 * xEnd * 0.5 * (unif(rng) + 1.0) : 0.25 * base * unif(rng);
        double Y = 0.5 * (yLow + yHigh) + 0.35 * (yHigh - yLow) * unif(rng);
        addPoint(nextCheck++, -3, X, Y);
    }
    if (nImg > 1) {
        int32_t nextTie = ((nextCheck - 1) / 100000 + 1) * 100000 + 1;
        /* Columns every base / g along the strips; rows every strip spacing
         * / 2g across from the strip edge, or for 30 points per image six
         * rows a quarter strip spacing apart, symmetric about each strip. */
        const int32_t grid = s.tieGrid == 3 ? 2 : s.tieGrid;
        const int32_t nx = grid * (ni - 1) + 1;
        const int32_t ny = s.tieGrid == 3 ? 4 * ns + 2 : 2 * grid * ns + 1;
        const double firstRow = s.tieGrid == 3 ? -0.625 * stripSpacing : -0.5 * stripSpacing;
        const double rowStep = s.tieGrid == 3 ? 0.25 * stripSpacing : stripSpacing / (2.0 * grid);
        for (int32_t a = 0; a < nx; ++a)
            for (int32_t b = 0; b < ny; ++b) {
                double X = a * base / grid + s.tieJitter * base * unif(rng);
                double Y = firstRow + b * rowStep + s.tieJitter * base * unif(rng);
                addPoint(nextTie++, 0, X, Y);
            }
    }
}

/* The control values handed to the run and their sigmas. */
static void observeControl(Generation &g)
{
    const BlockSpec &s = g.s;
    for (GroundPoint &p : g.gp) {
        memcpy(p.given, p.xyz, sizeof p.given);
        if (p.kind > 0 && s.groundMode != 0) {
            for (int a = 0; a < 3; ++a) {
                bool controlled = (p.kind == 3) || (p.kind == 2 && a < 2) || (p.kind == 1 && a == 2);
                if (!controlled)
                    continue;
                double sg = s.groundSigma * (s.groundMode == 2 ? (1.0 + 0.5 * (g.unif(g.rng) + 1.0)) : 1.0);
                p.sigma[a] = sg;
                if (s.noisyObservedValues)
                    p.given[a] += sg * g.gauss(g.rng);
            }
        }
    }
}

/* Rays (which images see which point: true orientation, film margin), the
 * points kept as the driver keeps them (full control with at least one ray,
 * every other point with at least two) and the point table's order: full,
 * horizontal, vertical control, check, tie. */
static void orderPointTable(Generation &g)
{
    const BlockSpec &s = g.s;
    const std::vector<GroundPoint> &gp = g.gp;
    g.rays.assign(gp.size(), std::vector<int32_t>());
    for (size_t j = 0; j < gp.size(); ++j)
        for (int32_t i = 0; i < g.nImg; ++i) {
            double x, y;
            if (projectPoint(g.img[i].p, s.angleCode, gp[j].xyz, &x, &y) && fabs(x) <= g.margin &&
                fabs(y) <= g.margin)
                g.rays[j].push_back(i);
        }
    std::vector<int32_t> keep;
    for (size_t j = 0; j < gp.size(); ++j) {
        size_t need = gp[j].kind == 3 ? 1 : 2;
        if (g.rays[j].size() >= need)
            keep.push_back((int32_t)j);
    }
    for (int32_t kind : {3, 2, 1, -3, 0})
        for (int32_t j : keep)
            if (gp[j].kind == kind)
                g.order.push_back(j);
    int32_t nFull = 0, nHor = 0, nVer = 0, nCheck = 0;
    for (int32_t j : g.order) {
        nFull += gp[j].kind == 3;
        nHor += gp[j].kind == 2;
        nVer += gp[j].kind == 1;
        nCheck += gp[j].kind == -3;
    }
    g.fullEnd = nFull;
    g.horEnd = nFull + nHor;
    g.verEnd = g.horEnd + nVer;
    g.entryEnd = g.verEnd + nCheck;
    g.nPts = (int32_t)g.order.size();
}

/* Centroid of the given control values. */
static void controlCentroid(Generation &g)
{
    int32_t cxy = 0, cz = 0;
    for (int32_t e = 0; e < g.verEnd; ++e) {
        const GroundPoint &p = g.gp[g.order[e]];
        if (e < g.horEnd) {
            g.cen[0] += p.given[0];
            g.cen[1] += p.given[1];
            ++cxy;
        }
        if (e < g.fullEnd || e >= g.horEnd) {
            g.cen[2] += p.given[2];
            ++cz;
        }
    }
    if (cxy) {
        g.cen[0] /= cxy;
        g.cen[1] /= cxy;
    }
    if (cz)
        g.cen[2] /= cz;
}

/* Final image order: as input, across the shorter extent, or shuffled. */
static void finalImageOrder(Generation &g)
{
    const BlockSpec &s = g.s;
    const int32_t nImg = g.nImg, ns = g.ns, ni = g.ni;
    g.finalOrder.assign(nImg, 0); /* final index -> input index */
    for (int32_t i = 0; i < nImg; ++i)
        g.finalOrder[i] = i;
    if (s.order == ORDER_BLOCK && nImg > 4) {
        /* Across the shorter extent: along-strip position is the cell column. */
        std::vector<std::pair<double, int32_t>> keyed;
        for (int32_t i = 0; i < nImg; ++i) {
            int32_t st = i / ni;
            int32_t col = (int32_t)floor(g.img[i].p[0] / g.base + 0.5);
            double key = (ni >= ns) ? col * 1000.0 + (ns - 1 - st) : (ns - 1 - st) * 1000.0 + col;
            keyed.push_back({key, i});
        }
        std::stable_sort(keyed.begin(), keyed.end());
        for (int32_t i = 0; i < nImg; ++i)
            g.finalOrder[i] = keyed[i].second;
    } else if (s.order == ORDER_SHUFFLED) {
        std::mt19937_64 shuffleRng(s.seed ^ 0x5DEECE66DULL); /* apart, so that the data do not change */
        std::shuffle(g.finalOrder.begin(), g.finalOrder.end(), shuffleRng);
    }
    g.finalIndexOf.assign(nImg, 0);
    for (int32_t i = 0; i < nImg; ++i)
        g.finalIndexOf[g.finalOrder[i]] = i;
}

/* Interior values the run starts from (per input image) and the angle scale. */
static void interiorStartValues(Generation &g)
{
    const BlockSpec &s = g.s;
    const int32_t nImg = g.nImg;
    const bool interiorUnknown = s.interiorMode == 1 || s.interiorMode == 2;
    g.interiorWeighted = s.interiorMode < 0;
    g.startInterior.assign(3 * nImg, 0.0);
    double commonShift[3] = {s.initialInteriorError * (1.0 + 0.3 * g.unif(g.rng)),
                             0.3 * s.initialInteriorError * g.unif(g.rng),
                             0.3 * s.initialInteriorError * g.unif(g.rng)};
    for (int32_t i = 0; i < nImg; ++i)
        for (int k = 0; k < 3; ++k) {
            double v = g.img[i].p[6 + k];
            if (interiorUnknown)
                v += s.interiorMode == 1 ? commonShift[k]
                                         : (k == 0 ? 1.0 : 0.3) * s.initialInteriorError * g.unif(g.rng);
            else if (g.interiorWeighted && s.noisyObservedValues)
                v += s.interiorSigma * g.gauss(g.rng);
            g.startInterior[3 * i + k] = v;
        }
    double sumF = 0;
    for (int32_t i = 0; i < nImg; ++i)
        sumF += g.startInterior[3 * i];
    g.inverseFocal = (float)(nImg / sumF);
}

/* The image observations: noise drawn first, so that every pass of the
 * deformation loop sees the same realisation; then the deformation, whose
 * scales come from S and whose r0^2 and b come from the observations of
 * input image 0 as the driver derives them, so it iterates until stable. */
static void observeImages(Generation &g)
{
    const BlockSpec &s = g.s;
    const int32_t nPts = g.nPts, nImg = g.nImg;
    const std::vector<ImageTruth> &img = g.img;
    g.noiseMm = s.imageNoisePx * s.pixelSize;
    std::vector<std::vector<double>> noise(nPts);
    for (int32_t q = 0; q < nPts; ++q)
        for (size_t r = 0; r < g.rays[g.order[q]].size(); ++r) {
            noise[q].push_back(g.noiseMm * g.gauss(g.rng));
            noise[q].push_back(g.noiseMm * s.imageNoiseYRatio * g.gauss(g.rng));
        }

    g.pDef = apSetSize(s.deformationSet);
    const int32_t pDef = g.pDef;
    g.defValues.assign(pDef, 0.0);
    g.defScales.assign(pDef, 0.0);
    for (int32_t k = 0; k < pDef; ++k) {
        g.defValues[k] = k < (int32_t)s.deformationValues.size() ? s.deformationValues[k] : 0.0;
        g.defScales[k] = apScale(s.deformationSet, k, g.inverseFocal);
    }
    std::vector<std::vector<double>> &obsXY = g.obsXY;
    obsXY.assign(nPts, std::vector<double>());
    for (int pass = 0; pass < 6; ++pass) {
        for (int32_t q = 0; q < nPts; ++q) {
            const GroundPoint &p = g.gp[g.order[q]];
            obsXY[q].clear();
            for (size_t r = 0; r < g.rays[g.order[q]].size(); ++r) {
                int32_t i = g.rays[g.order[q]][r];
                double x, y;
                projectPoint(img[i].p, s.angleCode, p.xyz, &x, &y);
                if (pDef > 0 && pass > 0)
                    deformObservation(s.deformationSet, g.defValues, g.defScales, g.radialRef, g.gridSpacing,
                                      img[i].p[7], img[i].p[8], &x, &y);
                x += noise[q][2 * r];
                y += noise[q][2 * r + 1];
                obsXY[q].push_back(x);
                obsXY[q].push_back(y);
            }
        }
        /* Driver-derived values from input image 0 and its nearest neighbour. */
        float mx = 0, my = 0;
        int32_t nb = -1;
        double best = 0;
        for (int32_t i = 1; i < nImg; ++i) {
            double d = 0;
            for (int a = 0; a < 3; ++a)
                d += (img[i].p[a] - img[0].p[a]) * (img[i].p[a] - img[0].p[a]);
            if (nb < 0 || d < best) {
                best = d;
                nb = i;
            }
        }
        double sumDist = 0;
        int32_t pairs = 0;
        for (int32_t q = 0; q < nPts; ++q) {
            const std::vector<int32_t> &rr = g.rays[g.order[q]];
            int32_t r0 = -1, r1 = -1;
            for (size_t r = 0; r < rr.size(); ++r) {
                if (rr[r] == 0)
                    r0 = (int32_t)r;
                if (rr[r] == nb)
                    r1 = (int32_t)r;
            }
            if (r0 < 0)
                continue;
            mx = std::max(mx, (float)fabs(obsXY[q][2 * r0]));
            my = std::max(my, (float)fabs(obsXY[q][2 * r0 + 1]));
            if (r1 >= 0) {
                double dx = obsXY[q][2 * r0] - obsXY[q][2 * r1], dy = obsXY[q][2 * r0 + 1] - obsXY[q][2 * r1 + 1];
                sumDist += sqrt(dx * dx + dy * dy);
                ++pairs;
            }
        }
        float newR0 = (float)(trunc(25.0 * ((double)mx * mx + (double)my * my)) / 100.0);
        float newB = (pairs > 0 && nImg > 1) ? (float)(sumDist / pairs) : 0.0f;
        bool stable = pass > 0 && newR0 == g.radialRef && newB == g.gridSpacing && mx == g.maxFilmX && my == g.maxFilmY;
        g.maxFilmX = mx;
        g.maxFilmY = my;
        g.radialRef = newR0;
        g.gridSpacing = newB;
        if (stable || (pDef == 0 && pass > 0))
            break;
    }
}

/* Blunders on tie observations, at most one per point. */
static void addBlunders(Generation &g)
{
    const BlockSpec &s = g.s;
    if (s.blunders <= 0)
        return;
    std::vector<std::pair<int32_t, int32_t>> candidates;
    for (int32_t q = g.entryEnd; q < g.nPts; ++q)
        if (g.rays[g.order[q]].size() >= 3)
            for (size_t r = 0; r < g.rays[g.order[q]].size(); ++r)
                candidates.push_back({q, (int32_t)r});
    std::shuffle(candidates.begin(), candidates.end(), g.rng);
    for (int32_t k = 0; k < s.blunders && k < (int32_t)candidates.size(); ++k) {
        bool clash = false;
        for (auto &b : g.blunderAt)
            clash |= b.first == candidates[k].first;
        if (clash)
            continue;
        g.blunderAt.push_back(candidates[k]);
        double ang = M_PI * g.unif(g.rng);
        g.obsXY[candidates[k].first][2 * candidates[k].second] += s.blunderPx * s.pixelSize * cos(ang);
        g.obsXY[candidates[k].first][2 * candidates[k].second + 1] += s.blunderPx * s.pixelSize * sin(ang);
    }
}

/* The record and its tables, zero-filled; null when the heap is exhausted
 * (nothing is left behind). */
static TriangulationData *allocateRun(const Generation &g)
{
    TriangulationData *data = heapArray<TriangulationData>(1);
    if (!data)
        return nullptr;
    TriangulationHeader *h = heapArray<TriangulationHeader>(1);
    data->Header = h;
    int32_t nObs = 0;
    for (int32_t q = 0; q < g.nPts; ++q)
        nObs += (int32_t)g.rays[g.order[q]].size();
    data->Images = heapArray<TriImage>(g.nImg + 1);
    data->Observations = heapArray<TriObservation>(nObs + 1);
    data->ControlPoints = heapArray<TriControlPoint>(g.entryEnd + 1);
    data->Points = heapArray<TriPoint>(g.nPts + 1);
    if (h)
        h->AngularUnits = kstr_Duplicate("degrees");
    if (!h || !data->Images || !data->Observations || !data->ControlPoints || !data->Points || !h->AngularUnits) {
        TriangulationDataFree(data);
        return nullptr;
    }
    h->ObservationCount = nObs;
    return data;
}

/* The header's settings, counts and driver-derived values. */
static void fillHeader(const Generation &g, TriangulationHeader *h)
{
    const BlockSpec &s = g.s;
    h->AngleCode = s.angleCode;
    h->ApModel = s.apModel;
    h->InteriorMode = s.interiorMode;
    h->ExteriorMode = s.exteriorMode;
    h->GroundMode = s.groundMode;
    h->CheckPointsExcluded = 1;
    h->MaxIterations = s.maxIterations;
    h->ComputeAccuracy = s.computeAccuracy;
    h->ReportUnits = s.reportUnits;
    h->ImageCount = g.nImg;
    h->PointCount = g.nPts;
    h->FullControlEnd = g.fullEnd;
    h->HorizontalControlEnd = g.horEnd;
    h->VerticalControlEnd = g.verEnd;
    h->ControlCount = g.verEnd;
    h->ControlEntryCount = g.entryEnd;
    /* A-priori image standard deviations (mm) of x and y; Sigma0 is the
     * smaller, and with unequal ones every observation carries the weights
     * (Sigma0 / sigma)^2 of its two coordinates. */
    const double sigmaX = g.noiseMm > 0 ? g.noiseMm : s.pixelSize * 0.25, sigmaY = sigmaX * s.imageNoiseYRatio;
    h->Sigma0 = (float)std::min(sigmaX, sigmaY);
    h->UnequalImageSigmas = s.imageNoiseYRatio != 1.0 ? 1 : 0;
    h->ConvergenceLimit = s.convergenceLimit;
    h->RelativeChangeLimit = 0.02f;
    h->RobustFloor = 1e-8f;
    h->BlunderThreshold = 10.8f;
    h->InverseFocal = g.inverseFocal;
    h->ImageScale = (float)(s.flyingHeight * (double)g.inverseFocal);
    h->GridSpacing = g.gridSpacing;
    h->MaxFilmX = g.maxFilmX;
    h->MaxFilmY = g.maxFilmY;
    h->RadialReference = g.radialRef;
    memcpy(h->ControlCentroid, g.cen, sizeof g.cen);
    h->Meter = nullptr;
}

/* The weight (Sigma0 / sigma)^2 of an image coordinate of the given sigma,
 * 1 with equal image sigmas. */
static float imageWeight(const BlockSpec &s, const TriangulationHeader *h, double sigma)
{
    if (s.imageNoiseYRatio == 1.0)
        return 1.0f;
    return (float)(((double)h->Sigma0 / sigma) * ((double)h->Sigma0 / sigma));
}

static FilmAffine filmAffine(const BlockSpec &s)
{
    FilmAffine f;
    double pc = s.pixelSize, pr = s.pixelSize * s.pixelAspect;
    double cr = cos(s.pixelRotation), sr = sin(s.pixelRotation);
    f.ncol = s.format / pc;
    f.nrow = s.format / pr;
    f.A1 = pc * cr;
    f.A2 = pr * (sr + s.pixelShear);
    f.B1 = pc * sr;
    f.B2 = -pr * cr;
    f.A0 = -(f.A1 * 0.5 * f.ncol + f.A2 * 0.5 * f.nrow);
    f.B0 = -(f.B1 * 0.5 * f.ncol + f.B2 * 0.5 * f.nrow);
    double det = f.A1 * f.B2 - f.A2 * f.B1;
    f.inverse[1] = f.B2 / det;
    f.inverse[2] = -f.A2 / det;
    f.inverse[4] = -f.B1 / det;
    f.inverse[5] = f.A1 / det;
    f.inverse[0] = -(f.inverse[1] * f.A0 + f.inverse[2] * f.B0);
    f.inverse[3] = -(f.inverse[4] * f.A0 + f.inverse[5] * f.B0);
    return f;
}

/* Images in final order: the film affine, exterior status, weights and
 * start values (per-image draws in input order, so that the image order
 * changes nothing but the order), interior start values and weights,
 * rotation and film corners; then the fixed parameters' weights. */
static void fillImages(Generation &g, TriangulationData *data, const FilmAffine &film)
{
    const BlockSpec &s = g.s;
    const TriangulationHeader *h = data->Header;
    const int32_t nImg = g.nImg;
    const bool pseudoFree = s.exteriorMode == 4;
    std::vector<double> drawScale(6 * nImg), drawUnit(6 * nImg);
    for (int32_t ii = 0; ii < nImg; ++ii)
        for (int k = 0; k < 6; ++k) {
            drawScale[6 * ii + k] = 1.0 + 0.5 * (g.unif(g.rng) + 1.0);
            drawUnit[6 * ii + k] = g.gauss(g.rng);
        }
    for (int32_t fi = 0; fi < nImg; ++fi) {
        int32_t ii = g.finalOrder[fi];
        TriImage &T = data->Images[fi];
        T.Id = 101 + ii;
        T.BlockIndex = ii;
        memcpy(T.FilmAffine, film.inverse, sizeof film.inverse);
        double tp[9];
        memcpy(tp, g.img[ii].p, sizeof tp);
        for (int a = 0; a < 3; ++a)
            tp[a] -= g.cen[a];
        double start[9];
        memcpy(start, tp, sizeof start);
        bool weighted = s.exteriorMode == 1 || s.exteriorMode == 2;
        for (int k = 0; k < 6; ++k) {
            double sig = k < 3 ? s.exteriorSigmaPos : s.exteriorSigmaAng;
            if (s.exteriorMode == 2)
                sig *= drawScale[6 * ii + k];
            if (weighted) {
                T.ParameterStatus[k] = 1;
                double w = (double)h->Sigma0 / sig;
                T.Sigmas[k] = (float)(w * w);
                if (s.noisyObservedValues)
                    start[k] = tp[k] + sig * drawUnit[6 * ii + k];
            } else {
                T.ParameterStatus[k] = 2;
                start[k] = tp[k] + (k < 3 ? s.initialPosError : s.initialAngError) * drawUnit[6 * ii + k];
            }
        }
        if (s.exteriorMode == 3 || ii < s.fixedImages) {
            /* every exterior parameter fixed at its (true) value */
            for (int k = 0; k < 6; ++k) {
                T.ParameterStatus[k] = 0;
                T.Sigmas[k] = 10000.0f;
                start[k] = tp[k];
            }
        }
        if (pseudoFree && (fi == 0 || fi == 1)) {
            for (int k = 0; k < 6; ++k)
                if (fi == 0 || k == s.pseudoFreeAxis) {
                    T.ParameterStatus[k] = 0;
                    T.Sigmas[k] = 10000.0f;
                    start[k] = tp[k];
                }
        }
        for (int k = 0; k < 3; ++k)
            start[6 + k] = g.startInterior[3 * ii + k];
        if (g.interiorWeighted && (s.interiorMode == -2 || fi == 0)) {
            double sig[3] = {s.interiorSigma, s.interiorSigma, s.interiorSigma};
            for (int k = 0; k < 3; ++k) {
                double w = (double)h->Sigma0 / sig[k];
                T.Sigmas[6 + k] = (float)(w * w);
            }
        }
        int32_t st = 0, un = 0;
        for (int k = 0; k < 6; ++k) {
            st += T.ParameterStatus[k] == 0;
            un += T.ParameterStatus[k] == 2;
        }
        T.Availability = st == 6 ? 0 : (un == 6 ? 2 : (un == 0 ? 1 : 3));
        memcpy(T.Parameters, start, sizeof start);
        memcpy(T.Observed, start, sizeof start);
        truthRotation(T.Parameters + 3, s.angleCode, T.Rotation);
        double sinK = sin(T.Parameters[5]), cosK = cos(T.Parameters[5]);
        double R9[9];
        truthRotation(T.Parameters + 3, s.angleCode, R9);
        memcpy(T.Rotation, R9, sizeof R9);
        T.Rotation[9] = sinK;
        T.Rotation[10] = cosK;
        double cornersPx[8] = {0, 0, film.ncol - 1, 0, film.ncol - 1, film.nrow - 1, 0, film.nrow - 1};
        for (int c = 0; c < 4; ++c) {
            double col = cornersPx[2 * c], row = cornersPx[2 * c + 1];
            T.Corners[2 * c] = film.A0 + film.A1 * col + film.A2 * row;
            T.Corners[2 * c + 1] = film.B0 + film.B1 * col + film.B2 * row;
        }
    }
    /* Fixed parameters carry the fixed weight of their group: with weighted
     * exterior orientation 10000 times the largest weight of a weighted
     * position (angle), else 10000. */
    if (s.exteriorMode == 1 || s.exteriorMode == 2) {
        float maxPosW = 0, maxAngW = 0;
        for (int32_t fi = 0; fi < nImg; ++fi)
            for (int k = 0; k < 6; ++k)
                if (data->Images[fi].ParameterStatus[k] == 1) {
                    float &mx = k < 3 ? maxPosW : maxAngW;
                    mx = std::max(mx, data->Images[fi].Sigmas[k]);
                }
        for (int32_t fi = 0; fi < nImg; ++fi)
            for (int k = 0; k < 6; ++k)
                if (data->Images[fi].ParameterStatus[k] == 0)
                    data->Images[fi].Sigmas[k] = 10000.0f * (k < 3 ? maxPosW : maxAngW);
    }
}

/* Points with their start values, control entries, and the point-sorted
 * observations (rays sorted by final image index), noting where the
 * blunders went. */
static void fillPoints(Generation &g, TriangulationData *data)
{
    const BlockSpec &s = g.s;
    TriangulationHeader *h = data->Header;
    const double sigmaX = g.noiseMm > 0 ? g.noiseMm : s.pixelSize * 0.25;
    const float weightX = imageWeight(s, h, sigmaX), weightY = imageWeight(s, h, sigmaX * s.imageNoiseYRatio);
    int32_t obsAt = 0, maxRays = 0;
    for (int32_t q = 0; q < g.nPts; ++q) {
        const GroundPoint &p = g.gp[g.order[q]];
        TriPoint &P = data->Points[q];
        P.PointId = p.id;
        P.FirstObservation = obsAt;
        P.State = (q >= g.verEnd && q < g.entryEnd) ? POINT_CHECK : POINT_ACTIVE;
        double start[3];
        for (int a = 0; a < 3; ++a) {
            bool controlled = (p.kind == 3) || (p.kind == 2 && a < 2) || (p.kind == 1 && a == 2);
            start[a] = controlled ? p.given[a] - g.cen[a] : p.xyz[a] - g.cen[a] + s.initialPointError * g.gauss(g.rng);
        }
        P.X = start[0];
        P.Y = start[1];
        P.Z = start[2];
        if (q < g.entryEnd) {
            TriControlPoint &C = data->ControlPoints[q];
            C.PointId = p.id;
            bool weightedControl = p.kind > 0 && s.groundMode != 0;
            int16_t cls = (int16_t)(p.kind > 0 ? p.kind : -3);
            C.Class = weightedControl ? (int16_t)-cls : cls;
            C.X = p.given[0] - g.cen[0];
            C.Y = p.given[1] - g.cen[1];
            C.Z = p.given[2] - g.cen[2];
            if (p.kind < 0) {
                C.X = p.xyz[0] - g.cen[0];
                C.Y = p.xyz[1] - g.cen[1];
                C.Z = p.xyz[2] - g.cen[2];
            }
            for (int a = 0; a < 3; ++a)
                if (weightedControl && p.sigma[a] > 0) {
                    double w = (double)h->Sigma0 / p.sigma[a];
                    C.Sigmas[a] = w * w;
                }
        }
        const std::vector<int32_t> &rr = g.rays[g.order[q]];
        std::vector<std::pair<int32_t, int32_t>> byImage;
        for (size_t r = 0; r < rr.size(); ++r)
            byImage.push_back({g.finalIndexOf[rr[r]], (int32_t)r});
        std::sort(byImage.begin(), byImage.end());
        for (auto &br : byImage) {
            TriObservation &O = data->Observations[obsAt];
            O.Target = br.first;
            O.X = g.obsXY[q][2 * br.second];
            O.Y = g.obsXY[q][2 * br.second + 1];
            O.SigmaX = weightX;
            O.SigmaY = weightY;
            for (auto &b : g.blunderAt)
                if (b.first == q && b.second == br.second)
                    g.blunderIndex.push_back(obsAt);
            ++obsAt;
        }
        maxRays = std::max(maxRays, (int32_t)rr.size());
    }
    data->Points[g.nPts].FirstObservation = obsAt;
    h->MaxRays = (int16_t)maxRays;
}

/* Band width in images: the widest span of a point's images, unless the
 * spec asks for the full band or a wider one. */
static void bandWidth(const Generation &g, TriangulationData *data)
{
    const BlockSpec &s = g.s;
    const int32_t nImg = g.nImg;
    int32_t band = nImg;
    if (!s.fullBand && s.order != ORDER_INPUT && nImg > 1) {
        band = 1;
        for (int32_t q = 0; q < g.nPts; ++q) {
            int32_t a = data->Points[q].FirstObservation, b = data->Points[q + 1].FirstObservation;
            if (b > a)
                band = std::max(band, 1 + data->Observations[b - 1].Target - data->Observations[a].Target);
        }
        band = std::min(band, nImg);
    }
    if (nImg == 1)
        band = 1;
    if (s.forceBand > 0 && s.forceBand >= band && s.forceBand <= nImg)
        band = s.forceBand;
    data->Header->BandWidth = band;
}

/* The pseudo-free datum's axis, and the removed counts of every point that
 * does not take part. */
static void datumAndRemovedCounts(const Generation &g, TriangulationData *data)
{
    TriangulationHeader *h = data->Header;
    if (g.s.exteriorMode == 4) {
        h->PseudoFreeAxis = g.s.pseudoFreeAxis;
        h->ExteriorMode = 4;
    }
    for (int32_t q = 0; q < g.nPts; ++q) {
        if (data->Points[q].State == POINT_ACTIVE)
            continue;
        h->RemovedObservations += 2 * (data->Points[q + 1].FirstObservation - data->Points[q].FirstObservation);
        h->PointUnknowns += 3;
        if (q < g.fullEnd)
            h->ControlCoordinates += 3;
        else if (q < g.horEnd)
            h->ControlCoordinates += 2;
        else if (q < g.verEnd)
            h->ControlCoordinates += 1;
    }
    h->NotConverged = 0;
}

/* The truth in the internal frame and the final image order. */
static void keepTruth(const Generation &g, BlockTruth *truth)
{
    const int32_t nImg = g.nImg, nPts = g.nPts;
    truth->images.assign(9 * nImg, 0.0);
    truth->imageOrder = g.finalOrder;
    for (int32_t fi = 0; fi < nImg; ++fi) {
        for (int k = 0; k < 9; ++k)
            truth->images[9 * fi + k] = g.img[g.finalOrder[fi]].p[k] - (k < 3 ? g.cen[k] : 0.0);
    }
    truth->points.assign(3 * nPts, 0.0);
    for (int32_t q = 0; q < nPts; ++q)
        for (int a = 0; a < 3; ++a)
            truth->points[3 * q + a] = g.gp[g.order[q]].xyz[a] - g.cen[a];
    memcpy(truth->centroid, g.cen, sizeof g.cen);
    truth->deformationSet = g.s.deformationSet;
    truth->deformationValues = g.defValues;
    truth->deformationScales = g.defScales;
    truth->blunderObservations = g.blunderIndex;
    truth->imageNoiseMm = std::min(g.noiseMm, g.noiseMm * g.s.imageNoiseYRatio);
}

TriangulationData *generateBlock(const BlockSpec &s, BlockTruth *truth, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    *why = nullptr;
    Generation g(s);
    g.ns = s.strips;
    g.ni = s.imagesPerStrip;
    g.nImg = g.ns * g.ni;
    if (g.ns < 1 || g.ni < 1 || s.tieGrid < 1) {
        *why = "empty layout";
        return nullptr;
    }
    placeImages(g);
    placeGroundPoints(g);
    observeControl(g);
    orderPointTable(g);
    if (g.nImg == 1 && g.verEnd == 0) {
        *why = "one image without control";
        return nullptr;
    }
    controlCentroid(g);
    finalImageOrder(g);
    interiorStartValues(g);
    observeImages(g);
    addBlunders(g);

    TriangulationData *data = allocateRun(g);
    if (!data) {
        *why = "out of memory";
        return nullptr;
    }
    fillHeader(g, data->Header);
    const FilmAffine film = filmAffine(s);
    data->Header->PixelSize = (float)sqrt(film.A1 * film.A1 + film.B1 * film.B1);
    fillImages(g, data, film);
    fillPoints(g, data);
    bandWidth(g, data);
    datumAndRemovedCounts(g, data);
    if (truth)
        keepTruth(g, truth);
    return data;
}
