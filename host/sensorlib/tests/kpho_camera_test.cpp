// Frame-camera numerics of sensorlib against a collinearity model written out
// here from elementary rotations: projection matrices for every rotation and
// direction type, ground-image round trips, two-ray intersection, the
// displacement of lens distortion and additional parameters, and the camera
// record with its "FrameCamera" transform.
#include "host/sensorlib/kpho_camera.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kxfr.h"
#include "host/sensorlib/tests/support/rotation_reference.h"

#include <gtest/gtest.h>
#include <array>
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

// The rotation of a RotationType: 0 Rx(a0) Ry(a1) Rz(a2) (omega-phi-kappa),
// 1 Ry(a0) Rx(a1) Rz(a2), anything else Ry(-a0) Rx(a1) Rz(a2).
M3 rotationOf(int rotationType, const double a[3])
{
    if (rotationType == 0) return mul(mul(rx(a[0]), ry(a[1])), rz(a[2]));
    if (rotationType == 1) return mul(mul(ry(a[0]), rx(a[1])), rz(a[2]));
    return mul(mul(ry(-a[0]), rx(a[1])), rz(a[2]));
}

// One image of the reference model.
struct Camera {
    // Index into the rotation products of rotationOf; directionType 1 marks a camera whose axes
    // toPhoto turns, and other values leave the ground axes as they are.
    int rotationType, directionType;
    // In the same unit as the film coordinates, since referenceFilm scales a dimensionless ratio
    // by it.
    double f;
    // Station X, Y, Z in ground axes, then the three angles in the order rotationOf multiplies
    // them.
    double exterior[6];
    // film x = c0 + c1 * column + c2 * row and film y = d0 + d1 * column + d2 * row; filmToPixel
    // solves this pair backwards.
    double pixelToFilm[6]; // c0 c1 c2 d0 d1 d2
};

// Ground (internal) to the photogrammetric frame.
void toPhoto(int directionType, const double g[3], double p[3])
{
    // (X, Y, Z) becomes (X, Z, -Y), a proper rotation, so a view along +Y turns into a view along
    // -Z and the vertical-camera formulas apply unchanged. With the station at Y = -500 and a
    // point at Y = 0 the third difference is 0 - 500 = -500, negative as for ground below an
    // aircraft.
    if (directionType == 1) {
        p[0] = g[0], p[1] = g[2], p[2] = -g[1];
    } else {
        p[0] = g[0], p[1] = g[1], p[2] = g[2];
    }
}

// Film point of a ground point by the collinearity equations.
void referenceFilm(const Camera &c, const double g[3], double film[2])
{
    double pg[3], pc[3];
    toPhoto(c.directionType, g, pg);
    // The station goes through the same axis change as the point; otherwise their difference would
    // mix two frames. toPhoto reads just the first three entries, so the angles that follow are
    // not touched.
    toPhoto(c.directionType, c.exterior, pc);
    M3 R = rotationOf(c.rotationType, c.exterior + 3);
    double d[3] = {pg[0] - pc[0], pg[1] - pc[1], pg[2] - pc[2]};
    double u[3];
    // Multiplies by the columns of R, that is by its transpose: R turns camera axes into ground
    // axes, and the difference vector has to go the other way.
    for (int k = 0; k < 3; k++) u[k] = R.m[0][k] * d[0] + R.m[1][k] * d[1] + R.m[2][k] * d[2];
    // Points in front of the camera have a negative u[2], and the minus sign makes the image
    // upright. With f = 150, u = (200, -100, -1000) gives film (30, -15). A point with u[2] = 0
    // has no image, so callers must pass points off the camera plane.
    film[0] = -c.f * u[0] / u[2];
    film[1] = -c.f * u[1] / u[2];
}

// Pixel of a film point: the pixel-to-film affine solved by hand.
void filmToPixel(const double a[6], const double film[2], double pixel[2])
{
    // Cramer's rule on the two linear terms. For the affine of makeCamera the determinant is close
    // to 0.01 * -0.01 = -1e-4; an affine with determinant 0 has no pixel for a film point and must
    // not be passed.
    double det = a[1] * a[5] - a[2] * a[4];
    double x = film[0] - a[0], y = film[1] - a[3];
    pixel[0] = (a[5] * x - a[2] * y) / det;
    pixel[1] = (-a[4] * x + a[1] * y) / det;
}

