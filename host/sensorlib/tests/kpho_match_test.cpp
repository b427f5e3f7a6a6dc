// Image-matching services on rendered chips: gradient directions of ramps
// of known slope, grey and gradient values, the footprint at the buffer's
// edges; correlation under gain and offset, of flat windows and of a turned
// copy with resampling; least-squares recovery of a known sub-pixel shift,
// turn and radiometry, one match from every start on a sloping window, and
// its failure codes; the 8 x 8 factor and inverse against a dense inverse
// over scales 1e-8..1e8, and singular matrices.
#include "host/sensorlib/kpho_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

static const double TWO_PI = 6.283185307179586;

typedef std::function<double(double, double)> Pattern;

/* A chip whose pixel (c, r) holds the pattern at its centre, rounded and
 * clamped to 0..255, in a buffer of exactly width x height bytes. */
static std::vector<uint8_t> render(int32_t w, int32_t h, const Pattern &f)
{
    std::vector<uint8_t> b((size_t)w * h);
    for (int32_t r = 0; r < h; r++)
        for (int32_t c = 0; c < w; c++) {
            double v = std::round(f(c + 0.5, r + 0.5));
            b[(size_t)r * w + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return b;
}

/* A smooth pattern in 18..238. */
static double smooth(double x, double y)
{
    return 128 + 55 * std::sin(0.21 * x + 0.13 * y) + 40 * std::cos(0.17 * x - 0.23 * y) +
           15 * std::sin(0.05 * x * 0.7 + 0.31 * y);
}

static double angleDifference(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), TWO_PI);
    return d > TWO_PI / 2 ? TWO_PI - d : d;
}

struct Slope {
    int a, b; /* grey steps per column and per row */
};

class RampDirections : public ::testing::TestWithParam<Slope> {};

/* Integer slopes are rendered without rounding, so the direction is exact. */
TEST_P(RampDirections, areTheSlopeDirection)
{
    const Slope s = GetParam();
    const int32_t w = 16, h = 12;
    auto ramp = [&](double x, double y) { return 128 + s.a * (x - 8.5) + s.b * (y - 6.5); };
    std::vector<uint8_t> b = render(w, h, ramp);
    for (double x : {5.5, 6.25, 8.0, 9.9})
        for (double y : {4.5, 5.3, 6.0, 7.7}) {
            double grey = -1, gradient = -1;
            double d = kpho_GradiAngleByte(b.data(), w, x, y, &grey, &gradient);
            double expected = std::atan2((double)s.b, (double)s.a);
            if (expected < 0) expected += TWO_PI;
            EXPECT_LT(angleDifference(d, expected), 0.01) << "at " << x << ", " << y;
            EXPECT_GE(d, 0.0);
            EXPECT_LT(d, TWO_PI);
            EXPECT_NEAR(grey, ramp(x, y), 1e-9);
            EXPECT_NEAR(gradient, std::hypot(s.a, s.b) * std::sqrt(2.0), 1e-9);
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, RampDirections,
                         ::testing::Values(Slope{3, 4}, Slope{-5, 2}, Slope{-3, -7}, Slope{6, -1}, Slope{0, 9},
                                           Slope{-8, 0}, Slope{2, 11}, Slope{9, 9}));

TEST(GradiAngleByte, anArbitraryDirectionOfARoundedRamp)
{
    for (double theta : {0.3, 1.9, 3.7, 5.1}) {
        auto ramp = [&](double x, double y) { return 128 + 24 * (std::cos(theta) * (x - 8) + std::sin(theta) * (y - 8)); };
        std::vector<uint8_t> b = render(16, 16, ramp);
        double d = kpho_GradiAngleByte(b.data(), 16, 8.2, 7.9, nullptr, nullptr);
        EXPECT_LT(angleDifference(d, theta), 0.02) << theta;
    }
}

TEST(GradiAngleByte, theGradientValueIsCappedAt255)
{
    std::vector<uint8_t> b(8 * 8);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) b[(size_t)r * 8 + c] = c < 4 ? 0 : 255;
    double grey, gradient;
    double d = kpho_GradiAngleByte(b.data(), 8, 4.0, 4.5, &grey, &gradient);
    EXPECT_NEAR(d, 0.0, 1e-12);
    EXPECT_NEAR(gradient, 255.0 * 0.5 * std::sqrt(2.0) * 1.0, 1e-9) << "half the steepest step between two columns";
    EXPECT_NEAR(grey, 127.5, 1e-9);
}

