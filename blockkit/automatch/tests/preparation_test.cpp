// Image preparation: level counts of blocks of known sizes, grey stretch and
// interest thresholds of layers whose statistics are known by construction,
// the low-contrast warning shown and kept out of the caller's report,
// statistics and pyramid layers stored in the files, the layer index rules,
// refused layers and missing files.
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/tests/support/image_test_files.h"
#include "host/sensorlib/kpho_pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// Writes small synthetic images into the temporary folder, runs the preparation stage over them
// and compares the fields it fills with values worked out from the layer contents. A test calls
// writeImage first, builds a TieRun over the returned paths, changes single settings, and then
// calls ReadImageStatis for one image or EnsurePyramidAndStatis for the whole run. The order
// matters because the TieRun constructor runs SetInitPa, which would replace a TopLevelSize set
// earlier. Results come back through the shared settings record, the image records, the error
// report chain and the list of printed reports.
static std::string tempPath(const std::string &leaf) { return testTempPath("automatch_prep_", leaf); }

// Blocks, cell and seed are fixed, so two calls with equal arguments describe equal content. a and
// b are the two checkerboard values or the noise bounds; a constant layer uses a alone. The name
// pointer is stored as given, so the string must live until the file is written.
static Ktc_ImageLayer layerOf(const char *name, int32_t w, int32_t h, int32_t type, int32_t pattern, double a,
                              double b)
{
    Ktc_ImageLayer l = {};
    l.name = name;
    l.width = w;
    l.height = h;
    l.pixelType = type;
    l.layerType = 1;
    l.blockWidth = 64;
    l.blockHeight = 64;
    l.pattern = pattern;
    l.a = a;
    l.b = b;
    l.cell = 4;
    l.seed = 11;
    return l;
}

// Returns the path even when writing fails: the EXPECT records the failure and the test goes on,
// to fail again where the file is read.
static std::string writeImage(const std::string &leaf, const std::vector<Ktc_ImageLayer> &layers)
{
    std::string file = tempPath(leaf);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), layers.data(), (int32_t)layers.size(), nullptr, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return file;
}

/* A run's records over the given files, as the caller leaves them after
 * SetInitPa. */
struct TieRun {
    TieMatchParameters settings = {};
    std::vector<TieMatchImage> images;
    // Owns the characters that the FileName pointers in images refer to. Changing these strings,
    // or using a copy of the TieRun after the original is gone, would leave the pointers dangling.
    std::vector<std::string> files;

    explicit TieRun(const std::vector<std::string> &names) : files(names)
    {
        // The count is set before SetInitPa, which leaves it as the caller gave it.
        settings.ImageCount = (int16_t)names.size();
        SetInitPa(&settings);
        images.assign(names.size(), TieMatchImage{});
        // The pointers are taken from the member files and not from names, which is usually a
        // temporary that dies at the end of the statement building the run.
        for (size_t i = 0; i < names.size(); i++) images[i].FileName = (char *)files[i].c_str();
    }
};

// Searches the captured printed reports for the warning sentence. The file name is part of the
// search text, so a warning about another image does not count.
static int32_t contrastWarnings(const std::string &file)
{
    int32_t n = 0;
    std::string text = "The contrast of image " + file + " is very low, it may cause undesirable results.";
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
        if (std::string(ktc_PrintedReportText(i)).find(text) != std::string::npos) n++;
    return n;
}

struct LevelCase {
    const char *name;
    std::vector<std::pair<int32_t, int32_t>> sizes; /* columns, rows per image */
    int16_t topLevelSize;                            /* 0: as SetInitPa sets it */
    // Includes the full-size level, so an image that is never halved has the value 1.
    int32_t expectedLevels;
};

class LevelCounts : public ::testing::TestWithParam<LevelCase> {};

