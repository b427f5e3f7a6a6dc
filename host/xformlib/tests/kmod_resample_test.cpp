// Resampling support of the geometric-model framework: the bounding area a
// tile reports and the 2-D calibration polynomials' term order.
#include "host/xformlib/kmod_resample.h"
#include "host/xformlib/kmod_testctl.h"
#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks that kmod_BoundingArea stores an extent whether or not the tile is refused, and that
// kmod_PolyCalc pairs coefficients with terms in the documented order. Refusal is a process-wide
// switch, so the test that sets it has to clear it again before later calls expect acceptance.
TEST(BoundingArea, storesTheExtentAndCountsTheCalls)
{
    Kmod_Extent e = {};
    EXPECT_EQ(kmod_BoundingArea(&e, nullptr, 1, 2, 3, 4), nullptr);
    EXPECT_EQ(kmod_BoundingArea(&e, (void *)&e, -5, -6, 7, 8), nullptr);
    EXPECT_EQ(e.minX, -5);
    EXPECT_EQ(e.minY, -6);
    EXPECT_EQ(e.maxX, 7);
    EXPECT_EQ(e.maxY, 8);
    EXPECT_EQ(e.calls, 2);
    EXPECT_EQ(kmod_BoundingArea(nullptr, nullptr, 0, 0, 0, 0), nullptr);
}

TEST(BoundingArea, aRefusedTileStillStoresItsExtentAndReports)
{
    Kmod_Extent e = {};
    ktc_BoundingAreaRefuse(1);
    Kerr_ErrorReport *report = kmod_BoundingArea(&e, nullptr, 1, 2, 3, 4);
    // Acceptance is restored before the first ASSERT, because a failing ASSERT leaves the test at
    // once and would keep later tiles refused.
    ktc_BoundingAreaRefuse(0);
    ASSERT_NE(report, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(report), "Tile refused");
    EXPECT_STREQ(kerr_ErrorReportFunction(report), "kmod_BoundingArea");
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.maxY, 4);
    kerr_DeleteErrorReportEx(&report);
    EXPECT_EQ(kmod_BoundingArea(&e, nullptr, 1, 2, 3, 4), nullptr);
}

TEST(PolyCalc, termsByTotalDegreeWithFallingPowersOfU)
{
    const double u = 1.7, v = -0.6;
    /* one coefficient set per term, the value of that term alone */
    const double terms[10] = {1, u, v, u * u, u * v, v * v, u * u * u, u * u * v, u * v * v, v * v * v};
    for (int k = 0; k < 10; k++) {
        double c[10] = {0};
        // With one coefficient set, the sum is that term alone: k = 4 must give u * v = -1.02, so
        // a swapped pair of terms shows up.
        c[k] = 1.0;
        EXPECT_DOUBLE_EQ(kmod_PolyCalc(c, 3, u, v), terms[k]) << "term " << k;
    }
    const double affine[3] = {2, 3, 4};
    EXPECT_DOUBLE_EQ(kmod_PolyCalc(affine, 1, u, v), 2 + 3 * u + 4 * v);
    EXPECT_EQ(kmod_PolyCalc(affine, -1, u, v), 0.0);
    EXPECT_EQ(kmod_PolyCalc(nullptr, 2, u, v), 0.0);
}

} // namespace
