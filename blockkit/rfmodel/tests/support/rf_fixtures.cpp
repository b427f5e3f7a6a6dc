/*
 * Truth for the rational function tests: naive monomials, frame cameras and
 * their exact rational form, seeded random records, elevation layer files
 * and the iterative inverse on them step by step (see rf_fixtures.h).
 */
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace rftest {

// The order is by rising degree and, within a degree, a before b before c. A polynomial of lower
// order therefore uses a prefix of the array, which naivePolynomial relies on. The wanted table of
// the AssignCoeffs test leads to this same order.
void naiveMonomials(double a, double b, double c, double m[20])
{
    m[0] = 1.0;
    m[1] = a;
    m[2] = b;
    m[3] = c;
    m[4] = a * a;
    m[5] = a * b;
    m[6] = a * c;
    m[7] = b * b;
    m[8] = b * c;
    m[9] = c * c;
    m[10] = a * a * a;
    m[11] = a * a * b;
    m[12] = a * a * c;
    m[13] = a * b * b;
    m[14] = a * b * c;
    m[15] = a * c * c;
    m[16] = b * b * b;
    m[17] = b * b * c;
    m[18] = b * c * c;
    m[19] = c * c * c;
}

int termCount(int order)
{
    // The count for order n is (n + 1)(n + 2)(n + 3) / 6, so order 2 gives 3 * 4 * 5 / 6 = 10.
    // Order -1 stands for no polynomial and gives 0, as does an order outside the table.
    static const int counts[5] = {0, 1, 4, 10, 20};
    return order >= -1 && order <= 3 ? counts[order + 1] : 0;
}

// All twenty monomials are computed, but k is read just up to termCount(order), so an order 1
// caller may pass four values. An order without terms gives 0.
double naivePolynomial(const double *k, double a, double b, double c, int order)
{
    double m[20];
    naiveMonomials(a, b, c, m);
    double sum = 0.0;
    for (int i = 0; i < termCount(order); i++) sum += k[i] * m[i];
    return sum;
}

// Builds the 3 by 4 matrix P = K * R * [I | -C]. With all angles zero it reduces to s = s0 + focal
// * (X - cx) / (cz - Z) and l = l0 + focal * (cy - Y) / (cz - Z), which is a handy check after a
// change.
FrameCamera frameCamera(double cx, double cy, double cz, double omega, double phi, double kappa, double focal,
                        double s0, double l0)
{
    /* World to camera: rotations about x, y, z, then the flip that makes the
     * camera z axis point down and the image line run against world y. */
    double co = cos(omega), so = sin(omega), cp = cos(phi), sp = sin(phi), ck = cos(kappa), sk = sin(kappa);
    double Rx[3][3] = {{1, 0, 0}, {0, co, -so}, {0, so, co}};
    double Ry[3][3] = {{cp, 0, sp}, {0, 1, 0}, {-sp, 0, cp}};
    double Rz[3][3] = {{ck, -sk, 0}, {sk, ck, 0}, {0, 0, 1}};
    double F[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    // The product is accumulated directly in C, so C must not be the same array as A or B; this is
    // why the steps below go through T1 and T2.
    auto mul = [](double A[3][3], double B[3][3], double C[3][3]) {
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                C[i][j] = 0;
                for (int k = 0; k < 3; k++) C[i][j] += A[i][k] * B[k][j];
            }
    };
    double T1[3][3], T2[3][3], R[3][3];
    // The rotation about x acts on a point first, then y, then z, and the flip comes last. Matrix
    // products do not commute, so another order would give a different camera.
    mul(Ry, Rx, T1);
    mul(Rz, T1, T2);
    mul(F, T2, R);
    double K[3][3] = {{focal, 0, s0}, {0, focal, l0}, {0, 0, 1}};
    double C[3] = {cx, cy, cz};
    FrameCamera cam;
    for (int i = 0; i < 3; i++) {
        double t = 0;
        double row[3] = {0, 0, 0};
        for (int j = 0; j < 3; j++) {
            for (int k = 0; k < 3; k++) row[j] += K[i][k] * R[k][j];
        }
        // The fourth column is minus the row times the camera centre, which makes the centre
        // itself project to (0, 0, 0). It needs the completed row, hence the separate loop.
        for (int j = 0; j < 3; j++) t -= row[j] * C[j];
        cam.P[i][0] = row[0];
        cam.P[i][1] = row[1];
        cam.P[i][2] = row[2];
        cam.P[i][3] = t;
    }
    return cam;
}

// The third component is the distance along the viewing axis, because the last row of K is (0, 0,
// 1). It must not be zero, so the point may not lie in the plane through the camera centre
// parallel to the image.
void project(const FrameCamera &cam, double X, double Y, double Z, double *s, double *l)
{
    double v[3];
    for (int i = 0; i < 3; i++) v[i] = cam.P[i][0] * X + cam.P[i][1] * Y + cam.P[i][2] * Z + cam.P[i][3];
    *s = v[0] / v[2];
    *l = v[1] / v[2];
}

Scene standardScene()
{
    Scene s = {{{0, 2000}, {0, 2000}, {0, 200}}, {{0, 8000}, {0, 8000}}};
    return s;
}

/* Written field by field: the record's doubles are only 4-byte aligned. */
static void sceneNormalisation(const Scene &scene, RFunctions *rf)
{
    // Each range is mapped to -1..1 by its middle and half its width: a ground height of 0 to 200
    // gives offset 100 and scale 100. An empty range would give scale 0 and break the divisions
    // that follow.
    for (int k = 0; k < 3; k++) {
        rf->Offsets[k] = (scene.ground[k][0] + scene.ground[k][1]) / 2;
        rf->Scales[k] = (scene.ground[k][1] - scene.ground[k][0]) / 2;
    }
    for (int k = 0; k < 2; k++) {
        // Image entries follow the three ground entries: index 3 is the sample, index 4 the line.
        rf->Offsets[3 + k] = (scene.image[k][0] + scene.image[k][1]) / 2;
        rf->Scales[3 + k] = (scene.image[k][1] - scene.image[k][0]) / 2;
    }
}

RFunctions *forwardRecordFromCamera(const FrameCamera &cam, const Scene &scene, int32_t mapxOrder, int32_t mapyOrder,
                                    int32_t sameInverse)
{
    // The caller owns the returned record and frees it with kpho_RationalFunctionFree; null means
    // that creation failed.
    RFunctions *rf = kpho_RationalFunctionCreate(1, 1, 1, 1, mapxOrder, mapyOrder, sameInverse, nullptr);
    if (!rf) return nullptr;
    rf->UseNormalization = 1;
    sceneNormalisation(scene, rf);
    /* Row i of P in normalised ground: a_i0 + a_i1 u + a_i2 v + a_i3 w. */
    double a[3][4];
    for (int i = 0; i < 3; i++) {
        a[i][0] = cam.P[i][3];
        for (int k = 0; k < 3; k++) {
            // Substituting X = offset + scale * u into a row of P moves the offset part into the
            // constant and multiplies the linear term by the scale.
            a[i][0] += cam.P[i][k] * rf->Offsets[k];
            a[i][k + 1] = cam.P[i][k] * rf->Scales[k];
        }
    }
    // The depth at the middle of the scene. Dividing numerators and denominators by it leaves the
    // ratios unchanged and makes the denominator constant 1. For a vertical camera at height 1100
    // over a middle height of 100 it is 1000, and the denominator becomes 1 - 0.1 w. It must not
    // be zero.
    double unit = a[2][0];
    for (int k = 0; k < 4; k++) {
        // The normalised sample is (v0 / v2 - offset) / scale, which equals (v0 - offset * v2) /
        // scale over v2. The result is again linear over linear, so order 1 reproduces the camera
        // without a fit.
        rf->SampleNumerator.values[k] = (a[0][k] - rf->Offsets[3] * a[2][k]) / rf->Scales[3] / unit;
        rf->RowNumerator.values[k] = (a[1][k] - rf->Offsets[4] * a[2][k]) / rf->Scales[4] / unit;
        rf->SampleDenominator.values[k] = a[2][k] / unit;
        rf->RowDenominator.values[k] = a[2][k] / unit;
    }
    rf->validForward = 1;
    return rf;
}

RFunctions *wobblyForwardRecord(const FrameCamera &cam, const Scene &scene, double wobble, uint32_t seed,
                                int32_t mapxOrder, int32_t mapyOrder, int32_t sameInverse)
{
    // A temporary source for the offsets, scales and first four coefficients. It is freed on both
    // paths after this point.
    RFunctions *exact = forwardRecordFromCamera(cam, scene, 1, 1, 0);
    if (!exact) return nullptr;
    RFunctions *rf = kpho_RationalFunctionCreate(1, 3, 3, 0, mapxOrder, mapyOrder, sameInverse, nullptr);
    if (!rf) {
        kpho_RationalFunctionFree(exact, nullptr);
        return nullptr;
    }
    rf->UseNormalization = 1;
    for (int k = 0; k < 5; k++) {
        rf->Offsets[k] = exact->Offsets[k];
        rf->Scales[k] = exact->Scales[k];
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-wobble, wobble);
    RFCoefficientArray *to[4] = {&rf->SampleNumerator, &rf->SampleDenominator, &rf->RowNumerator, &rf->RowDenominator};
    RFCoefficientArray *from[4] = {&exact->SampleNumerator, &exact->SampleDenominator, &exact->RowNumerator,
                                   &exact->RowDenominator};
    for (int f = 0; f < 4; f++) {
        // Random numbers are drawn for the 16 higher terms of each array, in this array order, so
        // reordering the loops changes the record a seed stands for. Inside the normalised cube no
        // monomial exceeds 1, so each polynomial moves by at most 16 * wobble.
        for (int k = 0; k < 20; k++) to[f]->values[k] = k < 4 ? from[f]->values[k] : u(rng);
    }
    rf->validForward = 1;
    kpho_RationalFunctionFree(exact, nullptr);
    return rf;
}

void randomiseCoefficients(RFunctions *rf, std::mt19937 &rng)
{
    // The small range keeps the denominators positive: with a constant of 1 and 19 further terms
    // of at most 0.05, the value stays at or above 1 - 0.95 = 0.05 within the normalised cube.
    std::uniform_real_distribution<double> big(-2.0, 2.0), small(-0.05, 0.05);
    RFCoefficientArray *numerators[4] = {&rf->SampleNumerator, &rf->RowNumerator, &rf->xNumerator, &rf->yNumerator};
    RFCoefficientArray *denominators[4] = {&rf->SampleDenominator, &rf->RowDenominator, &rf->xDenominator,
                                           &rf->yDenominator};
    for (int f = 0; f < 4; f++) {
        // The loops run over each array's own count, so an array without values is skipped and
        // draws nothing from the generator.
        for (int k = 0; k < numerators[f]->count; k++) numerators[f]->values[k] = big(rng);
        for (int k = 0; k < denominators[f]->count; k++) denominators[f]->values[k] = k == 0 ? 1.0 : small(rng);
    }
}

ElevationLayer writeElevationLayer(const std::string &name, int32_t pattern, double a, double b, double c,
                                   int32_t cell)
{
    ElevationLayer e{testTempPath("rf_" + std::to_string(getpid()) + "_", name), Ktc_ImageLayer{}};
    e.layer.name = "Height";
    // With 8 metre pixels the centres run from -96 to 2056 in X and from 2096 down to -56 in Y,
    // which covers the standard scene with a margin on each side.
    e.layer.width = e.layer.height = 270;
    e.layer.pixelType = KPIX_F64;
    e.layer.layerType = 1;
    e.layer.pattern = pattern;
    e.layer.a = a;
    e.layer.b = b;
    e.layer.c = c;
    e.layer.cell = cell;
    Kprj_MapInfo *info = kprj_MapInfoCreate(nullptr);
    kprj_MapInfoUpperLeftCenterSet(info, -96, 2096, nullptr);
    kprj_MapInfoPixelSizeSet(info, 8, 8, nullptr);
    kprj_MapInfoUnitsSet(info, "meters", nullptr);
    // Centre to centre there are 269 steps across 270 pixels.
    info->lowerRightCenter.x = -96 + 269 * 8;
    info->lowerRightCenter.y = 2096 - 269 * 8;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(e.file.c_str(), &e.layer, 1, info, &err);
    EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
    kerr_DeleteErrorReportEx(&err);
    kprj_MapInfoFree(&info);
    return e;
}

double ElevationLayer::height(double X, double Y) const
{
    auto away = [](double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); };
    // Takes the nearest pixel without interpolation: X = 1000 gives 1096 / 8 = 137, and a tie such
    // as X = 12 gives 13.5 and goes to 14. Points outside the layer take the value of its edge.
    double column = std::clamp(away((X + 96) / 8), 0.0, 269.0), row = std::clamp(away((2096 - Y) / 8), 0.0, 269.0);
    return ktc_ImagePatternValue(&layer, (int32_t)column, (int32_t)row);
}

// Alternates between ray and surface: the height under the current point gives the next point on
// the ray. On flat ground at 50 with start 0, the first pass changes the height by 50 and the
// second by 0, so it ends with two refinements.
SurfacePoint iterativeInverse(const std::function<void(double Z, double *X, double *Y)> &ray,
                              const std::function<double(double X, double Y)> &height, double start)
{
    SurfacePoint p = {0, 0, start, 0, 0};
    ray(p.Z, &p.X, &p.Y);
    while (p.refinements < 5) {
        p.refinements++;
        double next = height(p.X, p.Y);
        ray(next, &p.X, &p.Y);
        // The change has to be taken before Z is overwritten. X and Y already belong to the new
        // height at this point, so the returned point lies on the ray even when five passes end
        // without the change falling to 1.
        p.lastChange = std::fabs(next - p.Z);
        p.Z = next;
        if (p.lastChange <= 1.0) break;
    }
    return p;
}

} // namespace rftest
