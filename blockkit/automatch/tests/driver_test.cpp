// Matching driver: the descent's stop rule as a table of blocks; the order of
// the stages over a run with its level borders, percentages and the features
// held per level; BasicMatch or InterMatch by the coarser count; the
// keep-points rule; the cancel question answered no (the run as if never
// cancelled) and yes (file names and features freed, the text); every
// failure text over its stage's report; a missing reduced layer under the
// real feature extraction; no heap block left after success or failure.
#include "blockkit/automatch/driver_testctl.h"
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/stages.h"
#include "blockkit/automatch/tests/support/noise_image.h"
#include "blockkit/automatch/tests/support/run_records.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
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
#include <string>
#include <vector>

namespace {

/* ---- scripted stages ---------------------------------------------------- */

struct Call {
    std::string stage;
    // For stages that work on a single image the neighbour is -1, and for whole-block stages both
    // are -1. The flag depends on the stage: EpipoLine stores its final argument there,
    // SelectPoint stores the TotalTiePoints it was handed, the others store 0.
    int level, image, neighbour, slot, flag;
    double percent; /* last percentage the meter showed before the call */
};

// One script serves both directions: the test sets what the stages shall produce or where they
// fail, and the stages append what they were asked to do. The fakes reach it through the global
// pointer below, since a plain function pointer in the stage table can carry no context.
struct Script {
    std::vector<Call> calls;
    /* matches a pair gets at a level: matches[level], same for every pair */
    std::map<int, int> matchesAtLevel;
    int defaultMatches = 50;
    int observations = 0;
    // Left empty, it equals no stage name, so nothing fails.
    std::string failStage; /* the stage that fails, at its failAt-th call */
    int failAt = 1;
    // Counts calls of failStage only. Clearing the call list does not reset it; assigning a fresh
    // Script does.
    int seen = 0;
    // First image of the block being run. It has to be set before a stage is called, because image
    // numbers are found by pointer subtraction from it.
    TieMatchImage *base = nullptr;
    int featuresPerLevel = 12;
};

Script *script = nullptr;

int indexOf(const TieMatchImage *image) { return image ? (int)(image - script->base) : -1; }

// Every fake goes through here first. The call is stored before the failure is decided, so a
// failing stage is the last entry of the list. On false the caller must leave its results
// unwritten, as a stage that failed would.
bool record(const std::string &stage, int level, const TieMatchImage *a, const TieMatchImage *b, int slot, int flag,
            Kerr_ErrorReport **err)
{
    script->calls.push_back({stage, level, indexOf(a), indexOf(b), slot, flag, ktc_MeterLastPercent()});
    // The order of the conditions matters: seen grows only for the named stage. With failStage
    // "EpipoLine" and failAt 5, four EpipoLine calls pass and the fifth fails, however many other
    // stages ran in between. Equality makes it fail once, not on each later call.
    if (stage == script->failStage && ++script->seen == script->failAt) {
        kerr_CreateErrorReport(stage.c_str(), 1, 2, nullptr, err, "stage %s refused", stage.c_str(), (void *)0);
        return false;
    }
    return true;
}

void giveFeatures(TieMatchImage *image, int level)
{
    // A level extracted twice must not leak its first array, or the tests that compare live heap
    // blocks would blame the driver.
    kmsc_HeapFree(image->Features[level]);
    int n = script->featuresPerLevel;
    // One record more than the count, 13 for the default 12, so the request is not for zero bytes
    // even when featuresPerLevel is 0. A non-null pointer is what the tests read as "this level
    // holds features".
    image->Features[level] = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (size_t)(n + 1));
    memset(image->Features[level], 0, sizeof(TieFeature) * (size_t)(n + 1));
    image->FeatureCount[level] = n;
}

void fakePointParam(int16_t level, TieMatchImage *image, TieMatchParameters *, Kerr_ErrorReport **err)
{
    if (record("PointParamByte", level, image, nullptr, -1, 0, err)) giveFeatures(image, level);
}

void fakeBackPoParam(int16_t level, TieMatchImage *image, TieMatchParameters *, Kerr_ErrorReport **err)
{
    // Back extraction starts from the features of the next coarser level, so the driver may free
    // those only after this call. Being an EXPECT, it reports the mistake and lets the run go on.
    EXPECT_NE(image->Features[level + 1], nullptr) << "back extraction of level " << level << " without level above";
    if (record("BackPoParam", level, image, nullptr, -1, 0, err)) giveFeatures(image, level);
}

void setMatches(TieMatchImage *image, int16_t slot, int16_t level)
{
    auto it = script->matchesAtLevel.find(level);
    // Only the slot of the first image is written. The opposite direction is a pair of its own and
    // gets its count from its own call.
    image->MatchCount[slot] = it == script->matchesAtLevel.end() ? script->defaultMatches : it->second;
}

