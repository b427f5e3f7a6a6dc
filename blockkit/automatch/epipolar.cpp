/*
 * Epipolar filtering and projective refinement of the matches of one image
 * pair at one pyramid level: a robust least-squares fit of the epipolar
 * matrix F (or of a projective transform) to the matched features, removing
 * the matches that contradict it. EpipoLine also stores F and the standard
 * error of its fit in the left image's PairOrientation of the slot.
 *
 * Coordinates are those of the features at the level (pixels of the level).
 * Both stages change only the left features' Match of the slot, the left
 * image's MatchCount of the slot and (EpipoLine) its PairOrientation; their
 * working arrays come from the toolkit heap and are freed before returning.
 */
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kmsc.h"
#include "host/sensorlib/kpho_match.h"

#include <cmath>

namespace {

/* One matched pair: the left feature's index and both positions, with its
 * weights (EpipoLine uses wx only). */
struct MatchPair {
    int32_t left;
    double xL, yL, xR, yR;
    double wx, wy;
};

} // namespace

/* The pairs of left's slot at the level, in left-feature order; count in
 * *n. Null with *n = 0 when there are none; null with *n = -1 when the heap
 * is exhausted. */
static MatchPair *collectPairs(const TieMatchImage *left, const TieMatchImage *right, int32_t slot, int32_t level,
                               int32_t *n)
{
    *n = 0;
    if (slot < 0 || slot >= TIEMATCH_SLOTS || level < 0 || level >= TIEMATCH_LEVELS) return nullptr;
    const TieFeature *lf = left->Features[level], *rf = right->Features[level];
    const int32_t ln = lf ? left->FeatureCount[level] : 0, rn = rf ? right->FeatureCount[level] : 0;
    int32_t count = 0;
    for (int32_t k = 1; k <= ln; k++) {
        int32_t j = lf[k].Match[slot];
        if (j >= 1 && j <= rn) count++;
    }
    if (count == 0) return nullptr;
    MatchPair *pairs = (MatchPair *)kmsc_HeapMalloc(sizeof(MatchPair) * (size_t)count);
    if (!pairs) {
        *n = -1;
        return nullptr;
    }
    int32_t p = 0;
    for (int32_t k = 1; k <= ln; k++) {
        int32_t j = lf[k].Match[slot];
        if (j < 1 || j > rn) continue;
        pairs[p++] = MatchPair{k, lf[k].X, lf[k].Y, rf[j].X, rf[j].Y, 1.0, 1.0};
    }
    *n = count;
    return pairs;
}

/* Clears the matches of the pairs whose weight (either weight) is below 1. */
static void rejectDownweighted(TieMatchImage *left, int32_t slot, int32_t level, const MatchPair *pairs, int32_t n,
                               bool bothWeights)
{
    int32_t rejected = 0;
    for (int32_t i = 0; i < n; i++) {
        bool low = pairs[i].wx < 1.0 || (bothWeights && pairs[i].wy < 1.0);
        if (!low) continue;
        left->Features[level][pairs[i].left].Match[slot] = 0;
        rejected++;
    }
    left->MatchCount[slot] -= rejected;
}

/* The warning of a normal matrix that cannot be inverted: shown (by the
 * driver's thread when a worker meets it), never returned. */
static void warnNotInversible(const char *function, int32_t n)
{
    Kerr_ErrorReport *warning = nullptr;
    KERR_RAISE_AS(function, &warning, 1, nullptr, "Normal matrix is not inversible! num=%d\n", n);
    TieReportShow(&warning);
}

/* One equation of the adjustment: design row, observation, weight. */
typedef void (*EquationOf)(const MatchPair &pair, int32_t which, int32_t form, double a[8], double *l, double *w);

/* Normal equations of all equations, solved: N holds the full inverse, x the
 * solution, *omega the weighted square sum of the residuals. 0 when N cannot
 * be inverted. */
static int32_t solveNormal(const MatchPair *pairs, int32_t n, int32_t perPair, int32_t form, EquationOf equation,
                           double N[64], double x[8], double *omega)
{
    double b[8] = {0};
    double omega0 = 0.0;
    for (int i = 0; i < 64; i++) N[i] = 0.0;
    for (int32_t p = 0; p < n; p++)
        for (int32_t e = 0; e < perPair; e++) {
            double a[8], l, w;
            equation(pairs[p], e, form, a, &l, &w);
            for (int i = 0; i < 8; i++) {
                b[i] += w * a[i] * l;
                for (int j = i; j < 8; j++) N[i * 8 + j] += w * a[i] * a[j];
            }
            omega0 += w * l * l;
        }
    if (kpho_Resolve8(N) != 0 || kpho_Inverld8(N) != 0) return 0;
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < i; j++) N[i * 8 + j] = N[j * 8 + i];
    double xb = 0.0;
    for (int i = 0; i < 8; i++) {
        x[i] = 0.0;
        for (int j = 0; j < 8; j++) x[i] += N[i * 8 + j] * b[j];
        xb += x[i] * b[i];
    }
    *omega = omega0 - xb;
    return 1;
}