TEST(GradiAngleByte, aFlatAreaAndAFootprintOutsideAreRejected)
{
    std::vector<uint8_t> flat(10 * 10, 90);
    double grey = -1, gradient = -1;
    EXPECT_LT(kpho_GradiAngleByte(flat.data(), 10, 5, 5, &grey, &gradient), 0);
    EXPECT_NEAR(grey, 90, 1e-12);
    EXPECT_EQ(gradient, 0);
    std::vector<uint8_t> b = render(10, 10, smooth);
    EXPECT_LT(kpho_GradiAngleByte(b.data(), 10, 1.4, 5, nullptr, nullptr), 0) << "column -1 would be read";
    EXPECT_LT(kpho_GradiAngleByte(b.data(), 10, 5, 1.4, nullptr, nullptr), 0) << "row -1 would be read";
    EXPECT_LT(kpho_GradiAngleByte(b.data(), 10, 8.6, 5, nullptr, nullptr), 0) << "column 10 would be read";
    EXPECT_LT(kpho_GradiAngleByte(b.data(), 10, NAN, 5, nullptr, nullptr), 0);
}

TEST(GradiAngleByte, readsNoMoreThanItsFootprintAtTheEdges)
{
    /* The buffer ends exactly with the footprint's last row and column: a
     * read past it is caught by the address sanitizer. */
    const int32_t w = 9, h = 7;
    std::vector<uint8_t> b = render(w, h, smooth);
    uint8_t *exact = new uint8_t[(size_t)w * h];
    std::copy(b.begin(), b.end(), exact);
    /* last footprint column 8 = i + 2 with i = floor(x - 0.5) = 6 */
    double d = kpho_GradiAngleByte(exact, w, 7.49, 4.5, nullptr, nullptr);
    EXPECT_GE(d, 0.0);
    /* last footprint row 6 = j + 2 with j = 4 */
    d = kpho_GradiAngleByte(exact, w, 4.5, 5.49, nullptr, nullptr);
    EXPECT_GE(d, 0.0);
    d = kpho_GradiAngleByte(exact, w, 1.5, 1.5, nullptr, nullptr);
    EXPECT_GE(d, 0.0);
    delete[] exact;
}

TEST(CrossCoef, isOneUnderGainAndOffset)
{
    const int32_t w = 41, h = 37;
    std::vector<uint8_t> a = render(w, h, smooth);
    std::vector<uint8_t> b = render(w, h, [](double x, double y) { return 0.5 * smooth(x, y) + 60; });
    std::vector<uint8_t> n = render(w, h, [](double x, double y) { return 255 - smooth(x, y); });
    EXPECT_GT(kpho_CrossCoefByteNoRotation(a.data(), b.data(), w, h, 20.5, 18.5, 20.5, 18.5, 11, 9), 0.999);
    EXPECT_LT(kpho_CrossCoefByteNoRotation(a.data(), n.data(), w, h, 20.5, 18.5, 20.5, 18.5, 11, 9), -0.999);
    EXPECT_GT(kpho_CrossCoefByteBothResample(a.data(), b.data(), w, h, 1.1, 1.1, 20.5, 18.5, 20.5, 18.5, 11, 9),
              0.999);
    /* a shifted window of this pattern is something else */
    EXPECT_LT(kpho_CrossCoefByteNoRotation(a.data(), b.data(), w, h, 20.5, 18.5, 26.5, 14.5, 11, 9), 0.9);
}

TEST(CrossCoef, isOneForATurnedCopyWithResampling)
{
    const int32_t w = 61, h = 61;
    const double cx = 30.5, cy = 30.5;
    for (double turn : {0.4, 1.3, 2.6, 4.0}) {
        std::vector<uint8_t> a = render(w, h, smooth);
        /* b shows a turned by `turn` about the centre */
        std::vector<uint8_t> b = render(w, h, [&](double x, double y) {
            double dx = x - cx, dy = y - cy;
            return smooth(cx + std::cos(turn) * dx + std::sin(turn) * dy, cy - std::sin(turn) * dx + std::cos(turn) * dy);
        });
        double theta = 0.7;
        double resampled = kpho_CrossCoefByteBothResample(a.data(), b.data(), w, h, theta, theta + turn, cx, cy, cx,
                                                          cy, 15, 15);
        EXPECT_GT(resampled, 0.99) << "turn " << turn;
        double plain = kpho_CrossCoefByteNoRotation(a.data(), b.data(), w, h, cx, cy, cx, cy, 15, 15);
        EXPECT_LT(plain, 0.9) << "turn " << turn;
    }
}