void fakeBasicMatch(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, TieMatchParameters *,
                    Kerr_ErrorReport **err)
{
    if (record("BasicMatch", level, a, b, slot, 0, err)) setMatches(a, slot, level);
}

void fakeInterMatch(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, TieMatchParameters *,
                    Kerr_ErrorReport **err)
{
    if (record("InterMatch", level, a, b, slot, 0, err)) setMatches(a, slot, level);
}

void fakeBackMatch(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, TieMatchParameters *,
                   Kerr_ErrorReport **err)
{
    if (record("BackMatch", level, a, b, slot, 0, err)) setMatches(a, slot, level);
}

void fakeLSTieMatch(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, TieMatchParameters *,
                    Kerr_ErrorReport **err)
{
    // The result is ignored because there is nothing to fill in: the match counts stay as the
    // correlation stages left them.
    record("LSTieMatch", level, a, b, slot, 0, err);
}

void fakeEpipoLine(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, int16_t direction, int16_t final,
                   Kerr_ErrorReport **err)
{
    EXPECT_EQ(direction, 0);
    record("EpipoLine", level, a, b, slot, final, err);
}

void fakeRefinePers(TieMatchImage *a, TieMatchImage *b, int16_t slot, int16_t level, int16_t, Kerr_ErrorReport **err)
{
    record("RefinePers", level, a, b, slot, 0, err);
}

void fakeSetPoNumber(TieMatchImage *, TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    // The driver's keep-points decision comes after this stage, so a test steers it through the
    // observations of the script.
    if (record("SetPoNumber", 0, nullptr, nullptr, -1, 0, err)) settings->ObservationCount = script->observations;
}

void fakeSelectPoint(TieMatchImage *, TieMatchParameters *settings, Kerr_ErrorReport **err)
{
    // TotalTiePoints is recorded at the moment of the call, which shows whether the driver scaled
    // it before selecting.
    record("SelectPoint", 0, nullptr, nullptr, -1, settings->TotalTiePoints, err);
}

// The initialisers are positional: their order must follow the members of TieDriverStages. Several
// stages share one signature, so two of them swapped would still compile.
const TieDriverStages fakeStages = {fakePointParam, fakeBasicMatch, fakeEpipoLine,  fakeRefinePers,
                                    fakeInterMatch, fakeBackPoParam, fakeBackMatch, fakeLSTieMatch,
                                    fakeSetPoNumber, fakeSelectPoint};

/* ---- a block ------------------------------------------------------------ */

/* n images in a row, image i joined to image i + 1 in slot 0 (and back in
 * slot 1), all of one size; features of no level. */
struct Block {
    TieMatchParameters settings = {};
    std::vector<TieMatchImage> images;
    Block(int n, int levels, int side, int overlap = 60)
    {
        tieRunSettings(settings, n, 25);
        SetInitPa(&settings);
        // Set after both helpers so that the level count of the test stands whatever they wrote.
        settings.LevelCount = (uint8_t)levels;
        images.resize((size_t)n);
        for (int i = 0; i < n; i++) {
            TieMatchImage &m = images[(size_t)i];
            // Leaves null feature pointers and zero counts in every level and slot, which is the
            // starting state the feature checks rely on.
            memset(&m, 0, sizeof m);
            // The name lies on the counted heap and belongs to the record, since the driver itself
            // frees it when a run is cancelled.
            m.FileName = kstr_Duplicate(("image" + std::to_string(i) + ".img").c_str());
            m.Rows = m.Columns = side;
            // Zero is a valid image number, so after the memset each slot would point to image 0.
            // Negative means no neighbour.
            for (int s = 0; s < TIEMATCH_SLOTS; s++) m.Neighbour[s] = -1;
            // The comma keeps both assignments under the if. Three images give four directed
            // pairs: 0 to 1 and 1 to 2 in slot 0, 1 to 0 and 2 to 1 in slot 1.
            if (i + 1 < n) m.Neighbour[0] = (int16_t)(i + 1), m.OverlapPercent[0] = (uint8_t)overlap;
            if (i > 0) m.Neighbour[1] = (int16_t)(i - 1), m.OverlapPercent[1] = (uint8_t)overlap;
        }
    }
    ~Block() { tieImagesFree(images); }
    // Counts directed pairs, 2(n - 1) for a fresh row of n images, so 4 for three images. This is
    // how often a pair stage runs per level.
    int pairs() const
    {
        int p = 0;
        for (const TieMatchImage &m : images)
            for (int s = 0; s < TIEMATCH_SLOTS; s++) p += m.Neighbour[s] >= 0;
        return p;
    }
};

