// Rotation codes, the 3 x 3 inverse and the point-pair fits of sensorlib,
// checked against closed forms and dense normal-equation references built here.
#include "host/sensorlib/kpho_geometry.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

// Wraps the array so that the reference functions can return a matrix by value, which C++ does not
// allow for a plain array.
struct Mat3 {
    double m[3][3];
};

// Largest absolute difference of two elements, so one limit holds for the whole matrix.
double maxDifference(const double a[3][3], const double b[3][3])
{
    double d = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) d = std::fmax(d, std::fabs(a[i][j] - b[i][j]));
    return d;
}

// Omega-phi-kappa written out element by element (first, second, third angle
// = omega, phi, kappa).
Mat3 omegaPhiKappa(double o, double p, double k)
{
    // The product Rx(o) Ry(p) Rz(k) multiplied out. At p = pi/2 every element with the factor
    // cos(p) vanishes and the rest depends on o + k alone, for example r.m[1][0] = sin(o + k);
    // this is why the angles cannot be told apart there.
    Mat3 r;
    r.m[0][0] = cos(p) * cos(k);
    r.m[0][1] = -cos(p) * sin(k);
    r.m[0][2] = sin(p);
    r.m[1][0] = cos(o) * sin(k) + sin(o) * sin(p) * cos(k);
    r.m[1][1] = cos(o) * cos(k) - sin(o) * sin(p) * sin(k);
    r.m[1][2] = -sin(o) * cos(p);
    r.m[2][0] = sin(o) * sin(k) - cos(o) * sin(p) * cos(k);
    r.m[2][1] = sin(o) * cos(k) + cos(o) * sin(p) * sin(k);
    r.m[2][2] = cos(o) * cos(p);
    return r;
}

// Phi-omega-kappa written out (first, second, third angle = phi, omega, kappa).
Mat3 phiOmegaKappa(double p, double o, double k)
{
    // The product Ry(-p) Rx(o) Rz(k): the first angle turns in the negative sense, visible in the
    // minus sign of r.m[0][2]. Code 1 negates that angle and so amounts to Ry(p) Rx(o) Rz(k).
    Mat3 r;
    r.m[0][0] = cos(p) * cos(k) - sin(p) * sin(o) * sin(k);
    r.m[0][1] = -cos(p) * sin(k) - sin(p) * sin(o) * cos(k);
    r.m[0][2] = -sin(p) * cos(o);
    r.m[1][0] = cos(o) * sin(k);
    r.m[1][1] = cos(o) * cos(k);
    r.m[1][2] = -sin(o);
    r.m[2][0] = sin(p) * cos(k) + cos(p) * sin(o) * sin(k);
    r.m[2][1] = -sin(p) * sin(k) + cos(p) * sin(o) * cos(k);
    r.m[2][2] = cos(p) * cos(o);
    return r;
}

// A struct around the array, because a std::vector cannot hold plain arrays as elements.
struct Angles {
    double a[3];
};

// Ordinary angles, large turns, and the second angle at and near +-pi/2.
std::vector<Angles> angleTable()
{
    // The entries close to pi/2 differ from it by 1e-7 down to 1e-12, where cos of the second
    // angle is tiny but not 0. One entry lies just beyond pi/2, so its angles cannot come back as
    // they went in.
    std::vector<Angles> t = {
        {{0, 0, 0}},           {{0.1, 0.2, 0.3}},       {{-0.4, 0.05, 2.9}},     {{3.0, -1.2, -3.1}},
        {{-2.5, 1.5, 0.7}},    {{1e-9, -1e-9, 1e-9}},   {{0.3, pi / 2, 0.4}},    {{0.3, -pi / 2, 0.4}},
        {{-1.1, pi / 2 - 1e-7, 2.0}}, {{0.8, pi / 2 - 1e-12, -0.6}}, {{2.2, -pi / 2 + 1e-9, 1.3}},
        {{0.5, pi / 2 + 1e-8, 0.1}},  {{0.0, pi / 2, 0.0}},
    };
    return t;
}

}  // namespace

