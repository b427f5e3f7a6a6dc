/*
 * Rotation matrices under the rotation codes, the 3 x 3 inverse, and the
 * point-pair fits of sensorlib (2-D affine and similarity, 2-D projective,
 * 3-D seven-parameter similarity). Owns no records: every routine works on
 * the caller's arrays and keeps nothing. A fit never writes its output when
 * it fails, and never divides by a pivot it has not tested.
 */
#include "host/sensorlib/kpho_geometry.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

/* ---- rotations ---- */

extern "C" void kpho_RotateAll(const double angles[3], double m[3][3], int32_t code)
{
    if (code == 2) {
        double so = sin(angles[0]), co = cos(angles[0]);
        double sp = sin(angles[1]), cp = cos(angles[1]);
        double sk = sin(angles[2]), ck = cos(angles[2]);
        /* Rx(omega) Ry(phi) Rz(kappa) */
        m[0][0] = cp * ck;
        m[0][1] = -cp * sk;
        m[0][2] = sp;
        m[1][0] = co * sk + so * sp * ck;
        m[1][1] = co * ck - so * sp * sk;
        m[1][2] = -so * cp;
        m[2][0] = so * sk - co * sp * ck;
        m[2][1] = so * ck + co * sp * sk;
        m[2][2] = co * cp;
        return;
    }
    double phi = code == 1 ? -angles[0] : angles[0];
    double sp = sin(phi), cp = cos(phi);
    double so = sin(angles[1]), co = cos(angles[1]);
    double sk = sin(angles[2]), ck = cos(angles[2]);
    /* Ry(-phi) Rx(omega) Rz(kappa) */
    m[0][0] = cp * ck - sp * so * sk;
    m[0][1] = -cp * sk - sp * so * ck;
    m[0][2] = -sp * co;
    m[1][0] = co * sk;
    m[1][1] = co * ck;
    m[1][2] = -so;
    m[2][0] = sp * ck + cp * so * sk;
    m[2][1] = -sp * sk + cp * so * ck;
    m[2][2] = cp * co;
}

/*
 * The first angle comes from the two elements it alone decides; the other
 * two are then taken from the matrix with the first rotation undone, which
 * stays well conditioned up to and at gimbal lock.
 */
extern "C" void kpho_GetAngleFromRotMatrix(double angles[3], const double m[3][3], int32_t code)
{
    if (code == 2) {
        double omega = atan2(-m[1][2], m[2][2]);
        double so = sin(omega), co = cos(omega);
        angles[0] = omega;
        angles[1] = atan2(m[0][2], co * m[2][2] - so * m[1][2]);
        angles[2] = atan2(co * m[1][0] + so * m[2][0], co * m[1][1] + so * m[2][1]);
        return;
    }
    double phi = atan2(-m[0][2], m[2][2]);
    double sp = sin(phi), cp = cos(phi);
    angles[0] = code == 1 ? -phi : phi;
    angles[1] = atan2(-m[1][2], cp * m[2][2] - sp * m[0][2]);
    angles[2] = atan2(-(cp * m[0][1] + sp * m[2][1]), cp * m[0][0] + sp * m[2][0]);
}

/* ---- 3 x 3 inverse ---- */