// Writes one file per size, prepares them as one run and checks the common level count together
// with the dimensions read back from the files.
TEST_P(LevelCounts, followTheSmallestImage)
{
    const LevelCase &c = GetParam();
    std::vector<std::string> files;
    // The case name and the index in the leaf keep the files of different cases and of one case
    // apart.
    for (size_t i = 0; i < c.sizes.size(); i++)
        files.push_back(writeImage(std::string(c.name) + "_" + std::to_string(i) + ".img",
                                   {layerOf("band", c.sizes[i].first, c.sizes[i].second, KPIX_U8, KTC_IMAGE_NOISE,
                                            0, 255)}));
    TieRun run(files);
    // Must follow the construction of the run, since SetInitPa sets TopLevelSize to 250. A zero in
    // the case keeps that value.
    if (c.topLevelSize) run.settings.TopLevelSize = c.topLevelSize;
    Kerr_ErrorReport *err = nullptr;
    EnsurePyramidAndStatis(run.images.data(), &run.settings, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(run.settings.LevelCount, c.expectedLevels) << c.name;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        EXPECT_EQ(run.images[i].Columns, c.sizes[i].first);
        EXPECT_EQ(run.images[i].Rows, c.sizes[i].second);
    }
}

// The size that counts is the mean of columns and rows, halved while it stays at or above the top
// level size. 1000 goes to 500 and 250, which gives 3 levels; 999 would reach 249.75 at the second
// halving, which gives 2. 400 x 500 has a mean of 450 and its half, 225, is already too small, so
// 1 level remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelCounts,
    ::testing::Values(LevelCase{"square1000", {{1000, 1000}}, 0, 3}, LevelCase{"square999", {{999, 999}}, 0, 2},
                      /* (7936 + 64) / 2 = 4000 counts 4 halvings; with a 1 000 x 1 000 image the block uses 3 */
                      LevelCase{"mixed", {{7936, 64}, {1000, 1000}}, 0, 3},
                      LevelCase{"long", {{7936, 64}}, 0, 5}, LevelCase{"small", {{400, 500}}, 0, 1},
                      /* a top level of 1 pixel would need 9 levels: the run uses the 8 it can hold */
                      LevelCase{"deep", {{500, 500}}, 1, 8}),
    [](const ::testing::TestParamInfo<LevelCase> &i) { return std::string(i.param.name); });

struct StretchCase {
    const char *name;
    int32_t pixelType;
    int32_t pattern;
    double a, b;          /* checkerboard values, or the constant */
    // Whether exactly one low-contrast warning is expected; otherwise there must be none.
    bool warned;
};

class Stretches : public ::testing::TestWithParam<StretchCase> {};

/* Checkerboards of equal halves have minimum a, maximum b and a population
 * standard deviation of (b - a) / 2; a constant layer has none. */