// ---- rotations ----

TEST(RotationCodes, codeTwoIsOmegaPhiKappaAndCodeZeroIsPhiOmegaKappa)
{
    for (const Angles &t : angleTable()) {
        double m[3][3];
        kpho_RotateAll(t.a, m, 2);
        Mat3 opk = omegaPhiKappa(t.a[0], t.a[1], t.a[2]);
        // The limit is a few units of double rounding at 1, so formulas that agree just
        // approximately would not pass.
        EXPECT_LT(maxDifference(m, opk.m), 1e-15) << "code 2 at " << t.a[0] << ", " << t.a[1] << ", " << t.a[2];
        kpho_RotateAll(t.a, m, 0);
        Mat3 pok = phiOmegaKappa(t.a[0], t.a[1], t.a[2]);
        EXPECT_LT(maxDifference(m, pok.m), 1e-15) << "code 0 at " << t.a[0] << ", " << t.a[1] << ", " << t.a[2];
    }
}

TEST(RotationCodes, codeOneIsCodeZeroWithTheFirstAngleNegated)
{
    for (const Angles &t : angleTable()) {
        double m1[3][3], m0[3][3];
        double negated[3] = {-t.a[0], t.a[1], t.a[2]};
        kpho_RotateAll(t.a, m1, 1);
        kpho_RotateAll(negated, m0, 0);
        // Exact equality is meant: negating an angle loses no bits, so both calls must carry out
        // the same arithmetic.
        EXPECT_EQ(maxDifference(m1, m0), 0.0) << "at " << t.a[0] << ", " << t.a[1] << ", " << t.a[2];
    }
}

TEST(RotationCodes, unknownCodeIsPhiOmegaKappa)
{
    double a[3] = {0.3, -0.2, 1.1}, m[3][3], m0[3][3];
    kpho_RotateAll(a, m, 7);
    kpho_RotateAll(a, m0, 0);
    EXPECT_EQ(maxDifference(m, m0), 0.0);
}

TEST(RotationCodes, matricesAreProperRotations)
{
    for (int code = 0; code <= 2; code++)
        for (const Angles &t : angleTable()) {
            double m[3][3];
            kpho_RotateAll(t.a, m, code);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++) {
                    double d = 0;
                    // Product of rows i and j. It must be 1 for a row with itself and 0 for two
                    // different rows, so the rows have unit length and stand at right angles.
                    for (int k = 0; k < 3; k++) d += m[i][k] * m[j][k];
                    EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-15) << "code " << code;
                }
        }
}

TEST(RotationCodes, rotateAnglesRotateGivesTheMatrixBack)
{
    for (int code = 0; code <= 2; code++)
        for (const Angles &t : angleTable()) {
            double m[3][3], back[3][3], angles[3];
            kpho_RotateAll(t.a, m, code);
            kpho_GetAngleFromRotMatrix(angles, m, code);
            kpho_RotateAll(angles, back, code);
            // Compares the matrices and not the angles, because at pi/2 many angle triples
            // describe one rotation and the function may return any of them. The limit is 3.2e-15,
            // wider than for one conversion, as the rounding of three steps adds up.
            EXPECT_LT(maxDifference(m, back), 4e-16 * 8)
                << "code " << code << " at " << t.a[0] << ", " << t.a[1] << ", " << t.a[2] << " -> " << angles[0]
                << ", " << angles[1] << ", " << angles[2];
            // The second angle must come back within a quarter turn. An input of pi/2 + 1e-8
            // therefore returns as an angle just below pi/2, with the other two changed to match.
            EXPECT_LE(std::fabs(angles[1]), pi / 2 + 1e-15) << "code " << code;
        }
}