class DriverTest : public ::testing::Test {
protected:
    Script run;
    void SetUp() override
    {
        script = &run;
        ktc_TieDriverStagesSet(&fakeStages);
        // The dialog answers and the cancel press are global state, so leftovers of an earlier
        // test would cancel or answer in this one.
        ktc_DialogAnswersClear();
        ktc_MeterPressCancelAtPoll(0);
        ktc_PrintedReportsQuiet(1);
    }
    void TearDown() override
    {
        // Null puts the real stages back. It has to happen before the script pointer goes, as the
        // fakes dereference it.
        ktc_TieDriverStagesSet(nullptr);
        ktc_MeterPressCancelAtPoll(0);
        script = nullptr;
    }
    /* Runs the driver on the block; the report is returned (caller frees). */
    Kerr_ErrorReport *drive(Block &b, Kmet_MeterInfo *meter = nullptr)
    {
        // Set for each run, since a test may drive two blocks one after the other and image
        // numbers count from the block in use.
        run.base = b.images.data();
        Kerr_ErrorReport *err = nullptr;
        BaseComputation(b.images.data(), &b.settings, meter, &err);
        return err;
    }
    std::vector<Call> of(const std::string &stage) const
    {
        std::vector<Call> out;
        for (const Call &c : run.calls)
            if (c.stage == stage) out.push_back(c);
        return out;
    }
    /* The levels, in order, at which the stage ran (once per level). */
    std::vector<int> levelsOf(const std::string &stage) const
    {
        std::vector<int> out;
        // Only neighbouring repeats are merged. A driver that returned to a level would give 2, 1,
        // 2 instead of 2, 1, so a wrong order is not hidden.
        for (const Call &c : of(stage))
            if (out.empty() || out.back() != c.level) out.push_back(c.level);
        return out;
    }
};

/* ---- the stop rule ------------------------------------------------------ */

struct StopCase {
    const char *what;
    int side;          /* rows = columns of every image */
    int level;         /* the level about to be matched */
    int matches;       /* count of every pair at level + 1 */
    int overlap;       /* overlap percent of every pair */
    int oddPair;       /* count of pair 0 (-1: like the others) */
    int oddOverlap;    /* overlap of pair 0 (-1: like the others) */
    // 1 when the level must not be matched any more, 0 when the descent goes on to it.
    int stops;
};

// Four images give six directed pairs, so one odd pair hardly moves the average. With five pairs
// of 250 and one of 30 it is 1280 / 6, about 213, still above t = 200: that row turns on the weak
// pair alone. The rows of 30 and 40, and of 20 and 21, stand on either side of the weak limits for
// large and small overlaps.
const StopCase stopCases[] = {
    {"2000 px, few matches: descent goes on to level 1", 2000, 1, 100, 60, -1, -1, 0},
    {"2000 px, few matches: descent goes on to level 0 (4000 <= 5000)", 2000, 0, 100, 60, -1, -1, 0},
    {"4000 px, few matches: stops before level 1 (8000 > 5000)", 4000, 1, 100, 60, -1, -1, 1},
    {"4000 px, few matches: level 2 is still matched", 4000, 2, 100, 60, -1, -1, 0},
    {"2000 px, 250 matches, large overlaps: stops before level 0", 2000, 0, 250, 60, -1, -1, 1},
    {"2000 px, 250 matches, one pair of 30: weak, level 0 matched", 2000, 0, 250, 60, 30, -1, 0},
    {"2000 px, 250 matches, one pair of 40: not weak (q = 40)", 2000, 0, 250, 60, 40, -1, 1},
    {"2000 px, small-overlap pair of 20 (= u): level 0 matched", 2000, 0, 250, 60, 20, 40, 0},
    {"2000 px, small-overlap pair of 21 (> u): stops", 2000, 0, 250, 60, 21, 40, 1},
    {"2000 px, only small-overlap pairs of 250: smallest capped at 2q = 80 > 20, stops", 2000, 0, 250, 40, -1, -1, 1},
    {"average exactly t (200) is not enough: size rule, goes on", 2000, 0, 200, 60, -1, -1, 0},
    {"one pair above 2t (401) is enough", 2000, 0, 150, 60, 1000, -1, 1},
    {"12000 px, many matches but weak: scaled 12000 > 5000 stops anyway", 12000, 0, 250, 60, 30, -1, 1},
    {"5000 px at level 1 with 500 matches (t = 400), weak pair: scaled 2500, goes on", 2500, 1, 500, 60, 10, -1, 0},
};

class StopRuleTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRuleTest, decidesFromTheCoarserCounts)
{
    const StopCase &c = GetParam();
    Block b(4, 4, c.side, c.overlap);
    // Slots without a neighbour get the count as well; only the neighbour number tells whether a
    // slot is a pair.
    for (TieMatchImage &m : b.images)
        for (int s = 0; s < TIEMATCH_SLOTS; s++) m.MatchCount[s] = c.matches;
    // Changes one direction only, image 0 to image 1. The way back from image 1 keeps the common
    // count. It must follow the fill above, which would overwrite it.
    if (c.oddPair >= 0) b.images[0].MatchCount[0] = c.oddPair;
    if (c.oddOverlap >= 0) b.images[0].OverlapPercent[0] = (uint8_t)c.oddOverlap;
    EXPECT_EQ(TieDescentStops(b.images.data(), &b.settings, c.level), c.stops) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, StopRuleTest, ::testing::ValuesIn(stopCases));

TEST(StopRule, blockWithoutPairsStops)
{
    Block b(2, 3, 1000);
    // Both links are negative, one empty and one rejected, so no pair is left to average or to
    // call weak. The rule must still give an answer, and that answer is to stop.
    b.images[0].Neighbour[0] = -1;
    b.images[1].Neighbour[1] = -3; /* rejected neighbour 1 */
    EXPECT_EQ(TieDescentStops(b.images.data(), &b.settings, 1), 1);
}

TEST(StopRule, thresholdsOfTotalTiePoints25)
{
    /* q = 80, t = 400, u = 40 before level 1: average 401 stops when no pair
     * is weak; a pair of 79 is weak, one of 80 is not. */
    Block b(2, 3, 2000);
    // The counts tried below sit right at the limits that go with this target, so a changed
    // default ends the test here instead of giving four puzzling answers.
    ASSERT_EQ(b.settings.FeatureTarget, 100);
    // With two images these are the only two pairs, 0 to 1 in slot 0 and 1 to 0 in slot 1, so the
    // average is (c0 + c1) / 2.
    auto stops = [&](int c0, int c1) {
        b.images[0].MatchCount[0] = c0;
        b.images[1].MatchCount[1] = c1;
        return TieDescentStops(b.images.data(), &b.settings, 1);
    };
    EXPECT_EQ(stops(402, 401), 1);
    EXPECT_EQ(stops(400, 400), 0);
    // The average is 440, well above t, so only the pair of 79 can keep the descent going. The
    // next line raises that pair by one and the answer flips.
    EXPECT_EQ(stops(79, 801), 0);
    EXPECT_EQ(stops(80, 801), 1);
}

/* ---- the run -------------------------------------------------------------- */

TEST_F(DriverTest, threeLevelRunGoesTopDownWithItsPercentages)
{
    Block b(3, 3, 1200);
    run.defaultMatches = 50;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);

    for (const TieMatchImage &m : b.images) {
        // The border starts at 2 on the coarsest level and doubles with each finer one. It depends
        // on the distance from the top, so a block of one level has 2 at level 0.
        EXPECT_EQ(m.LevelBorder[2], 2);
        EXPECT_EQ(m.LevelBorder[1], 4);
        EXPECT_EQ(m.LevelBorder[0], 8);
        // Features of a coarser level are given back during the run; only those of level 0 outlive
        // it.
        EXPECT_EQ(m.Features[2], nullptr);
        EXPECT_EQ(m.Features[1], nullptr);
        EXPECT_NE(m.Features[0], nullptr);
    }
    EXPECT_EQ(levelsOf("PointParamByte"), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(levelsOf("BasicMatch"), (std::vector<int>{2}));
    // Below the top level the coarser count decides the matcher, and 50 matches are plenty for
    // InterMatch.
    EXPECT_EQ(levelsOf("InterMatch"), (std::vector<int>{1, 0}));
    EXPECT_TRUE(of("BackPoParam").empty());
    EXPECT_EQ(of("LSTieMatch").size(), (size_t)b.pairs());
    EXPECT_EQ(of("SelectPoint").size(), 1u);
    // Once per directed pair and level, 3 x 4 = 12. Least squares above runs at one level only,
    // hence 4.
    EXPECT_EQ(of("RefinePers").size(), (size_t)(3 * b.pairs()));

}

