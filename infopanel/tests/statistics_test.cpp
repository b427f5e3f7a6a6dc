/*
 * Statistics and pyramid layers from a view, checked in the file reopened:
 * skip factors and an ignore value against a reference computed here from
 * the pattern, the area-of-interest and coverage questions, linear bins on
 * continuous layers only, the descriptor-table question of a new bin
 * function and logarithmic bins, all layers with cancel, argument and
 * permission refusals, and reduced layers computed (inside the file or in
 * its ".rrd" side file) and removed; and the descriptor table that cannot
 * be removed, each allocation of the command failed in turn.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kaoi.h"
#include "host/hostcore/kaoi_testctl.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfio_testctl.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Reference {
    double count = 0, minimum = INFINITY, maximum = -INFINITY, mean = 0;
};

/* Statistics of the pattern over the pixels a skip, an ignore value and an
 * area leave; values clamped to 8 bits as the ramp layer stores them. */
Reference reference(const Ktc_ImageLayer &l, int sx, int sy, const double *ignore, const Kaoi_AreaOfInterest *area)
{
    Reference r;
    double sum = 0;
    for (int y = 0; y < l.height; y += sy)
        for (int x = 0; x < l.width; x += sx) {
            double v = ktc_ImagePatternValue(&l, x, y);
            if (l.pixelType == KPIX_U8) v = std::fmin(255.0, std::fmax(0.0, std::round(v)));
            if (l.pixelType == KPIX_F32) v = (float)v;
            if (ignore && v == *ignore) continue;
            if (area && !kaoi_AreaContains(area, x, y)) continue;
            r.count++;
            sum += v;
            r.minimum = std::fmin(r.minimum, v);
            r.maximum = std::fmax(r.maximum, v);
        }
    r.mean = sum / r.count;
    return r;
}

class Statistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        panelQuietStart();
        layers = panelThreeLayersForPyramids();
        file = panelTempPath("stats.img");
        Kprj_MapInfo map = panelMapInfo(26, 3);
        panelWriteFile(file, layers, &map, {});
        panelInit(panelScriptPath(), 0);
        view = panelOpenView(file);
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override
    {
        ktc_InfoPanelReset();
        ktc_FileWriteDeny(nullptr, 0);
        ktc_DialogAnswersClear();
    }
    void run(PanelCommand command, std::vector<const char *> args) { panelRun(view, command, args); }
    void select(int32_t index) { panelSelectLayer(view, index); }
    void expectStatistics(const Reference &r, int sx, int sy)
    {
        ASSERT_EQ(view->hasStatistics, 1);
        EXPECT_DOUBLE_EQ(view->statistics->minimum, r.minimum);
        EXPECT_DOUBLE_EQ(view->statistics->maximum, r.maximum);
        EXPECT_NEAR(view->statistics->mean, r.mean, 1e-9 * std::fabs(r.mean) + 1e-12);
        EXPECT_EQ(view->statistics->pixelCount, r.count);
        EXPECT_EQ(view->statistics->skipX, sx);
        EXPECT_EQ(view->statistics->skipY, sy);
    }
    std::vector<Ktc_ImageLayer> layers;
    std::string file;
    InfoPanelView *view = nullptr;
};

TEST_F(Statistics, skipsAndIgnoreValueMatchTheReference)
{
    select(1);
    /* Skips 2, 2 count fewer pixels than the default coverage: asked, "Yes". */
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivComputeStats, {"0", "1", "0.5", "default", "256", "none", "2", "2"});
    EXPECT_EQ(ktc_DialogShownCount(), 1);
    double ignore = 0.5;
    expectStatistics(reference(layers[1], 2, 2, &ignore, nullptr), 2, 2);
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Rebuilt stats for current layer in image " + file);
    /* Without skip factors: 1 and 1. */
    run(ivComputeStats, {"0", "0", "0", "default", "256", "none"});
    run(ivComputeStats, {"0", "0", "0", "default", "256", "none", "x", "2"});
    expectStatistics(reference(layers[1], 1, 1, nullptr, nullptr), 1, 1);
}