TEST(RotationCodes, anglesAwayFromGimbalLockComeBackExactly)
{
    // The second angle is well inside a quarter turn and the others inside half a turn, so the
    // triple is unique and the angles can be compared directly.
    const double a[3] = {0.25, -0.6, 2.4};
    for (int code = 0; code <= 2; code++) {
        double m[3][3], angles[3];
        kpho_RotateAll(a, m, code);
        kpho_GetAngleFromRotMatrix(angles, m, code);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(angles[k], a[k], 1e-14) << "code " << code << " angle " << k;
    }
}

// ---- 3 x 3 inverse ----

TEST(Inverse3, invertsInPlace)
{
    // Rows of very different size, as a pixel-to-film affine stacked on a focal length.
    const double cases[][3][3] = {
        {{2, 1, 0}, {1, 3, 1}, {0, 1, 4}},
        {{-103.5, 0.012, -0.0001}, {105.2, 0.00009, -0.012}, {-153.0, 0, 0}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
    };
    // The third matrix is a permutation with 0 in its first element: an elimination without row
    // exchange would divide by 0 on a matrix that has an inverse.
    for (const auto &c : cases) {
        double m[3][3];
        memcpy(m, c, sizeof m);
        ASSERT_EQ(kpho_Com_Reverse3(m), 0);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                double d = 0;
                // The inverse overwrote m, so the product uses the untouched original c as the
                // left factor.
                for (int k = 0; k < 3; k++) d += c[i][k] * m[k][j];
                EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-12) << "element " << i << ", " << j;
            }
    }
}

