// Layer statistics and histograms against a plain reference computed here
// from the pattern values, with and without skip factors and an ignore value.
#include "host/hostcore/ksta.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/heap_failures.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

// Writes small images with known contents, lets the library compute statistics and a histogram for
// a layer, and compares what it reads back with expected values. The parameterised test gets these
// from reference(), which walks the same pattern pixels with the same skips; other tests use
// hand-worked numbers or counts of pixels read back. The usual order is write the image, open the
// layer, set options, compute, read, then free the records and close. An error report must be
// deleted before the next step, because the checks look at the same err pointer.
static std::string tempPath(const std::string &leaf)
{
    return testTempPath("ksta_", leaf);
}

/* The stored value of a pattern pixel, as the counted value (complex: magnitude). */
static double storedValue(const Ktc_ImageLayer &l, int32_t x, int32_t y)
{
    double re, im;
    storedPatternPixel(l, x, y, &re, &im);
    bool complex = l.pixelType == KPIX_C64 || l.pixelType == KPIX_C128;
    return complex ? std::hypot(re, im) : re;
}

// The NaN defaults are the expected results when no pixel is counted, and expectClose() accepts
// only NaN for them. binMin and binMax are the values of the first and last bin for direct bins,
// and the smallest and largest counted value for linear ones.
struct Reference {
    double n = 0, minimum = NAN, maximum = NAN, mean = NAN, median = NAN, mode = NAN, stddev = NAN;
    double binMin = 0, binMax = 0;
    int binType = 0;
    std::vector<double> bins;
};

/* Straightforward statistics: collect, sort, count. */
static Reference reference(const Ktc_ImageLayer &l, int sx, int sy, bool ignore, double ignoreValue)
{
    Reference r;
    std::vector<double> v;
    // Counting starts at row and column 0 and takes every sy-th row and sx-th column. A 203 x 101
    // layer with skips 3 and 2 gives 68 columns and 51 rows, 3468 pixels.
    for (int y = 0; y < l.height; y += sy)
        for (int x = 0; x < l.width; x += sx) {
            double p = storedValue(l, x, y);
            // The ignore value must match exactly. For complex types it is compared with the
            // magnitude, since that is what storedValue() returns.
            if (std::isnan(p) || (ignore && p == ignoreValue)) continue;
            v.push_back(p);
        }
    int bits = kimg_PixelTypeBits(l.pixelType);
    // Types of up to 8 bits get one bin for each possible value: 2 bins for 1 bit, 16 for 4 bits,
    // 256 for 8 bits. Signed bytes are shifted, so -128 falls in bin 0 and 127 in bin 255.
    if (bits <= 8) {
        r.binType = KSTA_BIN_DIRECT;
        r.bins.assign((size_t)1 << bits, 0.0);
        r.binMin = l.pixelType == KPIX_S8 ? -128 : 0;
        r.binMax = r.binMin + (double)r.bins.size() - 1;
    } else {
        r.binType = KSTA_BIN_LINEAR;
        // The limits of linear bins depend on the data, so they are set only after the minimum and
        // maximum are known.
        r.bins.assign(256, 0.0);
    }
    r.n = (double)v.size();
    // This has to come before min_element, whose result could not be dereferenced for an empty
    // vector. The bins are already sized by now, so an empty result still has the right bin count.
    if (v.empty()) return r;
    r.minimum = *std::min_element(v.begin(), v.end());
    r.maximum = *std::max_element(v.begin(), v.end());
    // Summing in long double keeps rounding error low where that type is wider than double, so the
    // reference can be held to a tight tolerance.
    long double sum = 0;
    for (double p : v) sum += p;
    r.mean = (double)(sum / v.size());
    double ss = 0;
    for (double p : v) ss += (p - r.mean) * (p - r.mean);
    // This is the deviation of the whole population: the divisor is n, not n - 1.
    r.stddev = std::sqrt(ss / v.size());
    if (r.binType == KSTA_BIN_LINEAR) {
        r.binMin = r.minimum;
        r.binMax = r.maximum;
    }
    double width = r.binType == KSTA_BIN_DIRECT ? 1.0 : (r.binMax - r.binMin) / 256;
    for (double p : v) {
        int b;
        if (r.binType == KSTA_BIN_DIRECT) b = (int)(p - r.binMin);
        else b = r.binMax > r.binMin ? std::min(255, (int)((p - r.binMin) / (r.binMax - r.binMin) * 256)) : 0;
        r.bins[(size_t)b] += 1;
    }
    // A direct bin stands for one exact value, so its own position is reported. A linear bin
    // covers a range, and its centre is reported, half a width further on.
    double offset = r.binType == KSTA_BIN_DIRECT ? 0.0 : 0.5, cum = 0;
    // A med equal to the number of bins means that the median has not been found yet.
    size_t med = r.bins.size(), mode = 0;
    for (size_t b = 0; b < r.bins.size(); b++) {
        cum += r.bins[b];
        // The median is the first bin at which the running count reaches half of n. With counts 1,
        // 3, 3 half is 3.5 and the running counts are 1, 4, 7, so bin 1 is taken.
        if (med == r.bins.size() && cum >= r.n / 2) med = b;
        // The strict comparison keeps the earliest of equally full bins.
        if (r.bins[b] > r.bins[mode]) mode = b;
    }
    r.median = r.binMin + (med + offset) * width;
    r.mode = r.binMin + (mode + offset) * width;
    return r;
}