TEST(CrossCoef, aFlatWindowGivesZero)
{
    std::vector<uint8_t> flat(20 * 20, 77);
    std::vector<uint8_t> b = render(20, 20, smooth);
    double r1 = kpho_CrossCoefByteNoRotation(flat.data(), b.data(), 20, 20, 10, 10, 10, 10, 7, 7);
    double r2 = kpho_CrossCoefByteBothResample(b.data(), flat.data(), 20, 20, 0.3, 2.0, 10, 10, 10, 10, 7, 7);
    double r3 = kpho_CrossCoefByteNoRotation(flat.data(), flat.data(), 20, 20, 10, 10, 10, 10, 7, 7);
    EXPECT_EQ(r1, 0.0);
    EXPECT_EQ(r2, 0.0);
    EXPECT_EQ(r3, 0.0);
}

TEST(CrossCoef, turnedWindowsAtTheCornerClampToTheChip)
{
    const int32_t w = 13, h = 11;
    std::vector<uint8_t> a = render(w, h, smooth);
    uint8_t *exactA = new uint8_t[(size_t)w * h], *exactB = new uint8_t[(size_t)w * h];
    std::copy(a.begin(), a.end(), exactA);
    std::copy(a.begin(), a.end(), exactB);
    for (double d : {0.0, 0.8, 2.4, 3.9, 5.5}) {
        double r = kpho_CrossCoefByteBothResample(exactA, exactB, w, h, d, d, 12.9, 10.9, 12.9, 10.9, 21, 21);
        EXPECT_TRUE(std::isfinite(r));
        EXPECT_NEAR(r, 1.0, 1e-9) << "one window against itself";
        r = kpho_CrossCoefByteNoRotation(exactA, exactB, w, h, 0.1, 0.2, 12.8, 10.7, 9, 9);
        EXPECT_TRUE(std::isfinite(r));
        EXPECT_GE(r, -1.0);
        EXPECT_LE(r, 1.0);
    }
    delete[] exactA;
    delete[] exactB;
}

/* Least-squares chips of 43 x 43 (a window of 21). */
static const int32_t CHIP = 43;

struct ShiftCase {
    double dx, dy, turn, gain, offset;
};