// A scanned frame: 10 microns per pixel, rows down, a slight shear, the
// principal point off the image centre.
Camera makeCamera(int rotationType, int directionType, double X, double Y, double Z, double a0, double a1, double a2)
{
    Camera c;
    c.rotationType = rotationType;
    c.directionType = directionType;
    c.f = 153.26;
    double e[6] = {X, Y, Z, a0, a1, a2};
    memcpy(c.exterior, e, sizeof e);
    // Pixel (0, 0) lies at film (-115.02, 114.87), and film (0, 0) falls near column 11500, row
    // 11488. The negative last term makes rows grow downwards; the two terms of about 1e-6 tie
    // each film axis slightly to the other pixel axis, so a mix-up of c2 and d1 shows.
    double p[6] = {-115.02, 0.01, 2e-6, 114.87, 1e-6, -0.01};
    memcpy(c.pixelToFilm, p, sizeof p);
    return c;
}

// Nine cameras, three for each rotation type. Every first angle is nonzero on purpose of the
// comparison: types 1 and 2 differ just in its sign and would give equal matrices at 0.
std::vector<Camera> cameraTable()
{
    std::vector<Camera> t;
    for (int rotationType : {0, 1, 2}) {
        t.push_back(makeCamera(rotationType, 0, 1000.0, 2000.0, 1500.0, 0.03, -0.02, 0.7));
        t.push_back(makeCamera(rotationType, 0, -350.5, 80.25, 920.0, -0.05, 0.04, -2.9));
        // Y-Axis: the camera stands at Y = -500 and looks along +Y at a facade near Y = 0
        t.push_back(makeCamera(rotationType, 1, 20.0, -500.0, 30.0, 0.02, 0.01, 0.3));
    }
    return t;
}

// Ground points in front of a camera of the table.
std::vector<std::array<double, 3>> groundPoints(const Camera &c, int count, unsigned seed)
{
    // A fixed seed repeats the same points in each run, so a failure can be reproduced; the
    // callers choose different seeds to get different points.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::array<double, 3>> g;
    for (int i = 0; i < count; i++) {
        // Y-Axis points vary by 10 m in depth around Y = 0, about 490 to 510 m in front of a
        // station at Y = -500. The other points have heights from 60 to 140 m, well below the
        // stations at 920 m and above, which keeps u[2] in referenceFilm away from 0.
        if (c.directionType == 1)
            g.push_back({c.exterior[0] + 150.0 * u(gen), 10.0 * u(gen), c.exterior[2] + 150.0 * u(gen)});
        else
            g.push_back({c.exterior[0] + 600.0 * u(gen), c.exterior[1] + 600.0 * u(gen), 100.0 + 40.0 * u(gen)});
    }
    return g;
}

std::string describe(const Camera &c)
{
    // Kappa is included because the table holds two cameras with the same rotation and direction
    // type, which the first two numbers alone could not tell apart.
    return "rotation type " + std::to_string(c.rotationType) + ", direction type " + std::to_string(c.directionType) +
           ", kappa " + std::to_string(c.exterior[5]);
}

} // namespace

// Builds two matrices for each camera, one with the pixel affine and one without, and compares
// both with the reference. An error that shows in pixels but not on film therefore points to the
// affine and not to the rotation.
TEST(CameraMatrix, mapsGroundToPixelsAndFilmAsTheCollinearityEquations)
{
    for (const Camera &c : cameraTable()) {
        SCOPED_TRACE(describe(c));
        double toPixel[12], toFilm[12];
        ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(c.pixelToFilm, c.exterior, c.f, c.rotationType, c.directionType,
                                               toPixel),
                  0);
        // Without an affine the matrix ends at film coordinates, in the unit of the focal length.
        ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(nullptr, c.exterior, c.f, c.rotationType, c.directionType, toFilm), 0);
        for (const auto &g : groundPoints(c, 12, 3)) {
            double film[2], pixel[2], x, y;
            referenceFilm(c, g.data(), film);
            filmToPixel(c.pixelToFilm, film, pixel);
            ASSERT_EQ(kpho_CameraObjectToImage(toFilm, g[0], g[1], g[2], &x, &y), 0);
            EXPECT_NEAR(x, film[0], 1e-9) << "film x";
            EXPECT_NEAR(y, film[1], 1e-9) << "film y";
            ASSERT_EQ(kpho_CameraObjectToImage(toPixel, g[0], g[1], g[2], &x, &y), 0);
            // One pixel is 0.01 film units, so 1e-6 pixel corresponds to 1e-8 on the film.
            EXPECT_NEAR(x, pixel[0], 1e-6) << "column";
            EXPECT_NEAR(y, pixel[1], 1e-6) << "row";
        }
    }
}

