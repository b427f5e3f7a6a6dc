/*
 * Space resection (kpho_resection.h): the exterior orientation of one frame
 * image from film and ground point pairs, by damped Gauss-Newton on the
 * collinearity equations from a start that a plane similarity supplies for
 * unknown values.
 *
 * Works on plain arrays; allocates nothing, reports nothing. Never writes
 * the caller's orientation unless an iteration has run.
 */
#include "host/sensorlib/kpho_resection.h"
#include "host/sensorlib/kpho_geometry.h"

#include <cmath>
#include <cstring>
#include <vector>

static const double kNoSolution = -3.0;
static const double kNotConverged = -1.0;
static const int kIterationLimit = 60;

/* The film residuals (observed minus modelled) of every pair; false when a
 * ground point lies in the plane of the station parallel to the image. */
static bool residuals(int32_t n, const double *film, const double *ground, const double o[6], double f,
                      int32_t code, double *r)
{
    double R[3][3];
    kpho_RotateAll(o + 3, R, code);
    for (int32_t i = 0; i < n; i++) {
        const double d[3] = {ground[3 * i] - o[0], ground[3 * i + 1] - o[1], ground[3 * i + 2] - o[2]};
        double u[3];
        for (int k = 0; k < 3; k++) u[k] = R[0][k] * d[0] + R[1][k] * d[1] + R[2][k] * d[2]; /* R^T d */
        if (u[2] == 0.0) return false;
        r[2 * i] = film[2 * i] + f * u[0] / u[2];
        r[2 * i + 1] = film[2 * i + 1] + f * u[1] / u[2];
        if (!std::isfinite(r[2 * i]) || !std::isfinite(r[2 * i + 1])) return false;
    }
    return true;
}

static double squareSum(const std::vector<double> &r)
{
    double s = 0.0;
    for (double v : r) s += v * v;
    return s;
}

/* Solves the m x m system A x = b (A row-major, destroyed) by elimination
 * with partial pivoting; false when a pivot vanishes against the matrix. */
static bool solve(int m, double *A, double *b, double *x)
{
    double scale = 0.0;
    for (int i = 0; i < m * m; i++) scale = std::fmax(scale, std::fabs(A[i]));
    if (!(scale > 0.0)) return false;
    for (int c = 0; c < m; c++) {
        int p = c;
        for (int r = c + 1; r < m; r++)
            if (std::fabs(A[r * m + c]) > std::fabs(A[p * m + c])) p = r;
        if (!(std::fabs(A[p * m + c]) > 1e-13 * scale)) return false;
        if (p != c) {
            for (int k = 0; k < m; k++) std::swap(A[c * m + k], A[p * m + k]);
            std::swap(b[c], b[p]);
        }
        for (int r = c + 1; r < m; r++) {
            double g = A[r * m + c] / A[c * m + c];
            for (int k = c; k < m; k++) A[r * m + k] -= g * A[c * m + k];
            b[r] -= g * b[c];
        }
    }
    for (int r = m - 1; r >= 0; r--) {
        double s = b[r];
        for (int k = r + 1; k < m; k++) s -= A[r * m + k] * x[k];
        x[r] = s / A[r * m + r];
        if (!std::isfinite(x[r])) return false;
    }
    return true;
}

/* Whether the normal matrix N (m x m, undamped) is of full rank, judged on
 * N scaled to a unit diagonal so that positions and angles weigh alike. */
