// Tie-point matching against the truth: textured terrain with relief is
// photographed by known frame cameras (strips flown alternately, one strip
// in 16-bit pixels), the measured ties are the true projections of ground
// points, and the whole run (preparation, orientation from the ties,
// topology, overlap, BaseComputation) is held against the true geometry:
// each observation pair's error is the first point's ray cast onto the
// terrain and projected into the second image. Also the facts the caller
// relies on: ids counted, in range and unique per image; a small block of
// two strips, the second flown back, asked for 100 points per image; and
// the run on several threads leaving the records of the run on one.
#include "blockkit/automatch/driver_testctl.h"
#include "blockkit/automatch/tests/support/rendered_block.h"
#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/image_test_files.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct BlockCase {
    const char *name;
    int strips, perStrip, side;
    int backFrom;                 /* highest level back-matched, -1 none: 0 after a descent by
                            * correlation, 1 when the size rule stops it */
    double noise;                 /* grey levels */
    int sixteenBitStrip;          /* strip written in 16-bit pixels, -1 none */
    double median, p95, blunders; /* bounds: px, px, share */
    int16_t points = 25;          /* wanted tie points per image */
};

/* The block of the case, its images written with the case's noise and
 * pixel types. The noise-free renders are kept for the noisy case of the
 * same block (rendering is the costly part). */
RenderedBlock makeBlock(const BlockCase &c)
{
    RenderedBlock t = blockLayout(c.strips, c.perStrip, c.side, 5.0);
    static std::map<std::string, std::vector<std::vector<double>>> renders;
    const std::string key = std::to_string(c.strips) + "x" + std::to_string(c.perStrip) + "x" + std::to_string(c.side);
    std::string why;
    EXPECT_TRUE(blockWrite(t, testTempPath("automatch_truth_", std::string(c.name) + "_"), c.noise,
                           c.sixteenBitStrip, &renders[key], nullptr, &why))
        << why;
    return t;
}

int backMatches = 0, backFrom = -1;

void countedBackMatch(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, TieMatchParameters *p,
                      Kerr_ErrorReport **err)
{
    backMatches++;
    backFrom = std::max(backFrom, (int)level);
    TieDriverStages built;
    ktc_TieDriverStagesBuilt(&built);
    built.backMatch(a, b, slot, level, p, err);
}

/* One block at one noise level, matched and measured. */
void matchAndMeasure(const BlockCase &c)
{
    SCOPED_TRACE(c.name);
    backMatches = 0;
    backFrom = -1;
    ktc_PrintedReportsQuiet(1);
    RenderedBlock t = makeBlock(c);
    const int n = (int)t.cameras.size();

    const int64_t live = ktc_HeapLiveBlocks();
    TieMatchParameters settings = {};
    std::vector<TieMatchImage> images;
    Kerr_ErrorReport *err = nullptr;
    matchBlock(t, c.points, images, settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    /* the facts the caller relies on */
    int32_t observations = 0;
    for (int i = 0; i < n; i++) {
        std::set<int32_t> seen;
        for (int k = 1; k <= images[(size_t)i].FeatureCount[0]; k++) {
            int32_t id = images[(size_t)i].PointIds ? images[(size_t)i].PointIds[k] : 0;
            if (!id) continue;
            observations++;
            EXPECT_GE(id, 1);
            EXPECT_LE(id, settings.UniquePointCount);
            EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice in image " << i;
        }
    }
    EXPECT_EQ(observations, settings.ObservationCount);

    BlockErrors r = measureErrors(t, images.data(), n);
    ASSERT_FALSE(r.errors.empty());
    const double median = quantile(r.errors, 0.5), p95 = quantile(r.errors, 0.95);
    const double blunders =
        (double)std::count_if(r.errors.begin(), r.errors.end(), [](double e) { return e > 2.0; }) / r.errors.size();
    const double largest = quantile(r.errors, 1.0);
    printf("%s: %zu observation pairs, median %.3f px, 95th percentile %.3f px, blunders %.2f %%, largest %.3f px, "
           "%d points\n",
           c.name, r.errors.size(), median, p95, 100 * blunders, largest, settings.UniquePointCount);
    /* A slip of half a pixel in a convention cancels between images flown
     * the same way but shows, doubled, between strips flown against each
     * other: the mean offset over those pairs stays far below it. */
    double sx = 0, sy = 0;
    size_t reversed = 0;
    for (const auto &e : r.pairShifts) {
        if ((t.strip[(size_t)e.first.first] + t.strip[(size_t)e.first.second]) % 2 == 0) continue;
        for (size_t k = 0; k < e.second.size(); k += 2, reversed++) sx += e.second[k], sy += e.second[k + 1];
    }
    ASSERT_GT(reversed, 10u);
    EXPECT_LT(std::fabs(sx / reversed), 0.1) << "mean column offset between reversed strips";
    EXPECT_LT(std::fabs(sy / reversed), 0.1) << "mean row offset between reversed strips";
    EXPECT_EQ(backFrom, c.backFrom) << backMatches << " back-matched pairs";
    EXPECT_LE(median, c.median);
    EXPECT_LE(p95, c.p95);
    EXPECT_LE(blunders, c.blunders);
    for (int i = 0; i < n; i++)
        for (int s = 0; s < TIEMATCH_SLOTS; s++) {
            int j = images[(size_t)i].Neighbour[s];
            if (j < 0) continue;
            EXPECT_GE((r.pairPoints[{std::min(i, j), std::max(i, j)}]), 3) << "pair " << i << ", " << j;
        }
    for (int i = 0; i < n; i++) EXPECT_GE(r.pointsPerImage[(size_t)i], 0.8 * settings.TotalTiePoints) << "image " << i;

    tieImagesFree(images);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "heap blocks left by the run";
}

/* Each block without and with noise, in one process: the second run takes
 * the first one's renders. The last one flies two strips against each
 * other and asks for 100 points per image: no observation pair may lie 2
 * pixels off. */
const BlockCase cases[][2] = {
    {{"descent", 3, 4, 1200, 0, 0.0, 1, 0.1, 0.3, 0.005}, {"descentNoisy", 3, 4, 1200, 0, 2.0, 1, 0.15, 0.5, 0.01}},
    {{"backMatching", 2, 2, 3000, 1, 0.0, 1, 0.1, 0.3, 0.005},
     {"backMatchingNoisy", 2, 2, 3000, 1, 2.0, 1, 0.15, 0.5, 0.01}},
    {{"flownBack", 2, 4, 600, -1, 0.0, -1, 0.1, 0.3, 0.0, 100},
     {"flownBackNoisy", 2, 4, 600, -1, 1.0, -1, 0.1, 0.3, 0.0, 100}},
};

class TruthTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override
    {
        TieDriverStages s;
        ktc_TieDriverStagesBuilt(&s);
        s.backMatch = countedBackMatch;
        ktc_TieDriverStagesSet(&s);
    }
    void TearDown() override { ktc_TieDriverStagesSet(nullptr); }
};