TEST(CameraMatrix, unrotatedVerticalCameraIsTheClosedForm)
{
    // Station (100, 200, 1100), ground at Z = 100: scale f / 1000.
    const double e[6] = {100.0, 200.0, 1100.0, 0.0, 0.0, 0.0};
    double m[12], x, y;
    // With zero angles R is the identity and the depth is 1100 - 100 = 1000. The point (300, 100)
    // is (200, -100) from the station, so the film point is 150 / 1000 times that: (30, -15).
    ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(nullptr, e, 150.0, 0, 0, m), 0);
    ASSERT_EQ(kpho_CameraObjectToImage(m, 300.0, 100.0, 100.0, &x, &y), 0);
    EXPECT_NEAR(x, 30.0, 1e-12);
    EXPECT_NEAR(y, -15.0, 1e-12);
    double X, Y;
    // The way back multiplies by 1000 / 150: (30, -15) becomes (200, -100), and the station (100,
    // 200) is added again.
    ASSERT_EQ(kpho_CameraImageAndZToXY(m, 0, 30.0, -15.0, 100.0, &X, &Y), 0);
    EXPECT_NEAR(X, 300.0, 1e-10);
    EXPECT_NEAR(Y, 100.0, 1e-10);
}

TEST(CameraMatrix, refusesWhatGivesNoMatrixAndLeavesItUntouched)
{
    const double e[6] = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
    // The determinant of the linear part is 1 * 4 - 2 * 2 = 0: film y is twice film x for every
    // pixel, so the affine has no inverse.
    const double singular[6] = {0.0, 1.0, 2.0, 0.0, 2.0, 4.0};
    double nanExterior[6] = {1.0, 2.0, NAN, 0.0, 0.0, 0.0};
    double m[12];
    // A marker value in all twelve elements. The check after the four refused calls finds a write
    // made by any of them, including a partly filled matrix.
    for (double &v : m) v = 7.0;
    EXPECT_NE(kpho_Get3x4ParFromInnerOuter(nullptr, e, 0.0, 0, 0, m), 0) << "focal length 0";
    EXPECT_NE(kpho_Get3x4ParFromInnerOuter(singular, e, 150.0, 0, 0, m), 0) << "singular affine";
    EXPECT_NE(kpho_Get3x4ParFromInnerOuter(nullptr, nanExterior, 150.0, 0, 0, m), 0) << "NaN in the exterior";
    EXPECT_NE(kpho_Get3x4ParFromInnerOuter(nullptr, e, INFINITY, 0, 0, m), 0) << "infinite focal length";
    for (double v : m) EXPECT_EQ(v, 7.0);
}

// A single image point fixes a ray and not a ground point, so the way back needs one ground
// coordinate from outside. Passing the true one must return the other two for every camera of the
// table.
TEST(CameraPoints, groundToPixelToGroundAtTheTrueHeight)
{
    for (const Camera &c : cameraTable()) {
        SCOPED_TRACE(describe(c));
        double m[12];
        ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(c.pixelToFilm, c.exterior, c.f, c.rotationType, c.directionType, m), 0);
        for (const auto &g : groundPoints(c, 12, 5)) {
            double col, row, a, b;
            ASSERT_EQ(kpho_CameraObjectToImage(m, g[0], g[1], g[2], &col, &row), 0);
            // Y-Axis: the height is ground Y, the answer ground X and Z
            double height = c.directionType == 1 ? g[1] : g[2];
            ASSERT_EQ(kpho_CameraImageAndZToXY(m, c.directionType, col, row, height, &a, &b), 0);
            EXPECT_NEAR(a, g[0], 1e-6);
            EXPECT_NEAR(b, c.directionType == 1 ? g[2] : g[1], 1e-6);
        }
    }
}

