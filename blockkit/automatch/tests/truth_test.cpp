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
#include <random>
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

struct Truth {
    SceneTerrain terrain;
    std::vector<SceneCamera> cameras;
    std::vector<int> strip, along; /* each camera's strip and place along the strips */
    std::vector<std::string> files;
};

/* Strips along X flown alternately (odd strips back, kappa = pi), 60 %
 * forward and 30 % side overlap, ground pixels of about 1 m. */
Truth makeBlock(const BlockCase &c)
{
    Truth t;
    t.terrain.seed = 11;
    t.terrain.meanHeight = 300;
    t.terrain.relief = 80;
    t.terrain.finestTexture = 0.5;
    const double H = 1500, gsd = 1.0, cover = c.side * gsd;
    const double base = 0.4 * cover, spacing = 0.7 * cover;
    for (int s = 0; s < c.strips; s++)
        for (int k = 0; k < c.perStrip; k++) {
            SceneCamera cam;
            cam.columns = cam.rows = c.side;
            cam.focal = H / gsd;
            int along = s % 2 ? c.perStrip - 1 - k : k;
            cam.X = along * base + 3.0 * std::sin(1.7 * k + s);
            cam.Y = -s * spacing + 2.0 * std::cos(2.3 * k + s);
            cam.Z = t.terrain.meanHeight + H + 5.0 * std::sin(0.9 * k + 2 * s);
            cam.omega = 0.01 * std::sin(1.3 * k + s);
            cam.phi = 0.01 * std::cos(0.7 * k + 3 * s);
            cam.kappa = (s % 2 ? M_PI : 0.0) + 0.02 * std::sin(k + s);
            t.cameras.push_back(cam);
            t.strip.push_back(s);
            t.along.push_back(along);
        }
    /* The noise-free renders are kept for the noisy case of the same block
     * (rendering is the costly part). */
    static std::map<std::string, std::vector<std::vector<double>>> renders;
    const std::string key = std::to_string(c.strips) + "x" + std::to_string(c.perStrip) + "x" + std::to_string(c.side);
    std::vector<std::vector<double>> &clean = renders[key];
    for (size_t i = 0; i < t.cameras.size(); i++) {
        const SceneCamera &cam = t.cameras[i];
        const bool wide = t.strip[i] == c.sixteenBitStrip;
        const double scale = wide ? 200.0 : 1.0;
        if (clean.size() <= i) clean.push_back(sceneRender(cam, t.terrain, 0.0, 0, 1.0));
        std::vector<double> px = clean[i];
        std::mt19937_64 rng(1000 + i);
        std::normal_distribution<double> noise(0.0, c.noise > 0 ? c.noise : 1.0);
        for (double &v : px) v = (v + (c.noise > 0 ? noise(rng) : 0.0)) * scale;
        std::string file = testTempPath("automatch_truth_", std::string(c.name) + "_" + std::to_string(i) + ".img");
        std::string why;
        EXPECT_TRUE(sceneWriteImage(file, px, cam.columns, cam.rows, wide ? KPIX_U16 : KPIX_U8, &why)) << why;
        t.files.push_back(file);
    }
    return t;
}

/* Ties measured in the images: ground points on a grid, projected into the
 * inner part of the images (images two bases apart share none: their common
 * band would give ties on one line, from which no plane map follows); the
 * ids are the grid cells. */
