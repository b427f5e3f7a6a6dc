// Reports of the matcher's worker threads: pairs whose matches leave the
// epipolar filter a singular normal matrix, in a run on one thread and on
// eight. Every warning is shown on the thread that called the driver (a
// report shown on any other thread aborts the test), and the eight-thread
// run shows the texts of the one-thread run in the same order: the
// driver's order of the pairs, phase after phase.
#include "blockkit/automatch/driver_testctl.h"
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/stages.h"
#include "blockkit/automatch/tests/support/noise_image.h"
#include "blockkit/automatch/tests/support/run_records.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kImages = 5;
const int kFeatures = 40;

/* Matches of the pair of image i in slot s: a count of its own, so that
 * each warning names its pair, and at least the ten the last epipolar
 * check asks for. */
int matchesOf(int image, int slot) { return 10 + 2 * image + slot; }

/* Every image gets the same features, on a grid: each pair's matches join
 * a point to itself, which no epipolar geometry but a singular one fits. */
void gridFeatures(int16_t level, TieMatchImage *image, TieMatchParameters *, Kerr_ErrorReport **)
{
    kmsc_HeapFree(image->Features[level]);
    image->Features[level] = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (kFeatures + 1));
    memset(image->Features[level], 0, sizeof(TieFeature) * (kFeatures + 1));
    for (int k = 1; k <= kFeatures; k++) {
        image->Features[level][k].X = (float)(5 + 7 * (k % 8));
        image->Features[level][k].Y = (float)(4 + 9 * (k / 8));
    }
    image->FeatureCount[level] = kFeatures;
}

TieMatchImage *firstImage = nullptr;

void selfMatches(TieMatchImage *left, TieMatchImage *, int16_t slot, int16_t level, TieMatchParameters *,
                 Kerr_ErrorReport **)
{
    const int m = matchesOf((int)(left - firstImage), slot);
    for (int k = 1; k <= left->FeatureCount[level]; k++) left->Features[level][k].Match[slot] = k <= m ? k : 0;
    left->MatchCount[slot] = m;
}

void noPairStep(TieMatchImage *, TieMatchImage *, int16_t, int16_t, TieMatchParameters *, Kerr_ErrorReport **) {}
void noRefinement(TieMatchImage *, TieMatchImage *, int16_t, int16_t, int16_t, Kerr_ErrorReport **) {}
void noBlockStep(TieMatchImage *, TieMatchParameters *, Kerr_ErrorReport **) {}

/* TARVEX_THREADS for the length of a scope. */
struct ThreadsSetting {
    explicit ThreadsSetting(const char *count) { setenv("TARVEX_THREADS", count, 1); }
    ~ThreadsSetting() { unsetenv("TARVEX_THREADS"); }
};

/* One run of the driver over a row of images (image i joined to i + 1 in
 * slot 0, back in slot 1), all of one image file, one level; the texts of
 * the reports it showed, in order. */
std::vector<std::string> shownBy(const char *threads, const std::string &file, std::string *failure)
{
    ThreadsSetting setting(threads);
    TieMatchParameters settings;
    tieRunSettings(settings, kImages, 25);
    SetInitPa(&settings);
    settings.LevelCount = 1;
    settings.KeepPointsFlag = 0;
    std::vector<TieMatchImage> images((size_t)kImages);
    for (int i = 0; i < kImages; i++) {
        TieMatchImage &m = images[(size_t)i];
        memset(&m, 0, sizeof m);
        m.FileName = kstr_Duplicate(file.c_str());
        m.Rows = m.Columns = 64;
        for (int s = 0; s < TIEMATCH_SLOTS; s++) m.Neighbour[s] = -1;
        if (i + 1 < kImages) m.Neighbour[0] = (int16_t)(i + 1), m.OverlapPercent[0] = 60;
        if (i > 0) m.Neighbour[1] = (int16_t)(i - 1), m.OverlapPercent[1] = 60;
    }
    firstImage = images.data();
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    BaseComputation(images.data(), &settings, nullptr, &err);
    *failure = err ? reportText(err) : "";
    kerr_DeleteErrorReportEx(&err);
    std::vector<std::string> shown;
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) shown.push_back(ktc_PrintedReportText(i));
    ktc_PrintedReportsClear();
    tieImagesFree(images);
    return shown;
}

TEST(WorkerReports, theWarningsOfEveryPairAreShownOnTheCallersThreadInTheDriversOrder)
{
    std::string why;
    const std::string file = noiseImageWrite("automatch_reports_", "grid.img", 64, 3, &why);
    ASSERT_NE(file, "") << why;

    TieDriverStages stages;
    ktc_TieDriverStagesBuilt(&stages); /* the library's own epipolar filter */
    stages.pointParam = gridFeatures;
    stages.backPoParam = gridFeatures;
    stages.basicMatch = selfMatches;
    stages.interMatch = selfMatches;
    stages.backMatch = selfMatches;
    stages.refinePers = noRefinement;
    stages.lsTieMatch = noPairStep;
    stages.setPoNumber = noBlockStep;
    stages.selectPoint = noBlockStep;
    ktc_TieDriverStagesSet(&stages);
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsOwnThreadOnly(1);

    /* the filter after the top level's correlation, after least squares and
     * the last check: each pair of each image in slot order, each time */
    std::vector<int> expected;
    for (int phase = 0; phase < 3; phase++)
        for (int i = 0; i < kImages; i++)
            for (int s = 0; s < 2; s++)
                if (s == 0 ? i + 1 < kImages : i > 0) expected.push_back(matchesOf(i, s));
    const int64_t live = ktc_HeapLiveBlocks();
    std::string failure;
    const std::vector<std::string> one = shownBy("1", file, &failure);
    EXPECT_EQ(failure, "");
    ASSERT_EQ(one.size(), expected.size());
    for (size_t k = 0; k < one.size(); k++) {
        EXPECT_EQ(one[k].rfind("EpipoLine:", 0), 0u) << one[k];
        EXPECT_NE(one[k].find("[1] Normal matrix is not inversible! num=" + std::to_string(expected[k]) + "\n"),
                  std::string::npos)
            << "report " << k << ": " << one[k];
    }
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE("eight threads, run " + std::to_string(run));
        EXPECT_EQ(shownBy("8", file, &failure), one);
        EXPECT_EQ(failure, "");
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    ktc_PrintedReportsOwnThreadOnly(0);
    ktc_TieDriverStagesSet(nullptr);
    unlink(file.c_str());
}

} // namespace