extern "C" int32_t kpho_Com_Reverse3(double m[3][3])
{
    double c[3][3];
    c[0][0] = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    c[0][1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
    c[0][2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
    c[1][0] = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    c[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    c[1][2] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
    c[2][0] = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    c[2][1] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
    c[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    double det = m[0][0] * c[0][0] + m[0][1] * c[1][0] + m[0][2] * c[2][0];
    /* |det| against the product of the row lengths (Hadamard's bound), so
     * that the test does not depend on the scale of each row. */
    double bound = 1.0;
    for (int i = 0; i < 3; i++) bound *= sqrt(m[i][0] * m[i][0] + m[i][1] * m[i][1] + m[i][2] * m[i][2]);
    if (!std::isfinite(det) || !std::isfinite(bound) || !(fabs(det) > 64.0 * DBL_EPSILON * bound)) return 1;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) m[i][j] = c[i][j] / det;
    return 0;
}

/* ---- least squares ---- */

/*
 * Solves min |A u - b| for a rows x cols matrix A (row-major, rows >= cols)
 * by Householder QR after scaling every column to unit length, which changes
 * the parametrisation but not the solution, followed by one step of
 * iterative refinement with the residual summed in long double. False when
 * A is rank deficient to working accuracy.
 */
static bool solveLeastSquares(int rows, int cols, const std::vector<double> &design, const std::vector<double> &rhs,
                              double *u)
{
    std::vector<double> a(design), scale(cols), diag(cols), vv(cols);
    for (int j = 0; j < cols; j++) {
        double s = 0;
        for (int i = 0; i < rows; i++) s += a[i * cols + j] * a[i * cols + j];
        s = sqrt(s);
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        scale[j] = s;
        for (int i = 0; i < rows; i++) a[i * cols + j] /= s;
    }
    for (int k = 0; k < cols; k++) {
        double norm = 0;
        for (int i = k; i < rows; i++) norm += a[i * cols + k] * a[i * cols + k];
        norm = sqrt(norm);
        /* Columns have unit length: a remaining length this small means the
         * column is a combination of the earlier ones. */
        if (!(norm > 1e-10)) return false;
        double alpha = a[k * cols + k] > 0 ? -norm : norm;
        diag[k] = alpha;
        a[k * cols + k] -= alpha; /* v = x - alpha e1, kept in column k */
        vv[k] = 0;
        for (int i = k; i < rows; i++) vv[k] += a[i * cols + k] * a[i * cols + k];
        for (int j = k + 1; j < cols; j++) {
            double d = 0;
            for (int i = k; i < rows; i++) d += a[i * cols + k] * a[i * cols + j];
            d = 2.0 * d / vv[k];
            for (int i = k; i < rows; i++) a[i * cols + j] -= d * a[i * cols + k];
        }
    }
    /* Solution in the scaled parametrisation for a right-hand side. */
    auto solve = [&](std::vector<double> b, std::vector<double> &v) {
        for (int k = 0; k < cols; k++) {
            double d = 0;
            for (int i = k; i < rows; i++) d += a[i * cols + k] * b[i];
            d = 2.0 * d / vv[k];
            for (int i = k; i < rows; i++) b[i] -= d * a[i * cols + k];
        }
        for (int k = cols - 1; k >= 0; k--) {
            double s = b[k];
            for (int j = k + 1; j < cols; j++) s -= a[k * cols + j] * v[j];
            v[k] = s / diag[k];
        }
    };
    std::vector<double> v(cols), correction(cols), residual(rows);
    solve(rhs, v);
    for (int i = 0; i < rows; i++) {
        long double r = rhs[i];
        for (int j = 0; j < cols; j++) r -= (long double)design[i * cols + j] * (v[j] / scale[j]);
        residual[i] = (double)r;
    }
    solve(residual, correction);
    for (int j = 0; j < cols; j++) {
        u[j] = (v[j] + correction[j]) / scale[j];
        if (!std::isfinite(u[j])) return false;
    }
    return true;
}

static bool allFinite(int32_t count, const double *values)
{
    for (int32_t i = 0; i < count; i++)
        if (!std::isfinite(values[i])) return false;
    return true;
}

/* The similarity through two pairs, as complex numbers z' = t + w z. */
static int32_t similarityFromTwoPairs(const double *s, const double *t, double c[6])
{
    double dx = s[2] - s[0], dy = s[3] - s[1];
    double ex = t[2] - t[0], ey = t[3] - t[1];
    double d2 = dx * dx + dy * dy;
    double size = fabs(s[0]) + fabs(s[1]) + fabs(s[2]) + fabs(s[3]);
    if (!(d2 > 0.0) || sqrt(d2) <= 1e-12 * size) return 1;
    double a = (ex * dx + ey * dy) / d2; /* w = a + i b */
    double b = (ey * dx - ex * dy) / d2;
    double r[6] = {t[0] - (a * s[0] - b * s[1]), a, -b, t[1] - (b * s[0] + a * s[1]), b, a};
    if (!allFinite(6, r)) return 1;
    memcpy(c, r, sizeof r);
    return 0;
}

extern "C" int32_t kpho_Affine(int32_t n, const double *source, const double *target, double coefficients[6])
{
    if (n < 2 || !source || !target || !coefficients) return 1;
    if (!allFinite(2 * n, source) || !allFinite(2 * n, target)) return 1;
    if (n == 2) return similarityFromTwoPairs(source, target, coefficients);

    /* About the centroids the constant drops out and the rest is a 2 x 2
     * system shared by both output rows. */
    double mx = 0, my = 0, mu = 0, mv = 0;
    for (int32_t i = 0; i < n; i++) {
        mx += source[2 * i];
        my += source[2 * i + 1];
        mu += target[2 * i];
        mv += target[2 * i + 1];
    }
    mx /= n;
    my /= n;
    mu /= n;
    mv /= n;
    double sxx = 0, sxy = 0, syy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
    for (int32_t i = 0; i < n; i++) {
        double x = source[2 * i] - mx, y = source[2 * i + 1] - my;
        double u = target[2 * i] - mu, v = target[2 * i + 1] - mv;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
        sxu += x * u;
        syu += y * u;
        sxv += x * v;
        syv += y * v;
    }
    double det = sxx * syy - sxy * sxy;
    if (!(sxx > 0.0) || !(syy > 0.0) || !(det > 1e-13 * sxx * syy)) return 1;
    double r[6];
    r[1] = (syy * sxu - sxy * syu) / det;
    r[2] = (sxx * syu - sxy * sxu) / det;
    r[4] = (syy * sxv - sxy * syv) / det;
    r[5] = (sxx * syv - sxy * sxv) / det;
    r[0] = mu - r[1] * mx - r[2] * my;
    r[3] = mv - r[4] * mx - r[5] * my;
    if (!allFinite(6, r)) return 1;
    memcpy(coefficients, r, sizeof r);
    return 0;
}

extern "C" int32_t kpho_Perspect(int32_t n, const double *source, const double *target, double coefficients[8])
{
    if (n < 4 || !source || !target || !coefficients) return 1;
    if (!allFinite(2 * n, source) || !allFinite(2 * n, target)) return 1;

    /*
     * Targets are moved to their centroid (mx, my) and divided by one common
     * size s. With X = mx + s X~ each linear equation becomes
     *   p0 + p1 x + p2 y - c6 x X~ - c7 y X~ = X~,
     * p0 = (c0 - mx) / s, p1 = (c1 - c6 mx) / s, p2 = (c2 - c7 mx) / s
     * (and the same for y), whose residual is the original one over s: the
     * same least-squares problem, without the large constant terms of map
     * coordinates. Sources are not moved, which would change the problem.
     */
    double mx = 0, my = 0;
    for (int32_t i = 0; i < n; i++) {
        mx += target[2 * i];
        my += target[2 * i + 1];
    }
    mx /= n;
    my /= n;
    double s = 0;
    for (int32_t i = 0; i < n; i++) s += fabs(target[2 * i] - mx) + fabs(target[2 * i + 1] - my);
    s /= 2.0 * n;
    if (!(s > 0.0)) return 1;

    int rows = 2 * n, cols = 8;
    std::vector<double> a((size_t)rows * cols, 0.0), b(rows);
    for (int32_t i = 0; i < n; i++) {
        double x = source[2 * i], y = source[2 * i + 1];
        double u = (target[2 * i] - mx) / s, v = (target[2 * i + 1] - my) / s;
        double *ru = &a[(size_t)(2 * i) * cols], *rv = &a[(size_t)(2 * i + 1) * cols];
        ru[0] = 1;
        ru[1] = x;
        ru[2] = y;
        ru[6] = -x * u;
        ru[7] = -y * u;
        rv[3] = 1;
        rv[4] = x;
        rv[5] = y;
        rv[6] = -x * v;
        rv[7] = -y * v;
        b[2 * i] = u;
        b[2 * i + 1] = v;
    }
    double p[8];
    if (!solveLeastSquares(rows, cols, a, b, p)) return 1;
    double r[8];
    r[6] = p[6];
    r[7] = p[7];
    r[0] = s * p[0] + mx;
    r[1] = s * p[1] + r[6] * mx;
    r[2] = s * p[2] + r[7] * mx;
    r[3] = s * p[3] + my;
    r[4] = s * p[4] + r[6] * my;
    r[5] = s * p[5] + r[7] * my;
    if (!allFinite(8, r)) return 1;
    memcpy(coefficients, r, sizeof r);
    return 0;
}

/* ---- seven-parameter similarity ---- */

/* Eigen-decomposition of a symmetric 4 x 4 matrix by cyclic Jacobi
 * rotations: eigenvalues in w, eigenvectors as the columns of v. */
static void symmetricEigen4(double a[4][4], double w[4], double v[4][4])
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) v[i][j] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 64; sweep++) {
        double off = 0, total = 0;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                total += a[i][j] * a[i][j];
                if (i != j) off += a[i][j] * a[i][j];
            }
        if (off <= 1e-30 * total) break;
        for (int p = 0; p < 3; p++)
            for (int q = p + 1; q < 4; q++) {
                if (a[p][q] == 0.0) continue;
                double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                double t = (theta >= 0 ? 1.0 : -1.0) / (fabs(theta) + sqrt(theta * theta + 1.0));
                double c = 1.0 / sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 4; k++) {
                    double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 4; k++) {
                    double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; k++) {
                    double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < 4; i++) w[i] = a[i][i];
}