TEST(Inverse3, singularMatrixFailsAndIsLeftUnchanged)
{
    const double cases[][3][3] = {
        {{1, 2, 3}, {2, 4, 6}, {0, 1, 1}},         // two parallel rows
        {{1, 2, 3}, {4, 5, 6}, {5, 7, 9}},         // third row the sum of the others
        {{1e-9, 2e-9, 0}, {1, 2, 0}, {0, 0, 1}},    // parallel rows of different size
        {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        double m[3][3];
        memcpy(m, c, sizeof m);
        EXPECT_NE(kpho_Com_Reverse3(m), 0);
        // Compares bytes because one case contains NAN, which is unequal to itself under ==; the
        // copied bits still match.
        EXPECT_EQ(memcmp(m, c, sizeof m), 0) << "matrix changed by a failed inversion";
    }
}

// ---- 2-D fits ----

namespace {

// Constant, x and y term of the first output, then the same for the second. The tests use this
// order for film, pixels and map coordinates alike.
void applyAffine(const double c[6], double x, double y, double *u, double *v)
{
    *u = c[0] + c[1] * x + c[2] * y;
    *v = c[3] + c[4] * x + c[5] * y;
}

void applyProjective(const double c[8], double x, double y, double *u, double *v)
{
    // The constant term of the denominator is fixed at 1, which leaves 8 free coefficients;
    // callers must keep x and y away from where the denominator is 0.
    double d = c[6] * x + c[7] * y + 1.0;
    *u = (c[0] + c[1] * x + c[2] * y) / d;
    *v = (c[3] + c[4] * x + c[5] * y) / d;
}

// Solves a dense n x n system by Gaussian elimination with partial pivoting
// in long double.
std::vector<double> denseSolve(std::vector<long double> a, std::vector<long double> b, int n)
{
    // Brings the largest remaining element of column k to the diagonal and clears the elements
    // below it. The system must not be singular, since the pivot is a divisor. Both vectors are
    // passed by value, so the caller's data is kept.
    for (int k = 0; k < n; k++) {
        int p = k;
        for (int i = k + 1; i < n; i++)
            if (fabsl(a[i * n + k]) > fabsl(a[p * n + k])) p = i;
        for (int j = 0; j < n; j++) std::swap(a[k * n + j], a[p * n + j]);
        std::swap(b[k], b[p]);
        for (int i = k + 1; i < n; i++) {
            long double f = a[i * n + k] / a[k * n + k];
            for (int j = k; j < n; j++) a[i * n + j] -= f * a[k * n + j];
            b[i] -= f * b[k];
        }
    }
    std::vector<double> x(n);
    // Back substitution from the last unknown upwards: row k needs the values of all later
    // unknowns.
    for (int k = n - 1; k >= 0; k--) {
        long double s = b[k];
        for (int j = k + 1; j < n; j++) s -= a[k * n + j] * x[j];
        x[k] = (double)(s / a[k * n + k]);
    }
    return x;
}

// Normal equations of a linear least-squares problem with rows (design, rhs).
std::vector<double> normalEquationSolution(const std::vector<std::vector<double>> &rows,
                                           const std::vector<double> &rhs)
{
    // The width is taken from the first row, so at least one row is needed and all must be equally
    // long.
    int n = (int)rows[0].size();
    std::vector<long double> a((size_t)n * n, 0), b(n, 0);
    for (size_t r = 0; r < rows.size(); r++)
        for (int i = 0; i < n; i++) {
            // Adds up A^T b here and A^T A below. Forming these products squares the condition
            // number of the problem, which is the reason for long double in a reference meant to
            // be more exact than the tested fit.
            b[i] += (long double)rows[r][i] * rhs[r];
            for (int j = 0; j < n; j++) a[i * n + j] += (long double)rows[r][i] * rows[r][j];
        }
    return denseSolve(a, b, n);
}

}  // namespace

TEST(AffineFit, recoversAnExactAffine)
{
    const double truth[6] = {512345.25, 0.48, -0.13, 4123456.5, -0.11, -0.51};  // pixels to map metres
    // Three pairs give 6 equations for 6 unknowns and fix the affine exactly; the larger counts go
    // through an overdetermined system that still has an exact solution.
    for (int n : {3, 4, 25}) {
        std::mt19937 rng(7 + n);
        std::uniform_real_distribution<double> pixel(0, 8000);
        std::vector<double> src(2 * n), dst(2 * n);
        for (int i = 0; i < n; i++) {
            src[2 * i] = pixel(rng);
            src[2 * i + 1] = pixel(rng);
            applyAffine(truth, src[2 * i], src[2 * i + 1], &dst[2 * i], &dst[2 * i + 1]);
        }
        double c[6];
        ASSERT_EQ(kpho_Affine(n, src.data(), dst.data(), c), 0) << n << " pairs";
        // The shifts are in the millions, where doubles are about 1e-9 apart at best, so they get
        // a wider limit than the linear terms.
        EXPECT_NEAR(c[0], truth[0], 1e-6);
        EXPECT_NEAR(c[3], truth[3], 1e-6);
        for (int k : {1, 2, 4, 5}) EXPECT_NEAR(c[k], truth[k], 1e-12) << "coefficient " << k << ", " << n << " pairs";
    }
}

TEST(AffineFit, noisyPairsGiveTheLeastSquaresSolution)
{
    const int n = 40;
    const double truth[6] = {12.5, 1.02, 0.03, -7.25, -0.02, 0.98};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> coordinate(-100, 100);
    std::normal_distribution<double> noise(0, 0.5);
    std::vector<double> src(2 * n), dst(2 * n);
    std::vector<std::vector<double>> rows;
    std::vector<double> rhsX, rhsY;
    for (int i = 0; i < n; i++) {
        src[2 * i] = coordinate(rng);
        src[2 * i + 1] = coordinate(rng);
        applyAffine(truth, src[2 * i], src[2 * i + 1], &dst[2 * i], &dst[2 * i + 1]);
        dst[2 * i] += noise(rng);
        dst[2 * i + 1] += noise(rng);
        // One set of rows serves both outputs, because the x and y rows of an affine share no
        // coefficient. The reference solves them as two systems of 3 unknowns.
        rows.push_back({1.0, src[2 * i], src[2 * i + 1]});
        rhsX.push_back(dst[2 * i]);
        rhsY.push_back(dst[2 * i + 1]);
    }
    std::vector<double> rx = normalEquationSolution(rows, rhsX), ry = normalEquationSolution(rows, rhsY);
    double c[6];
    ASSERT_EQ(kpho_Affine(n, src.data(), dst.data(), c), 0);
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(c[k], rx[k], 1e-11) << "x row coefficient " << k;
        EXPECT_NEAR(c[3 + k], ry[k], 1e-11) << "y row coefficient " << k;
    }
    // Makes sure that the noise has an effect; without it the comparison would say nothing about a
    // least-squares solution.
    EXPECT_GT(std::fabs(c[0] - truth[0]), 1e-6) << "noise should have moved the fit";
}