void measureTies(const Truth &t, TieMatchImage *images)
{
    double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
    for (const SceneCamera &c : t.cameras) {
        minX = std::min(minX, c.X), maxX = std::max(maxX, c.X);
        minY = std::min(minY, c.Y), maxY = std::max(maxY, c.Y);
    }
    const double step = t.cameras[0].columns * 0.05;
    std::vector<std::vector<double>> xy(t.cameras.size());
    std::vector<std::vector<int32_t>> ids(t.cameras.size());
    int32_t id = 0;
    for (double Y = minY - 0.5 * t.cameras[0].rows; Y <= maxY + 0.5 * t.cameras[0].rows; Y += step)
        for (double X = minX - 0.5 * t.cameras[0].columns; X <= maxX + 0.5 * t.cameras[0].columns; X += step) {
            id++;
            const double Z = sceneHeight(t.terrain, X, Y);
            std::vector<int> seeing;
            std::vector<double> at;
            for (size_t i = 0; i < t.cameras.size(); i++) {
                double col, row;
                const SceneCamera &c = t.cameras[i];
                if (!sceneProject(c, X, Y, Z, &col, &row)) continue;
                if (col < 0.12 * c.columns || col >= 0.88 * c.columns || row < 0.05 * c.rows || row >= 0.95 * c.rows)
                    continue;
                seeing.push_back((int)i);
                at.push_back(col);
                at.push_back(row);
            }
            /* As an operator measures: each point in one pair of images
             * next to each other in a strip or across two strips, so that
             * every pair sharing ties overlaps broadly. */
            std::vector<std::pair<size_t, size_t>> pairs;
            for (size_t a = 0; a < seeing.size(); a++)
                for (size_t b = a + 1; b < seeing.size(); b++) {
                    const int i = seeing[a], j = seeing[b];
                    const int ds = std::abs(t.strip[(size_t)i] - t.strip[(size_t)j]);
                    const int da = std::abs(t.along[(size_t)i] - t.along[(size_t)j]);
                    if ((ds == 0 && da == 1) || (ds == 1 && da == 0)) pairs.push_back({a, b});
                }
            if (pairs.empty()) continue;
            const std::pair<size_t, size_t> &p = pairs[(size_t)id % pairs.size()];
            for (size_t a : {p.first, p.second}) {
                xy[(size_t)seeing[a]].push_back(at[2 * a]);
                xy[(size_t)seeing[a]].push_back(at[2 * a + 1]);
                ids[(size_t)seeing[a]].push_back(id);
            }
        }
    for (size_t i = 0; i < t.cameras.size(); i++) {
        TieMatchImage &m = images[i];
        const size_t n = ids[i].size();
        m.MatchCount[0] = (int32_t)n;
        m.PointIds = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (n + 1));
        m.TieCoordinates = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * n + 2));
        m.MeasuredTies = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * n + 2));
        for (size_t k = 0; k < n; k++) {
            m.PointIds[k] = ids[i][k];
            m.TieCoordinates[2 * k] = m.MeasuredTies[2 * k] = xy[i][2 * k];
            m.TieCoordinates[2 * k + 1] = m.MeasuredTies[2 * k + 1] = xy[i][2 * k + 1];
        }
    }
}

struct Result {
    std::vector<double> errors;
    std::map<std::pair<int, int>, int> pairPoints;
    std::map<std::pair<int, int>, std::vector<double>> pairShifts; /* column, row offsets */
    std::vector<int> pointsPerImage;
};

/* Every pair of observations of one id: the first one's ray onto the
 * terrain, projected into the second image, against the second one. */