TEST_F(DriverTest, percentagesAreShownOnTheMeter)
{
    Kerr_ErrorReport *merr = nullptr;
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("tie points", "AutoTie", 0, &merr);
    ASSERT_EQ(merr, nullptr);
    Block b(3, 3, 1200);
    Kerr_ErrorReport *err = drive(b, meter);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_STREQ(ktc_MeterLastTask(), "AutoTie is in progress ...");
    /* The first pair of each image at each level (and in least squares)
     * sees the percentage left by the image before: 12 steps in all
     * (n = 3, L = 3), 100 x step / 12. */
    std::vector<double> firsts;
    std::vector<std::string> keys;
    // The steps are three images at three levels plus three images in least squares. Steps 0 to 2
    // belong to level 2, 3 to 5 to level 1, 6 to 8 to level 0 and 9 to 11 to least squares, so
    // image 0 of level 1 must see 25 percent.
    for (const Call &c : run.calls) {
        bool pairStage = c.stage == "BasicMatch" || c.stage == "InterMatch" || c.stage == "LSTieMatch";
        // Both correlation matchers share the prefix "cc", because one image may use either for
        // its pairs and still makes one step. Least squares needs its own prefix, since it runs at
        // level 0 again.
        std::string key = (c.stage == "LSTieMatch" ? "ls" : "cc") + std::to_string(c.level) + "/" +
                          std::to_string(c.image);
        if (!pairStage || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        firsts.push_back(c.percent);
    }
    ASSERT_EQ(firsts.size(), 12u);
    for (int step = 0; step < 12; step++) EXPECT_NEAR(firsts[(size_t)step], 100.0 * step / 12, 1e-9) << step;
    // Numbering starts after the last image step, so the meter must already be full.
    EXPECT_DOUBLE_EQ(of("SetPoNumber")[0].percent, 100.0);
    kmet_MeterInfoDestroy(meter, nullptr);
}

TEST_F(DriverTest, oneLevelBlockGoesFromCorrelationToLeastSquares)
{
    Block b(2, 1, 400);
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    std::vector<std::string> order;
    for (const Call &c : run.calls) order.push_back(c.stage + std::to_string(c.level));
    // Features of both images come first, because a pair needs both sides. Each direction then
    // finishes match, epipolar check and refinement before the next begins. The last two epipolar
    // checks follow the selection.
    std::vector<std::string> want = {"PointParamByte0", "PointParamByte0", "BasicMatch0", "EpipoLine0",
                                     "RefinePers0",     "BasicMatch0",     "EpipoLine0",  "RefinePers0",
                                     "LSTieMatch0",     "EpipoLine0",      "LSTieMatch0", "EpipoLine0",
                                     "SetPoNumber0",    "SelectPoint0",    "EpipoLine0",  "EpipoLine0"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(b.images[0].LevelBorder[0], 2);
    auto epi = of("EpipoLine");
    // The final flag marks only the checks after the selection; those after correlation and least
    // squares carry 0.
    EXPECT_EQ(epi.back().flag, 1);
    EXPECT_EQ(epi[epi.size() - 2].flag, 1);
    EXPECT_EQ(epi[0].flag, 0);
}

TEST_F(DriverTest, refineOffSkipsProjectiveRefinement)
{
    Block b(2, 2, 600);
    b.settings.Refine = 0;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_TRUE(of("RefinePers").empty());
}

TEST_F(DriverTest, largeImagesAreBackMatchedBelowTheStop)
{
    /* 4 levels of 4000 x 4000 images with few matches: levels 3 and 2 by
     * correlation, then 1 and 0 back-matched. */
    Block b(3, 4, 4000);
    run.defaultMatches = 100;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(levelsOf("PointParamByte"), (std::vector<int>{3, 2}));
    EXPECT_EQ(levelsOf("BackPoParam"), (std::vector<int>{1, 0}));
    EXPECT_EQ(levelsOf("BackMatch"), (std::vector<int>{1, 0}));
    for (const TieMatchImage &m : b.images) {
        // Back-matching reads the level above, so each level may be freed only once the next finer
        // one is extracted. At the end only level 0 is held.
        for (int l = 1; l < 4; l++) EXPECT_EQ(m.Features[l], nullptr) << "level " << l;
        EXPECT_NE(m.Features[0], nullptr);
    }
    /* 2000 x 2000: the descent reaches level 0, nothing is back-matched */
    Block small(3, 4, 2000);
    // Without this the levels of the first block would stand in front of those of the second.
    run.calls.clear();
    err = drive(small);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(levelsOf("PointParamByte"), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_TRUE(of("BackPoParam").empty());
}

TEST_F(DriverTest, coarseCountChoosesBasicOrInterMatch)
{
    Block b(3, 2, 600);
    run.matchesAtLevel[1] = 5;
    run.base = b.images.data();
    /* pair (0, 1) will have 5, pair (1, 2) 6 matches at level 1 */
    TieDriverStages s = fakeStages;
    // A lambda without captures converts to the plain function pointer the table needs; it reaches
    // the script through the global.
    s.basicMatch = [](TieMatchImage *a, TieMatchImage *bb, int16_t slot, int16_t level, TieMatchParameters *p,
                      Kerr_ErrorReport **err) {
        fakeBasicMatch(a, bb, slot, level, p, err);
        // Runs after the fake has stored 5, so the 6 stands. The two pairs then lie on either side
        // of the limit: 5 matches still mean BasicMatch, 6 mean InterMatch.
        if (level == 1 && indexOf(a) == 1 && slot == 0) a->MatchCount[slot] = 6;
    };
    ktc_TieDriverStagesSet(&s);
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    std::vector<std::string> level0;
    // Slot 0 only, the forward pairs. The backward pairs in slot 1 all have 5 matches and would
    // add nothing but more BasicMatch entries.
    for (const Call &c : run.calls)
        if (c.level == 0 && (c.stage == "BasicMatch" || c.stage == "InterMatch") && c.slot == 0)
            level0.push_back(c.stage + "(" + std::to_string(c.image) + ")");
    EXPECT_EQ(level0, (std::vector<std::string>{"BasicMatch(0)", "InterMatch(1)"}));
}

TEST_F(DriverTest, descentClearsTheMatchError)
{
    Block b(2, 2, 600);
    // No fake writes Mse, so a zero after the run can only come from the driver.
    for (TieMatchImage &m : b.images)
        for (auto &o : m.PairOrientation) o.Mse = 7.0f;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(b.images[0].PairOrientation[0].Mse, 0.0f);
    EXPECT_EQ(b.images[1].PairOrientation[1].Mse, 0.0f);
}

/* ---- keep-points -------------------------------------------------------- */

struct KeepCase {
    int total, observations;
    bool selects;
    // Read only when selects is true; the 0 in the other rows is not an expectation.
    int selectedTotal;
};

// DriverTest already is a gtest fixture, so the parameter comes in through the interface class and
// not through TestWithParam, which would bring a second Test base.
class KeepPointsTest : public DriverTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepPointsTest, scalesOrKeepsEveryPoint)
{
    const KeepCase &k = GetParam();
    Block b(4, 1, 500);
    b.settings.TotalTiePoints = (int16_t)k.total;
    b.settings.KeepPointsFlag = 1;
    run.observations = k.observations;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    auto sel = of("SelectPoint");
    ASSERT_EQ(sel.size(), k.selects ? 1u : 0u);
    if (k.selects) {
        EXPECT_EQ(sel[0].flag, k.selectedTotal);
        // The scaled total is written back into the settings and stays there after the run.
        EXPECT_EQ(b.settings.TotalTiePoints, k.selectedTotal);
        EXPECT_EQ(of("EpipoLine").back().flag, 1);
    } else {
        EXPECT_EQ(b.settings.TotalTiePoints, k.total);
        for (const Call &c : of("EpipoLine")) EXPECT_EQ(c.flag, 0) << "no final check without selection";
    }
}

// The factors of the selecting rows are 8 for 25, 3 for 201, 4 for 101, 6 for 51 and 10 for 20. In
// each of them the observations exceed four images times the scaled total, as 2500 > 4 x 603 =
// 2412. The keeping rows have 800, exactly 4 x 200, and equality does not select.
INSTANTIATE_TEST_SUITE_P(Table, KeepPointsTest,
                         ::testing::Values(KeepCase{25, 2000, true, 200}, KeepCase{25, 800, false, 0},
                                           KeepCase{201, 2500, true, 603}, KeepCase{101, 1700, true, 404},
                                           KeepCase{51, 1300, true, 306}, KeepCase{20, 1000, true, 200},
                                           KeepCase{20, 800, false, 0}));

TEST_F(DriverTest, withoutKeepPointsEverythingIsSelected)
{
    Block b(4, 1, 500);
    run.observations = 800;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(of("SelectPoint").size(), 1u);
    // The same 800 observations keep every point when the flag is set; without it the selection
    // runs, and with the unscaled total.
    EXPECT_EQ(of("SelectPoint")[0].flag, 25);
}

/* ---- cancel ------------------------------------------------------------- */

TEST_F(DriverTest, abortAnsweredNoRunsOnAsIfNeverCancelled)
{
    Block plain(3, 3, 1200);
    Kerr_ErrorReport *err = drive(plain);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // A copy, since the list is cleared for the second run.
    std::vector<Call> uncancelled = run.calls;

    run.calls.clear();
    Block b(3, 3, 1200);
    // One poll is made per image step: the three images of level 2 use polls 1 to 3.
    ktc_MeterPressCancelAtPoll(4); /* after image 0 of level 1 */
    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    Kerr_ErrorReport *merr = nullptr;
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("t", "t", 0, &merr);
    err = drive(b, meter);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_DialogAnswersPending(), 0) << "the question was asked";
    ASSERT_EQ(run.calls.size(), uncancelled.size());
    for (size_t k = 0; k < run.calls.size(); k++) {
        EXPECT_EQ(run.calls[k].stage, uncancelled[k].stage) << k;
        EXPECT_EQ(run.calls[k].level, uncancelled[k].level) << k;
        EXPECT_EQ(run.calls[k].image, uncancelled[k].image) << k;
    }
    // A request left standing would bring the question up again at the next image, with no answer
    // queued for it.
    EXPECT_EQ(kmet_MeterCancelQuery(meter, nullptr), 0) << "the cancel request was cleared";
    for (size_t i = 0; i < b.images.size(); i++) EXPECT_NE(b.images[i].FileName, nullptr);
    kmet_MeterInfoDestroy(meter, nullptr);
}

struct CancelCase {
    const char *where;
    // With three images, poll 5 is image 1 of level 1. For four levels of 4000, levels 3 and 2
    // take polls 1 to 6, so 8 falls on image 1 of back-matched level 1. For two levels,
    // correlation takes six polls and 8 is the second least squares image.
    int levels, side, poll; /* cancel at the poll-th image step */
    int heldLevel;          /* a level whose features must be gone */
};

class CancelYesTest : public DriverTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelYesTest, freesNamesAndFeaturesAndFails)
{
    const CancelCase &c = GetParam();
    Block b(3, c.levels, c.side);
    run.defaultMatches = 100;
    ktc_MeterPressCancelAtPoll(c.poll);
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    // Taken with the block already built, so it includes the file names. The driver frees those on
    // cancel, which is why the count afterwards may be lower and is not compared for equality.
    const int64_t live = ktc_HeapLiveBlocks();
    // No meter is passed, so the driver has to ask for a cancel request even when it has none to
    // show progress on.
    Kerr_ErrorReport *err = drive(b);
    ASSERT_NE(err, nullptr) << c.where;
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "BaseComputation");
    EXPECT_STREQ(kerr_ErrorReportText(err), "No points are generated from AutoTie !");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    for (const TieMatchImage &m : b.images) {
        EXPECT_EQ(m.FileName, nullptr) << c.where;
        for (int l = 0; l < TIEMATCH_LEVELS; l++) EXPECT_EQ(m.Features[l], nullptr) << c.where << " level " << l;
    }
    EXPECT_TRUE(of("SetPoNumber").empty());
    // The report must be gone before the heap is counted, or its own blocks would be included.
    kerr_DeleteErrorReportEx(&err);
    EXPECT_LE(ktc_HeapLiveBlocks(), live) << "names and features were freed";
}

