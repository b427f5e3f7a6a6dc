// Intersection and inversion of rational functions: ground -> image ->
// ground round trips, stereo intersections of two known frame cameras, and
// outputs left untouched on every failure.
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

using rftest::FrameCamera;
using rftest::Scene;

// Turns a null report into a fixed text, so the helper can be streamed into a failure message
// whether or not a report exists. That text matches none of the expected texts below, so an absent
// report also fails a text comparison.
std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

/* Two views of the standard scene, 800 m apart along X, 3000 m up. */
FrameCamera leftCamera() { return rftest::frameCamera(600, 1000, 3000, 0.01, -0.02, 0.03, 10000, 4000, 4000); }
// The first arguments of the two cameras lie 800 apart (1400 - 600). That baseline is what makes
// height solvable here; with two identical views the step is singular, as the last test of the
// file shows.
FrameCamera rightCamera() { return rftest::frameCamera(1400, 1000, 3020, -0.015, 0.02, -0.01, 10000, 4000, 4000); }

// Ground points go to the image through the record itself and back through its inversion, so the
// error measured is that of the iteration alone and not of a fit to the camera. The height is
// handed to the inversion as known; only X and Y are solved for.
TEST(ForwardToMapXY, roundTripOfAnOrderThreeRecordRecoversGround)
{
    Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::wobblyForwardRecord(leftCamera(), scene, 2e-3, 5, -1, -1, 0);
    ASSERT_NE(rf, nullptr);
    // The order comes from the fixture and is not an argument here, so it is asserted; with a
    // lower order the test would pass without exercising the cubic terms.
    ASSERT_EQ(rf->SampleOrder, 3);
    // The fixed seed gives the same 200 points on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> gx(0, 2000), gz(0, 200);
    double worst = 0.0;
    for (int i = 0; i < 200; i++) {
        double X = gx(rng), Y = gx(rng), Z = gz(rng), s, l;
        Kerr_ErrorReport *err = nullptr;
        kpho_RationalFunctionToXY(rf, X, Y, Z, &s, &l, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        double x = 0, y = 0;
        // The start is the record's own ground offset, the centre of its normalisation, so one
        // start has to serve points over the whole 0 to 2000 range.
        kpho_RationalFunctionForwardToMapXY(rf, s, l, Z, rf->Offsets[0], rf->Offsets[1], &x, &y, 1e-12, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        // Dividing by the scales makes the error unitless: with a scale of 1000, the limit of 1e-6
        // would allow 0.001 ground units.
        worst = fmax(worst, fmax(fabs(x - X) / rf->Scales[0], fabs(y - Y) / rf->Scales[1]));
    }
    EXPECT_LT(worst, 1e-6) << "largest round-trip error in normalised ground units";
    kpho_RationalFunctionFree(rf, nullptr);
}

/* A tolerance of 10 still runs one iteration and applies its step: for a
 * polynomial (unit denominators) of order 1 that step is the exact answer. */
TEST(ForwardToMapXY, largeToleranceStillAppliesTheFirstStep)
{
    // Order 1 for sample and row, and -1 for both inverse orders, which leaves the inverse arrays
    // empty. A new record has denominators of 1, 0, 0, 0, so filling the numerators is enough to
    // make plain polynomials.
    RFunctions *rf = kpho_RationalFunctionCreate(1, 1, 1, 0, -1, -1, 0, nullptr);
    rf->validForward = 1;
    // The coefficients are ordered constant, X, Y, Z, matching the two sums written out below.
    double sn[4] = {10, 2, 0.5, 0.1}, rn[4] = {-4, -0.3, 3, 0.2};
    for (int k = 0; k < 4; k++) {
        rf->SampleNumerator.values[k] = sn[k];
        rf->RowNumerator.values[k] = rn[k];
    }
    double X = 7, Y = -3, Z = 5;
    // With X 7, Y -3, Z 5 this gives s = 10 + 14 - 1.5 + 0.5 = 23 and l = -4 - 2.1 - 9 + 1 =
    // -14.1.
    double s = 10 + 2 * X + 0.5 * Y + 0.1 * Z, l = -4 - 0.3 * X + 3 * Y + 0.2 * Z;
    double x = 0, y = 0;
    Kerr_ErrorReport *err = nullptr;
    // From the start 100, 100 the image position is 260.5, 267, so the residuals are -237.5 and
    // -281.1. Solving the two linear equations gives a step of -93 in X and -103 in Y, which lands
    // on 7, -3. Outputs still near 100 would mean that the step was computed but not applied.
    kpho_RationalFunctionForwardToMapXY(rf, s, l, Z, 100.0, 100.0, &x, &y, 10.0, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_NEAR(x, X, 1e-12);
    EXPECT_NEAR(y, Y, 1e-12);
    kpho_RationalFunctionFree(rf, nullptr);
}

// Running out of iterations counts as a normal end: the caller gets the last position, finite but
// not necessarily converged, and no report. A caller who needs accuracy therefore has to check the
// result, for instance by projecting it again.
TEST(ForwardToMapXY, aHardPointStopsAfterFiveIterationsWithoutReport)
{
    Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::wobblyForwardRecord(leftCamera(), scene, 0.3, 8, -1, -1, 0);
    double s, l;
    kpho_RationalFunctionToXY(rf, 1900, 100, 150, &s, &l, nullptr);
    double x = 0, y = 0;
    Kerr_ErrorReport *err = nullptr;
    /* Far start, zero tolerance: the loop can only end by its count. */
    kpho_RationalFunctionForwardToMapXY(rf, s, l, 150, -8000, 9000, &x, &y, 0.0, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_TRUE(std::isfinite(x) && std::isfinite(y));
    kpho_RationalFunctionFree(rf, nullptr);
}

// The image positions come from the cameras and not from the records, so the limit of 1e-3 covers
// both the fit of the records and the intersection.
TEST(ForwardPairToXYZ, twoKnownViewsRecoverGroundToOneMillimetre)
{
    Scene scene = rftest::standardScene();
    FrameCamera cl = leftCamera(), cr = rightCamera();
    RFunctions *left = rftest::forwardRecordFromCamera(cl, scene, -1, -1, 0);
    /* The right record normalises about another centre and scale, so the
     * unknowns must be carried between the two normalised spaces. */
    Scene shifted = scene;
    // The X pair moves by +150 and -300, so its midpoint shifts by -75; the Y pair moves by +150
    // and +300, so its midpoint shifts by +225. A solver that applied the left record's
    // normalisation to the right one would miss the points.
    shifted.ground[0][0] += 150.0;
    shifted.ground[0][1] += 150.0;
    shifted.ground[1][0] -= 300.0;
    shifted.ground[1][1] += 300.0;
    shifted.ground[2][1] += 100.0;
    RFunctions *right = rftest::forwardRecordFromCamera(cr, shifted, -1, -1, 0);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> gx(200, 1800), gz(0, 200);
    for (int i = 0; i < 100; i++) {
        double X = gx(rng), Y = gx(rng), Z = gz(rng), sl, ll, sr, lr;
        rftest::project(cl, X, Y, Z, &sl, &ll);
        rftest::project(cr, X, Y, Z, &sr, &lr);
        double x = 0, y = 0, z = 0;
        Kerr_ErrorReport *err = nullptr;
        // One start, the middle of the sampled ranges (200 to 1800 and 0 to 200), serves all
        // points. The forward pair needs a start for X, Y and Z, since all three are unknowns.
        kpho_RationalFunctionForwardPairToXYZ(left, sl, ll, right, sr, lr, 1000, 1000, 100, &x, &y, &z, 0.001, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_NEAR(x, X, 1e-3) << "point " << i;
        EXPECT_NEAR(y, Y, 1e-3) << "point " << i;
        EXPECT_NEAR(z, Z, 1e-3) << "point " << i;
    }
    kpho_RationalFunctionFree(left, nullptr);
    kpho_RationalFunctionFree(right, nullptr);
}

// Runs the whole chain: forward records from the cameras, inverse pairs derived from these, then
// the intersection through the inverse pairs. The check against camera projections would show an
// error in either later stage.
TEST(PairToXYZ, inversePairsOfTwoKnownViewsRecoverGround)
{
    Scene scene = rftest::standardScene();
    FrameCamera cl = leftCamera(), cr = rightCamera();
    /* A frame camera's inverse is exactly rational of order 2 with one
     * denominator, so the derived inverse pairs are exact. */
    RFunctions *left = rftest::forwardRecordFromCamera(cl, scene, 2, 2, 1);
    RFunctions *right = rftest::forwardRecordFromCamera(cr, scene, 2, 2, 1);
    double rms, max;
    Kerr_ErrorReport *err = nullptr;
    // The ground box of the derivation, 0 to 2000 and 0 to 200, encloses the points tested below,
    // so the inverse is not used outside the region it was derived for.
    kpho_RationalFunctionDeriveInverseFromForward(left, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kpho_RationalFunctionDeriveInverseFromForward(right, 0, 2000, 0, 2000, 0, 200, &rms, &max, 0, 0, 0, 0, 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The intersection refuses a record whose validInverse is 0, so both flags must be set before
    // the loop, and only after both derivations have succeeded.
    left->validInverse = right->validInverse = 1;
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> gx(200, 1800), gz(0, 200);
    for (int i = 0; i < 100; i++) {
        double X = gx(rng), Y = gx(rng), Z = gz(rng), sl, ll, sr, lr;
        rftest::project(cl, X, Y, Z, &sl, &ll);
        rftest::project(cr, X, Y, Z, &sr, &lr);
        double x = 0, y = 0, z = 0;
        // Only a start height is passed: at a given height the inverse pair yields X and Y
        // directly, so height is the one unknown of the iteration.
        kpho_RationalFunctionPairToXYZ(left, sl, ll, right, sr, lr, 100.0, &x, &y, &z, 1e-6, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_NEAR(x, X, 1e-3) << "point " << i;
        EXPECT_NEAR(y, Y, 1e-3) << "point " << i;
        EXPECT_NEAR(z, Z, 1e-3) << "point " << i;
    }
    kpho_RationalFunctionFree(left, nullptr);
    kpho_RationalFunctionFree(right, nullptr);
}

/* X and Y are the means of the two images' ground positions at the height
 * before the last step, Z includes that step: with one linear inverse pair
 * per side and a tolerance of 10, one iteration runs from Z0. */
TEST(PairToXYZ, groundPositionIsTheMeanBeforeTheLastStep)
{
    RFunctions *rf[2];
    // For sample 10 the left x is 11 + 0.5 Z and the right x is 13 - 0.5 Z. They differ by 2 at
    // height 0 and meet at height 2, where both are 12.
    double kx[2][4] = {{1, 1, 0, 0.5}, {3, 1, 0, -0.5}}; /* x = k0 + s + k3 Z */
    for (int k = 0; k < 2; k++) {
        // Both forward orders are -1, so the record holds an inverse pair only.
        rf[k] = kpho_RationalFunctionCreate(0, -1, -1, 0, 1, 1, 0, nullptr);
        for (int i = 0; i < 4; i++) rf[k]->xNumerator.values[i] = kx[k][i];
        rf[k]->yNumerator.values[2] = 1.0; /* y = line */
        rf[k]->validInverse = 1;
    }
    double x, y, z;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionPairToXYZ(rf[0], 10, 20, rf[1], 10, 20, 0.0, &x, &y, &z, 10.0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    /* At Z0 = 0: xLeft 11, xRight 13; F = 2, slope = 0.5 - (-0.5) = 1, dZ = 2. */
    EXPECT_DOUBLE_EQ(x, 12.0);
    EXPECT_DOUBLE_EQ(y, 20.0);
    EXPECT_DOUBLE_EQ(z, 2.0);
    kpho_RationalFunctionFree(rf[0], nullptr);
    kpho_RationalFunctionFree(rf[1], nullptr);
}

// Starts each output at a marker value. Exact comparison is right here because an untouched double
// keeps its value bit for bit.
struct Outputs {
    double x = -55, y = -55, z = -55;
    bool untouched() const { return x == -55 && y == -55 && z == -55; }
};

TEST(Intersections, failuresReportAndLeaveOutputsUntouched)
{
    Scene scene = rftest::standardScene();
    // The record has both forms, so each variant made from it lacks one thing and its case can
    // only fail for that reason.
    RFunctions *good = rftest::forwardRecordFromCamera(leftCamera(), scene, 1, 1, 0);
    good->validInverse = 1;
    good->xNumerator.values[1] = 1.0;
    good->yNumerator.values[2] = 1.0;
    // Duplicates are taken after the flags and numerators of the good record are set; a later
    // change to it would not reach them.
    RFunctions *noForward = kpho_RationalFunctionDuplicate(good, nullptr);
    noForward->validForward = 0;
    RFunctions *noInverse = kpho_RationalFunctionDuplicate(good, nullptr);
    noInverse->validInverse = 0;
    RFunctions *zeroDen = kpho_RationalFunctionDuplicate(good, nullptr);
    // Four coefficients are all there are at order 1. One forward and one inverse denominator are
    // cleared, so the same record serves the cases of all three functions.
    for (int k = 0; k < 4; k++) {
        zeroDen->SampleDenominator.values[k] = 0.0;
        zeroDen->xDenominator.values[k] = 0.0;
    }
    struct Case {
        const char *name;
        int op; /* 0 ForwardToMapXY, 1 PairToXYZ, 2 ForwardPairToXYZ */
        const RFunctions *left, *right;
        const char *text;
    };
    const Case cases[] = {
        {"inversion, null record", 0, nullptr, nullptr, "Rational functions not available."},
        {"inversion, no forward pair", 0, noForward, nullptr, "Invalid forward form."},
        {"inversion, zero denominator", 0, zeroDen, nullptr, "Invalid denominator."},
        {"inverse pair, null left", 1, nullptr, good, "Rational functions not available."},
        {"inverse pair, null right", 1, good, nullptr, "Rational functions not available."},
        {"inverse pair, right lacks inverse", 1, good, noInverse, "Invalid inverse form(s)."},
        {"inverse pair, left lacks inverse", 1, noInverse, good, "Invalid inverse form(s)."},
        {"inverse pair, zero denominator", 1, good, zeroDen, "Invalid denominator."},
        {"forward pair, null right", 2, good, nullptr, "Rational functions not available."},
        {"forward pair, left lacks forward", 2, noForward, good, "Invalid forward form(s)."},
        {"forward pair, right lacks forward", 2, good, noForward, "Invalid forward form(s)."},
        {"forward pair, zero denominator", 2, good, zeroDen, "Invalid denominator."},
    };
    for (const Case &c : cases) {
        // Outputs and report are new for each case, so a write in one case cannot be blamed on the
        // next.
        Outputs o;
        Kerr_ErrorReport *err = nullptr;
        if (c.op == 0)
            kpho_RationalFunctionForwardToMapXY(c.left, 4000, 4000, 100, 1000, 1000, &o.x, &o.y, 0.001, &err);
        else if (c.op == 1)
            kpho_RationalFunctionPairToXYZ(c.left, 4000, 4000, c.right, 4100, 4000, 100, &o.x, &o.y, &o.z, 0.001, &err);
        else
            kpho_RationalFunctionForwardPairToXYZ(c.left, 4000, 4000, c.right, 4100, 4000, 1000, 1000, 100, &o.x, &o.y,
                                                  &o.z, 0.001, &err);
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_EQ(reportText(err), c.text) << c.name;
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2) << c.name;
        EXPECT_TRUE(o.untouched()) << c.name << ": outputs written " << o.x << " " << o.y << " " << o.z;
        kerr_DeleteErrorReportEx(&err);
    }
    kpho_RationalFunctionFree(good, nullptr);
    kpho_RationalFunctionFree(noForward, nullptr);
    kpho_RationalFunctionFree(noInverse, nullptr);
    kpho_RationalFunctionFree(zeroDen, nullptr);
}

/* Two identical views give no height information: the Newton slope of the
 * one-equation intersection vanishes, which is reported instead of divided by. */
TEST(PairToXYZ, vanishingSlopeIsReportedNotDividedBy)
{
    // The x numerator has no height term, so x stays equal to the sample at every height. The
    // record is passed as both left and right: the slope is 0 - 0 and no height step can be
    // formed.
    RFunctions *rf = kpho_RationalFunctionCreate(0, -1, -1, 0, 1, 1, 0, nullptr);
    rf->xNumerator.values[1] = 1.0;
    rf->yNumerator.values[2] = 1.0;
    rf->validInverse = 1;
    Outputs o;
    Kerr_ErrorReport *err = nullptr;
    kpho_RationalFunctionPairToXYZ(rf, 10, 20, rf, 10, 20, 50.0, &o.x, &o.y, &o.z, 0.001, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(reportText(err), "Singular iteration step.");
    EXPECT_TRUE(o.untouched());
    kerr_DeleteErrorReportEx(&err);

    /* The same for the forward pair: height has no effect on either image. */
    RFunctions *flat = kpho_RationalFunctionCreate(1, 1, 1, 0, -1, -1, 0, nullptr);
    // Sample equals X and row equals Y, so the Z column of the equations is zero and height cannot
    // be solved, even though two images give four equations for three unknowns.
    flat->SampleNumerator.values[1] = 1.0;
    flat->RowNumerator.values[2] = 1.0;
    flat->validForward = 1;
    kpho_RationalFunctionForwardPairToXYZ(flat, 1, 2, flat, 1, 2, 0, 0, 0, &o.x, &o.y, &o.z, 0.001, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(reportText(err), "Singular iteration step.");
    EXPECT_TRUE(o.untouched());
    kerr_DeleteErrorReportEx(&err);
    // This record stood on both sides of the intersection but is one object, so it is freed once.
    kpho_RationalFunctionFree(rf, nullptr);
    kpho_RationalFunctionFree(flat, nullptr);
}

} // namespace
