// Space resection against images made here: known orientations for every
// rotation code, ground points projected by the collinearity equations
// (written out from elementary rotations), solved from zero and from rough
// starts; two-point resection of a vertical image; noise; no solution.
#include "host/sensorlib/kpho_resection.h"
#include "host/sensorlib/tests/support/rotation_reference.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using rotref::M3;
using rotref::mul;
using rotref::rx;
using rotref::ry;
using rotref::rz;

// The angle sequences of the rotation codes.
M3 rotation(int code, const double a[3])
{
    // The rightmost rotation acts first on a vector, so kappa turns first for each code. With code
    // 2 the first angle turns about x, otherwise about y, which is why the same three numbers
    // describe different attitudes under different codes.
    if (code == 2) return mul(mul(rx(a[0]), ry(a[1])), rz(a[2]));
    if (code == 1) return mul(mul(ry(a[0]), rx(a[1])), rz(a[2]));
    return mul(mul(ry(-a[0]), rx(a[1])), rz(a[2]));
}

// Flat arrays as kpho_Resection takes them: two film values and three ground values per point, in
// the same point order.
struct Shot {
    std::vector<double> film, ground;
};

// n ground points on rolling terrain under the image, and their film points.
Shot shoot(const double o[6], double f, int code, int n, unsigned seed, double noiseMm = 0.0)
{
    // A fixed seed repeats the same points in each run.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    M3 R = rotation(code, o + 3);
    Shot s;
    for (int i = 0; i < n; i++) {
        // Positions spread up to 700 units to either side of the camera. Braces evaluate from left
        // to right, so the order of the random draws is fixed.
        double g[3] = {o[0] + 700.0 * u(gen), o[1] + 700.0 * u(gen), 0.0};
        // Heights lie between 70 and 170. The relief keeps the points off a common plane.
        g[2] = 120.0 + 30.0 * sin(g[0] / 300.0) + 20.0 * cos(g[1] / 250.0);
        double d[3] = {g[0] - o[0], g[1] - o[1], g[2] - o[2]};
        double v[3];
        // The indices are swapped, so this multiplies by the transpose of R, which for a rotation
        // is its inverse: it takes the ground vector into the camera frame.
        for (int k = 0; k < 3; k++) v[k] = R.m[0][k] * d[0] + R.m[1][k] * d[1] + R.m[2][k] * d[2];
        s.ground.insert(s.ground.end(), g, g + 3);
        // The ground lies below the camera, so v[2] is negative and the minus sign keeps the image
        // upright: f = 100 and v = (130, 0, -1300) give x = 10. Noise is drawn even when its size
        // is 0, so a seed yields the same ground points with and without it.
        s.film.push_back(-f * v[0] / v[2] + noiseMm * noise(gen));
        s.film.push_back(-f * v[1] / v[2] + noiseMm * noise(gen));
    }
    return s;
}

std::string show(const double o[6])
{
    char b[200];
    snprintf(b, sizeof b, "(%.9f, %.9f, %.9f, %.12f, %.12f, %.12f)", o[0], o[1], o[2], o[3], o[4], o[5]);
    return b;
}

} // namespace