TEST(AffineFit, twoPairsGiveTheSimilarityThroughBoth)
{
    // scale 2.5, rotation 0.7 rad, shift (100, -40)
    const double s = 2.5, r = 0.7, a = s * cos(r), b = s * sin(r);
    // Two pairs give 4 equations, enough for a similarity (scale, rotation, two shifts) but not
    // for the 6 terms of a free affine. The result must have the pattern a, -b over b, a.
    const double src[4] = {10, 20, -35, 4};
    double dst[4];
    for (int i = 0; i < 2; i++) {
        dst[2 * i] = 100 + a * src[2 * i] - b * src[2 * i + 1];
        dst[2 * i + 1] = -40 + b * src[2 * i] + a * src[2 * i + 1];
    }
    double c[6];
    ASSERT_EQ(kpho_Affine(2, src, dst, c), 0);
    const double expected[6] = {100, a, -b, -40, b, a};
    for (int k = 0; k < 6; k++) EXPECT_NEAR(c[k], expected[k], 1e-12) << "coefficient " << k;
}

TEST(AffineFit, twoPairsWithMirroredRowsFitAfterNegatingY)
{
    // Film millimetres to pixels has a reflection (rows grow downwards); the
    // caller negates the image y before the two-pair fit and the y row after.
    const double filmToPixel[6] = {4000, 50, 0, 4000, 0, -50};
    const double film[4] = {-106, -106, 106, 106};
    double image[4];
    for (int i = 0; i < 2; i++) {
        applyAffine(filmToPixel, film[2 * i], film[2 * i + 1], &image[2 * i], &image[2 * i + 1]);
        // The pairs become (-1300, -9300) and (9300, 1300), so both axes grow with the film at 50
        // per unit, which a similarity can express. Without the change of sign the fit would still
        // pass through both points, but as a quarter turn: 0, 50 over -50, 0.
        image[2 * i + 1] = -image[2 * i + 1];
    }
    double c[6];
    ASSERT_EQ(kpho_Affine(2, film, image, c), 0);
    // Undoes the change of sign for the whole y row, the shift included.
    for (int k = 3; k < 6; k++) c[k] = -c[k];
    for (int k = 0; k < 6; k++) EXPECT_NEAR(c[k], filmToPixel[k], 1e-9) << "coefficient " << k;
}