static bool fullRank(int m, const double *N)
{
    double A[36];
    for (int p = 0; p < m; p++)
        if (!(N[p * m + p] > 0.0)) return false;
    for (int p = 0; p < m; p++)
        for (int q = 0; q < m; q++) A[p * m + q] = N[p * m + q] / std::sqrt(N[p * m + p] * N[q * m + q]);
    double scale = 0.0;
    for (int i = 0; i < m * m; i++) scale = std::fmax(scale, std::fabs(A[i]));
    for (int c = 0; c < m; c++) {
        int p = c;
        for (int r = c + 1; r < m; r++)
            if (std::fabs(A[r * m + c]) > std::fabs(A[p * m + c])) p = r;
        if (!(std::fabs(A[p * m + c]) > 1e-9 * scale)) return false;
        if (p != c)
            for (int k = 0; k < m; k++) std::swap(A[c * m + k], A[p * m + k]);
        for (int r = c + 1; r < m; r++) {
            double g = A[r * m + c] / A[c * m + c];
            for (int k = c; k < m; k++) A[r * m + k] -= g * A[c * m + k];
        }
    }
    return true;
}

/*
 * The plane similarity ground (X, Y) = t + [a -b; b a] film (x, y) by least
 * squares about the centroids; false when the film points coincide.
 */
static bool planeSimilarity(int32_t n, const double *film, const double *ground, double *a, double *b,
                            double t[2], double *meanZ)
{
    double fx = 0, fy = 0, gx = 0, gy = 0, gz = 0;
    for (int32_t i = 0; i < n; i++) {
        fx += film[2 * i];
        fy += film[2 * i + 1];
        gx += ground[3 * i];
        gy += ground[3 * i + 1];
        gz += ground[3 * i + 2];
    }
    fx /= n, fy /= n, gx /= n, gy /= n, gz /= n;
    double sxx = 0, sa = 0, sb = 0;
    for (int32_t i = 0; i < n; i++) {
        double x = film[2 * i] - fx, y = film[2 * i + 1] - fy;
        double X = ground[3 * i] - gx, Y = ground[3 * i + 1] - gy;
        sxx += x * x + y * y;
        sa += x * X + y * Y;
        sb += x * Y - y * X;
    }
    if (!(sxx > 0.0)) return false;
    *a = sa / sxx;
    *b = sb / sxx;
    t[0] = gx - (*a * fx - *b * fy);
    t[1] = gy - (*b * fx + *a * fy);
    *meanZ = gz;
    return std::isfinite(*a) && std::isfinite(*b) && (*a != 0.0 || *b != 0.0);
}