// NaN never compares equal, even to itself, so an expected NaN needs its own test. Other values
// may differ by one part in 10^9 of the expected size, or by 1e-9 when that size is below 1: for
// 2000 the limit is 2e-6.
static void expectClose(double want, double got, const char *what, const std::string &where)
{
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " of " << where << ": expected NaN, got " << got;
        return;
    }
    EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what << " of " << where;
}

// One parameter set: the pixel type and pattern to write, the column and row skips, and an ignore
// value that counts only when ignore is true.
struct StatsCase {
    int32_t type;
    int32_t pattern;
    double a, b;
    int32_t sx, sy;
    bool ignore;
    double ignoreValue;
};

class LayerStatistics : public ::testing::TestWithParam<StatsCase> {};

TEST_P(LayerStatistics, equalThePlainReference)
{
    const StatsCase &c = GetParam();
    Ktc_ImageLayer l = {};
    l.name = "Layer_1";
    // The size is no multiple of the 32 x 24 block, so there are 7 x 5 blocks, the last column 11
    // pixels wide and the last row 5 high. Pixels beyond the layer edge in those blocks must not
    // be counted.
    l.width = 203;
    l.height = 101;
    l.pixelType = c.type;
    l.layerType = 1;
    l.blockWidth = 32;
    l.blockHeight = 24;
    l.pattern = c.pattern;
    l.a = c.a;
    l.b = c.b;
    l.c = c.pattern == KTC_IMAGE_RAMP ? 0.5 : 0.0;
    l.cell = 7;
    l.seed = 99 + (uint64_t)c.type;
    std::string where = "type " + std::to_string(c.type) + " pattern " + std::to_string(c.pattern) + " skip " +
                        std::to_string(c.sx) + "x" + std::to_string(c.sy);
    // The test name ends in the index of the case, as in "equalThePlainReference/3". Cutting off
    // the prefix leaves "3", which gives each case its own file.
    std::string file = tempPath(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
                                    .substr(std::string("equalThePlainReference/").size()) + ".img");
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:Layer_1)").c_str(), nullptr, &err, 4, 1, 25, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Stays null for cases without an ignore value, and is handed to the option call as it is.
    Kgda_BaseData *ignore = nullptr;
    if (c.ignore) {
        ignore = kgda_BaseDataCreate(1, 1, KPIX_F64, 1, 0, &err);
        KGDA_F64(ignore, 0, 0) = c.ignoreValue;
    }
    // The options are a variable argument list, so the closing 0 is needed to end it.
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_SKIP, c.sx, c.sy, KIMG_OPTION_IGNORE, ignore, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerComputeStatistics(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Released only after the computation, so the value object is alive for as long as the layer
    // may look at it.
    kgda_BaseDataDelete(ignore, nullptr);
    kimg_LayerClose(layer, nullptr);

    /* Read back through a fresh open: the results are in the file. */
    layer = kimg_LayerOpen((file + "(:Layer_1)").c_str(), nullptr, &err, 0);
    // With a null record argument the call returns a heap record, which this test has to free.
    Ksta_Statistics *s = kimg_StatisticsRead(layer, nullptr, &err);
    ASSERT_NE(s, nullptr) << reportText(err);
    Ksta_Histogram *h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
    ASSERT_NE(h, nullptr) << reportText(err);
    Reference r = reference(l, c.sx, c.sy, c.ignore, c.ignoreValue);
    EXPECT_EQ(s->pixelCount, r.n) << where;
    EXPECT_EQ(s->skipX, c.sx);
    EXPECT_EQ(s->skipY, c.sy);
    expectClose(r.minimum, s->minimum, "minimum", where);
    expectClose(r.maximum, s->maximum, "maximum", where);
    expectClose(r.mean, s->mean, "mean", where);
    expectClose(r.stddev, s->stddev, "stddev", where);
    expectClose(r.median, s->median, "median", where);
    expectClose(r.mode, s->mode, "mode", where);
    EXPECT_EQ(h->binFunctionType, r.binType) << where;
    // A fatal check, because the loop below uses the file's bin count to index the reference bins.
    ASSERT_EQ((size_t)h->binCount, r.bins.size()) << where;
    // When the ignore value removes every pixel there is no data range, so the limits are not
    // compared.
    if (r.n > 0) {
        EXPECT_EQ(h->minLimit, r.binMin) << where;
        EXPECT_EQ(h->maxLimit, r.binMax) << where;
    }
    // The count goes up only for bins that differ, and just the first three are printed, which
    // keeps a wholly wrong histogram readable.
    int differing = 0;
    for (int32_t b = 0; b < h->binCount; b++)
        if (h->bins[b] != r.bins[(size_t)b] && differing++ < 3)
            ADD_FAILURE() << "bin " << b << " of " << where << ": " << h->bins[b] << " instead of " << r.bins[(size_t)b];
    /* The record is one heap block: kmsc_HeapFree frees it whole. */
    kmsc_HeapFree(s);
    ksta_HistogramDelete(h);
    kimg_LayerClose(layer, nullptr);
}