TEST(CameraPoints, rayParallelToThePlaneAndPointOnTheCameraPlaneFail)
{
    // A horizontal camera (omega 90 degrees) looking along +Y: the ray of
    // the image centre never meets a plane of constant Z.
    const double e[6] = {0.0, 0.0, 10.0, M_PI / 2, 0.0, 0.0};
    double m[12];
    ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(nullptr, e, 100.0, 0, 0, m), 0);
    // Four different markers, so that a failed call that writes or swaps its outputs is noticed.
    double X = 5.0, Y = 6.0, x = 1.0, y = 2.0;
    EXPECT_NE(kpho_CameraImageAndZToXY(m, 0, 0.0, 0.0, 0.0, &X, &Y), 0);
    EXPECT_EQ(X, 5.0);
    EXPECT_EQ(Y, 6.0);
    // A point level with the station in the image plane direction: w = 0.
    EXPECT_NE(kpho_CameraObjectToImage(m, 3.0, 0.0, 10.0, &x, &y), 0);
    EXPECT_EQ(x, 1.0);
    EXPECT_EQ(y, 2.0);
}

TEST(CameraPoints, twoRaysMeetAtTheGroundPoint)
{
    // Stereo pairs: a 600 m base along the line of flight, both images of one type.
    for (int rotationType : {0, 1, 2}) {
        for (int directionType : {0, 1}) {
            SCOPED_TRACE("rotation type " + std::to_string(rotationType) + ", direction type " +
                         std::to_string(directionType));
            Camera a, b;
            if (directionType == 0) {
                a = makeCamera(rotationType, 0, 1000.0, 2000.0, 1500.0, 0.02, -0.01, 0.05);
                b = makeCamera(rotationType, 0, 1600.0, 2010.0, 1490.0, -0.01, 0.02, 0.04);
            } else {
                a = makeCamera(rotationType, 1, 0.0, -500.0, 30.0, 0.01, 0.02, 0.0);
                b = makeCamera(rotationType, 1, 120.0, -505.0, 31.0, -0.02, 0.01, 0.01);
            }
            double ma[12], mb[12];
            // The matrix of a takes pixels and the matrix of b film coordinates. The intersection
            // must work with such a mix, since each matrix carries the units of its own image.
            ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(a.pixelToFilm, a.exterior, a.f, rotationType, directionType, ma), 0);
            ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(nullptr, b.exterior, b.f, rotationType, directionType, mb), 0);
            // The points are spread around the station of a; at these bases and small angles they
            // also lie in front of b.
            for (const auto &g : groundPoints(a, 10, 11)) {
                double pa[2], pb[2], out[3];
                ASSERT_EQ(kpho_CameraObjectToImage(ma, g[0], g[1], g[2], &pa[0], &pa[1]), 0);
                ASSERT_EQ(kpho_CameraObjectToImage(mb, g[0], g[1], g[2], &pb[0], &pb[1]), 0);
                ASSERT_EQ(kpho_ImageToObject(ma, mb, pa[0], pa[1], pb[0], pb[1], out), 0);
                // The result is in ground X, Y, Z for both direction types; unlike
                // kpho_CameraImageAndZToXY, nothing is reordered for Y-Axis.
                for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], g[k], 1e-6) << "coordinate " << k;
            }
        }
    }
}

TEST(CameraPoints, skewRaysMeetHalfWayAndParallelRaysFail)
{
    // Two vertical cameras 100 m apart at 1000 m over flat ground; b's point
    // is moved 1 mm across the base so the rays miss by a known distance.
    const double ea[6] = {0.0, 0.0, 1000.0, 0, 0, 0}, eb[6] = {100.0, 0.0, 1000.0, 0, 0, 0};
    // The image scale is 100 / 1000, so 0.001 on the film is 0.01 m on the ground. The ray of a
    // passes (50, 0, 0), that of b passes (50, 0.01, 0), and the middle between them has Y =
    // 0.005.
    double ma[12], mb[12], out[3] = {9, 9, 9};
    ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(nullptr, ea, 100.0, 0, 0, ma), 0);
    ASSERT_EQ(kpho_Get3x4ParFromInnerOuter(nullptr, eb, 100.0, 0, 0, mb), 0);
    // ground (50, 0, 0) is at film (5, 0) in a and (-5, 0) in b; y of b off by 0.001 mm
    ASSERT_EQ(kpho_ImageToObject(ma, mb, 5.0, 0.0, -5.0, 0.001, out), 0);
    EXPECT_NEAR(out[0], 50.0, 1e-6);
    EXPECT_NEAR(out[1], 0.005, 1e-6) << "half of the 0.01 m miss";
    EXPECT_NEAR(out[2], 0.0, 1e-4) << "the shortest connection lies near the ground";
    double kept[3] = {9, 9, 9};
    // The same matrix and the same image point give two identical rays, which have no single
    // nearest point, so the call must fail and keep the output.
    EXPECT_NE(kpho_ImageToObject(ma, ma, 5.0, 0.0, 5.0, 0.0, kept), 0) << "one ray twice";
    for (double v : kept) EXPECT_EQ(v, 9.0);
}

