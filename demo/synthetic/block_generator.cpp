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

TriangulationData *generateBlock(const BlockSpec &s, BlockTruth *truth, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    *why = nullptr;
    std::mt19937_64 rng(s.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);

    const int32_t ns = s.strips, ni = s.imagesPerStrip, nImg = ns * ni;
    if (ns < 1 || ni < 1 || s.tieGrid < 1) {
        *why = "empty layout";
        return nullptr;
    }
    const double scale = s.flyingHeight / s.focal; /* metres of ground per film mm */
    const double footprint = s.format * scale;
    const double base = (1.0 - s.forwardOverlap) * footprint;
    const double stripSpacing = (1.0 - s.sideOverlap) * footprint;
    const double margin = 0.48 * s.format;
    double phase[4];
    for (double &ph : phase)
        ph = M_PI * unif(rng);

    /* Images, in input order (strip after strip). */
    std::vector<ImageTruth> img(nImg);
    for (int32_t st = 0; st < ns; ++st)
        for (int32_t i = 0; i < ni; ++i) {
            double *p = img[st * ni + i].p;
            bool back = s.alternateStrips && (st % 2 == 1);
            p[0] = (back ? (ni - 1 - i) : i) * base + 0.02 * base * unif(rng);
            p[1] = st * stripSpacing + 0.02 * base * unif(rng);
            p[2] = s.terrainMean + s.flyingHeight + 5.0 * gauss(rng);
            p[3] = s.tiltSigma * gauss(rng);
            p[4] = s.tiltSigma * gauss(rng);
            p[5] = (back ? M_PI : 0.0) + s.kappaSigma * gauss(rng);
            p[6] = s.focal + s.perImageFocalSpread * gauss(rng);
            p[7] = s.principalX;
            p[8] = s.principalY;
        }

    /* Ground points: control, check, tie. */
    std::vector<GroundPoint> gp;
    const double xEnd = (ni - 1) * base, yLow = -0.45 * stripSpacing, yHigh = (ns - 1) * stripSpacing + 0.45 * stripSpacing;
    auto addPoint = [&](int32_t id, int32_t kind, double X, double Y) {
        GroundPoint g;
        memset(&g, 0, sizeof g);
        g.id = id;
        g.kind = kind;
        g.xyz[0] = X;
        g.xyz[1] = Y;
        g.xyz[2] = terrainHeight(s, phase, X, Y);
        gp.push_back(g);
    };
    int32_t nextControl = 1001;
    if (!s.noControl && nImg == 1) {
        /* One image: full control on a 3 x 3 grid of its footprint. */
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                addPoint(nextControl++, 3, img[0].p[0] + 0.33 * footprint * a + 0.02 * base * unif(rng),
                         img[0].p[1] + 0.33 * footprint * b + 0.02 * base * unif(rng));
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
        const int32_t g = s.tieGrid == 3 ? 2 : s.tieGrid;
        const int32_t nx = g * (ni - 1) + 1;
        const int32_t ny = s.tieGrid == 3 ? 4 * ns + 2 : 2 * g * ns + 1;
        const double firstRow = s.tieGrid == 3 ? -0.625 * stripSpacing : -0.5 * stripSpacing;
        const double rowStep = s.tieGrid == 3 ? 0.25 * stripSpacing : stripSpacing / (2.0 * g);
        for (int32_t a = 0; a < nx; ++a)
            for (int32_t b = 0; b < ny; ++b) {
                double X = a * base / g + s.tieJitter * base * unif(rng);
                double Y = firstRow + b * rowStep + s.tieJitter * base * unif(rng);
                addPoint(nextTie++, 0, X, Y);
            }
    }

    /* Control values, sigmas. */
    for (GroundPoint &g : gp) {
        memcpy(g.given, g.xyz, sizeof g.given);
        if (g.kind > 0 && s.groundMode != 0) {
            for (int a = 0; a < 3; ++a) {
                bool controlled = (g.kind == 3) || (g.kind == 2 && a < 2) || (g.kind == 1 && a == 2);
                if (!controlled)
                    continue;
                double sg = s.groundSigma * (s.groundMode == 2 ? (1.0 + 0.5 * (unif(rng) + 1.0)) : 1.0);
                g.sigma[a] = sg;
                if (s.noisyObservedValues)
                    g.given[a] += sg * gauss(rng);
            }
        }
    }

    /* Rays: which images see which point (true orientation, film margin). */
    std::vector<std::vector<int32_t>> rays(gp.size());
    for (size_t j = 0; j < gp.size(); ++j)
        for (int32_t i = 0; i < nImg; ++i) {
            double x, y;
            if (projectPoint(img[i].p, s.angleCode, gp[j].xyz, &x, &y) && fabs(x) <= margin && fabs(y) <= margin)
                rays[j].push_back(i);
        }
    /* Keep points as the driver does: full control with at least one ray,
     * every other point with at least two. */
    std::vector<int32_t> keep;
    for (size_t j = 0; j < gp.size(); ++j) {
        size_t need = gp[j].kind == 3 ? 1 : 2;
        if (rays[j].size() >= need)
            keep.push_back((int32_t)j);
    }
    /* Point table order: full, horizontal, vertical control, check, tie. */
    std::vector<int32_t> order;
    for (int32_t kind : {3, 2, 1, -3, 0})
        for (int32_t j : keep)
            if (gp[j].kind == kind)
                order.push_back(j);
    int32_t nFull = 0, nHor = 0, nVer = 0, nCheck = 0;
    for (int32_t j : order) {
        nFull += gp[j].kind == 3;
        nHor += gp[j].kind == 2;
        nVer += gp[j].kind == 1;
        nCheck += gp[j].kind == -3;
    }
    const int32_t fullEnd = nFull, horEnd = nFull + nHor, verEnd = horEnd + nVer, entryEnd = verEnd + nCheck;
    const int32_t nPts = (int32_t)order.size();
    if (nImg == 1 && nFull + nHor + nVer == 0) {
        *why = "one image without control";
        return nullptr;
    }

    /* Centroid of the given control values. */
    double cen[3] = {0, 0, 0};
    {
        int32_t cxy = 0, cz = 0;
        for (int32_t e = 0; e < verEnd; ++e) {
            const GroundPoint &g = gp[order[e]];
            if (e < horEnd) {
                cen[0] += g.given[0];
                cen[1] += g.given[1];
                ++cxy;
            }
            if (e < fullEnd || e >= horEnd) {
                cen[2] += g.given[2];
                ++cz;
            }
        }
        if (cxy) {
            cen[0] /= cxy;
            cen[1] /= cxy;
        }
        if (cz)
            cen[2] /= cz;
    }

    /* Final image order. */
    std::vector<int32_t> finalOrder(nImg); /* final index -> input index */
    for (int32_t i = 0; i < nImg; ++i)
        finalOrder[i] = i;
    if (s.order == ORDER_BLOCK && nImg > 4) {
        /* Across the shorter extent: along-strip position is the cell column. */
        std::vector<std::pair<double, int32_t>> keyed;
        for (int32_t i = 0; i < nImg; ++i) {
            int32_t st = i / ni;
            int32_t col = (int32_t)floor(img[i].p[0] / base + 0.5);
            double key = (ni >= ns) ? col * 1000.0 + (ns - 1 - st) : (ns - 1 - st) * 1000.0 + col;
            keyed.push_back({key, i});
        }
        std::stable_sort(keyed.begin(), keyed.end());
        for (int32_t i = 0; i < nImg; ++i)
            finalOrder[i] = keyed[i].second;
    } else if (s.order == ORDER_SHUFFLED) {
        std::mt19937_64 shuffleRng(s.seed ^ 0x5DEECE66DULL); /* apart, so that the data do not change */
        std::shuffle(finalOrder.begin(), finalOrder.end(), shuffleRng);
    }
    std::vector<int32_t> finalIndexOf(nImg);
    for (int32_t i = 0; i < nImg; ++i)
        finalIndexOf[finalOrder[i]] = i;

    /* Interior values the run starts from (per input image) and the angle scale. */
    const bool interiorUnknown = s.interiorMode == 1 || s.interiorMode == 2;
    const bool interiorWeighted = s.interiorMode < 0;
    std::vector<double> startInterior(3 * nImg);
    double commonShift[3] = {s.initialInteriorError * (1.0 + 0.3 * unif(rng)), 0.3 * s.initialInteriorError * unif(rng),
                             0.3 * s.initialInteriorError * unif(rng)};
    for (int32_t i = 0; i < nImg; ++i)
        for (int k = 0; k < 3; ++k) {
            double v = img[i].p[6 + k];
            if (interiorUnknown)
                v += s.interiorMode == 1 ? commonShift[k] : (k == 0 ? 1.0 : 0.3) * s.initialInteriorError * unif(rng);
            else if (interiorWeighted && s.noisyObservedValues)
                v += s.interiorSigma * gauss(rng);
            startInterior[3 * i + k] = v;
        }
    double sumF = 0;
    for (int32_t i = 0; i < nImg; ++i)
        sumF += startInterior[3 * i];
    const float inverseFocal = (float)(nImg / sumF);

    /* Noise draws, fixed before the deformation loop so that every pass of
     * that loop sees the same realisation. */
    const double noiseMm = s.imageNoisePx * s.pixelSize;
    std::vector<std::vector<double>> noise(nPts);
    for (int32_t q = 0; q < nPts; ++q)
        for (size_t r = 0; r < rays[order[q]].size(); ++r) {
            noise[q].push_back(noiseMm * gauss(rng));
            noise[q].push_back(noiseMm * s.imageNoiseYRatio * gauss(rng));
        }

    /* Deformation: scales from S; r0^2 and b from the observations of input
     * image 0, as the driver derives them, so iterate until stable. */
    const int32_t pDef = apSetSize(s.deformationSet);
    std::vector<double> defValues(pDef, 0.0), defScales(pDef, 0.0);
    for (int32_t k = 0; k < pDef; ++k) {
        defValues[k] = k < (int32_t)s.deformationValues.size() ? s.deformationValues[k] : 0.0;
        defScales[k] = apScale(s.deformationSet, k, inverseFocal);
    }
    std::vector<std::vector<double>> obsXY(nPts);
    float maxFilmX = 0, maxFilmY = 0, radialRef = 0, gridSpacing = 0;
    for (int pass = 0; pass < 6; ++pass) {
        for (int32_t q = 0; q < nPts; ++q) {
            const GroundPoint &g = gp[order[q]];
            obsXY[q].clear();
            for (size_t r = 0; r < rays[order[q]].size(); ++r) {
                int32_t i = rays[order[q]][r];
                double x, y;
                projectPoint(img[i].p, s.angleCode, g.xyz, &x, &y);
                if (pDef > 0 && pass > 0)
                    deformObservation(s.deformationSet, defValues, defScales, radialRef, gridSpacing, img[i].p[7],
                                      img[i].p[8], &x, &y);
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
            const std::vector<int32_t> &rr = rays[order[q]];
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
        bool stable = pass > 0 && newR0 == radialRef && newB == gridSpacing && mx == maxFilmX && my == maxFilmY;
        maxFilmX = mx;
        maxFilmY = my;
        radialRef = newR0;
        gridSpacing = newB;
        if (stable || (pDef == 0 && pass > 0))
            break;
    }

    /* Blunders on tie observations. */
    std::vector<std::pair<int32_t, int32_t>> blunderAt; /* (q, ray) */
    if (s.blunders > 0) {
        std::vector<std::pair<int32_t, int32_t>> candidates;
        for (int32_t q = entryEnd; q < nPts; ++q)
            if (rays[order[q]].size() >= 3)
                for (size_t r = 0; r < rays[order[q]].size(); ++r)
                    candidates.push_back({q, (int32_t)r});
        std::shuffle(candidates.begin(), candidates.end(), rng);
        for (int32_t k = 0; k < s.blunders && k < (int32_t)candidates.size(); ++k) {
            bool clash = false;
            for (auto &b : blunderAt)
                clash |= b.first == candidates[k].first;
            if (clash)
                continue;
            blunderAt.push_back(candidates[k]);
            double ang = M_PI * unif(rng);
            obsXY[candidates[k].first][2 * candidates[k].second] += s.blunderPx * s.pixelSize * cos(ang);
            obsXY[candidates[k].first][2 * candidates[k].second + 1] += s.blunderPx * s.pixelSize * sin(ang);
        }
    }

    /* Allocate the run. */
    TriangulationData *data = heapArray<TriangulationData>(1);
    if (!data) {
        *why = "out of memory";
        return nullptr;
    }
    TriangulationHeader *h = heapArray<TriangulationHeader>(1);
    data->Header = h;
    int32_t nObs = 0;
    for (int32_t q = 0; q < nPts; ++q)
        nObs += (int32_t)rays[order[q]].size();
    data->Images = heapArray<TriImage>(nImg + 1);
    data->Observations = heapArray<TriObservation>(nObs + 1);
    data->ControlPoints = heapArray<TriControlPoint>(entryEnd + 1);
    data->Points = heapArray<TriPoint>(nPts + 1);
    if (h)
        h->AngularUnits = kstr_Duplicate("degrees");
    if (!h || !data->Images || !data->Observations || !data->ControlPoints || !data->Points || !h->AngularUnits) {
        TriangulationDataFree(data);
        *why = "out of memory";
        return nullptr;
    }

    /* Header. */
    h->AngleCode = s.angleCode;
    h->ApModel = s.apModel;
    h->InteriorMode = s.interiorMode;
    h->ExteriorMode = s.exteriorMode;
    h->GroundMode = s.groundMode;
    h->CheckPointsExcluded = 1;
    h->MaxIterations = s.maxIterations;
    h->ComputeAccuracy = s.computeAccuracy;
    h->ReportUnits = s.reportUnits;
    h->ImageCount = nImg;
    h->ObservationCount = nObs;
    h->PointCount = nPts;
    h->FullControlEnd = fullEnd;
    h->HorizontalControlEnd = horEnd;
    h->VerticalControlEnd = verEnd;
    h->ControlCount = verEnd;
    h->ControlEntryCount = entryEnd;
    /* A-priori image standard deviations (mm) of x and y; Sigma0 is the
     * smaller, and with unequal ones every observation carries the weights
     * (Sigma0 / sigma)^2 of its two coordinates. */
    const double sigmaX = noiseMm > 0 ? noiseMm : s.pixelSize * 0.25, sigmaY = sigmaX * s.imageNoiseYRatio;
    const bool unequal = s.imageNoiseYRatio != 1.0;
    h->Sigma0 = (float)std::min(sigmaX, sigmaY);
    h->UnequalImageSigmas = unequal ? 1 : 0;
    const float weightX = unequal ? (float)(((double)h->Sigma0 / sigmaX) * ((double)h->Sigma0 / sigmaX)) : 1.0f;
    const float weightY = unequal ? (float)(((double)h->Sigma0 / sigmaY) * ((double)h->Sigma0 / sigmaY)) : 1.0f;
    h->ConvergenceLimit = s.convergenceLimit;
    h->RelativeChangeLimit = 0.02f;
    h->RobustFloor = 1e-8f;
    h->BlunderThreshold = 10.8f;
    h->InverseFocal = inverseFocal;
    h->ImageScale = (float)(s.flyingHeight * (double)inverseFocal);
    h->GridSpacing = gridSpacing;
    h->MaxFilmX = maxFilmX;
    h->MaxFilmY = maxFilmY;
    h->RadialReference = radialRef;
    memcpy(h->ControlCentroid, cen, sizeof cen);
    h->Meter = nullptr;

    /* Film-to-pixel affine, from a pixel-to-film affine with a small shear and rotation. */
    double pc = s.pixelSize, pr = s.pixelSize * s.pixelAspect;
    double cr = cos(s.pixelRotation), sr = sin(s.pixelRotation);
    double ncol = s.format / pc, nrow = s.format / pr;
    /* film x = A0 + A1 col + A2 row, film y = B0 + B1 col + B2 row */
    double A1 = pc * cr, A2 = pr * (sr + s.pixelShear), B1 = pc * sr, B2 = -pr * cr;
    double A0 = -(A1 * 0.5 * ncol + A2 * 0.5 * nrow), B0 = -(B1 * 0.5 * ncol + B2 * 0.5 * nrow);
    double det = A1 * B2 - A2 * B1;
    double inv[6];
    inv[1] = B2 / det;
    inv[2] = -A2 / det;
    inv[4] = -B1 / det;
    inv[5] = A1 / det;
    inv[0] = -(inv[1] * A0 + inv[2] * B0);
    inv[3] = -(inv[4] * A0 + inv[5] * B0);
    h->PixelSize = (float)sqrt(A1 * A1 + B1 * B1);

    /* Images in final order. */
    const bool pseudoFree = s.exteriorMode == 4;
    /* Per-image draws in input order, so that the image order changes nothing but the order. */
    std::vector<double> drawScale(6 * nImg), drawUnit(6 * nImg);
    for (int32_t ii = 0; ii < nImg; ++ii)
        for (int k = 0; k < 6; ++k) {
            drawScale[6 * ii + k] = 1.0 + 0.5 * (unif(rng) + 1.0);
            drawUnit[6 * ii + k] = gauss(rng);
        }
    for (int32_t fi = 0; fi < nImg; ++fi) {
        int32_t ii = finalOrder[fi];
        TriImage &T = data->Images[fi];
        T.Id = 101 + ii;
        T.BlockIndex = ii;
        memcpy(T.FilmAffine, inv, sizeof inv);
        double tp[9];
        memcpy(tp, img[ii].p, sizeof tp);
        for (int a = 0; a < 3; ++a)
            tp[a] -= cen[a];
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
            start[6 + k] = startInterior[3 * ii + k];
        if (interiorWeighted && (s.interiorMode == -2 || fi == 0)) {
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
        double cornersPx[8] = {0, 0, ncol - 1, 0, ncol - 1, nrow - 1, 0, nrow - 1};
        for (int c = 0; c < 4; ++c) {
            double col = cornersPx[2 * c], row = cornersPx[2 * c + 1];
            T.Corners[2 * c] = A0 + A1 * col + A2 * row;
            T.Corners[2 * c + 1] = B0 + B1 * col + B2 * row;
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

    /* Points, control entries and point-sorted observations. */
    int32_t obsAt = 0, maxRays = 0;
    std::vector<int32_t> blunderIndex;
    for (int32_t q = 0; q < nPts; ++q) {
        const GroundPoint &g = gp[order[q]];
        TriPoint &P = data->Points[q];
        P.PointId = g.id;
        P.FirstObservation = obsAt;
        P.State = (q >= verEnd && q < entryEnd) ? POINT_CHECK : POINT_ACTIVE;
        double start[3];
        for (int a = 0; a < 3; ++a) {
            bool controlled = (g.kind == 3) || (g.kind == 2 && a < 2) || (g.kind == 1 && a == 2);
            start[a] = controlled ? g.given[a] - cen[a] : g.xyz[a] - cen[a] + s.initialPointError * gauss(rng);
        }
        P.X = start[0];
        P.Y = start[1];
        P.Z = start[2];
        if (q < entryEnd) {
            TriControlPoint &C = data->ControlPoints[q];
            C.PointId = g.id;
            bool weightedControl = g.kind > 0 && s.groundMode != 0;
            int16_t cls = (int16_t)(g.kind > 0 ? g.kind : -3);
            C.Class = weightedControl ? (int16_t)-cls : cls;
            C.X = g.given[0] - cen[0];
            C.Y = g.given[1] - cen[1];
            C.Z = g.given[2] - cen[2];
            if (g.kind < 0) {
                C.X = g.xyz[0] - cen[0];
                C.Y = g.xyz[1] - cen[1];
                C.Z = g.xyz[2] - cen[2];
            }
            for (int a = 0; a < 3; ++a)
                if (weightedControl && g.sigma[a] > 0) {
                    double w = (double)h->Sigma0 / g.sigma[a];
                    C.Sigmas[a] = w * w;
                }
        }
        /* rays sorted by final image index */
        const std::vector<int32_t> &rr = rays[order[q]];
        std::vector<std::pair<int32_t, int32_t>> byImage;
        for (size_t r = 0; r < rr.size(); ++r)
            byImage.push_back({finalIndexOf[rr[r]], (int32_t)r});
        std::sort(byImage.begin(), byImage.end());
        for (auto &br : byImage) {
            TriObservation &O = data->Observations[obsAt];
            O.Target = br.first;
            O.X = obsXY[q][2 * br.second];
            O.Y = obsXY[q][2 * br.second + 1];
            O.SigmaX = weightX;
            O.SigmaY = weightY;
            for (auto &b : blunderAt)
                if (b.first == q && b.second == br.second)
                    blunderIndex.push_back(obsAt);
            ++obsAt;
        }
        maxRays = std::max(maxRays, (int32_t)rr.size());
    }
    data->Points[nPts].FirstObservation = obsAt;
    h->MaxRays = (int16_t)maxRays;

    /* Band width in images. */
    int32_t band = nImg;
    if (!s.fullBand && s.order != ORDER_INPUT && nImg > 1) {
        band = 1;
        for (int32_t q = 0; q < nPts; ++q) {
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
    h->BandWidth = band;

    /* Pseudo-free datum: axis from the two fixed images. */
    if (pseudoFree) {
        h->PseudoFreeAxis = s.pseudoFreeAxis;
        h->ExteriorMode = 4;
    }

    /* Removed counts for every point that does not take part. */
    for (int32_t q = 0; q < nPts; ++q) {
        if (data->Points[q].State == POINT_ACTIVE)
            continue;
        h->RemovedObservations += 2 * (data->Points[q + 1].FirstObservation - data->Points[q].FirstObservation);
        h->PointUnknowns += 3;
        if (q < fullEnd)
            h->ControlCoordinates += 3;
        else if (q < horEnd)
            h->ControlCoordinates += 2;
        else if (q < verEnd)
            h->ControlCoordinates += 1;
    }
    h->NotConverged = 0;

    if (truth) {
        truth->images.assign(9 * nImg, 0.0);
        truth->imageOrder = finalOrder;
        for (int32_t fi = 0; fi < nImg; ++fi) {
            for (int k = 0; k < 9; ++k)
                truth->images[9 * fi + k] = img[finalOrder[fi]].p[k] - (k < 3 ? cen[k] : 0.0);
        }
        truth->points.assign(3 * nPts, 0.0);
        for (int32_t q = 0; q < nPts; ++q)
            for (int a = 0; a < 3; ++a)
                truth->points[3 * q + a] = gp[order[q]].xyz[a] - cen[a];
        memcpy(truth->centroid, cen, sizeof cen);
        truth->deformationSet = s.deformationSet;
        truth->deformationValues = defValues;
        truth->deformationScales = defScales;
        truth->blunderObservations = blunderIndex;
        truth->imageNoiseMm = std::min(noiseMm, noiseMm * s.imageNoiseYRatio);
    }
    return data;
}