Result measure(const Truth &t, const TieMatchImage *images, int n)
{
    Result r;
    std::map<int32_t, std::vector<std::pair<int, int>>> byId;
    r.pointsPerImage.assign((size_t)n, 0);
    for (int i = 0; i < n; i++)
        for (int k = 1; k <= images[i].FeatureCount[0]; k++)
            if (images[i].PointIds && images[i].PointIds[k] != 0) {
                byId[images[i].PointIds[k]].push_back({i, k});
                r.pointsPerImage[(size_t)i]++;
            }
    for (const auto &e : byId)
        for (size_t a = 0; a < e.second.size(); a++)
            for (size_t b = a + 1; b < e.second.size(); b++) {
                const int i = e.second[a].first, j = e.second[b].first;
                const TieFeature &fa = images[i].Features[0][e.second[a].second];
                const TieFeature &fb = images[j].Features[0][e.second[b].second];
                double X, Y, Z, col, row;
                if (!sceneGroundOf(t.cameras[(size_t)i], t.terrain, fa.X, fa.Y, &X, &Y, &Z) ||
                    !sceneProject(t.cameras[(size_t)j], X, Y, Z, &col, &row))
                    continue;
                r.errors.push_back(std::hypot(col - fb.X, row - fb.Y));
                r.pairPoints[{std::min(i, j), std::max(i, j)}]++;
                r.pairShifts[{i, j}].push_back(col - fb.X);
                r.pairShifts[{i, j}].push_back(row - fb.Y);
            }
    return r;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[(size_t)std::min((double)v.size() - 1, q * (double)v.size())];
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

/* The run on a rendered block: the images and settings as the camera
 * model makes them, preparation, orientation from the ties, topology,
 * overlap and BaseComputation; the first failure is left in *err. */
void matchBlock(const Truth &t, int16_t points, std::vector<TieMatchImage> &images, TieMatchParameters &settings,
                Kerr_ErrorReport **err, int32_t sizeLimit = 0, Kmet_MeterInfo *meter = nullptr)
{
    const int n = (int)t.cameras.size();
    settings = TieMatchParameters{};
    images.assign((size_t)n, TieMatchImage{});
    settings.ImageCount = (int16_t)n;
    settings.TotalTiePoints = points;
    settings.CorrelationSize = 7;
    settings.SearchSize = 21;
    settings.LeastSquareSize = 21;
    settings.PointDensity = 100;
    settings.CoefficientLimit = 0.85f;
    settings.ExteriorAccuracy = 0.1f;
    settings.InitType = 1;
    for (int i = 0; i < n; i++) {
        images[(size_t)i].FileName = kstr_Duplicate(t.files[(size_t)i].c_str());
        images[(size_t)i].ImageNumber = i + 1;
        images[(size_t)i].BlockIndex = i;
        images[(size_t)i].Affine[0] = t.cameras[(size_t)i].columns / 2.0;
        images[(size_t)i].Affine[1] = 1;
        images[(size_t)i].Affine[3] = t.cameras[(size_t)i].rows / 2.0;
        images[(size_t)i].Affine[5] = 1;
    }
    measureTies(t, images.data());

    SetInitPa(&settings);
    if (sizeLimit > 0) settings.SizeLimit = sizeLimit;
    EnsurePyramidAndStatis(images.data(), &settings, nullptr, err);
    if (!*err) GetImageParameter(images.data(), &settings, err);
    if (!*err) BlockTopo(images.data(), &settings, 4, err);
    if (!*err) OverlapFromTie(images.data(), &settings, err);
    if (!*err) BaseComputation(images.data(), &settings, meter, err);
}

void freeImages(std::vector<TieMatchImage> &images)
{
    for (TieMatchImage &m : images) {
        kmsc_HeapFree(m.FileName);
        kmsc_HeapFree(m.PointIds);
        kmsc_HeapFree(m.TieCoordinates);
        kmsc_HeapFree(m.MeasuredTies);
        for (int l = 0; l < TIEMATCH_LEVELS; l++) kmsc_HeapFree(m.Features[l]);
    }
    images.clear();
}

/* One block at one noise level, matched and measured. */
void matchAndMeasure(const BlockCase &c)
{
    SCOPED_TRACE(c.name);
    backMatches = 0;
    backFrom = -1;
    ktc_PrintedReportsQuiet(1);
    Truth t = makeBlock(c);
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

    Result r = measure(t, images.data(), n);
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

    freeImages(images);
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
 * level below the top is back-matched. Four whole runs of the matcher on a
 * rendered block: the one test of the threaded run's records, it takes
 * several seconds. */
TEST(ThreadedRun, leavesTheRecordsOfTheSingleThreadedRun)
{
    ktc_PrintedReportsQuiet(1);
    const BlockCase c = {"threads", 2, 4, 600, 0, 1.0, -1, 1, 1, 1, 100};
    Truth t = makeBlock(c);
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
        {
            ThreadsSetting threads("1");
            matchBlock(t, points, one, s1, &err, sizeLimit);
        }
        ASSERT_EQ(err, nullptr) << reportText(err);
        {
            ThreadsSetting threads("4");
            matchBlock(t, points, several, s4, &err, sizeLimit);
        }
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_GT(s1.UniquePointCount, 2 * points);
        EXPECT_EQ(firstDifference(one, s1, several, s4), "");
        freeImages(one);
        freeImages(several);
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
    Truth t = makeBlock(c);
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
    freeImages(images);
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
    freeImages(images);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    ktc_MeterPrintHookSet(nullptr, nullptr);
    kmet_MeterInfoDestroy(meter, nullptr);
}

} // namespace