/* Test value of one equation: t = v^2 / (s^2 r). */
static double testValue(const double a[8], double l, double w, const double N[64], const double x[8], double omega,
                        int32_t m)
{
    double v = -l, q = 0.0;
    for (int i = 0; i < 8; i++) {
        v += a[i] * x[i];
        double row = 0.0;
        for (int j = 0; j < 8; j++) row += N[i * 8 + j] * a[j];
        q += a[i] * row;
    }
    double r = std::fabs(1.0 - w * q);
    if (r < 1e-8) r = 1e-8;
    double s2 = std::fabs(omega - w * v * v / r) / (double)(m - 9);
    if (s2 < 1e-8) s2 = 1e-8;
    return v * v / (s2 * r);
}

static float standardError(double omega, int32_t m)
{
    float sigma = (float)std::sqrt(std::fabs(omega) / (double)(m - 8));
    return sigma < 1e-8f ? 1e-8f : sigma;
}

static void epipolarEquation(const MatchPair &p, int32_t, int32_t form, double a[8], double *l, double *w)
{
    a[0] = p.xR * p.xL;
    a[1] = p.yR * p.xL;
    a[2] = p.xR * p.yL;
    a[3] = p.yR * p.yL;
    a[4] = p.xL;
    a[5] = p.yL;
    a[6] = form > 0 ? p.xR : p.yR;
    a[7] = 1.0;
    *l = form > 0 ? p.yL - p.yR : p.xL - p.xR;
    *w = p.wx;
}

/* F of the solution, row by row, for the form of the condition. */
static void epipolarMatrix(const double x[8], int32_t form, float A[9])
{
    if (form > 0) {
        const double F[9] = {x[0], x[1], x[4], x[2], x[3], x[5] - 1.0, x[6], 1.0, x[7]};
        for (int i = 0; i < 9; i++) A[i] = (float)F[i];
    } else {
        const double F[9] = {x[0], x[1], x[4] - 1.0, x[2], x[3], x[5], 1.0, x[6], x[7]};
        for (int i = 0; i < 9; i++) A[i] = (float)F[i];
    }
}

/* Unweighted affine from right to left, xL = p0 + p1 xR + p2 yR and
 * yL = q0 + q1 xR + q2 yR, by the cofactor inverse of its 3 x 3 normal
 * matrix. 0 when that matrix is singular (right points on one line). */
static int32_t approximateAffine(const MatchPair *pairs, int32_t n, double p[3], double q[3])
{
    double M[3][3] = {{0}}, bx[3] = {0}, by[3] = {0};
    for (int32_t i = 0; i < n; i++) {
        const double a[3] = {1.0, pairs[i].xR, pairs[i].yR};
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) M[r][c] += a[r] * a[c];
            bx[r] += a[r] * pairs[i].xL;
            by[r] += a[r] * pairs[i].yL;
        }
    }
    double C[3][3];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            C[c][r] = M[r1][c1] * M[r2][c2] - M[r1][c2] * M[r2][c1]; /* adjugate */
        }
    double det = M[0][0] * C[0][0] + M[0][1] * C[1][0] + M[0][2] * C[2][0];
    double size = M[0][0] * M[1][1] * M[2][2];
    if (!(std::fabs(det) > 1e-12 * size) || !std::isfinite(det)) return 0;
    for (int r = 0; r < 3; r++) {
        p[r] = (C[r][0] * bx[0] + C[r][1] * bx[1] + C[r][2] * bx[2]) / det;
        q[r] = (C[r][0] * by[0] + C[r][1] * by[1] + C[r][2] * by[2]) / det;
    }
    return 1;
}

