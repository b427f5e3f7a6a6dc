// Re-derivation of a rational function record for other map units: the
// new record is normalised from the data and reproduces the source's image
// points at the converted ground points.
// Both projections are null, so the host's 3-D conversion changes units
// alone (metres to feet), which keeps the expected values closed-form.
#include "blockkit/rfmodel/rfunctions.h"
#include "blockkit/rfmodel/tests/support/rf_fixtures.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Stands in for a missing report with fixed text, so a failed call that left no report shows up as
// a text mismatch in the failure table instead of a null pointer being read.
std::string reportText(const Kerr_ErrorReport *err)
{
    return err ? kerr_ErrorReportText(err) : std::string("(no report)");
}

rftest::FrameCamera camera() { return rftest::frameCamera(900, 1100, 2500, 0.05, -0.08, 0.4, 9000, 4000, 4000); }

// sameForward is written into the source record and is then expected in both the forward and the
// inverse flag of the derived record.
struct DeriveCase {
    const char *name;
    int sameForward;
};

TEST(RFDeriveFromRFAndMap, newRecordInFeetReproducesTheSourceImagePoints)
{
    const DeriveCase cases[] = {{"shared denominators", 1}, {"separate denominators", 0}};
    rftest::Scene scene = rftest::standardScene();
    for (const DeriveCase &c : cases) {
        RFunctions *rf = rftest::forwardRecordFromCamera(camera(), scene, 1, 1, 0);
        rf->SameForwardDenominator = c.sameForward;
        // The -1 start values expose a statistic that is never written: if both image values
        // stayed at -1, the later check would compare -1 with -1.5 and fail.
        double gRms = -1, gMax = -1, iRms = -1, iMax = -1;
        Kerr_ErrorReport *err = nullptr;
        // The ranges are given in the source's unit: 0 to 2000 m in X and Y, and 0 to 200 m in
        // height. The zero after them leaves the image window off, so its four bounds are zero
        // too.
        RFunctions *out = kpho_RFDeriveFromRFAndMap(rf, nullptr, "meters", "meters", nullptr, "feet", "feet", 0, 2000,
                                                    0, 2000, 0, 200, &gRms, &gMax, &iRms, &iMax, 0, 0, 0, 0, 0, &err);
        ASSERT_NE(out, nullptr) << c.name << ": " << reportText(err);
        EXPECT_EQ(out->UseNormalization, 1);
        EXPECT_EQ(out->validForward, 1);
        EXPECT_EQ(out->validInverse, 1);
        EXPECT_EQ(out->SameForwardDenominator, c.sameForward) << c.name;
        EXPECT_EQ(out->SameInverseDenominator, c.sameForward) << c.name;
        /* Normalisation from the converted grid: centre and half range in feet. */
        EXPECT_NEAR(out->Offsets[0], 1000 / 0.3048, 1e-6);
        // The range 0 to 2000 m has its centre at 1000 m and a half range of 1000 m, so offset and
        // scale are both about 3280.84 ft.
        EXPECT_NEAR(out->Scales[0], 1000 / 0.3048, 1e-6);
        EXPECT_NEAR(out->Offsets[2], 100 / 0.3048, 1e-6);
        // A change of units only rescales each ground axis, and a rational function of the same
        // order can absorb that in its coefficients. The forward fit is therefore held to rounding
        // error, unlike the inverse fit below.
        EXPECT_LT(iMax, 1e-6) << c.name << ": image max, pixels";
        /* An order-1 inverse cannot hold a frame camera's height parallax:
         * its ground statistics are real misfits, in feet. */
        EXPECT_GT(gMax, 0.1) << c.name;
        // A plain root mean square cannot exceed the largest error, so 1.5 is slack. The 1e-12 on
        // the image check matters when both values are almost zero.
        EXPECT_LE(gRms, gMax * 1.5) << c.name;
        EXPECT_LE(iRms, iMax * 1.5 + 1e-12) << c.name;
        // The steps give 5 x 5 x 4 = 100 check points inside the fitted ranges, from (150, 90, 10)
        // to (1630, 1730, 190).
        for (double X = 150; X < 2000; X += 370)
            for (double Y = 90; Y < 2000; Y += 410)
                for (double Z = 10; Z < 200; Z += 60) {
                    double s0, l0, s1, l1;
                    kpho_RationalFunctionToXY(rf, X, Y, Z, &s0, &l0, nullptr);
                    // The derived record takes feet, so the same ground point is divided by 0.3048
                    // before it is evaluated. Sample and line must still agree with the source to
                    // 1e-6 pixel.
                    kpho_RationalFunctionToXY(out, X / 0.3048, Y / 0.3048, Z / 0.3048, &s1, &l1, &err);
                    ASSERT_EQ(err, nullptr) << reportText(err);
                    EXPECT_NEAR(s1, s0, 1e-6) << c.name;
                    EXPECT_NEAR(l1, l0, 1e-6) << c.name;
                }
        kpho_RationalFunctionFree(out, nullptr);
        kpho_RationalFunctionFree(rf, nullptr);
    }
}