TEST_P(Stretches, giveTheClosedFormThresholds)
{
    const StretchCase &c = GetParam();
    // The case name is part of the leaf, so the cases never share a file, nor statistics stored in
    // one.
    std::string file = writeImage(std::string("stretch_") + c.name + ".img",
                                  {layerOf("band", 64, 64, c.pixelType, c.pattern, c.a, c.b)});
    TieRun run({file});
    ktc_PrintedReportsQuiet(1);
    // The list of printed reports outlives a single test, so it is emptied before the call;
    // otherwise reports from an earlier case could shift index 0, which is read below.
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    ReadImageStatis(&run.images[0], &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);

    // A constant layer holds only the value a, so b is left out of the maximum.
    double minimum = c.a, maximum = c.pattern == KTC_IMAGE_CONSTANT ? c.a : c.b;
    double stddev = (maximum - minimum) / 2;
    double scale = 1, offset = 0;
    // 8-bit unsigned layers keep their grey values; other types are mapped linearly onto 0..255.
    // Equal minimum and maximum keep scale 1 and offset 0, which avoids a division by zero. For
    // 100..4195 the scale is 255 / 4095, about 0.0623.
    if (c.pixelType != KPIX_U8 && maximum != minimum) {
        scale = 255 / (maximum - minimum);
        offset = -minimum * scale;
    }
    // The spread is taken after the stretch. A stretched checkerboard spans 0..255 whatever its
    // type, so t is 127.5 + 4 = 131.5 for all of them and the candidate threshold is about 949.
    double t = stddev * scale + 4;
    // The two branches meet at t = 19, where the exponent is 2 and both give 361. Above that the
    // exponent sinks towards 1, so the threshold grows more slowly than the square: the 20..220
    // case has t = 104, exponent about 1.505 and a threshold near 1087.
    double candidate = t < 19 ? t * t : std::pow(t, 1 + std::pow(0.992, t - 19));
    EXPECT_NEAR(run.images[0].StretchScale, scale, 1e-12);
    EXPECT_NEAR(run.images[0].StretchOffset, offset, 1e-9);
    // The tolerance is relative because the thresholds of the cases reach from 16 to over 1000.
    // The other two are fixed multiples of this one, 2 and 1.25.
    EXPECT_NEAR(run.images[0].CandidateInterestThreshold, candidate, candidate * 1e-6);
    EXPECT_NEAR(run.images[0].InterestThreshold, 2 * candidate, candidate * 2e-6);
    EXPECT_NEAR(run.images[0].BackInterestThreshold, 1.25 * candidate, candidate * 2e-6);
    EXPECT_EQ(contrastWarnings(file), c.warned ? 1 : 0);
    if (c.warned) {
        // Stops the test before index 0 is read from an empty list.
        ASSERT_GE(ktc_PrintedReportCount(), 1);
        EXPECT_EQ(ktc_PrintedReportMode(0), 0);
        EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("ReadImageStatis"), std::string::npos);
        EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("[1]"), std::string::npos);
    }
    ktc_PrintedReportsClear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stretches,
    ::testing::Values(StretchCase{"u16", KPIX_U16, KTC_IMAGE_CHECKERBOARD, 100, 4195, false},
                      /* standard deviation 9.5: t = 13.5, thresholds 182.25, 364.5, 227.8 */
                      StretchCase{"u8low", KPIX_U8, KTC_IMAGE_CHECKERBOARD, 100, 119, true},
                      StretchCase{"u8", KPIX_U8, KTC_IMAGE_CHECKERBOARD, 20, 220, false},
                      /* minimum equal to maximum: stretch 1 and 0, v = 0, thresholds 16, 32, 20 */
                      StretchCase{"u16constant", KPIX_U16, KTC_IMAGE_CONSTANT, 700, 700, true},
                      StretchCase{"s8", KPIX_S8, KTC_IMAGE_CHECKERBOARD, -100, 27, false},
                      StretchCase{"u4", KPIX_U4, KTC_IMAGE_CHECKERBOARD, 2, 13, false},
                      StretchCase{"s32", KPIX_S32, KTC_IMAGE_CHECKERBOARD, -70000, 90000, false},
                      StretchCase{"f32", KPIX_F32, KTC_IMAGE_CHECKERBOARD, -0.5, 0.75, false},
                      StretchCase{"f64", KPIX_F64, KTC_IMAGE_CHECKERBOARD, 1e5, 1e5 + 3, false}),
    [](const ::testing::TestParamInfo<StretchCase> &i) { return std::string(i.param.name); });