TEST(CameraDistortion, radialAndEveryAdditionalTermAsTheirFormulas)
{
    // Chosen so that r2 = 900 + 1600 = 2500 and r is exactly 50, which lets the radial sum be
    // checked by hand. The opposite signs of x and y reveal a lost sign in the terms below.
    const double x = 30.0, y = -40.0, r2 = x * x + y * y;
    double k[3] = {1e-5, 2e-8, -3e-13};
    Kpho_CountedDoubles radial = {3, k};
    // Nonzero start values show that the function overwrites its outputs instead of adding to
    // them.
    double dx = 1, dy = 1;
    EXPECT_EQ(kpho_CameraAwayDistortion(&radial, nullptr, x, y, &dx, &dy), 0);
    // dr = k0 r + k1 r^3 + k2 r^5 at r = 50: 5e-4 + 2.5e-3 - 9.375e-5
    const double dr = 2.90625e-3;
    EXPECT_NEAR(dx, dr * x / 50.0, 1e-15);
    EXPECT_NEAR(dy, dr * y / 50.0, 1e-15);

    // With b = 1.5, q is 1.5, so X = 898.5 and Y = 1598.5. These are the shifted squares that the
    // terms of set 3 use.
    const double b = 1.5, r0sq = 100.0, q = 2.0 * b * b / 3.0, X = x * x - q, Y = y * y - q, x2y2 = x * x * y * y;
    // One row for each coefficient: the set, its number within the set counted from 1, and the
    // displacement it causes when the coefficient is 1.
    struct Term {
        int code, k;
        double tx, ty;
    };
    const std::vector<Term> terms = {
        {1, 1, x * (r2 - r0sq), y * (r2 - r0sq)}, {1, 2, x, -y}, {1, 3, 0, x},
        {2, 1, x * (r2 - r0sq), y * (r2 - r0sq)}, {2, 2, x, -y}, {2, 3, y, x}, {2, 4, 0, x * x},
        {3, 1, x, -y}, {3, 2, y, x}, {3, 3, -2 * X, x * y}, {3, 4, x * y, -2 * Y}, {3, 5, Y, 0}, {3, 6, 0, X},
        {3, 7, x * Y, 0}, {3, 8, 0, y * X}, {3, 9, y * X, 0}, {3, 10, 0, x * Y}, {3, 11, X * Y, 0},
        {3, 12, 0, X * Y},
        {4, 1, x, 0}, {4, 2, y, 0}, {4, 3, x * y, 0}, {4, 4, y * y, 0}, {4, 5, x * x * y, 0}, {4, 6, x * y * y, 0},
        {4, 7, x2y2, 0}, {4, 8, 0, x * y}, {4, 9, 0, x * x}, {4, 10, 0, x * x * y}, {4, 11, 0, x * y * y},
        {4, 12, 0, x2y2}, {4, 13, x * x2y2, y * x2y2}, {4, 14, x * r2, y * r2},
    };
    // Number of coefficients by set code; entry 0 is a filler, as the codes start at 1.
    const int sizes[5] = {0, 3, 4, 12, 14};
    for (const Term &t : terms) {
        SCOPED_TRACE("set " + std::to_string(t.code) + ", parameter " + std::to_string(t.k));
        // Four leading values, then the coefficients of the set. The count must match the code
        // exactly; a set 2 array, for example, has 8 values.
        std::vector<double> values(4 + sizes[t.code], 0.0);
        values[0] = -t.code; // a weighted set: the absolute code counts
        values[1] = b;
        values[2] = 1.0 / 153.0;
        values[3] = r0sq;
        // Coefficient k counts from 1, so it sits at index 3 + k. All others stay 0, which
        // isolates one term: set 1, coefficient 1 gives dx = 1e-7 * 30 * (2500 - 100) = 7.2e-3.
        values[3 + t.k] = 1e-7;
        Kpho_CountedDoubles ap = {(int32_t)values.size(), values.data()};
        ASSERT_EQ(kpho_CameraAwayDistortion(nullptr, &ap, x, y, &dx, &dy), 0);
        // The tolerance is absolute up to a displacement of 1 and relative above it. Set 4,
        // coefficient 13 needs the second part: 1e-7 * 30 * 1.44e6 = 4.32.
        EXPECT_NEAR(dx, 1e-7 * t.tx, 1e-14 * std::fmax(1.0, std::fabs(1e-7 * t.tx)));
        EXPECT_NEAR(dy, 1e-7 * t.ty, 1e-14 * std::fmax(1.0, std::fabs(1e-7 * t.ty)));
        // radial distortion and additional parameters add up
        double sx, sy;
        ASSERT_EQ(kpho_CameraAwayDistortion(&radial, &ap, x, y, &sx, &sy), 0);
        EXPECT_NEAR(sx, dx + dr * x / 50.0, 1e-14);
        EXPECT_NEAR(sy, dy + dr * y / 50.0, 1e-14);
    }
}