class LeastSquares : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(LeastSquares, recoversTheKnownShift)
{
    const ShiftCase c = GetParam();
    const double px = 21.5, py = 21.5;
    std::vector<uint8_t> reference = render(CHIP, CHIP, smooth);
    /* the point at (px, py) of the reference lies at (px + dx, py + dy),
     * the chip turned by `turn` about it, with a gain and an offset */
    std::vector<uint8_t> chip = render(CHIP, CHIP, [&](double x, double y) {
        double u = x - px - c.dx, v = y - py - c.dy;
        double ct = std::cos(c.turn), st = std::sin(c.turn);
        return c.gain * smooth(px + ct * u + st * v, py - st * u + ct * v) + c.offset;
    });
    double x = px, y = py;
    Kerr_ErrorReport *err = nullptr;
    int16_t code = kpho_OnePtLSCByte(reference.data(), CHIP, 0.5, px, py, chip.data(), CHIP, 0.5 + c.turn, &x, &y,
                                     21, 21, 15, 0.04f, 2.0f, &err);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_NEAR(x, px + c.dx, 0.02);
    EXPECT_NEAR(y, py + c.dy, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeastSquares,
                         ::testing::Values(ShiftCase{0.3, -0.7, 0, 1, 0}, ShiftCase{0.3, -0.7, 0, 0.7, 35},
                                           ShiftCase{-1.2, 0.45, 0, 1.1, -10}, ShiftCase{0.3, -0.7, 0.15, 1, 0},
                                           ShiftCase{0.8, 0.6, 0.6, 0.9, 12}));

/* A texture with detail down to a few pixels, as aerial images have. */
static double fine(double x, double y)
{
    return 128 + 40 * std::sin(0.21 * x + 0.13 * y) + 30 * std::cos(0.9 * x - 0.5 * y) +
           25 * std::sin(0.7 * x + 1.1 * y + 0.3) + 20 * std::cos(1.3 * x + 0.2 * y);
}

/* A window on a slope (the chip an affine image of the reference, as
 * neighbouring stations see sloping ground), sought from starts that differ
 * in position and in the turn the feature directions give: the match is
 * where least squares settles, not where its update first fell below the
 * acceptance limit, so every start ends at the same point (stopping at the
 * limit leaves them 0.004-0.01 pixel apart here, about 0.03 pixel on
 * average on rendered aerial pairs), near the true one. */
TEST(LeastSquares, aSlopingWindowEndsAtTheSameMatchFromEveryStart)
{
    const double px = 21.5, py = 21.5, a11 = 1.12, a12 = 0.08, a21 = -0.05, a22 = 0.95, dx = 0.7, dy = -0.5;
    const double det = a11 * a22 - a12 * a21;
    for (const Pattern &f : {Pattern(smooth), Pattern(fine)}) {
        std::vector<uint8_t> reference = render(CHIP, CHIP, f);
        /* reference point (px + u, py + v) lies at (px + dx, py + dy) + A (u, v) */
        std::vector<uint8_t> chip = render(CHIP, CHIP, [&](double x, double y) {
            const double s = x - px - dx, t = y - py - dy;
            return f(px + (a22 * s - a12 * t) / det, py + (-a21 * s + a11 * t) / det);
        });
        double lowX = 1e9, highX = -1e9, lowY = 1e9, highY = -1e9;
        const double starts[3][2] = {{0.0, 0.0}, {1.2, -0.9}, {0.2, 0.1}};
        for (double turn : {0.0, 0.1, 0.2, 0.3})
            for (const double *start : starts) {
                double x = px + start[0], y = py + start[1];
                Kerr_ErrorReport *err = nullptr;
                ASSERT_EQ(kpho_OnePtLSCByte(reference.data(), CHIP, 0, px, py, chip.data(), CHIP, turn, &x, &y, 15,
                                            15, 15, 0.04f, 2.0f, &err),
                          0)
                    << "turn " << turn;
                EXPECT_NEAR(x, px + dx, 0.015);
                EXPECT_NEAR(y, py + dy, 0.015);
                lowX = std::min(lowX, x);
                highX = std::max(highX, x);
                lowY = std::min(lowY, y);
                highY = std::max(highY, y);
            }
        EXPECT_LT(highX - lowX, 0.001);
        EXPECT_LT(highY - lowY, 0.001);
    }
}

TEST(LeastSquares, reportsItsFailuresAndKeepsTheStart)
{
    std::vector<uint8_t> reference = render(CHIP, CHIP, smooth);
    std::vector<uint8_t> flat(CHIP * CHIP, 100);
    Kerr_ErrorReport *err = nullptr;
    double x = 21.5, y = 21.5;
    EXPECT_EQ(kpho_OnePtLSCByte(reference.data(), CHIP, 0, 21.5, 21.5, flat.data(), CHIP, 0, &x, &y, 21, 21, 15,
                                0.04f, 2.0f, &err),
              KPHO_LSC_SINGULAR);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(x, 21.5);
    EXPECT_EQ(kpho_OnePtLSCByte(reference.data(), CHIP, 0, 21.5, 21.5, reference.data(), CHIP, 0, &x, &y, 45, 45,
                                15, 0.04f, 2.0f, &err),
              KPHO_LSC_LEFT_CHIP);
    kerr_DeleteErrorReportEx(&err);
    /* the match lies 2.5 pixels from the start: beyond the largest shift */
    std::vector<uint8_t> shifted = render(CHIP, CHIP, [](double u, double v) { return smooth(u - 2.5, v); });
    x = 21.5;
    EXPECT_EQ(kpho_OnePtLSCByte(reference.data(), CHIP, 0, 21.5, 21.5, shifted.data(), CHIP, 0, &x, &y, 15, 15, 15,
                                0.04f, 2.0f, &err),
              KPHO_LSC_NOT_CONVERGED);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(x, 21.5);
    /* one iteration cannot settle a shift of a pixel */
    std::vector<uint8_t> near = render(CHIP, CHIP, [](double u, double v) { return smooth(u - 1.0, v + 0.5); });
    EXPECT_EQ(kpho_OnePtLSCByte(reference.data(), CHIP, 0, 21.5, 21.5, near.data(), CHIP, 0, &x, &y, 21, 21, 1,
                                0.04f, 2.0f, &err),
              KPHO_LSC_NOT_CONVERGED);
    kerr_DeleteErrorReportEx(&err);
}

/* Dense inverse by Gauss-Jordan with partial pivoting in long double. */
static std::vector<long double> denseInverse(const std::vector<double> &m)
{
    std::vector<long double> a(m.begin(), m.end()), inv(64, 0);
    for (int i = 0; i < 8; i++) inv[(size_t)i * 9] = 1;
    for (int c = 0; c < 8; c++) {
        int p = c;
        for (int r = c + 1; r < 8; r++)
            if (std::fabs(a[(size_t)r * 8 + c]) > std::fabs(a[(size_t)p * 8 + c])) p = r;
        for (int k = 0; k < 8; k++) {
            std::swap(a[(size_t)c * 8 + k], a[(size_t)p * 8 + k]);
            std::swap(inv[(size_t)c * 8 + k], inv[(size_t)p * 8 + k]);
        }
        long double d = a[(size_t)c * 8 + c];
        for (int k = 0; k < 8; k++) {
            a[(size_t)c * 8 + k] /= d;
            inv[(size_t)c * 8 + k] /= d;
        }
        for (int r = 0; r < 8; r++) {
            if (r == c) continue;
            long double f = a[(size_t)r * 8 + c];
            for (int k = 0; k < 8; k++) {
                a[(size_t)r * 8 + k] -= f * a[(size_t)c * 8 + k];
                inv[(size_t)r * 8 + k] -= f * inv[(size_t)c * 8 + k];
            }
        }
    }
    return inv;
}

static std::vector<double> randomNormalMatrix(std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> b(64), m(64, 0);
    for (double &v : b) v = u(rng);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            for (int k = 0; k < 8; k++) m[(size_t)i * 8 + j] += b[(size_t)k * 8 + i] * b[(size_t)k * 8 + j];
            if (i == j) m[(size_t)i * 8 + j] += 0.1;
        }
    return m;
}