INSTANTIATE_TEST_SUITE_P(Table, CancelYesTest,
                         ::testing::Values(CancelCase{"top level", 3, 1200, 1, 2},
                                           CancelCase{"descent", 3, 1200, 5, 1},
                                           CancelCase{"back-matching", 4, 4000, 8, 1},
                                           CancelCase{"least squares", 2, 600, 8, 0}));

/* ---- failures ------------------------------------------------------------- */

struct FailCase {
    const char *stage;
    int failAt;
    int levels, side;
    const char *text;
};

// The call numbers follow from four pairs per level. In a three-level run EpipoLine 5 is the first
// pair of level 1, 13 the first after least squares (3 x 4 + 1) and 17 the first final check. With
// four levels of 4000, two correlated levels use eight calls, so 9 is the first back-matched pair.
// PointParamByte 4 is image 0 again, now at level 1.
const FailCase failCases[] = {
    {"PointParamByte", 1, 3, 1200, "PointParam failed with image image0.img!"},
    {"PointParamByte", 4, 3, 1200, "PointParam failed with image image0.img!"},
    {"BasicMatch", 2, 3, 1200, "BasicMatch failed with image image1.img and image2.img!"},
    {"InterMatch", 1, 3, 1200, "InterMatch failed with image image0.img and image1.img!"},
    {"EpipoLine", 1, 3, 1200, "EpipoLine failed (2) with image image0.img and image1.img!"},
    {"EpipoLine", 5, 3, 1200, "EpipoLine failed (1) with image0.img and image1.img!"},
    {"RefinePers", 5, 3, 1200, "Refining failed (1) with image0.img and image1.img!"},
    {"BackPoParam", 2, 4, 4000, "BackPoParam failed with image1.img!"},
    {"BackMatch", 1, 4, 4000, "BackMatch failed with image0.img and image1.img!"},
    {"EpipoLine", 9, 4, 4000, "EpipoLine failed (1) with image0.img and image1.img!"},
    {"LSTieMatch", 2, 3, 1200, "Least Square Match failed with image1.img and image2.img!"},
    {"EpipoLine", 13, 3, 1200, "EpipoLine failed with original image0.img and image1.img!"},
    {"EpipoLine", 17, 3, 1200, "EpipoLine failed with original image0.img and image1.img!"},
    {"SetPoNumber", 1, 3, 1200, "SetPoNumber failed!"},
    {"SelectPoint", 1, 3, 1200, "SelectPoint failed!"},
};