// The types cover both kinds of bins, and the complex case covers counting by magnitude. Skips of
// 7 and 30 leave 29 columns and 4 rows, 116 pixels, so many bins stay empty. Adding a case in the
// middle shifts the indexes of the later ones, and with them their file names.
INSTANTIATE_TEST_SUITE_P(
    SeededImages, LayerStatistics,
    ::testing::Values(StatsCase{KPIX_U8, KTC_IMAGE_NOISE, 0, 256, 1, 1, false, 0},
                      StatsCase{KPIX_U8, KTC_IMAGE_NOISE, 0, 256, 3, 2, false, 0},
                      StatsCase{KPIX_U8, KTC_IMAGE_NOISE, 40, 90, 7, 30, false, 0},
                      StatsCase{KPIX_U8, KTC_IMAGE_CHECKERBOARD, 10, 200, 1, 1, true, 10},
                      StatsCase{KPIX_U8, KTC_IMAGE_CONSTANT, 7, 0, 1, 1, true, 7}, /* nothing counted */
                      StatsCase{KPIX_S8, KTC_IMAGE_NOISE, -128, 128, 2, 2, false, 0},
                      StatsCase{KPIX_U1, KTC_IMAGE_NOISE, 0, 2, 1, 1, false, 0},
                      StatsCase{KPIX_U4, KTC_IMAGE_RAMP, 0, 0.1, 4, 1, false, 0},
                      StatsCase{KPIX_U16, KTC_IMAGE_NOISE, 100, 4195, 1, 1, false, 0},
                      StatsCase{KPIX_U16, KTC_IMAGE_NOISE, 100, 4195, 5, 3, false, 0},
                      StatsCase{KPIX_S32, KTC_IMAGE_RAMP, -50000, 1000, 1, 1, true, -50000},
                      StatsCase{KPIX_F32, KTC_IMAGE_NOISE, -1.5, 2.5, 2, 3, false, 0},
                      StatsCase{KPIX_F64, KTC_IMAGE_CONSTANT, 3.25, 0, 1, 1, false, 0}, /* min = max */
                      StatsCase{KPIX_C64, KTC_IMAGE_NOISE, -10, 10, 1, 1, false, 0}));

// Writes a 70 x 50 layer named "L" in 16 x 16 blocks, so blocks at the right and lower edges are
// partly filled. The ASSERT leaves only this helper; a caller goes on even if the write failed.
static void writeSmall(const std::string &file, int32_t type)
{
    Ktc_ImageLayer l = {};
    l.name = "L";
    l.width = 70;
    l.height = 50;
    l.pixelType = type;
    l.blockWidth = 16;
    l.blockHeight = 16;
    l.pattern = KTC_IMAGE_NOISE;
    l.b = 200;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr);
}