TEST(AffineFit, degenerateInputFailsAndLeavesTheCoefficients)
{
    const double line[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    const double coincident[4] = {5, 5, 5, 5};
    // Targets for all cases, so a failure can be traced to the sources or the count. Eight values
    // cover the largest count of 4 pairs.
    const double any[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    const double withNan[6] = {0, 0, 1, NAN, 0, 1};
    struct Case {
        const char *what;
        int n;
        const double *src;
    } cases[] = {
        {"collinear pairs", 4, line},
        {"collinear three", 3, line},
        {"coincident two", 2, coincident},
        {"one pair", 1, any},
        {"no pairs", 0, any},
        {"not finite", 3, withNan},
    };
    for (const Case &c : cases) {
        // Nines mark the output. A fit that fails after part of its work must not have stored any
        // coefficient.
        double coefficients[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_NE(kpho_Affine(c.n, c.src, any, coefficients), 0) << c.what;
        for (double v : coefficients) EXPECT_EQ(v, 9.0) << c.what << ": output written on failure";
    }
}

TEST(ProjectiveFit, recoversAnExactProjective)
{
    // Pixels (x, -row) to map metres with a noticeable perspective.
    const double truth[8] = {431234.5, 0.52, 0.07, 5123456.0, -0.05, 0.49, 2e-5, -1.5e-5};
    // Four pairs give 8 equations for 8 unknowns, the smallest number that fixes a projective
    // transform.
    for (int n : {4, 5, 30}) {
        std::mt19937 rng(3 + n);
        std::uniform_real_distribution<double> column(0, 7000), row(-7000, 0);
        std::vector<double> src(2 * n), dst(2 * n);
        // Four pairs near the image corners (four random ones may lie close to a
        // line, which no fit can extrapolate well); more pairs anywhere.
        const double corners[8] = {150, -200, 6900, -120, 6800, -6850, 90, -6950};
        for (int i = 0; i < n; i++) {
            src[2 * i] = n == 4 ? corners[2 * i] : column(rng);
            src[2 * i + 1] = n == 4 ? corners[2 * i + 1] : row(rng);
            applyProjective(truth, src[2 * i], src[2 * i + 1], &dst[2 * i], &dst[2 * i + 1]);
        }
        double c[8];
        ASSERT_EQ(kpho_Perspect(n, src.data(), dst.data(), c), 0) << n << " pairs";
        // Map coordinates of a grid over the whole image, not only of the fitted points.
        for (double x = 0; x <= 7000; x += 1000)
            for (double y = -7000; y <= 0; y += 1000) {
                // Compares mapped positions, because small errors of several coefficients can
                // cancel in the result while a single one looks worse than it is. The grid also
                // covers places far from the fitted points.
                double u, v, tu, tv;
                applyProjective(c, x, y, &u, &v);
                applyProjective(truth, x, y, &tu, &tv);
                EXPECT_NEAR(u, tu, 1e-5) << "pixel " << x << ", " << y << ", " << n << " pairs";
                EXPECT_NEAR(v, tv, 1e-5) << "pixel " << x << ", " << y << ", " << n << " pairs";
            }
        EXPECT_NEAR(c[6], truth[6], 1e-13);
        EXPECT_NEAR(c[7], truth[7], 1e-13);
    }
}

TEST(ProjectiveFit, noisyPairsGiveTheLeastSquaresSolutionOfTheLinearEquations)
{
    const int n = 30;
    const double truth[8] = {20.0, 1.1, 0.05, -15.0, -0.04, 0.95, 1e-3, -2e-3};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coordinate(-50, 50);
    std::normal_distribution<double> noise(0, 0.2);
    std::vector<double> src(2 * n), dst(2 * n);
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs;
    for (int i = 0; i < n; i++) {
        double x = coordinate(rng), y = coordinate(rng), u, v;
        applyProjective(truth, x, y, &u, &v);
        u += noise(rng);
        v += noise(rng);
        src[2 * i] = x;
        src[2 * i + 1] = y;
        dst[2 * i] = u;
        dst[2 * i + 1] = v;
        // Multiplying u = (c0 + c1 x + c2 y) / (1 + c6 x + c7 y) by its denominator gives an
        // equation linear in the 8 coefficients. The noisy u and v thus stand in the design rows
        // too, and the solution minimises these linear residuals, not the distances in the target
        // plane.
        rows.push_back({1, x, y, 0, 0, 0, -x * u, -y * u});
        rhs.push_back(u);
        rows.push_back({0, 0, 0, 1, x, y, -x * v, -y * v});
        rhs.push_back(v);
    }
    std::vector<double> reference = normalEquationSolution(rows, rhs);
    double c[8];
    ASSERT_EQ(kpho_Perspect(n, src.data(), dst.data(), c), 0);
    for (int k = 0; k < 8; k++)
        EXPECT_NEAR(c[k], reference[k], 1e-9 * (1 + std::fabs(reference[k]))) << "coefficient " << k;
}

TEST(ProjectiveFit, degenerateInputFailsAndLeavesTheCoefficients)
{
    // These points lie on y = 2x. The square is a good figure, but its case passes a count of 3,
    // and 6 equations cannot fix 8 unknowns. With all targets at (3, 3) the plane collapses into
    // one point.
    const double line[10] = {0, 0, 1, 2, 2, 4, 3, 6, 4, 8};
    const double square[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    const double sameTarget[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    struct Case {
        const char *what;
        int n;
        const double *src, *dst;
    } cases[] = {
        {"collinear sources", 5, line, line},
        {"three pairs", 3, square, square},
        {"all targets equal", 4, square, sameTarget},
    };
    for (const Case &c : cases) {
        double coefficients[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_NE(kpho_Perspect(c.n, c.src, c.dst, coefficients), 0) << c.what;
        for (double v : coefficients) EXPECT_EQ(v, 9.0) << c.what << ": output written on failure";
    }
}

// ---- 3-D similarity ----

namespace {

void applySimilarity(const double p[7], const double in[3], double out[3])
{
    // Parameters are three shifts, three angles in the order of code 2 and the scale at p[6]. It
    // relies on kpho_RotateAll, which the rotation tests above check against written-out formulas.
    double r[3][3];
    kpho_RotateAll(&p[3], r, 2);
    for (int k = 0; k < 3; k++) out[k] = p[k] + p[6] * (r[k][0] * in[0] + r[k][1] * in[1] + r[k][2] * in[2]);
}

}  // namespace

TEST(Similarity3D, recoversAnExactSimilarityFromTheConstructionPoints)
{
    // Map metres about a projected centre to a tangent plane: small turns,
    // a scale near 1, a large shift; the four points a topocentric set-up uses.
    const double cx = 487123.0, cy = 5321456.0;
    const double src[4][3] = {{cx - 1000, cy - 1000, 0}, {cx + 1000, cy - 1000, 0}, {cx - 500, cy, 400},
                              {cx + 1000, cy + 1000, 400}};
    const double truths[][7] = {
        {-487000.0, -5321000.0, -6371000.0, 1.2e-4, -3.4e-4, 0.0123, 0.99962},
        {10, 20, 30, 0.4, -1.1, 2.8, 2.5},
        {0, 0, 0, -0.3, 1.5707, -2.0, 0.5},
    };
    // The third set has its second angle at 1.5707, about 1e-4 from pi/2, so the recovery must
    // also hold close to gimbal lock.
    for (const auto &truth : truths) {
        double dst[4][3];
        for (int i = 0; i < 4; i++) applySimilarity(truth, src[i], dst[i]);
        double p[7];
        ASSERT_EQ(kpho_Solve3DLinearTrans(4, src, dst, p), 0);
        // Checks where the points land instead of the shifts themselves: with sources about 5e6
        // from the origin, a change of 1e-12 in the rotation already moves a shift by about 5e-6.
        for (int i = 0; i < 4; i++) {
            double back[3];
            applySimilarity(p, src[i], back);
            for (int k = 0; k < 3; k++) EXPECT_NEAR(back[k], dst[i][k], 2e-6) << "point " << i << " axis " << k;
        }
        double rt[3][3], rp[3][3];
        kpho_RotateAll(&truth[3], rt, 2);
        kpho_RotateAll(&p[3], rp, 2);
        // Rotations are compared as matrices, since angles near pi/2 can differ much for nearly
        // the same rotation.
        EXPECT_LT(maxDifference(rt, rp), 1e-12) << "rotation";
        EXPECT_NEAR(p[6], truth[6], 1e-12 * truth[6]) << "scale";
    }
}

TEST(Similarity3D, noisyPointsSatisfyTheNormalEquations)
{
    // At the least-squares solution the Gauss-Newton step of the dense normal
    // equations, formed here from numerical derivatives, is zero.
    const int n = 12;
    const double truth[7] = {100, -50, 20, 0.05, -0.1, 0.7, 1.3};
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> coordinate(-200, 200);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<double> src(3 * n), dst(3 * n);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < 3; k++) src[3 * i + k] = coordinate(rng);
        applySimilarity(truth, &src[3 * i], &dst[3 * i]);
        for (int k = 0; k < 3; k++) dst[3 * i + k] += noise(rng);
    }
    double p[7];
    // The flat vectors hold x, y, z of each point in a row, which is the layout the function reads
    // as rows of three.
    ASSERT_EQ(kpho_Solve3DLinearTrans(n, (const double(*)[3])src.data(), (const double(*)[3])dst.data(), p), 0);

    // Observed minus modelled coordinates, three for each point, for any parameter set q; used at
    // the solution and at the shifted parameters of the derivatives.
    auto residuals = [&](const double q[7]) {
        std::vector<double> r(3 * n);
        for (int i = 0; i < n; i++) {
            double out[3];
            applySimilarity(q, &src[3 * i], out);
            for (int k = 0; k < 3; k++) r[3 * i + k] = dst[3 * i + k] - out[k];
        }
        return r;
    };
    std::vector<double> r0 = residuals(p);
    std::vector<std::vector<double>> jacobian(3 * n, std::vector<double>(7));
    for (int j = 0; j < 7; j++) {
        // Shifts are in units of the coordinates and take a step of 1e-4. Angles and scale act
        // through coordinates of up to 200, so a step of 1e-7 already moves the points by about
        // 2e-5.
        double h = j < 3 ? 1e-4 : 1e-7, qp[7], qm[7];
        memcpy(qp, p, sizeof qp);
        memcpy(qm, p, sizeof qm);
        qp[j] += h;
        qm[j] -= h;
        std::vector<double> rp = residuals(qp), rm = residuals(qm);
        // Central difference. The minus sign turns the derivative of the residual into that of the
        // model, because the model enters the residual negatively.
        for (int i = 0; i < 3 * n; i++) jacobian[i][j] = -(rp[i] - rm[i]) / (2 * h);  // d model / d q
    }
    // Solves for the change of the parameters that would reduce the residuals further; at a
    // least-squares minimum there is none, so each component must be close to 0.
    std::vector<double> step = normalEquationSolution(jacobian, r0);
    for (int j = 0; j < 7; j++) EXPECT_LT(std::fabs(step[j]), j < 3 ? 1e-6 : 1e-9) << "parameter " << j;
    EXPECT_GT(std::fabs(p[6] - truth[6]), 1e-7) << "noise should have moved the fit";
}

TEST(Similarity3D, degenerateInputFailsAndLeavesTheParameters)
{
    // Points on one line leave the turn about that line open, and coincident points leave the
    // whole rotation open.
    const double line[4][3] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    const double same[4][3] = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}};
    const double good[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    struct Case {
        const char *what;
        int n;
        const double(*src)[3];
        const double(*dst)[3];
    } cases[] = {
        {"collinear sources", 4, line, good},
        {"coincident sources", 4, same, good},
        {"coincident targets", 4, good, same},
        {"two points", 2, good, good},
    };
    for (const Case &c : cases) {
        // Nines in all seven parameters, so that a partial result stored before the failure is
        // found.
        double p[7] = {9, 9, 9, 9, 9, 9, 9};
        EXPECT_NE(kpho_Solve3DLinearTrans(c.n, c.src, c.dst, p), 0) << c.what;
        for (double v : p) EXPECT_EQ(v, 9.0) << c.what << ": output written on failure";
    }
}