// Compares with literal numbers, so it does not depend on the formula repeated in the Stretches
// test. The layer is 8-bit, so the scale stays 1 and the spread is (119 - 100) / 2; the back
// threshold is 1.25 * 182.25 = 227.8125.
TEST(ReadImageStatis, closedFormOfTheLowContrastCase)
{
    std::string file = writeImage("low.img", {layerOf("band", 32, 32, KPIX_U8, KTC_IMAGE_CHECKERBOARD, 100, 119)});
    TieRun run({file});
    ktc_PrintedReportsQuiet(1);
    Kerr_ErrorReport *err = nullptr;
    ReadImageStatis(&run.images[0], &run.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_FLOAT_EQ(run.images[0].CandidateInterestThreshold, 182.25f);
    EXPECT_FLOAT_EQ(run.images[0].InterestThreshold, 364.5f);
    EXPECT_FLOAT_EQ(run.images[0].BackInterestThreshold, 227.8125f);
}

struct RefusedCase {
    const char *name;
    int32_t pixelType;
};

class RefusedTypes : public ::testing::TestWithParam<RefusedCase> {};

// A refused layer gives a chain of two reports: the outer one names the file, the inner one, from
// ReadImageStatis, names the layer and the reason.
TEST_P(RefusedTypes, areReportedWithTheLayerName)
{
    const RefusedCase &c = GetParam();
    std::string file = writeImage(std::string("refused_") + c.name + ".img",
                                  {layerOf("band", 16, 16, c.pixelType, KTC_IMAGE_CHECKERBOARD, 0, 1)});
    TieRun run({file});
    // The baseline is taken after the run is built and compared after the report is deleted, so
    // blocks left behind by the failing call would show.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EnsurePyramidAndStatis(run.images.data(), &run.settings, nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "EnsureImagePyramid");
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "ReadImageStatis failed with " + file + "!");
    // The inner report belongs to the chain of err and must not be used after err is deleted
    // below.
    const Kerr_ErrorReport *inner = kerr_ErrorReportPrevious(err);
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(inner), "ReadImageStatis");
    EXPECT_EQ(kerr_ErrorReportSeverity(inner), 2);
    EXPECT_EQ(std::string(kerr_ErrorReportText(inner)),
              "Image layer " + file + "(:band) has the unsupported image type!");
    // The level count keeps its initial zero when an image fails.
    EXPECT_EQ(run.settings.LevelCount, 0);
    // Deleting the outer report has to free the inner one too, or the block count below would not
    // return to the baseline.
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// One- and two-bit layers are refused, while the four-bit type is accepted, as the u4 case of
// Stretches shows.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedTypes,
                         ::testing::Values(RefusedCase{"c64", KPIX_C64}, RefusedCase{"c128", KPIX_C128},
                                           RefusedCase{"u1", KPIX_U1}, RefusedCase{"u2", KPIX_U2}),
                         [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// Takes a name of the form file(:layer). A layer that cannot be opened counts as having no
// statistics.
static bool hasStatistics(const std::string &layerName)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName.c_str(), nullptr, &err, 0);
    if (err) {
        kerr_DeleteErrorReportEx(&err);
        return false;
    }
    Ksta_Statistics *s = kimg_StatisticsRead(layer, nullptr, &err);
    // Evaluated before the report and the statistics are released, since it depends on both
    // pointers.
    bool ok = !err && s;
    kerr_DeleteErrorReportEx(&err);
    kmsc_HeapFree(s);
    kimg_LayerClose(layer, nullptr);
    return ok;
}