TEST_P(TruthTest, matchedPointsLieOnTheTrueProjections)
{
    const BlockCase *block = cases[GetParam()];
#if defined(__SANITIZE_ADDRESS__)
    /* Under the sanitizers the first block without noise reaches every
     * stage and the reads at the borders; the rest would take minutes. */
    if (GetParam() != 0) GTEST_SKIP() << "only the first block under the sanitizers";
    matchAndMeasure(block[0]);
#else
    matchAndMeasure(block[0]);
    matchAndMeasure(block[1]);
#endif
}

INSTANTIATE_TEST_SUITE_P(Blocks, TruthTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(cases[i.param][0].name); });

} // namespace

namespace {

/* TARVEX_THREADS for the length of a scope. */
struct ThreadsSetting {
    explicit ThreadsSetting(const char *count) { setenv("TARVEX_THREADS", count, 1); }
    ~ThreadsSetting() { unsetenv("TARVEX_THREADS"); }
};

/* The first difference between what two runs left in the records, empty
 * when they are the same byte for byte. */
std::string firstDifference(const std::vector<TieMatchImage> &a, const TieMatchParameters &sa,
                            const std::vector<TieMatchImage> &b, const TieMatchParameters &sb)
{
    if (sa.ObservationCount != sb.ObservationCount || sa.UniquePointCount != sb.UniquePointCount ||
        sa.TotalTiePoints != sb.TotalTiePoints || sa.LevelCount != sb.LevelCount)
        return "the run's totals";
    for (size_t i = 0; i < a.size(); i++) {
        const TieMatchImage &x = a[i], &y = b[i];
        const std::string at = "image " + std::to_string(i) + ": ";
        if (memcmp(x.Neighbour, y.Neighbour, sizeof x.Neighbour) ||
            memcmp(x.MatchCount, y.MatchCount, sizeof x.MatchCount))
            return at + "neighbours or match counts";
        if (memcmp(x.PairOrientation, y.PairOrientation, sizeof x.PairOrientation)) return at + "pair orientations";
        for (int l = 0; l < TIEMATCH_LEVELS; l++) {
            if (x.FeatureCount[l] != y.FeatureCount[l] || !x.Features[l] != !y.Features[l])
                return at + "feature count of level " + std::to_string(l);
            if (x.Features[l] &&
                memcmp(x.Features[l], y.Features[l], sizeof(TieFeature) * (size_t)(x.FeatureCount[l] + 1)))
                return at + "features of level " + std::to_string(l);
        }
        if (!x.PointIds != !y.PointIds) return at + "point ids";
        if (x.PointIds && memcmp(x.PointIds, y.PointIds, sizeof(int32_t) * (size_t)(x.FeatureCount[0] + 1)))
            return at + "point ids";
    }
    return "";
}

/* The run on several threads leaves the records exactly as the run on one:
 * the same features, matches, pair orientations, point ids and totals. The
 * block is flown back and forth and asks for many points, so that the pairs
 * of every phase share images and features with their neighbours; once with
 * the descent by correlation, once with a size bound so small that every
 * level below the top is back-matched. Every report either run shows is
 * shown on the calling thread, the same in both. Four whole runs of the
 * matcher on a rendered block: the one test of the threaded run's records,
 * it takes several seconds. */
TEST(ThreadedRun, leavesTheRecordsOfTheSingleThreadedRun)
{
    ktc_PrintedReportsQuiet(1);
    const BlockCase c = {"threads", 2, 4, 600, 0, 1.0, -1, 1, 1, 1, 100};
    RenderedBlock t = makeBlock(c);
#if defined(__SANITIZE_ADDRESS__)
    /* Under the sanitizers the descent alone at the default 25 points: every
     * pair phase but the back-matching, in a fraction of the time. */
    const std::vector<int32_t> sizeLimits = {0};
    const int16_t points = 25;
#else
    const std::vector<int32_t> sizeLimits = {0, 1};
    const int16_t points = c.points;
#endif
    for (int32_t sizeLimit : sizeLimits) {
        SCOPED_TRACE(sizeLimit ? "back-matched" : "descent by correlation");
        const int64_t live = ktc_HeapLiveBlocks();
        std::vector<TieMatchImage> one, several;
        TieMatchParameters s1 = {}, s4 = {};
        Kerr_ErrorReport *err = nullptr;
        /* what each run showed, every report on the calling thread */
        std::vector<std::string> shownByOne, shownBySeveral;
        auto shownSince = [](std::vector<std::string> &shown) {
            for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) shown.push_back(ktc_PrintedReportText(i));
            ktc_PrintedReportsClear();
        };
        ktc_PrintedReportsClear();
        ktc_PrintedReportsOwnThreadOnly(1);
        {
            ThreadsSetting threads("1");
            matchBlock(t, points, one, s1, &err, sizeLimit);
        }
        shownSince(shownByOne);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        {
            ThreadsSetting threads("4");
            matchBlock(t, points, several, s4, &err, sizeLimit);
        }
        shownSince(shownBySeveral);
        ktc_PrintedReportsOwnThreadOnly(0);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_GT(s1.UniquePointCount, 2 * points);
        EXPECT_EQ(firstDifference(one, s1, several, s4), "");
        EXPECT_EQ(shownBySeveral, shownByOne);
        tieImagesFree(one);
        tieImagesFree(several);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

void percentShown(const char *, double percent, void *clientData)
{
    ((std::vector<double> *)clientData)->push_back(percent);
}

/* On several threads the meter still rises after each image of every
 * level to 100 %, and a cancel confirmed in the middle of the run stops it
 * at that poll with the driver's report; the caller's records free as
 * after any failure. */
TEST(ThreadedRun, theMeterRisesAndACancelStopsTheRun)
{
    ktc_PrintedReportsQuiet(1);
    const BlockCase c = {"threadsMeter", 2, 3, 600, 0, 1.0, -1, 1, 1, 1, 25};
    RenderedBlock t = makeBlock(c);
    ThreadsSetting threads("4");
    Kerr_ErrorReport *err = nullptr;
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate(nullptr, "tie points", 0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    std::vector<double> shown;
    ktc_MeterPrintHookSet(percentShown, &shown);
    std::vector<TieMatchImage> images;
    TieMatchParameters settings = {};
    const int64_t polls = ktc_MeterPollCount();
    matchBlock(t, c.points, images, settings, &err, 0, meter);
    const int64_t runPolls = ktc_MeterPollCount() - polls;
    ASSERT_EQ(err, nullptr) << reportText(err);
    tieImagesFree(images);
    ASSERT_GT(shown.size(), 2 * t.cameras.size());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 100.0);
    ASSERT_GT(runPolls, 4);

    const int64_t live = ktc_HeapLiveBlocks();
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    ktc_MeterPressCancelAtPoll(runPolls - 2);
    const int64_t before = ktc_MeterPollCount();
    matchBlock(t, c.points, images, settings, &err, 0, meter);
    ktc_MeterPressCancelAtPoll(0);
    EXPECT_EQ(ktc_MeterPollCount() - before, runPolls - 2) << "the run goes on after the poll answered";
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "No points are generated from AutoTie !");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_DialogUnexpectedCount(), 0);
    tieImagesFree(images);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    ktc_MeterPrintHookSet(nullptr, nullptr);
    kmet_MeterInfoDestroy(meter, nullptr);
}

} // namespace