TEST_F(Statistics, aoiAndCoverageQuestions)
{
    std::string aoi = panelTempPath("area.aoi");
    const double columns[] = {2.5, 30.5, 30.5, 2.5}, rows[] = {1.5, 1.5, 40.5, 40.5};
    Kerr_ErrorReport *err = nullptr;
    ktc_AoiFileWrite(aoi.c_str(), columns, rows, 4, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    Kaoi_AreaOfInterest area = {4, (double *)columns, (double *)rows};
    select(1);
    ktc_PreferenceSet("image", "statistics_coverage", "1600"); /* 90 x 70 at skip 2: 45 x 35 */
    struct Case {
        const char *skip;
        bool withArea;
        std::vector<int> answers;
        int questions;
        int expectedSkip; /* 0: nothing computed */
    } cases[] = {
        {"1", true, {}, 0, 1},
        {"2", true, {KOML_ANSWER_NO}, 1, 1},
        {"4", false, {KOML_ANSWER_NO}, 1, 2},
        {"4", false, {KOML_ANSWER_YES}, 1, 4},
        {"4", true, {KOML_ANSWER_YES, KOML_ANSWER_CANCEL}, 2, 0},
        {"2", true, {KOML_ANSWER_CANCEL}, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.skip) + (k.withArea ? " with area" : ""));
        ktc_DialogShownClear();
        ktc_LogClear();
        for (int a : k.answers) ktc_DialogAnswerPush(a);
        run(ivComputeStats, {"0", "0", "0", "default", "256", k.withArea ? aoi.c_str() : "none", k.skip, k.skip});
        EXPECT_EQ(ktc_DialogAnswersPending(), 0);
        EXPECT_EQ(ktc_DialogShownCount(), k.questions);
        EXPECT_EQ(view->statsAoi, nullptr);
        if (k.expectedSkip == 0) {
            EXPECT_EQ(ktc_LogCount(), 0);
            continue;
        }
        if (k.withArea && k.questions) {
            EXPECT_EQ(std::string(ktc_DialogShownText(0)).substr(0, 36), "When using an AOI to compute statist");
        }
        expectStatistics(reference(layers[1], k.expectedSkip, k.expectedSkip, nullptr, k.withArea ? &area : nullptr),
                         k.expectedSkip, k.expectedSkip);
    }
    /* A file that is not an area leaves the statistics without one. */
    ktc_PrintedReportsClear();
    run(ivComputeStats, {"0", "0", "0", "default", "256", file.c_str(), "1", "1"});
    ASSERT_GE(ktc_PrintedReportCount(), 1);
    expectStatistics(reference(layers[1], 1, 1, nullptr, nullptr), 1, 1);
}

TEST_F(Statistics, linearBinsOnContinuousLayersOfAllLayers)
{
    int64_t meters = ktc_MeterCreatedCount();
    run(ivComputeStats, {"1", "0", "0", "Linear", "64", "none", "1", "1"});
    EXPECT_EQ(ktc_MeterCreatedCount(), meters + 1);
    EXPECT_EQ(std::string(ktc_MeterLastTask()), "Rebuilding statistics for: complex");
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Rebuilt stats for all layers in image " + file);
    EXPECT_EQ(view->currentLayer, 0);
    ASSERT_EQ(view->hasHistogram, 1);
    EXPECT_EQ(view->histogram->binFunctionType, KSTA_BIN_DIRECT);
    EXPECT_EQ(view->histogram->binCount, 256);
    select(1);
    ASSERT_EQ(view->hasHistogram, 1);
    EXPECT_EQ(view->histogram->binFunctionType, KSTA_BIN_LINEAR);
    EXPECT_EQ(view->histogram->binCount, 64);
    expectStatistics(reference(layers[1], 1, 1, nullptr, nullptr), 1, 1);
    /* "default" keeps 256 bins. */
    run(ivComputeStats, {"0", "0", "0", "default", "64", "none", "1", "1"});
    EXPECT_EQ(view->histogram->binCount, 256);
    EXPECT_EQ(view->binCount, 256);
}

static const char tableQuestion[] =
    "INFOPANEL: You have selected to use a different bin function for creating statistics. The image has already at "
    "least one descriptor column with default bin function. To use a different bin function we need to remove the "
    "existing descriptor table.\nRemove table?";

/* A table of the histogram alone takes a new bin function silently; one
 * with another column asks first, and "No" keeps the default bins and the
 * column, "Yes" removes the table before the statistics are made again. */