class Inverse8 : public ::testing::TestWithParam<uint32_t> {};

/* Rows and columns scaled by 1e-8 .. 1e8: the inverse is that of the
 * unscaled matrix scaled back, within rounding. */
TEST_P(Inverse8, equalsADenseInverseOverScales)
{
    std::mt19937 rng(GetParam());
    std::vector<double> m = randomNormalMatrix(rng);
    std::vector<long double> reference = denseInverse(m);
    double scale[8];
    for (int i = 0; i < 8; i++) scale[i] = std::pow(10.0, -8.0 + 16.0 * ((i * 5 + GetParam()) % 8) / 7.0);
    double N[64];
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) N[i * 8 + j] = (j >= i) ? scale[i] * m[(size_t)i * 8 + j] * scale[j] : -999.0;
    ASSERT_EQ(kpho_Resolve8(N), 0);
    ASSERT_EQ(kpho_Inverld8(N), 0);
    long double largest = 0;
    for (long double v : reference) largest = std::max(largest, std::fabs(v));
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            if (j < i) {
                EXPECT_EQ(N[i * 8 + j], -999.0) << "the lower triangle is not written";
                continue;
            }
            double unscaled = N[i * 8 + j] * scale[i] * scale[j];
            EXPECT_NEAR(unscaled, (double)reference[(size_t)i * 8 + j], 1e-9 * (double)largest) << i << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Inverse8, ::testing::Range(1u, 13u));

TEST(Resolve8, aTinyButRegularMatrixIsNotSingular)
{
    std::mt19937 rng(5);
    std::vector<double> m = randomNormalMatrix(rng);
    double N[64];
    for (int i = 0; i < 64; i++) N[i] = m[(size_t)i] * 1e-16;
    EXPECT_EQ(kpho_Resolve8(N), 0);
    EXPECT_EQ(kpho_Inverld8(N), 0);
}

TEST(Resolve8, singularMatricesAreReportedAtAnyScale)
{
    std::mt19937 rng(9);
    for (double s : {1e-8, 1.0, 1e8}) {
        std::vector<double> m = randomNormalMatrix(rng);
        /* column and row 7 repeat 6: rank 7 */
        for (int i = 0; i < 8; i++) {
            m[(size_t)i * 8 + 7] = m[(size_t)i * 8 + 6];
            m[(size_t)7 * 8 + i] = m[(size_t)6 * 8 + i];
        }
        m[63] = m[54];
        double N[64];
        for (int i = 0; i < 64; i++) N[i] = m[(size_t)i] * s;
        EXPECT_EQ(kpho_Resolve8(N), 1) << "scale " << s;
    }
    double zero[64] = {0};
    for (int i = 0; i < 7; i++) zero[i * 9] = 1;
    EXPECT_EQ(kpho_Resolve8(zero), 1) << "a zero diagonal";
    double negative[64] = {0};
    for (int i = 0; i < 8; i++) negative[i * 9] = i == 3 ? -2 : 2;
    EXPECT_EQ(kpho_Resolve8(negative), 1) << "not positive definite";
    double factor[64] = {0};
    for (int i = 0; i < 8; i++) factor[i * 9] = i == 5 ? 0 : 1;
    EXPECT_EQ(kpho_Inverld8(factor), 1);
}