TEST(StatisticsRead, reportsALayerWithoutStatisticsAndFillsAGivenRecord)
{
    std::string file = tempPath("none.img");
    writeSmall(file, KPIX_U8);
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    // Both reads come before any computation, so each must return null and leave a report.
    EXPECT_EQ(kimg_StatisticsRead(layer, nullptr, &err), nullptr);
    EXPECT_NE(reportText(err).find("has no statistics"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kimg_HistogramRead(layer, nullptr, nullptr, -1, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerComputeStatistics(layer, &err);
    ASSERT_EQ(err, nullptr);
    // A record supplied by the caller is filled in place and its own address returned, so there is
    // nothing to free afterwards.
    Ksta_Statistics mine;
    EXPECT_EQ(kimg_StatisticsRead(layer, &mine, &err), &mine);
    EXPECT_EQ(mine.pixelCount, 70.0 * 50.0);
    EXPECT_GE(mine.minimum, 0.0);
    EXPECT_LE(mine.maximum, 200.0);
    kimg_LayerClose(layer, nullptr);
    // Deleting null is allowed, which lets cleanup code skip the check.
    ksta_StatisticsDelete(nullptr);
    ksta_HistogramDelete(nullptr);
}

TEST(ComputeStatistics, showsProgressAndRefusesReadOnlyAndBadSkips)
{
    std::string file = tempPath("meter.img");
    writeSmall(file, KPIX_S16);
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("Statistics", "test", 0, &err);
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_METER, meter, 0);
    kimg_LayerComputeStatistics(layer, &err);
    ASSERT_EQ(err, nullptr);
    // The last value shown must be the full 100, not merely the last step before the end.
    EXPECT_EQ(ktc_MeterLastPercent(), 100.0);
    kmet_MeterInfoDestroy(meter, &err);
    // Only the column skip is bad here; one factor below 1 is enough to refuse the pair.
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_SKIP, 0, 2, 0);
    EXPECT_NE(reportText(err).find("below 1"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
    // Computing stores its results in the file, so a layer opened for reading must be refused.
    layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, KIMG_OPEN_READONLY, 0);
    kimg_LayerComputeStatistics(layer, &err);
    EXPECT_NE(reportText(err).find("reading only"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerComputeStatistics(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, nullptr);
}

TEST(ComputeStatistics, leaksNothingWhereverAnAllocationFails)
{
    std::string file = tempPath("heap.img");
    writeSmall(file, KPIX_F32);
    // The forced failures would otherwise fill the test output with printed reports.
    ktc_PrintedReportsQuiet(1);
    Kerr_ErrorReport *err = nullptr;
    // The steps run again for each failing allocation, so they must cope with any of them
    // returning null. Each step deletes its report at once; one left behind would count as a leak
    // and be carried into the next call.
    int failures = failEachAllocationWithoutLeak(200, [&] {
        Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
        kerr_DeleteErrorReportEx(&err);
        if (layer) {
            kimg_LayerComputeStatistics(layer, &err);
            kerr_DeleteErrorReportEx(&err);
            // A failed read returns null, which the delete accepts, so no branch is needed.
            ksta_StatisticsDelete(kimg_StatisticsRead(layer, nullptr, &err));
            kerr_DeleteErrorReportEx(&err);
            ksta_HistogramDelete(kimg_HistogramRead(layer, nullptr, nullptr, -1, &err));
            kerr_DeleteErrorReportEx(&err);
        }
        // Runs outside the null check on purpose: after a failed open this closes a null layer.
        kimg_LayerClose(layer, &err);
        kerr_DeleteErrorReportEx(&err);
    });
    // Guards against a run that ends after the first few allocations and so never gets into the
    // computation.
    EXPECT_GT(failures, 4);
    // The quiet setting outlives this test, so it is put back for the ones that follow.
    ktc_PrintedReportsQuiet(0);
}

TEST(ComputeStatistics, leavesOutNonFiniteValuesAndCopesWithTheDoubleLimits)
{
    std::string file = tempPath("extremes.img");
    Ktc_ImageLayer l = {};
    l.name = "L";
    l.width = 4;
    l.height = 2;
    l.pixelType = KPIX_F64;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(4, 2, KPIX_F64, &err);
    // Five of the eight values are finite. The range from -1.7e308 to 1.7e308 is 3.4e308, more
    // than a double can hold, so a plain maximum minus minimum would become infinite.
    const double v[8] = {1.7e308, -1.7e308, NAN, INFINITY, 0.0, -INFINITY, 1.0, 1.7e308};
    memcpy(rect->data, v, sizeof v);
    kimg_LayerWrite(layer, 0, 0, 4, 2, rect, &err);
    kimg_LayerComputeStatistics(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Ksta_Statistics *s = kimg_StatisticsRead(layer, nullptr, &err);
    Ksta_Histogram *h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(s->pixelCount, 5.0);
    EXPECT_EQ(s->minimum, -1.7e308);
    EXPECT_EQ(s->maximum, 1.7e308);
    /* -1.7e308 in bin 0, 0 and 1 in the middle bin, the maxima in the last. */
    EXPECT_EQ(h->bins[0], 1.0);
    // Zero lies halfway through the range, and 0.5 * 256 is 128. One is so small against the range
    // that it falls in the same bin.
    EXPECT_EQ(h->bins[128], 2.0);
    EXPECT_EQ(h->bins[255], 2.0);
    // The bin width, 3.4e308 / 256, is written as 1.7e308 / 128 so that the expected value does
    // not overflow. Bins 128 and 255 both hold two values, and the earlier one wins.
    EXPECT_EQ(s->mode, -1.7e308 + (128 + 0.5) * (1.7e308 / 128)) << "the middle bin holds the most";
    ksta_StatisticsDelete(s);
    ksta_HistogramDelete(h);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
}

TEST(ComputeStatistics, medianAndModeTakeTheFirstBinOnTies)
{
    /* Four 0s and four 9s: the cumulative count reaches half at bin 0, and
     * bins 0 and 9 are equally full. */
    std::string file = tempPath("ties.img");
    Ktc_ImageLayer l = {};
    l.name = "L";
    l.width = 4;
    l.height = 2;
    l.pixelType = KPIX_U8;
    l.pattern = KTC_IMAGE_CHECKERBOARD;
    l.a = 9;
    l.b = 0;
    // Cells of one pixel make neighbours alternate, which gives four pixels of each value in the 4
    // x 2 layer.
    l.cell = 1;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    kimg_LayerComputeStatistics(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Ksta_Statistics s;
    kimg_StatisticsRead(layer, &s, &err);
    EXPECT_EQ(s.median, 0.0);
    EXPECT_EQ(s.mode, 0.0);
    EXPECT_EQ(s.mean, 4.5);
    // Each pixel is exactly 4.5 away from the mean, so the deviation is 4.5 too.
    EXPECT_EQ(s.stddev, 4.5);
    kimg_LayerClose(layer, nullptr);
}

/* A layer wider than one read tile (2048 pixels here): the statistics are
 * those of the whole layer, the column skip running on across tiles. */
TEST(ComputeStatistics, wideLayersAreCountedTileByTile)
{
    // One type with direct bins and one with linear bins, whose limits must come from all tiles
    // together.
    for (int32_t type : {KPIX_U8, KPIX_F32}) {
        Ktc_ImageLayer l = {};
        l.name = "L";
        l.width = 5000;
        l.height = 7;
        l.pixelType = type;
        l.blockWidth = 64;
        l.blockHeight = 2048;
        l.pattern = KTC_IMAGE_NOISE;
        l.b = 250;
        l.seed = 5;
        std::string file = tempPath("wide" + std::to_string(type) + ".img");
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
        // 2048 is no multiple of 3, so the count must carry over between tiles. The last column
        // counted in the first tile is 2046 and the next is 2049, at offset 1 of the second tile;
        // starting afresh there would count column 2048. In all, 1667 columns and 4 rows give 6668
        // pixels.
        kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_SKIP, 3, 2, 0);
        kimg_LayerComputeStatistics(layer, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        Ksta_Statistics s;
        kimg_StatisticsRead(layer, &s, &err);
        Ksta_Histogram *h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
        ASSERT_NE(h, nullptr);
        Reference r = reference(l, 3, 2, false, 0);
        std::string where = "wide layer of type " + std::to_string(type);
        EXPECT_EQ(s.pixelCount, r.n) << where;
        expectClose(r.minimum, s.minimum, "minimum", where);
        expectClose(r.maximum, s.maximum, "maximum", where);
        expectClose(r.mean, s.mean, "mean", where);
        expectClose(r.stddev, s.stddev, "stddev", where);
        expectClose(r.median, s.median, "median", where);
        int differing = 0;
        for (int32_t b = 0; b < h->binCount; b++) differing += h->bins[b] != r.bins[(size_t)b];
        EXPECT_EQ(differing, 0) << where;
        ksta_HistogramDelete(h);
        kimg_LayerClose(layer, nullptr);
    }
}

/* Blocks never written read as zeros, and the statistics count them so: a
 * 150 x 70 unsigned 8-bit layer in 64 x 32 blocks with only every other
 * block stored, against counts of the pixels read back whole, with and
 * without skip factors. */
TEST(ComputeStatistics, blocksNeverWrittenCountAsTheZerosTheyReadAs)
{
    const std::string file = tempPath("sparse.img");
    Kerr_ErrorReport *err = nullptr;
    // The store interface writes single blocks, which makes it possible to leave some out.
    Kimg_Store *store = kimg_StoreOpen(file.c_str(), KIMG_STORE_CREATE, &err);
    ASSERT_NE(store, nullptr) << reportText(err);
    Kimg_StoreLayer st = {};
    snprintf(st.name, sizeof st.name, "L");
    st.width = 150;
    st.height = 70;
    st.pixelType = KPIX_U8;
    st.layerType = 1;
    st.blockWidth = 64;
    st.blockHeight = 32;
    kimg_StoreBatchBegin(store, &err);
    kimg_StoreLayerAdd(store, &st, &err);
    std::vector<uint8_t> block(kimg_BlockBytes(&st));
    for (int32_t br = 0; br < 3; br++)
        for (int32_t bc = 0; bc < 3; bc++) {
            // Blocks with an odd sum of row and column are left out: four of the nine.
            if ((br + bc) % 2 == 1) continue;
            // Stored values run from 1 to 250 and are never 0, so a zero read back can only come
            // from a block left out. For block row 0, column 2 the first byte is 1 + 26 = 27.
            for (size_t i = 0; i < block.size(); i++) block[i] = (uint8_t)(1 + (i * 7 + (size_t)bc * 13 + (size_t)br) % 250);
            kimg_StoreBlockWrite(store, &st, 0, br, bc, block.data(), &err);
        }
    kimg_StoreBatchCommit(store, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The store is finished before the same file is opened again as a layer.
    kimg_StoreFinish(store, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);

    for (int32_t skip : {1, 3}) {
        Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
        ASSERT_NE(layer, nullptr) << reportText(err);
        Kimg_PixelRect *rect = kimg_PixelRectCreate(150, 70, KPIX_U8, &err);
        kimg_LayerRead(layer, 0, 0, 150, 70, rect, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        // The expected counts come from the pixels as the layer reads them, so this checks that
        // reading and counting agree on the missing blocks.
        std::vector<double> want(256, 0.0);
        for (int32_t y = 0; y < 70; y += skip)
            for (int32_t x = 0; x < 150; x += skip) want[rect->data[(size_t)y * 150 + (size_t)x]] += 1;
        kimg_PixelRectDelete(rect, nullptr);
        // Without this check the test could pass with no missing block in play. With skip 1 the
        // zeros number 2048 + 2048 + 704 + 384 = 5184.
        EXPECT_GT(want[0], 0.0) << "the blocks never written hold zeros";
        kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_SKIP, skip, skip, 0);
        kimg_LayerComputeStatistics(layer, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        Ksta_Histogram *h = kimg_HistogramRead(layer, nullptr, nullptr, -1, &err);
        ASSERT_NE(h, nullptr) << reportText(err);
        // Must be fatal, since the loop below reads 256 bins.
        ASSERT_EQ(h->binCount, 256);
        int differing = 0;
        for (int32_t b = 0; b < 256; b++)
            if (h->bins[b] != want[(size_t)b] && differing++ < 3)
                ADD_FAILURE() << "skip " << skip << " bin " << b << ": " << h->bins[b] << " instead of " << want[(size_t)b];
        ksta_HistogramDelete(h);
        kimg_LayerClose(layer, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
}