TEST_F(Statistics, newBinFunctionAsksBeforeRemovingADescriptorTable)
{
    select(1);
    run(ivComputeStats, {"0", "0", "0", "default", "256", "none", "1", "1"});
    ASSERT_NE(view->layer->table, nullptr);
    run(ivComputeStats, {"0", "0", "0", "Linear", "64", "none", "1", "1"});
    EXPECT_EQ(ktc_DialogShownCount(), 0);
    ASSERT_EQ(view->hasHistogram, 1);
    EXPECT_EQ(view->histogram->binFunctionType, KSTA_BIN_LINEAR);
    EXPECT_EQ(view->histogram->binCount, 64);

    Kerr_ErrorReport *err = nullptr;
    const double classes[] = {1, 2};
    ktc_ImageTableColumnAdd((file + "(:float)").c_str(), "Class_Names", classes, 2, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    run(ivComputeStats, {"0", "0", "0", "Log", "32", "none", "1", "1"});
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(std::string(ktc_DialogShownText(0)), tableQuestion);
    EXPECT_EQ(std::string(ktc_DialogShownLabels(0)), "No|Yes");
    EXPECT_EQ(view->histogram->binFunctionType, KSTA_BIN_LINEAR);
    EXPECT_EQ(view->histogram->binCount, 256);
    Kstr_StringList *columns = kimg_TableListColumns(view->layer, &err);
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(columns->count, 2);
    kstr_StringListDelete(columns);
    expectStatistics(reference(layers[1], 1, 1, nullptr, nullptr), 1, 1);

    ktc_DialogShownClear();
    ktc_PrintedReportsClear();
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivComputeStats, {"0", "0", "0", "Log", "32", "none", "1", "1"});
    EXPECT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    ASSERT_EQ(view->hasHistogram, 1);
    EXPECT_EQ(view->histogram->binFunctionType, KSTA_BIN_LOG);
    EXPECT_EQ(view->histogram->binCount, 32);
    columns = kimg_TableListColumns(view->layer, &err);
    ASSERT_NE(columns, nullptr);
    ASSERT_EQ(columns->count, 1);
    EXPECT_STREQ(columns->strings[0], "Histogram");
    kstr_StringListDelete(columns);
    expectStatistics(reference(layers[1], 1, 1, nullptr, nullptr), 1, 1);
}

/* A thematic layer's statistics never take another bin function, so its
 * table is never asked about for the current layer alone. */