extern "C" void EpipoLine(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level, int16_t direction,
                          int16_t final, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    int32_t n = 0;
    MatchPair *pairs = collectPairs(left, right, slot, level, &n);
    double N[64], x[8], omega = 0.0;
    double T = 8.3f;
    float sigma = 0.0f, previous = 0.0f;
    int32_t form = direction;
    int32_t it = 0;
    bool reject = false, write = false;

    if (n < 0) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for epipolar line condition");
        return;
    }
    if ((final && n < 10) || n < 8) goto done;
    {
        double p[3], q[3];
        if (!approximateAffine(pairs, n, p, q)) goto done; /* no form to choose: the pair stays as it is */
        if (form == 0) {
            double theta = std::fabs(std::atan2(-q[1], p[1]) + std::atan2(p[2], q[2])) / 2.0;
            int32_t axis = (theta < 0.785398 || theta > 2.356194) ? 1 : -1;
            int32_t shift = std::fabs(q[0]) < std::fabs(p[0]) ? 1 : -1;
            form = shift * axis;
        }
    }

    for (it = 1;; it++) {
        if (!solveNormal(pairs, n, 1, form, epipolarEquation, N, x, &omega)) {
            warnNotInversible("EpipoLine", n);
            goto done;
        }
        if (n == 8) {
            /* eight pairs determine F exactly: nothing to test */
            epipolarMatrix(x, form, left->PairOrientation[slot].A);
            left->PairOrientation[slot].Mse = -1.0f;
            goto done;
        }
        previous = sigma;
        sigma = standardError(omega, n);
        if (n == 9) {
            /* one redundant pair: no test value can be formed */
            write = true;
            break;
        }
        bool stop = final || it == 50;
        if (!stop && it >= 2 && std::fabs(sigma - previous) < 0.02f) {
            if (std::fabs(sigma) < 0.5f || T == (double)6.5f)
                stop = true;
            else
                T = 6.5f;
        }
        if (stop) {
            reject = it > 1;
            write = it != 50;
            break;
        }
        const double power = it <= 2 ? 2.2 : 1.5;
        int32_t good = 0;
        for (int32_t i = 0; i < n; i++) {
            double a[8], l, w;
            epipolarEquation(pairs[i], 0, form, a, &l, &w);
            double t = testValue(a, l, w, N, x, omega, n);
            if (t < T) {
                pairs[i].wx = 1.0;
                good++;
            } else {
                pairs[i].wx = std::exp(-0.05 * std::pow(t, power));
            }
        }
        if (good < 8) goto done;
    }
    if (reject) rejectDownweighted(left, slot, level, pairs, n, false);
    if (write) {
        epipolarMatrix(x, form, left->PairOrientation[slot].A);
        left->PairOrientation[slot].Mse = sigma;
    }

done:
    kmsc_HeapFree(pairs);
}

static void projectiveEquation(const MatchPair &p, int32_t which, int32_t, double a[8], double *l, double *w)
{
    if (which == 0) {
        const double row[8] = {1.0, p.xR, p.yR, 0.0, 0.0, 0.0, -p.xR * p.xL, -p.yR * p.xL};
        for (int i = 0; i < 8; i++) a[i] = row[i];
        *l = p.xL;
        *w = p.wx;
    } else {
        const double row[8] = {0.0, 0.0, 0.0, 1.0, p.xR, p.yR, -p.xR * p.yL, -p.yR * p.yL};
        for (int i = 0; i < 8; i++) a[i] = row[i];
        *l = p.yL;
        *w = p.wy;
    }
}

extern "C" void RefinePers(TieMatchImage *left, TieMatchImage *right, int16_t slot, int16_t level, int16_t unused,
                           Kerr_ErrorReport **err)
{
    (void)unused;
    KERR_CLEAR(err);
    int32_t n = 0;
    MatchPair *pairs = collectPairs(left, right, slot, level, &n);
    double N[64], x[8], omega = 0.0;
    float sigma = 0.0f, previous = 0.0f;

    if (n < 0) {
        KERR_RAISE(err, 2, nullptr, "Not enough memory for RefinePers!");
        return;
    }
    if (n < 6) goto done;
    for (int32_t it = 1;; it++) {
        const int32_t m = 2 * n;
        if (!solveNormal(pairs, n, 2, 0, projectiveEquation, N, x, &omega)) {
            warnNotInversible("RefinePers", n);
            goto done;
        }
        previous = sigma;
        sigma = standardError(omega, m);
        if (it == 50 || (it >= 2 && std::fabs(sigma - previous) < 0.1f)) {
            if (it > 1) rejectDownweighted(left, slot, level, pairs, n, true);
            goto done;
        }
        int32_t good = 0;
        for (int32_t i = 0; i < n; i++)
            for (int32_t e = 0; e < 2; e++) {
                double a[8], l, w;
                projectiveEquation(pairs[i], e, 0, a, &l, &w);
                double t = testValue(a, l, w, N, x, omega, m);
                float nw = t < 15.1 ? 1.0f : (float)(1.0 / t);
                if (t < 15.1) good++;
                (e == 0 ? pairs[i].wx : pairs[i].wy) = nw;
            }
        if (good < 6) goto done;
    }

done:
    kmsc_HeapFree(pairs);
}