/* A height range below 1 is widened to 1: with Zmin = Zmax = 50 m the
 * sampled heights run from 50 to 51 m, which the data normalisation shows. */
TEST(RFDeriveFromRFAndMap, narrowHeightRangeIsSampledOverOneUnit)
{
    rftest::Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::forwardRecordFromCamera(camera(), scene, 1, 1, 0);
    double a, b, c, d;
    Kerr_ErrorReport *err = nullptr;
    RFunctions *out = kpho_RFDeriveFromRFAndMap(rf, nullptr, "meters", "meters", nullptr, "meters", "meters", 0, 2000, 0,
                                                2000, 50, 50, &a, &b, &c, &d, 0, 0, 0, 0, 0, &err);
    ASSERT_NE(out, nullptr) << reportText(err);
    // Heights from 50 to 51 give the centre (50 + 51) / 2 = 50.5 and the half range (51 - 50) / 2
    // = 0.5. A range left at zero width would give a scale of 0.
    EXPECT_NEAR(out->Offsets[2], 50.5, 1e-12);
    EXPECT_NEAR(out->Scales[2], 0.5, 1e-12);
    EXPECT_NEAR(out->Offsets[0], 1000.0, 1e-9);
    EXPECT_NEAR(out->Scales[1], 1000.0, 1e-9);
    kpho_RationalFunctionFree(out, nullptr);
    kpho_RationalFunctionFree(rf, nullptr);
}

// Two kinds of failure are forced: refusals at different stages, told apart by their report text,
// and then a failed allocation at each position in turn. Both must return null and bring the heap
// back to its earlier block count.
TEST(RFDeriveFromRFAndMap, failuresGiveNullAndLeakNothing)
{
    rftest::Scene scene = rftest::standardScene();
    RFunctions *rf = rftest::forwardRecordFromCamera(camera(), scene, 1, 1, 0);
    // The flag is cleared on a duplicate because the original record must stay valid for the later
    // cases and for the allocation loop.
    RFunctions *invalid = kpho_RationalFunctionDuplicate(rf, nullptr);
    invalid->validForward = 0;
    struct Case {
        const char *name;
        const RFunctions *rf;
        const char *unit;
        int window;
        const char *text;
    };
    const Case cases[] = {
        {"null record", nullptr, "feet", 0, "Input rational function structure is not correct."},
        {"forward pair not valid", invalid, "feet", 0, "kpho_RationalFunctionToXY failed"},
        {"conversion fails", rf, "cubits", 0, "Error with kprj_3DProjectWithUnits"},
        {"window keeps too few points", rf, "feet", 1, "kpho_RationalFunctionLSS failed"},
    };
    for (const Case &c : cases) {
        // The count is taken before the call and compared after the report is deleted, since the
        // report's own blocks would otherwise count as a leak.
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        double a, b, d, e;
        RFunctions *out = kpho_RFDeriveFromRFAndMap(c.rf, nullptr, "meters", "meters", nullptr, c.unit, c.unit, 0, 2000,
                                                    0, 2000, 0, 200, &a, &b, &d, &e, c.window, 3900, 4100, 3900, 4100,
                                                    &err);
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(reportText(err), c.text) << c.name;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << c.name;
    }
    int64_t live = ktc_HeapLiveBlocks();
    // Each pass makes allocation n fail. Once n exceeds the number of allocations in the call, the
    // failure is still pending afterwards, the result is a normal record to free, and the loop
    // ends. The bound of 40 stops the loop in any case.
    for (int n = 1; n <= 40; n++) {
        ktc_HeapFailAt(n);
        Kerr_ErrorReport *err = nullptr;
        double a, b, d, e;
        RFunctions *out = kpho_RFDeriveFromRFAndMap(rf, nullptr, "meters", "meters", nullptr, "feet", "feet", 0, 2000, 0,
                                                    2000, 0, 200, &a, &b, &d, &e, 0, 0, 0, 0, 0, &err);
        // The pending state is read before the failure is disarmed, because disarming would lose
        // it. Disarming comes before the checks so that their own allocations cannot be hit.
        bool pending = ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (pending) {
            kpho_RationalFunctionFree(out, nullptr);
            break;
        }
        EXPECT_EQ(out, nullptr) << "allocation " << n;
        EXPECT_NE(err, nullptr) << "allocation " << n;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
    kpho_RationalFunctionFree(rf, nullptr);
    kpho_RationalFunctionFree(invalid, nullptr);
}

} // namespace