TEST_F(Statistics, thematicCurrentLayerIsNotAskedAbout)
{
    run(ivComputeStats, {"0", "0", "0", "default", "256", "none", "1", "1"});
    Kerr_ErrorReport *err = nullptr;
    const double classes[] = {1, 2};
    ktc_ImageTableColumnAdd((file + "(:ramp)").c_str(), "Class_Names", classes, 2, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    select(0);
    ASSERT_NE(view->layer->table, nullptr);
    run(ivComputeStats, {"0", "0", "0", "Linear", "64", "none", "1", "1"});
    EXPECT_EQ(ktc_DialogShownCount(), 0);
    EXPECT_EQ(view->histogram->binFunctionType, KSTA_BIN_DIRECT);
    Kstr_StringList *columns = kimg_TableListColumns(view->layer, &err);
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(columns->count, 2);
    kstr_StringListDelete(columns);
}

/* For all layers the question is about the open layer's table, thematic
 * or not; agreed, every continuous layer's table goes and the thematic
 * layer's stays with its default bins. */
TEST_F(Statistics, allLayersAskOnceAndLeaveThematicTablesAlone)
{
    run(ivComputeStats, {"1", "0", "0", "default", "256", "none", "1", "1"});
    Kerr_ErrorReport *err = nullptr;
    const double classes[] = {1, 2};
    for (const char *layer : {"(:ramp)", "(:float)"}) {
        ktc_ImageTableColumnAdd((file + layer).c_str(), "Class_Names", classes, 2, &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
    }
    select(0);
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivComputeStats, {"1", "0", "0", "Log", "16", "none", "1", "1"});
    EXPECT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(ktc_DialogAnswersPending(), 0);
    struct Expected {
        int32_t index, binType, bins, columns;
    } expected[] = {{0, KSTA_BIN_DIRECT, 256, 2}, {1, KSTA_BIN_LOG, 16, 1}, {2, KSTA_BIN_LOG, 16, 1}};
    for (const Expected &e : expected) {
        SCOPED_TRACE("layer " + std::to_string(e.index));
        select(e.index);
        ASSERT_EQ(view->hasHistogram, 1);
        EXPECT_EQ(view->histogram->binFunctionType, e.binType);
        EXPECT_EQ(view->histogram->binCount, e.bins);
        Kstr_StringList *columns = kimg_TableListColumns(view->layer, &err);
        ASSERT_NE(columns, nullptr);
        EXPECT_EQ(columns->count, e.columns);
        kstr_StringListDelete(columns);
    }
}

TEST_F(Statistics, cancelAfterTheFirstLayerLeavesTheOthers)
{
    ktc_MeterPressCancelAtPoll(1);
    run(ivComputeStats, {"1", "0", "0", "default", "256", "none", "1", "1"});
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Rebuilt stats for all layers in image " + file);
    EXPECT_EQ(view->hasStatistics, 1);
    select(1);
    EXPECT_EQ(view->hasStatistics, 0);
    select(2);
    EXPECT_EQ(view->hasStatistics, 0);
}

TEST_F(Statistics, refusals)
{
    run(ivComputeStats, {"0", "0", "0", "default", "256", "none", "1"});
    EXPECT_EQ(ktc_LogCount(), 0);
    EXPECT_EQ(view->hasStatistics, 0);
    ktc_FileWriteDeny(file.c_str(), 1);
    select(1);
    run(ivComputeStats, {"0", "0", "0", "default", "256", "none", "1", "1"});
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(std::string(ktc_DialogShownText(0)), "INFOPANEL: You have no write permission to change the file !");
    EXPECT_EQ(view->hasStatistics, 0);
}

TEST_F(Statistics, pyramidsComputedReportedAndRemoved)
{
    select(1);
    run(ivComputePyramid, {"2X2", "0"});
    EXPECT_EQ(view->hasReducedLayers, 1);
    EXPECT_EQ(panelPartValue(view->reducedImagesPart), "Present");
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Created pyramid layers for " + file + "...");
    /* The reduced layer holds the 2 x 2 means of the float ramp. */
    Kerr_ErrorReport *err = nullptr;
    std::string reduced = file + "(:float)";
    Kimg_Layer *layer = kimg_LayerOpen(reduced.c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 1);
    kimg_LayerClose(layer, nullptr);
    ktc_DialogShownClear();
    run(ivComputePyramid, {"2X2", "0"});
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(std::string(ktc_DialogShownText(0)), "INFOPANEL: Reduced images present in all the layers in this file!");
    ktc_PrintedReportsClear();
    run(ivDeletePyramid, {});
    for (int i = 0; i < ktc_PrintedReportCount(); i++) ADD_FAILURE() << ktc_PrintedReportText(i);
    EXPECT_EQ(view->hasReducedLayers, 0);
    EXPECT_EQ(panelPartValue(view->reducedImagesPart), "Absent");
    EXPECT_EQ(ktc_DialogLastingMessage(), nullptr);
    EXPECT_EQ(std::string(ktc_LogText(ktc_LogCount() - 1)), "Removed pyramid layers from image '" + file + "'");
    EXPECT_EQ(ktc_LogLevel(ktc_LogCount() - 1), 1);
    layer = kimg_LayerOpen(reduced.c_str(), nullptr, &err, 0);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0);
    kimg_LayerClose(layer, nullptr);
    ASSERT_NE(view->layer, nullptr);
    EXPECT_EQ(view->currentLayer, 1);
}

/* "4X4" with the external flag "1": the reduced layers go into the ".rrd"
 * file beside the image, the factor-4 level the means of 4 x 4 blocks. */
