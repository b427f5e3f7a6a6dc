// Viewer look-up tables: the adjustment formula at known brightness and
// contrast values, capturing a layer's tables, and a failed viewer query.
#include "blockkit/core/lut.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kvue_testctl.h"

#include <gtest/gtest.h>
#include <cmath>

// Checks the viewer table code from both sides: the arithmetic on plain arrays, and the capture of
// a layer's tables from a test viewer. The first test runs a table of cases through the
// adjustment, each pairing inputs with hand-worked outputs. The other two fill the viewer through
// its test controls, then call the setup function and expect either a complete record or null with
// an error report. Each test compares the live heap block count before and after, so whatever it
// obtains must be released before the last check.
struct LutCase {
    int32_t brightness, contrast;
    double min, max;
    std::vector<double> in, out; // expected from the formula, worked by hand
};

TEST(ViewerLUT, adjustmentFollowsTheBrightnessContrastFormula)
{
    // The clamp is to 0 .. 255 even when max is smaller. With brightness 100 and max 100 the shift
    // is 0.02 * 50 * 100 = 100, so 40 becomes 140 and 200 becomes 300, cut to 255.
    const std::vector<LutCase> cases = {
        // neutral: unchanged apart from clamping to 0 .. 255
        {50, 50, 0, 255, {0, 100, 255, 300, -5}, {0, 100, 255, 255, 0}},
        // contrast 0: slope 0, every entry becomes mid = (min + max) / 2
        {50, 0, 0, 255, {0, 30, 255}, {127.5, 127.5, 127.5}},
        {50, 0, 10, 110, {0, 200}, {60, 60}},
        // brightness 100: centre moves up by 0.02 * 50 * max
        {100, 50, 0, 255, {0, 10}, {255, 255}},
        {100, 50, 0, 100, {0, 40, 200}, {100, 140, 255}},
        // contrast 100: a threshold at mid
        {50, 100, 0, 255, {0, 127, 127.5, 128, 255}, {0, 0, 127.5, 255, 255}},
        // contrast 30: slope 30 / 70 about mid 127.5
        {50, 30, 0, 255, {0, 127.5, 255}, {127.5 * 4.0 / 7.0, 127.5, 127.5 + 127.5 * 3.0 / 7.0}},
    };
    int64_t live = ktc_HeapLiveBlocks();
    for (const LutCase &c : cases) {
        double *out = kpho_AdjustLut(c.in.data(), (int32_t)c.in.size(), c.brightness, c.contrast, c.min, c.max, nullptr);
        // ASSERT leaves the test at once, so the loop below never indexes a null result.
        ASSERT_NE(out, nullptr);
        for (size_t i = 0; i < c.in.size(); i++)
            EXPECT_NEAR(out[i], c.out[i], 1e-9) << "brightness " << c.brightness << " contrast " << c.contrast << " min "
                                                 << c.min << " max " << c.max << " value " << c.in[i];
        kmsc_HeapFree(out);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ViewerLUT, setupCapturesTablesWithTheirRangeAndDeleteFreesThem)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kvue_Connection *viewer = ktc_VueConnectionCreate();
    // The extremes sit in the middle of the table, so taking the first and last entries as the
    // range would give 40 and 30 instead of 10 and 250.
    double red[4] = {40, 10, 250, 30};
    double green[2] = {5, 5};
    double alpha[3] = {-1, 7, 3};
    const double *tables[4] = {red, green, nullptr, alpha};
    int32_t counts[4] = {4, 2, 0, 3};
    unsigned char info[16];
    // Sixteen different bytes, so a shifted or shortened copy fails the memcmp below.
    for (int i = 0; i < 16; i++) info[i] = (unsigned char)(0xA0 + i);
    ktc_VueLayerLUTSet(viewer, 3, counts, tables, info);

    Kerr_ErrorReport *err = nullptr;
    ImageLUT *lut = kpho_SetupImageLUT(viewer, 3, &err);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(lut->Brightness, 50);
    EXPECT_EQ(lut->Contrast, 50);
    // The empty channel is expected to report 0 for both ends, and the constant green table has
    // min equal to max.
    const double mins[4] = {10, 5, 0, -1}, maxs[4] = {250, 5, 0, 7};
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(lut->Counts[c], counts[c]) << "channel " << c;
        EXPECT_EQ(lut->Min[c], mins[c]) << "channel " << c;
        EXPECT_EQ(lut->Max[c], maxs[c]) << "channel " << c;
    }
    EXPECT_EQ(lut->Tables[2], nullptr) << "a channel with count 0 has no table";
    EXPECT_EQ(lut->Tables[0][2], 250.0);
    EXPECT_EQ(memcmp(lut->ViewerInfo, info, 16), 0);
    kpho_ImageLUTDelete(&lut);
    EXPECT_EQ(lut, nullptr);
    // The first delete cleared the pointer, so this call and the next cover a null record and a
    // null address.
    kpho_ImageLUTDelete(&lut);
    kpho_ImageLUTDelete(nullptr);
    ktc_VueConnectionDestroy(viewer);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ViewerLUT, failedViewerQueryGivesNoRecordToFreeWrongly)
{
    int64_t live = ktc_HeapLiveBlocks();
    Kvue_Connection *viewer = ktc_VueConnectionCreate();
    int32_t counts[4] = {2, 2, 2, 2};
    const double *tables[4] = {nullptr, nullptr, nullptr, nullptr};
    // Only layer 1 is given tables, which makes layer 9 below an unknown one.
    ktc_VueLayerLUTSet(viewer, 1, counts, tables, nullptr);
    struct Case {
        Kvue_Connection *viewer;
        int32_t layer;
        bool failNext;
    };
    // Three separate causes, namely a forced failure, an unknown layer and no viewer, must all end
    // in the same report.
    const Case cases[] = {{viewer, 1, true}, {viewer, 9, false}, {nullptr, 1, false}};
    for (const Case &c : cases) {
        if (c.failNext) ktc_VueLayerLUTFailNext(viewer);
        Kerr_ErrorReport *err = nullptr;
        ImageLUT *lut = kpho_SetupImageLUT(c.viewer, c.layer, &err);
        EXPECT_EQ(lut, nullptr) << "layer " << c.layer;
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportText(err), "kvue_LayerGetLUT failed");
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        kerr_DeleteErrorReportEx(&err);
        kpho_ImageLUTDelete(&lut); // what a caller does later: must be harmless
    }
    ktc_VueConnectionDestroy(viewer);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