extern "C" double kpho_Resection(int32_t n, const double *film, const double *ground, double orientation[6],
                                 double focalLength, int32_t rotationCode)
{
    if (n < 2 || !film || !ground || !orientation || !(focalLength > 0.0) || !std::isfinite(focalLength))
        return kNoSolution;
    for (int32_t i = 0; i < 2 * n; i++)
        if (!std::isfinite(film[i])) return kNoSolution;
    for (int32_t i = 0; i < 3 * n; i++)
        if (!std::isfinite(ground[i])) return kNoSolution;
    for (int k = 0; k < 6; k++)
        if (!std::isfinite(orientation[k])) return kNoSolution;

    double o[6];
    memcpy(o, orientation, sizeof o);
    const bool positionUnknown = o[0] == 0.0 && o[1] == 0.0 && o[2] == 0.0;
    const bool anglesUnknown = o[3] == 0.0 && o[4] == 0.0 && o[5] == 0.0;
    if (positionUnknown || anglesUnknown) {
        /* A vertical image: ground = station + s Rz(kappa) (x, y, -f), s = height / f. */
        double a, b, t[2], meanZ;
        if (!planeSimilarity(n, film, ground, &a, &b, t, &meanZ)) return kNoSolution;
        double s = std::hypot(a, b);
        if (positionUnknown) {
            o[0] = t[0];
            o[1] = t[1];
            o[2] = meanZ + s * focalLength;
        }
        if (anglesUnknown) o[5] = std::atan2(b, a);
    }

    /* Unknowns: X, Y, Z, kappa for two points (the first two angles 0), all
     * six otherwise. */
    int unknowns[6], m = 0;
    if (n == 2) {
        o[3] = o[4] = 0.0;
        const int four[4] = {0, 1, 2, 5};
        for (int k : four) unknowns[m++] = k;
    } else {
        for (int k = 0; k < 6; k++) unknowns[m++] = k;
    }

    const int32_t rows = 2 * n;
    std::vector<double> r(rows), rt(rows), J((size_t)rows * m);
    if (!residuals(n, film, ground, o, focalLength, rotationCode, r.data())) return kNoSolution;
    double cost = squareSum(r);
    /* Scales of the steps: the station's distance to the points for
     * positions, one radian for angles. */
    double height = 0.0;
    for (int32_t i = 0; i < n; i++)
        height = std::fmax(height, std::fabs(o[2] - ground[3 * i + 2]) + std::hypot(o[0] - ground[3 * i],
                                                                                    o[1] - ground[3 * i + 1]));
    if (!(height > 0.0)) height = 1.0;

    double lambda = 1e-6;
    bool converged = false, iterated = false;
    for (int iteration = 0; iteration < kIterationLimit && !converged; iteration++) {
        /* Jacobian of the residuals by central differences. */
        for (int c = 0; c < m; c++) {
            int k = unknowns[c];
            double h = k < 3 ? 1e-6 * height : 1e-6;
            double op[6], om[6];
            memcpy(op, o, sizeof o);
            memcpy(om, o, sizeof o);
            op[k] += h;
            om[k] -= h;
            if (!residuals(n, film, ground, op, focalLength, rotationCode, rt.data())) goto stop;
            for (int32_t i = 0; i < rows; i++) J[(size_t)i * m + c] = rt[i];
            if (!residuals(n, film, ground, om, focalLength, rotationCode, rt.data())) goto stop;
            for (int32_t i = 0; i < rows; i++) J[(size_t)i * m + c] = (J[(size_t)i * m + c] - rt[i]) / (2.0 * h);
        }
        {
            double N[36], g[6];
            for (int p = 0; p < m; p++) {
                g[p] = 0.0;
                for (int32_t i = 0; i < rows; i++) g[p] -= J[(size_t)i * m + p] * r[i];
                for (int q = 0; q < m; q++) {
                    double s = 0.0;
                    for (int32_t i = 0; i < rows; i++) s += J[(size_t)i * m + p] * J[(size_t)i * m + q];
                    N[p * m + q] = s;
                }
            }
            if (!iterated && !fullRank(m, N)) return kNoSolution; /* the points fix no orientation */
            bool accepted = false;
            for (int attempt = 0; attempt < 30 && !accepted; attempt++) {
                double A[36], rhs[6], delta[6];
                memcpy(A, N, sizeof(double) * (size_t)(m * m));
                memcpy(rhs, g, sizeof(double) * (size_t)m);
                for (int p = 0; p < m; p++) A[p * m + p] += lambda * N[p * m + p];
                if (!solve(m, A, rhs, delta)) {
                    if (!iterated) return kNoSolution; /* the points fix no orientation */
                    goto stop;
                }
                double trial[6];
                memcpy(trial, o, sizeof o);
                double largest = 0.0;
                for (int c = 0; c < m; c++) {
                    int k = unknowns[c];
                    trial[k] += delta[c];
                    largest = std::fmax(largest, std::fabs(delta[c]) / (k < 3 ? height : 1.0));
                }
                double trialCost = 0.0;
                if (residuals(n, film, ground, trial, focalLength, rotationCode, rt.data()) &&
                    (trialCost = squareSum(rt)) <= cost) {
                    memcpy(o, trial, sizeof o);
                    r.swap(rt);
                    cost = trialCost;
                    lambda = std::fmax(lambda / 10.0, 1e-12);
                    accepted = true;
                    iterated = true;
                    if (largest < 1e-13) converged = true;
                } else {
                    if (largest < 1e-13) {
                        converged = true; /* no smaller cost within rounding */
                        accepted = true;
                    }
                    lambda *= 10.0;
                }
            }
            if (!accepted) break;
        }
    }

stop:
    memcpy(orientation, o, sizeof o);
    if (!converged) return kNotConverged;
    return std::sqrt(cost / rows);
}