TEST(CameraDistortion, emptyPairsGiveNothingAndMalformedOnesAreFlagged)
{
    double dx = 1, dy = 1;
    // A count of 0 and a null pointer both mean that there is no distortion; neither is an error,
    // and the outputs become 0.
    Kpho_CountedDoubles none = {0, nullptr};
    EXPECT_EQ(kpho_CameraAwayDistortion(&none, &none, 3.0, 4.0, &dx, &dy), 0);
    EXPECT_EQ(dx, 0.0);
    EXPECT_EQ(dy, 0.0);
    EXPECT_EQ(kpho_CameraAwayDistortion(nullptr, nullptr, 3.0, 4.0, &dx, &dy), 0);

    double k[3] = {1e-4, 0, 0};
    double wrongSet[7] = {9, 0, 0, 0, 1, 1, 1};       // no set 9
    double shortSet[6] = {2, 0, 0, 0, 1e-3, 1e-3};    // set 2 needs 4 coefficients
    // Each pair breaks one rule: a radial count other than 3, an unknown set code, a count of 6
    // where set 2 needs 4 + 4 = 8, and a count of 3 without an array.
    Kpho_CountedDoubles radialTwo = {2, k}, unknown = {7, wrongSet}, mismatch = {6, shortSet}, noArray = {3, nullptr};
    Kpho_CountedDoubles radial = {3, k};
    for (const Kpho_CountedDoubles *bad : {&radialTwo, &noArray}) {
        EXPECT_NE(kpho_CameraAwayDistortion(bad, nullptr, 3.0, 4.0, &dx, &dy), 0);
        EXPECT_EQ(dx, 0.0);
        EXPECT_EQ(dy, 0.0);
    }
    // A bad additional pair is reported but does not suppress the radial part. With k0 = 1e-4
    // alone, dr = k0 * r, so the displacement is 1e-4 times (3, 4).
    for (const Kpho_CountedDoubles *bad : {&unknown, &mismatch}) {
        EXPECT_NE(kpho_CameraAwayDistortion(&radial, bad, 3.0, 4.0, &dx, &dy), 0);
        EXPECT_NEAR(dx, 3e-4, 1e-18) << "the good pair still counts";
        EXPECT_NEAR(dy, 4e-4, 1e-18);
    }
}