TEST_F(Statistics, fourByFourExternalPyramidsGoToTheSideFile)
{
    /* 8-bit noise with two reduced levels, factors 2 and 4: a 4 x 4 mean
     * rounded once differs from a mean of rounded 2 x 2 means. */
    Ktc_ImageLayer noise = {"float", 140, 130, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_NOISE, 0.0, 250.0, 0.0,
                            0, 7};
    std::vector<Ktc_ImageLayer> big = {noise};
    std::string image = panelTempPath("stats4.img");
    std::string side = panelTempPath("stats4.rrd");
    remove(side.c_str());
    panelWriteFile(image, big, nullptr, {});
    view = panelOpenView(image);
    ASSERT_NE(view, nullptr);
    run(ivComputePyramid, {"4X4", "1"});
    EXPECT_EQ(view->pyramid2x2, 0);
    EXPECT_EQ(view->externalPyramid, 1);
    EXPECT_EQ(panelPartValue(view->reducedImagesPart), "Present");
    struct stat info;
    ASSERT_EQ(stat(side.c_str(), &info), 0) << side;

    /* The side file is an image file holding the layer's levels. */
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *inSide = kimg_LayerOpen((side + "(:float)").c_str(), nullptr, &err, 0);
    ASSERT_NE(inSide, nullptr) << panelReportText(err);
    EXPECT_EQ(kimg_SSLayerValid(inSide, &err), 1);
    kimg_LayerClose(inSide, nullptr);

    /* Its factor-4 level holds the means of 4 x 4 blocks of the layer. */
    Kimg_Layer *four = kimg_LayerOpen((image + "(:float:_ss_4)").c_str(), nullptr, &err, 0);
    ASSERT_NE(four, nullptr) << panelReportText(err);
    ASSERT_EQ(four->width, 35);
    ASSERT_EQ(four->height, 33);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(35, 33, KPIX_U8, &err);
    kimg_LayerRead(four, 0, 0, 35, 33, rect, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    const uint8_t *got = rect->data;
    for (int32_t r = 0; r < 33; r++)
        for (int32_t c = 0; c < 35; c++) {
            double sum = 0;
            int n = 0;
            for (int32_t y = 4 * r; y < 4 * r + 4 && y < big[0].height; y++)
                for (int32_t x = 4 * c; x < 4 * c + 4 && x < big[0].width; x++, n++)
                    sum += std::round(ktc_ImagePatternValue(&big[0], x, y));
            ASSERT_EQ(got[r * 35 + c], std::round(sum / n)) << "pixel " << c << ", " << r;
        }
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(four, nullptr);

    /* Removal takes the side file with the last layer it held. */
    run(ivDeletePyramid, {});
    EXPECT_NE(stat(side.c_str(), &info), 0);
    EXPECT_EQ(panelPartValue(view->reducedImagesPart), "Absent");
}

/* The texts of the reports printed since the last clear, one string. */
std::string printedTexts()
{
    std::string all;
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) all += ktc_PrintedReportText(i);
    return all;
}

/* Each toolkit allocation of statistics with a new bin function failed in
 * turn: nothing leaks; when the descriptor table cannot be removed the
 * dialog says which call failed and why, the table stays as it was and the
 * statistics are still made from the pixels. */
TEST_F(Statistics, eachFailedAllocationOfANewBinFunctionLeaksNothing)
{
    struct Case {
        const char *reason, *previous;
        bool seen;
    } cases[] = {
        {"[0] kfnp_NodePathGet failed\n", "[2] Out of memory copying a node path\n", false},
        {"[0] kimg_TableRemove failed\n", "[2] Cannot remove the descriptor table of ", false},
    };
    const std::vector<const char *> defaultBins = {"0", "0", "0", "default", "256", "none", "1", "1"};
    const std::vector<const char *> linearBins = {"0", "0", "0", "Linear", "64", "none", "1", "1"};
    select(1);
    run(ivComputeStats, defaultBins);
    int64_t before = ktc_HeapAllocationCount();
    run(ivComputeStats, linearBins);
    int64_t allocations = ktc_HeapAllocationCount() - before;
    const Reference truth = reference(layers[1], 1, 1, nullptr, nullptr);

    run(ivComputeStats, defaultBins);
    for (int64_t n = 1; n <= allocations; n++) {
        ASSERT_NE(view->layer, nullptr);
        ASSERT_NE(view->layer->table, nullptr);
        int64_t live = ktc_HeapLiveBlocks();
        ktc_PrintedReportsClear();
        ktc_HeapFailAt(n);
        run(ivComputeStats, linearBins);
        ktc_HeapFailAt(0);
        std::string printed = printedTexts();
        for (Case &c : cases) {
            size_t at = printed.find(c.reason);
            if (c.seen || at == std::string::npos) continue;
            SCOPED_TRACE(printed);
            c.seen = true;
            /* the dialog's own report first, the host's below it */
            EXPECT_EQ(printed.rfind("RebuildStatistics:", at), 0u);
            size_t below = printed.find('\n', at) + 1;
            EXPECT_EQ(printed.find(c.previous, below), printed.find(' ', below) + 1);
            ASSERT_NE(view->layer, nullptr);
            Kerr_ErrorReport *err = nullptr;
            Kstr_StringList *columns = kimg_TableListColumns(view->layer, &err);
            ASSERT_NE(columns, nullptr) << panelReportText(err);
            ASSERT_EQ(columns->count, 1);
            EXPECT_STREQ(columns->strings[0], "Histogram");
            kstr_StringListDelete(columns);
            expectStatistics(truth, 1, 1);
        }
        /* what the failed run made is replaced, not lost, by the next,
         * which also starts the next round from default bins */
        run(ivComputeStats, defaultBins);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
    for (const Case &c : cases) EXPECT_TRUE(c.seen) << c.reason << " never printed";
}

} // namespace