class FailureTest : public DriverTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailureTest, stageFailureIsRaisedOverItsReport)
{
    const FailCase &c = GetParam();
    Block b(3, c.levels, c.side);
    run.defaultMatches = 100;
    run.failStage = c.stage;
    run.failAt = c.failAt;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_NE(err, nullptr) << c.text;
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "BaseComputation");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_STREQ(kerr_ErrorReportText(err), c.text);
    // The driver puts its own report on top and keeps that of the stage beneath it, so the
    // original reason stays readable.
    const Kerr_ErrorReport *cause = kerr_ErrorReportPrevious(err);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(std::string(kerr_ErrorReportText(cause)), std::string("stage ") + c.stage + " refused");
    EXPECT_EQ(run.calls.back().stage, c.stage) << "the run ends at the failing stage";
    for (const TieMatchImage &m : b.images) EXPECT_NE(m.FileName, nullptr) << "nothing is freed on failure";
    kerr_DeleteErrorReportEx(&err);
}

INSTANTIATE_TEST_SUITE_P(Table, FailureTest, ::testing::ValuesIn(failCases));

TEST_F(DriverTest, failedBackExtractionStillFreesTheLevelAbove)
{
    Block b(3, 4, 4000);
    run.defaultMatches = 100;
    run.failStage = "BackPoParam";
    run.failAt = 2;
    Kerr_ErrorReport *err = drive(b);
    ASSERT_NE(err, nullptr);
    // Image 0 was extracted and image 1 failed, yet both have lost level 2. Image 2 was never
    // reached and still holds it, so its features are left to whoever owns the records.
    EXPECT_EQ(b.images[0].Features[2], nullptr);
    EXPECT_EQ(b.images[1].Features[2], nullptr);
    EXPECT_NE(b.images[2].Features[2], nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(DriverTest, runWithoutPointsIsNoFailure)
{
    Block b(2, 2, 600);
    // Zero matches at the top send each pair to BasicMatch on the way down, and an empty result is
    // still a completed run.
    run.defaultMatches = 0;
    run.observations = 0;
    Kerr_ErrorReport *err = drive(b);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(b.settings.ObservationCount, 0);
}

TEST_F(DriverTest, refusesRecordsWithoutLevels)
{
    // With no level there is no top level to start from, so the refusal has to come before the
    // first stage; the empty call list proves that.
    Block b(2, 0, 600);
    Kerr_ErrorReport *err = drive(b);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "BaseComputation");
    EXPECT_TRUE(run.calls.empty());
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(DriverTest, noHeapBlockLeftAfterSuccessOrFailure)
{
    for (int fail = 0; fail < 2; fail++) {
        // Assigned in place, so the global pointer stays valid. It also resets the failure counter
        // and the call list for the second round.
        run = Script();
        run.failStage = fail ? "LSTieMatch" : "";
        const int64_t live = ktc_HeapLiveBlocks();
        {
            // The inner scope ends the block before the heap is counted, so its names and
            // remaining features are released by then.
            Block b(3, 3, 1200);
            Kerr_ErrorReport *err = drive(b);
            EXPECT_EQ(err != nullptr, fail == 1);
            kerr_DeleteErrorReportEx(&err);
        }
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << (fail ? "after failure" : "after success");
    }
}

/* ---- the real feature extraction ------------------------------------------ */

TEST(DriverStages, missingReducedLayerFailsFeatureExtraction)
{
    // This test does not use the fixture, so it selects the real stages itself.
    ktc_TieDriverStagesSet(nullptr);
    ktc_PrintedReportsQuiet(1);
    std::string why;
    const std::string file = noiseImageWrite("automatch_driver_", "noreduced.img", 300, 5, &why);
    ASSERT_NE(file, "") << why;
    Kerr_ErrorReport *err = nullptr;

    const int64_t live = ktc_HeapLiveBlocks();
    {
        // Two levels make the run start at level 1, which needs a reduced layer of the image. With
        // a single level the missing layer would not be noticed.
        Block b(2, 2, 300);
        for (TieMatchImage &m : b.images) {
            // The name given by Block is owned by the record and must be freed before it is
            // replaced.
            kmsc_HeapFree(m.FileName);
            m.FileName = kstr_Duplicate(file.c_str());
            m.StretchScale = 1;
            m.InterestThreshold = 100;
            m.CandidateInterestThreshold = 50;
            m.BackInterestThreshold = 60;
        }
        BaseComputation(b.images.data(), &b.settings, nullptr, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "PointParam failed with image " + file + "!");
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "BaseComputation");
        const Kerr_ErrorReport *cause = kerr_ErrorReportPrevious(err);
        ASSERT_NE(cause, nullptr);
        EXPECT_STREQ(kerr_ErrorReportFunction(cause), "PointParamByte");
        // The lower report has to name the pyramid, which tells this cause from any other failure
        // of the extraction.
        EXPECT_NE(std::string(kerr_ErrorReportText(cause)).find("pyramid"), std::string::npos) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    // Checks that the real extraction gave back its working memory on the way out, besides what
    // the block and the report held.
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