TEST(CameraDistortion, oneStepCorrectionOfAFilmPointComesWithinTheSecondOrder)
{
    // Ideal point p, observed p + d(p); one step back: p' = o - d(o). The
    // error is d(o) - d(p), about |grad d| |d|: a few nanometres here.
    double k[3] = {-2e-5, 3e-9, 0.0};
    Kpho_CountedDoubles radial = {3, k};
    for (double px : {-100.0, -20.0, 0.0, 55.0, 110.0}) {
        double py = 0.7 * px - 10.0, dx, dy;
        kpho_CameraAwayDistortion(&radial, nullptr, px, py, &dx, &dy);
        double ox = px + dx, oy = py + dy, cx, cy;
        kpho_CameraAwayDistortion(&radial, nullptr, ox, oy, &cx, &cy);
        double r = std::hypot(px, py);
        // The slope of k0 r + k1 r^3 is k0 + 3 k1 r^2, bounded here by absolute values. The factor
        // 1.01 allows for the slope changing between the two points, and 1e-15 for rounding. At px
        // = 110, r is about 128.8 and the bound about 6.6e-7.
        double bound = (std::fabs(k[0]) + 3 * std::fabs(k[1]) * r * r) * std::hypot(dx, dy) * 1.01 + 1e-15;
        EXPECT_LE(std::hypot(ox - cx - px, oy - cy - py), bound) << "at " << px << ", " << py;
    }
}