/*
 * The rotation is the unit quaternion that maximises sum(b . R a) over the
 * centred points (the eigenvector of the largest eigenvalue of the 4 x 4
 * matrix built from their cross-covariance); for any positive scale that
 * rotation minimises the target residuals, and the best scale for it is
 * sum(b . R a) / sum(|a|^2).
 */
extern "C" int32_t kpho_Solve3DLinearTrans(int32_t n, const double source[][3], const double target[][3],
                                           double parameters[7])
{
    if (n < 3 || !source || !target || !parameters) return 1;
    if (!allFinite(3 * n, &source[0][0]) || !allFinite(3 * n, &target[0][0])) return 1;
    double ma[3] = {0, 0, 0}, mb[3] = {0, 0, 0};
    for (int32_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) {
            ma[k] += source[i][k];
            mb[k] += target[i][k];
        }
    for (int k = 0; k < 3; k++) {
        ma[k] /= n;
        mb[k] /= n;
    }
    double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}; /* m[j][k] = sum a_j b_k */
    double saa = 0;
    for (int32_t i = 0; i < n; i++) {
        double a[3], b[3];
        for (int k = 0; k < 3; k++) {
            a[k] = source[i][k] - ma[k];
            b[k] = target[i][k] - mb[k];
            saa += a[k] * a[k];
        }
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) m[j][k] += a[j] * b[k];
    }
    if (!(saa > 0.0)) return 1;
    double sxx = m[0][0], sxy = m[0][1], sxz = m[0][2];
    double syx = m[1][0], syy = m[1][1], syz = m[1][2];
    double szx = m[2][0], szy = m[2][1], szz = m[2][2];
    double nm[4][4] = {
        {sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
        {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
        {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
        {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz}};
    double w[4], v[4][4];
    symmetricEigen4(nm, w, v);
    int best = 0;
    for (int i = 1; i < 4; i++)
        if (w[i] > w[best]) best = i;
    double second = -HUGE_VAL, largest = 0;
    for (int i = 0; i < 4; i++) {
        largest = fmax(largest, fabs(w[i]));
        if (i != best && w[i] > second) second = w[i];
    }
    /* Collinear sources leave the turn about their line undecided: the two
     * largest eigenvalues coincide. */
    if (!(w[best] > 0.0) || !(w[best] - second > 1e-9 * largest)) return 1;
    double q0 = v[0][best], qx = v[1][best], qy = v[2][best], qz = v[3][best];
    double qn = sqrt(q0 * q0 + qx * qx + qy * qy + qz * qz);
    q0 /= qn;
    qx /= qn;
    qy /= qn;
    qz /= qn;
    double r[3][3] = {
        {q0 * q0 + qx * qx - qy * qy - qz * qz, 2 * (qx * qy - q0 * qz), 2 * (qx * qz + q0 * qy)},
        {2 * (qy * qx + q0 * qz), q0 * q0 - qx * qx + qy * qy - qz * qz, 2 * (qy * qz - q0 * qx)},
        {2 * (qz * qx - q0 * qy), 2 * (qz * qy + q0 * qx), q0 * q0 - qx * qx - qy * qy + qz * qz}};
    double sbra = 0;
    for (int j = 0; j < 3; j++)
        for (int k = 0; k < 3; k++) sbra += r[k][j] * m[j][k]; /* sum b_k R_kj a_j */
    double scale = sbra / saa;
    if (!(scale > 0.0)) return 1;
    double out[7];
    for (int k = 0; k < 3; k++) out[k] = mb[k] - scale * (r[k][0] * ma[0] + r[k][1] * ma[1] + r[k][2] * ma[2]);
    kpho_GetAngleFromRotMatrix(&out[3], r, 2);
    out[6] = scale;
    if (!allFinite(7, out)) return 1;
    memcpy(parameters, out, sizeof out);
    return 0;
}