TEST(EnsurePyramidAndStatis, storesStatisticsAndPyramidLayersWithoutAReport)
{
    std::string a = writeImage("store_a.img", {layerOf("band", 300, 200, KPIX_U8, KTC_IMAGE_NOISE, 0, 255)});
    std::string b = writeImage("store_b.img", {layerOf("band", 260, 180, KPIX_U16, KTC_IMAGE_NOISE, 0, 4000)});
    // The fresh file must lack statistics and, by the check that follows, pyramid layers;
    // otherwise finding them afterwards would prove nothing about the call.
    ASSERT_FALSE(hasStatistics(a + "(:band)"));
    Kerr_ErrorReport *err = nullptr;
    ASSERT_NE(kpho_PyramidLayersCheck(a.c_str(), &err), 0);
    TieRun run({a, b});
    int64_t live = ktc_HeapLiveBlocks();
    EnsurePyramidAndStatis(run.images.data(), &run.settings, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_TRUE(hasStatistics(a + "(:band)"));
    EXPECT_TRUE(hasStatistics(b + "(:band)"));
    EXPECT_EQ(kpho_PyramidLayersCheck(a.c_str(), &err), 0);
    EXPECT_EQ(kpho_PyramidLayersCheck(b.c_str(), &err), 0);
    // The means are 250 and 220, and half of either is below the top level size of 250, so only
    // the full-size level is used even though pyramid layers are stored in the files.
    EXPECT_EQ(run.settings.LevelCount, 1);
    // 16-bit noise spread over up to 4000 grey values has to be compressed into 0..255, so the
    // scale lies between 0 and 1.
    EXPECT_GT(run.images[1].StretchScale, 0.0);
    EXPECT_LT(run.images[1].StretchScale, 1.0);
}

// Both values count layers from zero.
struct IndexCase {
    int8_t given, expected;
};

class LayerIndices : public ::testing::TestWithParam<IndexCase> {};

/* The second layer is brighter, so the stretch tells which layer was read. */
TEST_P(LayerIndices, nameAnExistingLayer)
{
    const IndexCase c = GetParam();
    // The two layers also differ in size, so Columns tells them apart independently of the
    // stretch.
    std::string file = writeImage("layers_" + std::to_string(c.given + 1) + ".img", {layerOf("first", 40, 30, KPIX_U16, KTC_IMAGE_CHECKERBOARD, 0, 100),
                                                 layerOf("second", 50, 20, KPIX_U16, KTC_IMAGE_CHECKERBOARD, 0, 200)});
    TieRun run({file});
    run.settings.LayerIndex = c.given;
    Kerr_ErrorReport *err = nullptr;
    ReadImageStatis(&run.images[0], &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The corrected index is written back into the settings and is not merely used for this image.
    EXPECT_EQ(run.settings.LayerIndex, c.expected);
    EXPECT_EQ(run.images[0].Columns, c.expected == 0 ? 40 : 50);
    // 255 / 100 = 2.55 for the first layer and 255 / 200 = 1.275 for the second.
    EXPECT_NEAR(run.images[0].StretchScale, c.expected == 0 ? 2.55 : 1.275, 1e-12);
}

// The file has layers 0 and 1: larger indices fall to the last layer, and a negative one rises to
// the first.
INSTANTIATE_TEST_SUITE_P(Cases, LayerIndices,
                         ::testing::Values(IndexCase{0, 0}, IndexCase{1, 1}, IndexCase{2, 1}, IndexCase{5, 1},
                                           IndexCase{-1, 0}),
                         [](const ::testing::TestParamInfo<IndexCase> &i) {
                             // Adding 1 keeps the minus sign of -1 out of the name, as gtest
                             // accepts only letters, digits and underscores there.
                             return "index" + std::to_string(i.param.given + 1);
                         });

// The settings are shared by the run, so image order matters: the one-layer file lowers index 2 to
// 0, and the second image is then read at layer 0 although it has a layer 2. Its layers are 41, 42
// and 43 wide, so 41 columns identify l1.
TEST(EnsurePyramidAndStatis, aLoweredLayerIndexHoldsForLaterImages)
{
    std::string one = writeImage("one_layer.img", {layerOf("only", 40, 30, KPIX_U8, KTC_IMAGE_NOISE, 0, 255)});
    std::string three = writeImage("three_layers.img",
                                   {layerOf("l1", 41, 30, KPIX_U8, KTC_IMAGE_NOISE, 0, 255),
                                    layerOf("l2", 42, 30, KPIX_U8, KTC_IMAGE_NOISE, 0, 255),
                                    layerOf("l3", 43, 30, KPIX_U8, KTC_IMAGE_NOISE, 0, 255)});
    TieRun run({one, three});
    run.settings.LayerIndex = 2; /* the strategy's layer number 3 */
    Kerr_ErrorReport *err = nullptr;
    EnsurePyramidAndStatis(run.images.data(), &run.settings, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(run.settings.LayerIndex, 0);
    EXPECT_EQ(run.images[1].Columns, 41);
}

TEST(EnsurePyramidAndStatis, aMissingFileStopsTheRunNamingIt)
{
    std::string good = writeImage("before_missing.img", {layerOf("band", 40, 30, KPIX_U8, KTC_IMAGE_NOISE, 0, 255)});
    // Only the path is built; nothing is written there.
    std::string missing = tempPath("no_such_file.img");
    TieRun run({good, missing});
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    EnsurePyramidAndStatis(run.images.data(), &run.settings, nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "ReadImageStatis failed with " + missing + "!");
    const Kerr_ErrorReport *inner = kerr_ErrorReportPrevious(err);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(std::string(kerr_ErrorReportText(inner)), "Can not get layer name from " + missing + "!");
    EXPECT_NE(kerr_ErrorReportPrevious(inner), nullptr) << "the host's report is chained";
    EXPECT_EQ(run.images[0].Columns, 40) << "the image before the failure keeps its values";
    EXPECT_EQ(run.settings.LevelCount, 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(ReadImageStatis, aSixteenBitLayerOfKnownSpread)
{
    /* minimum 100, maximum 4 195 and a spread near 300: the stretch maps the
     * range onto 0..255 (scale 0.0623, offset -6.23), v near 18.9, and the
     * candidate threshold is t^(1 + 0.992^(t - 19)) */
    const int32_t side = 64;
    // The constant layer only provides a file of the right shape and type; its pixels are replaced
    // below.
    std::string file = writeImage("spread16.img", {layerOf("band", side, side, KPIX_U16, KTC_IMAGE_CONSTANT, 0, 0)});
    std::vector<uint16_t> values((size_t)side * side);
    // Alternating 1848 and 2448 gives a mean of 2148 and a spread of 300. The two outliers set
    // below fix the range and raise the spread only to about 303, which times 255 / 4095 is about
    // 18.9.
    for (size_t i = 0; i < values.size(); i++) values[i] = i % 2 ? 2448 : 1848;
    values[0] = 100;
    values[1] = 4195;
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:band)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(side, side, KPIX_U16, &err);
    std::copy(values.begin(), values.end(), (uint16_t *)rect->data);
    kimg_LayerWrite(layer, 0, 0, side, side, rect, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_PixelRectDelete(rect, nullptr);
    // The layer is closed before the run opens the same file.
    kimg_LayerClose(layer, nullptr);

    double mean = 0, square = 0;
    for (uint16_t v : values) {
        mean += v;
        square += (double)v * v;
    }
    mean /= (double)values.size();
    // Population form: the mean of the squares minus the square of the mean, divided by n and not
    // by n - 1.
    double stddev = std::sqrt(square / (double)values.size() - mean * mean);
    TieRun run({file});
    ReadImageStatis(&run.images[0], &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const double scale = 255.0 / 4095.0;
    EXPECT_NEAR(run.images[0].StretchScale, scale, 1e-12);
    EXPECT_NEAR(run.images[0].StretchOffset, -100 * scale, 1e-9);
    double t = stddev * scale + 4;
    // Confirms that t lies above 19, so the power formula below is the branch that applies. With t
    // near 22.9 the candidate threshold is about 476.
    EXPECT_NEAR(t, 22.9, 0.3);
    double candidate = std::pow(t, 1 + std::pow(0.992, t - 19));
    EXPECT_NEAR(run.images[0].CandidateInterestThreshold, candidate, candidate * 1e-5);
    EXPECT_NEAR(run.images[0].InterestThreshold, 2 * candidate, candidate * 2e-5);
    EXPECT_NEAR(run.images[0].BackInterestThreshold, 1.25 * candidate, candidate * 2e-5);
}