TEST(CameraRecord, newRecordHoldsIdentityAffinesAndNothingElse)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    Kpho_Camera *c = kpho_CameraCreate(&err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(err, nullptr);
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    for (const double *a : {c->PixelToFilm, c->MapToInternal, c->FilmToPixel, c->InternalToMap})
        for (int i = 0; i < 6; i++) EXPECT_EQ(a[i], identity[i]);
    EXPECT_EQ(c->EarthCurvature, 0);
    EXPECT_EQ(c->ElevationSource, 0);
    EXPECT_EQ(c->ElevationFile.string, nullptr);
    EXPECT_EQ(c->VerticalUnits.count, 0);
    EXPECT_EQ(c->ConstantElevation, 0.0);
    EXPECT_EQ(c->Distortion.values, nullptr);
    EXPECT_EQ(c->Additional.count, 0);
    EXPECT_EQ(c->Projection, nullptr);
    kpho_CameraFree(c);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    // Makes the next heap allocation fail; the later call with 0 switches this off again before
    // other code allocates.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kpho_CameraCreate(&err), nullptr);
    ktc_HeapFailAt(0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    kerr_DeleteErrorReportEx(&err);
    // Compared after the report is deleted, so a difference can come just from blocks that the
    // failed creation left behind.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

namespace {
// Copies the text with its terminating zero into a block from kmsc_HeapMalloc. The strings are
// handed to records and transforms that release them, so literals or std::string storage cannot be
// used.
char *heapText(const char *s)
{
    size_t n = strlen(s) + 1;
    char *d = (char *)kmsc_HeapMalloc(n);
    memcpy(d, s, n);
    return d;
}

// Fills text, arrays and a projection, so that copying and freeing the record has to deal with
// each kind of owned block. Whoever receives the record owns all of them.
Kpho_Camera *filledCamera()
{
    Kpho_Camera *c = kpho_CameraCreate(nullptr);
    c->ElevationSource = 0;
    c->ElevationFile.string = heapText("/dem/area.img");
    // The count includes the terminating zero: 13 characters and 1, as 4 and 1 for the units
    // below.
    c->ElevationFile.count = 14;
    c->VerticalUnits.string = heapText("feet");
    c->VerticalUnits.count = 5;
    c->Distortion.count = 3;
    c->Distortion.values = (double *)kmsc_HeapMalloc(3 * sizeof(double));
    for (int i = 0; i < 3; i++) c->Distortion.values[i] = 1e-5 * (i + 1);
    c->Additional.count = 7;
    c->Additional.values = (double *)kmsc_HeapMalloc(7 * sizeof(double));
    // Set code 1 in the first place, so seven values are the four leading ones and the three
    // coefficients of set 1.
    for (int i = 0; i < 7; i++) c->Additional.values[i] = i == 0 ? 1.0 : 1e-6 * i;
    c->Projection = kprj_ProParametersCreateByName("UTM", nullptr);
    c->Exterior[2] = 1500.0;
    return c;
}
} // namespace

TEST(CameraTransform, carriedCopiedAndFreedAsAFrameCameraSubTransform)
{
    Kerr_ErrorReport *err = nullptr;
    kpho_CameraXformFree(kpho_CameraXformCreate(kpho_CameraCreate(nullptr), nullptr)); // kind defined once
    int64_t live = ktc_HeapLiveBlocks();
    Kpho_Camera *camera = filledCamera();
    ASSERT_NE(camera->Projection, nullptr);
    Kpho_CameraXform *data = kpho_CameraXformCreate(camera, &err);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(*(Kpho_Camera **)data, camera) << "the first word is the camera record";

    // The two arrays and the name must be heap blocks as well, because kxfr_XFormDataSet takes
    // them over; the block count at the end would show any that were not freed.
    char **names = (char **)kmsc_HeapMalloc(sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(sizeof(void *));
    names[0] = heapText(KPHO_FRAME_CAMERA_NAME);
    datas[0] = data;
    Kxfr_XForm *x = kxfr_XFormDataSet(0, 1, names, datas, &err);
    ASSERT_NE(x, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    EXPECT_EQ(kxfr_XFormIsUsable(x, nullptr), 0) << "a camera transform maps no points here";
    Kxfr_XForm *copy = kxfr_XFormCopy(x, 0, &err);
    ASSERT_NE(copy, nullptr);
    int32_t count = 0;
    char **copyNames = nullptr;
    void **copyDatas = nullptr;
    kxfr_XFormDataGet(copy, &count, &copyNames, &copyDatas, nullptr);
    ASSERT_EQ(count, 1);
    const Kpho_Camera *c = ((const Kpho_CameraXform *)copyDatas[0])->Camera;
    ASSERT_NE(c, camera) << "a deep copy";
    EXPECT_STREQ(c->ElevationFile.string, "/dem/area.img");
    // Equal text at a different address: a shared string would be freed twice, once with each
    // transform.
    EXPECT_NE(c->ElevationFile.string, camera->ElevationFile.string);
    EXPECT_EQ(c->ElevationFile.count, 14);
    EXPECT_STREQ(c->VerticalUnits.string, "feet");
    ASSERT_NE(c->Additional.values, camera->Additional.values);
    for (int i = 0; i < 7; i++) EXPECT_EQ(c->Additional.values[i], camera->Additional.values[i]);
    for (int i = 0; i < 3; i++) EXPECT_EQ(c->Distortion.values[i], camera->Distortion.values[i]);
    EXPECT_EQ(c->Exterior[2], 1500.0);
    EXPECT_TRUE(kprj_ProParametersEqual(c->Projection, camera->Projection, nullptr));
    kxfr_XFormFree(&copy, nullptr);
    // Also frees the original camera record, which belongs to the transform since
    // kpho_CameraXformCreate; the local pointer must not be used after this.
    kxfr_XFormFree(&x, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "freeing the transforms freed both camera records";
}

TEST(CameraTransform, nullRecordAndFailedAllocationsReportAndLeakNothing)
{
    kpho_CameraXformFree(kpho_CameraXformCreate(kpho_CameraCreate(nullptr), nullptr));
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kpho_CameraXformCreate(nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    int64_t live = ktc_HeapLiveBlocks();
    // Fails the first allocation of the copy, then the second, and so on, until a pass ends
    // without reaching the chosen one. If a copy made 12 allocations, passes 1 to 12 would fail
    // and pass 13 would end the loop.
    for (int64_t n = 1; n < 40; n++) {
        Kpho_Camera *camera = filledCamera();
        Kpho_CameraXform *data = kpho_CameraXformCreate(camera, nullptr);
        ASSERT_NE(data, nullptr);
        char **names = (char **)kmsc_HeapMalloc(sizeof(char *));
        void **datas = (void **)kmsc_HeapMalloc(sizeof(void *));
        names[0] = heapText(KPHO_FRAME_CAMERA_NAME);
        datas[0] = data;
        Kxfr_XForm *x = kxfr_XFormDataSet(0, 1, names, datas, nullptr);
        ASSERT_NE(x, nullptr);
        // Armed after the set-up, so n counts allocations of the copy alone.
        ktc_HeapFailAt(n);
        Kxfr_XForm *copy = kxfr_XFormCopy(x, 0, &err);
        // Must be read before the failure is switched off, since that would clear the state being
        // asked for.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (fired) {
            EXPECT_EQ(copy, nullptr) << "allocation " << n;
            EXPECT_NE(err, nullptr) << "allocation " << n;
        }
        kerr_DeleteErrorReportEx(&err);
        kxfr_XFormFree(&copy, nullptr);
        kxfr_XFormFree(&x, nullptr);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
        if (!fired) break;
    }
}