TEST(Resection, recoversAKnownOrientationForEveryRotationCode)
{
    const double f = 153.26;
    struct Row {
        const char *what;
        int code;
        double truth[6];
        double start[6];
        int points;
    };
    // A point gives two equations for the six unknowns. Three points fix the orientation without
    // any surplus, while the other rows have between four and ten equations to spare.
    const std::vector<Row> rows = {
        {"omega-phi-kappa from zero", 2, {5000.0, 7000.0, 1650.0, 0.03, -0.02, 0.7}, {0, 0, 0, 0, 0, 0}, 6},
        {"phi-omega-kappa from zero", 0, {5000.0, 7000.0, 1650.0, 0.03, -0.02, 0.7}, {0, 0, 0, 0, 0, 0}, 6},
        {"negated phi from zero", 1, {5000.0, 7000.0, 1650.0, 0.03, -0.02, 0.7}, {0, 0, 0, 0, 0, 0}, 6},
        {"kappa near pi from zero", 2, {-1200.0, 300.0, 2400.0, -0.04, 0.05, -3.0}, {0, 0, 0, 0, 0, 0}, 8},
        {"three points, exactly determined", 2, {800.0, 900.0, 1700.0, 0.01, 0.02, 0.3}, {0, 0, 0, 0, 0, 0}, 3},
        {"rough start", 0, {800.0, 900.0, 1700.0, 0.06, -0.05, 1.2},
         {830.0, 870.0, 1600.0, 0.0, 0.0, 1.0}, 5},
        {"position known, angles zero", 2, {800.0, 900.0, 1700.0, 0.02, 0.01, -1.9},
         {805.0, 895.0, 1710.0, 0.0, 0.0, 0.0}, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Shot s = shoot(r.truth, f, r.code, r.points, 17);
        double o[6];
        // The orientation goes in as the start and comes back as the result in the same array, so
        // each row works on a copy.
        memcpy(o, r.start, sizeof o);
        double rms = kpho_Resection(r.points, s.film.data(), s.ground.data(), o, f, r.code);
        // Failures are negative numbers. Without this check a result of -3 would pass the upper
        // bound on the next line.
        ASSERT_GE(rms, 0.0) << "result " << rms << ", orientation " << show(o);
        EXPECT_LT(rms, 1e-9) << "film RMS of exact points, mm";
        for (int k = 0; k < 3; k++) EXPECT_NEAR(o[k], r.truth[k], 1e-6) << "position " << k << ": " << show(o);
        // Angles are compared without removing full turns, so a kappa of -3.0 has to come back as
        // -3.0 and not as 3.283.
        for (int k = 3; k < 6; k++) EXPECT_NEAR(o[k], r.truth[k], 1e-9) << "angle " << k - 3 << ": " << show(o);
    }
}

// Two points give four equations, just enough for X, Y, Z and kappa. Omega and phi cannot be found
// from them and are held at zero.
TEST(Resection, twoPointsSolvePositionAndKappaOfAVerticalImage)
{
    const double f = 100.0;
    for (double kappa : {0.0, 0.4, -2.5, 3.1}) {
        SCOPED_TRACE("kappa " + std::to_string(kappa));
        const double truth[6] = {2500.0, -400.0, 1300.0, 0.0, 0.0, kappa};
        for (int code : {0, 1, 2}) {
            Shot s = shoot(truth, f, code, 2, 5);
            double o[6] = {0, 0, 0, 0, 0, 0};
            double rms = kpho_Resection(2, s.film.data(), s.ground.data(), o, f, code);
            ASSERT_GE(rms, 0.0) << "code " << code;
            EXPECT_LT(rms, 1e-9);
            for (int k = 0; k < 3; k++) EXPECT_NEAR(o[k], truth[k], 1e-6) << "code " << code << ": " << show(o);
            // Exact zeros: the tilts are set, not estimated, so not even rounding noise is
            // allowed.
            EXPECT_EQ(o[3], 0.0);
            EXPECT_EQ(o[4], 0.0);
            // Takes out full turns: for kappa 3.1 a result of 3.1 - 2 pi = -3.183 is the same
            // direction and passes.
            EXPECT_NEAR(std::remainder(o[5] - kappa, 2 * M_PI), 0.0, 1e-9) << show(o);
        }
    }
    // A tilted start is flattened: two points fix no tilt.
    const double truth[6] = {100.0, 200.0, 900.0, 0.0, 0.0, 0.2};
    Shot s = shoot(truth, f, 2, 2, 9);
    double o[6] = {90.0, 210.0, 950.0, 0.05, -0.03, 0.1};
    ASSERT_GE(kpho_Resection(2, s.film.data(), s.ground.data(), o, f, 2), 0.0);
    EXPECT_EQ(o[3], 0.0);
    EXPECT_EQ(o[4], 0.0);
    EXPECT_NEAR(o[5], 0.2, 1e-9);
}

TEST(Resection, noisyFilmPointsGiveTheirLevelAsRmsAndANearbyOrientation)
{
    const double f = 153.0, truth[6] = {3000.0, 4000.0, 1800.0, 0.02, -0.01, 0.5};
    const double sigma = 0.005; // 5 microns
    Shot s = shoot(truth, f, 2, 40, 23, sigma);
    double o[6] = {0, 0, 0, 0, 0, 0};
    double rms = kpho_Resection(40, s.film.data(), s.ground.data(), o, f, 2);
    ASSERT_GE(rms, 0.0);
    // 80 residuals, 6 unknowns: the RMS is about sigma sqrt(74 / 80).
    EXPECT_GT(rms, 0.6 * sigma);
    // The bounds are 0.003 and 0.0065 mm about an expected 0.0048 mm. The lower one catches an RMS
    // that is divided by the wrong count or left at zero.
    EXPECT_LT(rms, 1.3 * sigma);
    // At a flying height of about 1700 over a focal length of 153, a film error of 0.005 moves a
    // ground point by about 0.055, so 1.0 leaves ample room for a good solution.
    for (int k = 0; k < 3; k++) EXPECT_NEAR(o[k], truth[k], 1.0) << show(o);
    for (int k = 3; k < 6; k++) EXPECT_NEAR(o[k], truth[k], 1e-3) << show(o);
}

TEST(Resection, noSolutionLeavesTheOrientationUntouched)
{
    const double f = 150.0, truth[6] = {0.0, 0.0, 1000.0, 0.0, 0.0, 0.0};
    Shot s = shoot(truth, f, 2, 4, 3);
    // Three different ground points share one film point, so no scale can be derived.
    std::vector<double> sameFilm = {1.0, 2.0, 1.0, 2.0, 1.0, 2.0};
    // Ground points and film points each lie on one straight line. The camera could swing about
    // that line without changing the image.
    std::vector<double> lineGround = {0, 0, 100, 10, 10, 100, 20, 20, 100};
    std::vector<double> lineFilm = {0, 0, 1, 1, 2, 2};
    std::vector<double> nanFilm = s.film;
    // Index 3 is the y value of the second point. A NaN compares false with everything, so it can
    // slip through checks written as "too large".
    nanFilm[3] = NAN;
    struct Row {
        const char *what;
        int n;
        // These point into the vectors above, which must stay alive and keep their size while the
        // rows are in use.
        const double *film, *ground;
        double f;
    };
    const std::vector<Row> rows = {
        {"one point", 1, s.film.data(), s.ground.data(), f},
        {"no points", 0, s.film.data(), s.ground.data(), f},
        {"focal length 0", 4, s.film.data(), s.ground.data(), 0.0},
        {"negative focal length", 4, s.film.data(), s.ground.data(), -150.0},
        {"coincident film points", 3, sameFilm.data(), s.ground.data(), f},
        {"collinear points fix no tilt", 3, lineFilm.data(), lineGround.data(), f},
        {"a NaN film value", 4, nanFilm.data(), s.ground.data(), f},
        {"no arrays", 4, nullptr, nullptr, f},
    };
    for (const Row &r : rows) {
        double o[6] = {0, 0, 0, 0, 0, 0};
        // The same value -3 stands for bad arguments and for geometry without a solution, so a
        // caller cannot tell them apart by the result.
        EXPECT_EQ(kpho_Resection(r.n, r.film, r.ground, o, r.f, 2), -3.0) << r.what;
        for (double v : o) EXPECT_EQ(v, 0.0) << r.what << ": orientation written";
    }
}
