// Correlation matching of an image pair: extracted features of a textured
// image and its shifted copy are paired at the true shift; the thinning
// (candidate counts, uniqueness, the spread test, the score limit), the
// score itself and its zero tolerances, the correlation variant by grid
// rotation, the direction wrap, the search radius (narrow and very wide
// images), the seed-predicted search with and without the coarse epipolar
// line, its seed checks and degenerate seeds, the verification of carried
// matches by their coefficient, the reports of a missing image and of
// working lists the heap cannot make or grow.
#include "host/hostcore/tests/support/failing_new.h"
#include "blockkit/automatch/matching.h"
#include "blockkit/automatch/stages.h"
#include "blockkit/automatch/tests/support/pair_images.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/sensorlib/kpho_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

/* Left and right images of one texture, the right one shifted by (dx, dy):
 * a point (x, y) of the left image shows at (x + dx, y + dy) in the right. */
std::pair<std::string, std::string> shiftedPair(const std::string &name, int32_t w, int32_t h, double dx, double dy,
                                                uint32_t seed = 7)
{
    Texture t;
    t.seed = seed;
    std::vector<uint8_t> l = renderPixels(w, h, [&](double x, double y) { return t.at(x, y); });
    std::vector<uint8_t> r = renderPixels(w, h, [&](double x, double y) { return t.at(x - dx, y - dy); });
    return {writeGreyImage(name + "_l.img", w, h, l), writeGreyImage(name + "_r.img", w, h, r)};
}

/* Pixel-centre positions on a grid, row by row (so rows ascend). */
std::vector<TieFeature> gridFeatures(int32_t count, int32_t perRow, double x0, double y0, double step)
{
    std::vector<TieFeature> f;
    for (int32_t k = 0; k < count; k++) f.push_back(handFeature(x0 + step * (k % perRow), y0 + step * (k / perRow)));
    return f;
}

/* The same features moved by (dx, dy). */
std::vector<TieFeature> moved(std::vector<TieFeature> f, double dx, double dy)
{
    for (TieFeature &e : f) {
        e.X += (float)dx;
        e.Y += (float)dy;
    }
    return f;
}

/* Each left feature matched with the right feature of the same index. */
void link(std::vector<TieFeature> &left)
{
    for (size_t k = 0; k < left.size(); k++) left[k].Match[0] = (int32_t)k + 1;
}

/* Hand-made features of an unshifted pair, the right ones where the left
 * ones are; at least 20 on each side so that the stage searches. */
struct HandPair {
    std::pair<std::string, std::string> files;
    ImagePair pair;
    HandPair(const std::string &name, int32_t w = 200, int32_t h = 140)
        : files(shiftedPair(name, w, h, 0, 0)), pair(files.first, files.second, h, w)
    {
        wideStatistics(pair.left());
        wideStatistics(pair.right());
    }
};

void expectNoReport(Kerr_ErrorReport *err)
{
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

} // namespace

TEST(BasicMatch, pairsExtractedFeaturesAtTheTrueShift)
{
    const int32_t w = 220, h = 180;
    const double dx = 13, dy = -7;
    auto files = shiftedPair("truth", w, h, dx, dy);
    ImagePair run(files.first, files.second, h, w);
    Kerr_ErrorReport *err = nullptr;
    for (TieMatchImage &m : run.image) {
        PointParamByte(0, &m, &run.settings, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ASSERT_GE(m.FeatureCount[0], 40);
    }
    /* a whole-pixel shift: both extractions see the same grey values, so
     * every correct pair agrees to rounding; the prediction is 6 and 4
     * pixels off, inside the search radius of 22 */
    run.left().PairAffine[0][0] = dx + 6;
    run.left().PairAffine[0][3] = dy - 4;
    int64_t live = ktc_HeapLiveBlocks();
    BasicMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    const TieFeature *lf = run.left().Features[0], *rf = run.right().Features[0];
    int32_t inside = 0, written = 0;
    for (int32_t k = 1; k <= run.left().FeatureCount[0]; k++) {
        const TieFeature &l = lf[k];
        if (l.X + dx > 16 && l.X + dx < w - 16 && l.Y + dy > 16 && l.Y + dy < h - 16) inside++;
        const int32_t j = l.Match[0];
        if (!j) continue;
        written++;
        EXPECT_NEAR(rf[j].X, l.X + dx, 0.01) << "left " << k << " at " << l.X << ", " << l.Y;
        EXPECT_NEAR(rf[j].Y, l.Y + dy, 0.01) << "left " << k << " at " << l.X << ", " << l.Y;
        EXPECT_LT(l.Roundness, 0);
        EXPECT_LT(rf[j].Roundness, 0);
    }
    EXPECT_EQ(run.left().MatchCount[0], written);
    EXPECT_GE(written, inside * 6 / 10) << "of " << inside << " features with a counterpart";
}

/* Candidate counts before and after uniqueness. */
struct CountCase {
    const char *name;
    int32_t distinct;   /* left features, each with its own right feature */
    int32_t duplicates; /* further left features on the first positions */
    int32_t expected;
};

class BasicMatchCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(BasicMatchCounts, writesNothingBelowEightCandidates)
{
    const CountCase &c = GetParam();
    HandPair hp(std::string("count_") + c.name);
    std::vector<TieFeature> right = gridFeatures(24, 8, 20.5, 20.5, 20);
    std::vector<TieFeature> left(right.begin(), right.begin() + c.distinct);
    for (int32_t k = 0; k < c.duplicates; k++) left.push_back(right[(size_t)k]);
    /* the stage needs 20 features on either side: the rest lie outside the
     * left area */
    while (left.size() < 20) left.push_back(handFeature(3.5, 3.5));
    setFeatures(hp.pair.left(), 0, left);
    setFeatures(hp.pair.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(hp.pair.left().MatchCount[0], c.expected);
    EXPECT_EQ(matchedCount(hp.pair.left(), 0, 0), c.expected);
    for (int32_t k = 1; k <= c.distinct && c.expected; k++)
        EXPECT_EQ(hp.pair.left().Features[0][k].Match[0], k) << k;
}

INSTANTIATE_TEST_SUITE_P(Table, BasicMatchCounts,
                         ::testing::Values(CountCase{"seven", 7, 0, 0}, CountCase{"eight", 8, 0, 8},
                                           CountCase{"sevenAfterUniqueness", 7, 2, 0},
                                           CountCase{"eightAfterUniqueness", 8, 2, 8}),
                         [](const ::testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

TEST(BasicMatch, keepsOnlyTheBestOfLeftFeaturesSharingARightFeature)
{
    HandPair hp("unique");
    std::vector<TieFeature> right = gridFeatures(24, 8, 20.5, 20.5, 20);
    std::vector<TieFeature> left(right.begin(), right.begin() + 12);
    /* three more left features on right feature 1, the best in the middle:
     * grey off by 30 and by 15 of a tolerance of 60 lowers the score */
    TieFeature worse = right[0], best = right[0], middling = right[0];
    worse.Grey = 90;
    middling.Grey = 105;
    left[0].Grey = 80;
    left.push_back(worse);
    left.push_back(best);
    left.push_back(middling);
    while (left.size() < 20) left.push_back(handFeature(3.5, 3.5));
    setFeatures(hp.pair.left(), 0, left);
    setFeatures(hp.pair.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
    expectNoReport(err);
    const TieFeature *lf = hp.pair.left().Features[0];
    EXPECT_EQ(lf[1].Match[0], 0);
    EXPECT_EQ(lf[13].Match[0], 0);
    EXPECT_EQ(lf[14].Match[0], 1);
    EXPECT_EQ(lf[15].Match[0], 0);
    EXPECT_EQ(hp.pair.left().MatchCount[0], 12);
}

TEST(BasicMatch, dropsAScoreFarBelowTheOthers)
{
    HandPair hp("spread");
    std::vector<TieFeature> right = gridFeatures(24, 8, 20.5, 20.5, 20);
    std::vector<TieFeature> left(right.begin(), right.begin() + 13);
    /* grey and gradient off by their whole tolerance: score 0.73, above the
     * score limit but 2.41 spreads below the mean of twelve scores of 1 */
    left[6].Grey = (uint8_t)(left[6].Grey + 60);
    left[6].Gradient = (uint8_t)(left[6].Gradient + 60);
    while (left.size() < 20) left.push_back(handFeature(3.5, 3.5));
    setFeatures(hp.pair.left(), 0, left);
    setFeatures(hp.pair.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(hp.pair.left().Features[0][7].Match[0], 0);
    EXPECT_EQ(hp.pair.left().MatchCount[0], 12);
    EXPECT_LT(hp.pair.right().Features[0][1].Roundness, 0);
    EXPECT_GT(hp.pair.right().Features[0][7].Roundness, 0) << "an unwritten candidate stays unmarked";
}

/* Every attribute off by a known share of its tolerance, the same for all
 * candidates: the score is 0.09 x 0.5 + 0.18 x 0.75 + 0.06 x 0.75 +
 * 0.12 x 0.5 + 0.55 x 1 = 0.835. */
TEST(BasicMatch, scoresEachAttributeByItsShareOfTheTolerance)
{
    for (float limit : {0.834f, 0.836f}) {
        HandPair hp(limit < 0.835f ? "score_below" : "score_above");
        std::vector<TieFeature> right = gridFeatures(24, 8, 20.5, 20.5, 20);
        std::vector<TieFeature> left(right.begin(), right.begin() + 20);
        for (TieFeature &f : left) {
            f.Grey = (uint8_t)(f.Grey + 30);     /* of 60 */
            f.Gradient = (uint8_t)(f.Gradient - 15); /* of 60 */
            f.Weight += 100;                      /* of 400 */
            f.Roundness = (int16_t)(f.Roundness + 1500); /* of 3000 */
        }
        hp.pair.settings.ScoreLimit = limit;
        setFeatures(hp.pair.left(), 0, left);
        setFeatures(hp.pair.right(), 0, right);
        Kerr_ErrorReport *err = nullptr;
        BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
        expectNoReport(err);
        EXPECT_EQ(hp.pair.left().MatchCount[0], limit < 0.835f ? 20 : 0) << "score limit " << limit;
    }
}

TEST(BasicMatch, statisticsWithoutSpreadStillScore)
{
    HandPair hp("nospread");
    for (TieMatchImage &m : hp.pair.image) {
        m.GreyMean = 120;
        m.GradientMean = 60;
        m.WeightMean = 400;
        m.GreySpread = m.GradientSpread = 0;
        m.WeightSpread = 0;
    }
    std::vector<TieFeature> right = gridFeatures(24, 8, 20.5, 20.5, 20);
    setFeatures(hp.pair.left(), 0, right);
    setFeatures(hp.pair.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(hp.pair.left().MatchCount[0], 24) << "zero tolerances with zero differences score in full";
}

/* Grid rotations of the two images; features point the same way relative to
 * their grids, so the direction test passes. Turned correlation samples the
 * two windows along different absolute directions and so falls short of a
 * coefficient limit of 0.99 on identical images; plain correlation gives 1. */
struct RotationCase {
    const char *name;
    double left, right;
    bool plain;
};

class CorrelationVariant : public ::testing::TestWithParam<RotationCase> {};

TEST_P(CorrelationVariant, followsTheWrappedRotationDifference)
{
    const RotationCase &c = GetParam();
    HandPair hp(std::string("variant_") + c.name);
    hp.pair.left().Rotation = c.left;
    hp.pair.right().Rotation = c.right;
    hp.pair.settings.CoefficientLimit = 0.99f;
    std::vector<TieFeature> left = gridFeatures(24, 8, 20.5, 20.5, 20), right = left;
    for (TieFeature &f : left) f.Direction = (float)std::fmod(c.left + 0.5, 6.283185307179586);
    for (TieFeature &f : right) f.Direction = (float)std::fmod(c.right + 0.5, 6.283185307179586);
    setFeatures(hp.pair.left(), 0, left);
    setFeatures(hp.pair.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(hp.pair.left().MatchCount[0], c.plain ? 24 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CorrelationVariant,
                         ::testing::Values(RotationCase{"delta005", 0.0, 0.05, true},
                                           RotationCase{"wrapped", 0.02, 6.27, true},
                                           RotationCase{"delta01", 0.0, 0.1, false}),
                         [](const ::testing::TestParamInfo<RotationCase> &i) { return std::string(i.param.name); });

/* Gradient directions of left and right features (grids not turned). */
struct DirectionCase {
    const char *name;
    float left, right;
    bool pass;
};

class DirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DirectionTest, comparesDirectionsAcrossTheWrap)
{
    const DirectionCase &c = GetParam();
    HandPair hp(std::string("direction_") + c.name);
    std::vector<TieFeature> left = gridFeatures(24, 8, 20.5, 20.5, 20), right = left;
    for (TieFeature &f : left) f.Direction = c.left;
    for (TieFeature &f : right) f.Direction = c.right;
    setFeatures(hp.pair.left(), 0, left);
    setFeatures(hp.pair.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(hp.pair.left().MatchCount[0], c.pass ? 24 : 0) << c.left << " against " << c.right;
}

INSTANTIATE_TEST_SUITE_P(Table, DirectionTest,
                         ::testing::Values(DirectionCase{"wrapLeftLow", 0.1f, 6.2f, true},
                                           DirectionCase{"wrapRightLow", 6.2f, 0.1f, true},
                                           DirectionCase{"withinLimit", 0.5f, 1.28f, true},
                                           DirectionCase{"beyondLimit", 0.5f, 1.3f, false},
                                           DirectionCase{"farAcrossTheWrap", 0.1f, 5.0f, false}),
                         [](const ::testing::TestParamInfo<DirectionCase> &i) { return std::string(i.param.name); });

/* The search radius: ExteriorAccuracy times the right image's columns, at
 * least SearchSize / 2. The prediction is moved left by `offset` columns;
 * the true match is found at the radius and not one column beyond it. */
struct RadiusCase {
    const char *name;
    int32_t columns;
    float accuracy;
    int32_t radius;
};

class SearchRadius : public ::testing::TestWithParam<RadiusCase> {};

TEST_P(SearchRadius, reachesExactlyTheRadius)
{
    const RadiusCase &c = GetParam();
    const int32_t rows = 48;
    /* texture only where the features are: wide images stay cheap */
    Texture t;
    t.seed = 11;
    const double x0 = c.radius + 3.5, step = std::min(7.0, (c.columns - 8 - x0) / 8.0);
    auto grey = [&](double x, double y) { return x > x0 - 8 && x < x0 + 8 * step + 8 ? t.at(x, y) : 128.0; };
    std::vector<uint8_t> px = renderPixels(c.columns, rows, grey);
    std::string lf = writeGreyImage(std::string("radius_") + c.name + "_l.img", c.columns, rows, px);
    std::string rf = writeGreyImage(std::string("radius_") + c.name + "_r.img", c.columns, rows, px);
    std::vector<TieFeature> features;
    for (int32_t k = 0; k < 24; k++) features.push_back(handFeature(x0 + step * (k % 8), 10.5 + 12 * (k / 8)));
    for (int32_t extra : {0, 1}) {
        ImagePair run(lf, rf, rows, c.columns);
        wideStatistics(run.left());
        wideStatistics(run.right());
        run.settings.ExteriorAccuracy = c.accuracy;
        run.settings.SearchSize = 21;
        run.left().PairAffine[0][0] = -(c.radius + extra);
        setFeatures(run.left(), 0, features);
        setFeatures(run.right(), 0, features);
        Kerr_ErrorReport *err = nullptr;
        BasicMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
        expectNoReport(err);
        EXPECT_EQ(run.left().MatchCount[0], extra ? 0 : 24) << "prediction " << c.radius + extra << " columns off";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SearchRadius,
                         ::testing::Values(RadiusCase{"cols600", 600, 0.1f, 60}, RadiusCase{"cols150", 150, 0.1f, 15},
                                           RadiusCase{"cols80", 80, 0.1f, 10},
                                           RadiusCase{"beyond16Bits", 66000, 0.5f, 33000}),
                         [](const ::testing::TestParamInfo<RadiusCase> &i) { return std::string(i.param.name); });

namespace {

/* A pair for InterMatch at level 0: the right image is the left one shifted
 * by (6, 4); seeds of level 1 on a grid carry the shift (3, 2). */
struct SeededPair {
    std::pair<std::string, std::string> files;
    ImagePair pair;
    explicit SeededPair(const std::string &name)
        : files(shiftedPair(name, 200, 160, 6, 4, 5)), pair(files.first, files.second, 160, 200)
    {
        wideStatistics(pair.left());
        wideStatistics(pair.right());
        std::vector<TieFeature> left = gridFeatures(40, 8, 20.5, 20.5, 20);
        setFeatures(pair.left(), 0, left);
        setFeatures(pair.right(), 0, moved(left, 6, 4));
    }
    /* seeds at the given level-1 positions, right = left + (3, 2); those
     * marked wrong land 20 pixels further right and up */
    void seeds(const std::vector<std::pair<double, double>> &at, const std::vector<bool> &wrong = {})
    {
        std::vector<TieFeature> l, r;
        for (size_t k = 0; k < at.size(); k++) {
            TieFeature f = handFeature(at[k].first, at[k].second);
            f.Roundness = -5000;
            f.Match[0] = (int32_t)k + 1;
            l.push_back(f);
            f.Match[0] = 0;
            const bool off = k < wrong.size() && wrong[k];
            f.X += off ? 23 : 3;
            f.Y += off ? -18 : 2;
            r.push_back(f);
        }
        setFeatures(pair.left(), 1, l);
        setFeatures(pair.right(), 1, r);
        pair.left().MatchCount[0] = (int32_t)at.size();
    }
    /* n seeds on a grid of the coarse level */
    void gridSeeds(int32_t n)
    {
        std::vector<std::pair<double, double>> at;
        const int32_t perRow = n >= 40 ? 8 : (n >= 12 ? 4 : 3);
        for (int32_t k = 0; k < n; k++) at.push_back({8.3 + 11.0 * (k % perRow), 7.6 + 9.0 * (k / perRow)});
        seeds(at);
    }
    /* the coarse epipolar line of the shift, moved down by `offset` rows */
    void epipolar(float mse, float offset)
    {
        TiePairOrientation &o = pair.left().PairOrientation[0];
        const float A[9] = {0, 0, 0, 0, 0, -1, 0, 1, -2 - offset};
        for (int i = 0; i < 9; i++) o.A[i] = A[i];
        o.Mse = mse;
    }
};

} // namespace

/* The coarse epipolar line is used from 10 seeds on, when its standard
 * error is below (m - 8) / m; a line 30 coarse rows off then moves every
 * prediction out of the search window. */
struct EpipolarCase {
    const char *name;
    int32_t seeds;
    float mse, offset;
    int32_t expected;
};

class InterMatchEpipolar : public ::testing::TestWithParam<EpipolarCase> {};

TEST_P(InterMatchEpipolar, usesTheCoarseLineOnlyWhenReliable)
{
    const EpipolarCase &c = GetParam();
    SeededPair sp(std::string("epi_") + c.name);
    sp.gridSeeds(c.seeds);
    sp.epipolar(c.mse, c.offset);
    Kerr_ErrorReport *err = nullptr;
    InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(sp.pair.left().MatchCount[0], c.expected);
    if (c.expected) {
        const TieFeature *lf = sp.pair.left().Features[0];
        for (int32_t k = 1; k <= 40; k++) EXPECT_EQ(lf[k].Match[0], k) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InterMatchEpipolar,
                         ::testing::Values(EpipolarCase{"nineSeeds", 9, 0.1f, 30, 40},
                                           EpipolarCase{"twelveSeedsMse05", 12, 0.5f, 30, 40},
                                           EpipolarCase{"fortySeedsMse05", 40, 0.5f, 30, 0},
                                           EpipolarCase{"fortySeedsTrueLine", 40, 0.5f, 0, 40},
                                           EpipolarCase{"fortySeedsMseZero", 40, 0.0f, 30, 40}),
                         [](const ::testing::TestParamInfo<EpipolarCase> &i) { return std::string(i.param.name); });

/* Around each feature four seeds at squared distance 2 and, at 6.25, two
 * seeds on one place: whichever of the two comes first in the seed list is
 * the fifth nearest, as a scan in seed order keeps it. A wrong fifth seed
 * moves many predictions out of the window. */
TEST(InterMatch, equallyNearSeedsAreTakenInSeedOrder)
{
    for (bool goodFirst : {true, false}) {
        SeededPair sp(goodFirst ? "ties_good" : "ties_wrong");
        std::vector<std::pair<double, double>> at;
        std::vector<bool> wrong;
        const TieFeature *lf = sp.pair.left().Features[0];
        for (int32_t k = 1; k <= 40; k++) {
            const double u = lf[k].X / 2, v = lf[k].Y / 2;
            for (int c = 0; c < 4; c++) {
                at.push_back({u + (c % 2 ? 1 : -1), v + (c / 2 ? 1 : -1)});
                wrong.push_back(false);
            }
            at.push_back({u, v + 2.5});
            at.push_back({u, v + 2.5});
            wrong.push_back(!goodFirst);
            wrong.push_back(goodFirst);
        }
        sp.seeds(at, wrong);
        sp.pair.settings.SearchSize = 5;
        Kerr_ErrorReport *err = nullptr;
        InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, &err);
        expectNoReport(err);
        if (goodFirst)
            EXPECT_EQ(sp.pair.left().MatchCount[0], 40);
        else
            EXPECT_LT(sp.pair.left().MatchCount[0], 35) << "the wrong seed first must cost matches";
    }
}

TEST(InterMatch, seedCountOtherThanTheMatchCountMatchesNothing)
{
    SeededPair sp("seedmismatch");
    sp.gridSeeds(12);
    sp.pair.left().MatchCount[0] = 13;
    Kerr_ErrorReport *err = nullptr;
    InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(sp.pair.left().MatchCount[0], 0);
    EXPECT_EQ(matchedCount(sp.pair.left(), 0, 0), 0);
}

TEST(InterMatch, fewerThanFiveSeedsMatchNothing)
{
    SeededPair sp("fourseeds");
    sp.seeds({{10, 10}, {60, 12}, {15, 60}, {70, 65}});
    Kerr_ErrorReport *err = nullptr;
    InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(sp.pair.left().MatchCount[0], 0);
}

TEST(InterMatch, seedsThatFixNoPerspectivePredictByTheirAffine)
{
    /* five seeds on three places: the affine fits them exactly and leaves
     * the two perspective terms free */
    SeededPair sp("threeplaces");
    sp.seeds({{10.2, 10.7}, {10.2, 10.7}, {80.4, 14.1}, {80.4, 14.1}, {30.9, 70.3}});
    Kerr_ErrorReport *err = nullptr;
    InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, &err);
    expectNoReport(err);
    EXPECT_EQ(sp.pair.left().MatchCount[0], 40);
}

TEST(InterMatch, collinearSeedsAreReported)
{
    SeededPair sp("collinear");
    sp.seeds({{10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}});
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "InterMatch");
    EXPECT_STREQ(kerr_ErrorReportText(err), "Divided-by-zero error for BasicMatch");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_EQ(sp.pair.left().MatchCount[0], 0);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(InterMatch, followsALocallyVaryingShiftThroughTheNearestSeeds)
{
    /* the right image is the left one with columns displaced by
     * 3 sin(x / 25); seeds of level 1 everywhere carry that displacement, so
     * only predictions from nearby seeds land within the +-2 pixel window */
    Texture t;
    t.seed = 9;
    const int32_t w = 220, h = 160;
    auto map = [](double x) { return x + 3 * std::sin(x / 25); };
    auto unmap = [&](double x) {
        double u = x;
        for (int i = 0; i < 30; i++) u -= (map(u) - x) / (1 + 0.12 * std::cos(u / 25));
        return u;
    };
    std::vector<uint8_t> l = renderPixels(w, h, [&](double x, double y) { return t.at(x, y); });
    std::vector<uint8_t> r = renderPixels(w, h, [&](double x, double y) { return t.at(unmap(x), y); });
    ImagePair run(writeGreyImage("wave_l.img", w, h, l), writeGreyImage("wave_r.img", w, h, r), h, w);
    wideStatistics(run.left());
    wideStatistics(run.right());
    std::vector<TieFeature> left = gridFeatures(40, 8, 30.5, 20.5, 20), right = left;
    for (TieFeature &f : right) f.X = (float)map(f.X);
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    std::vector<TieFeature> sl, sr;
    for (int32_t k = 0; k < 200; k++) {
        double x = 3.1 + 0.53 * k, y = 5.0 + 7.7 * (k % 9);
        TieFeature f = handFeature(x, y);
        f.Match[0] = k + 1;
        sl.push_back(f);
        f.Match[0] = 0;
        f.X = (float)(map(2 * x) / 2);
        sr.push_back(f);
    }
    setFeatures(run.left(), 1, sl);
    setFeatures(run.right(), 1, sr);
    run.left().MatchCount[0] = 200;
    run.settings.SearchSize = 5;
    Kerr_ErrorReport *err = nullptr;
    InterMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    expectNoReport(err);
    /* where the displacement compresses the texture most, a window may fall
     * short of the coefficient limit; every pair written is the right one */
    EXPECT_GE(run.left().MatchCount[0], 38);
    EXPECT_EQ(matchedCount(run.left(), 0, 0), run.left().MatchCount[0]);
    for (int32_t k = 1; k <= 40; k++) {
        const int32_t j = run.left().Features[0][k].Match[0];
        if (j) {
            EXPECT_EQ(j, k);
        }
    }
}

namespace {

/* Replaces the 7 x 7 window of the right image centred on pixel (c, r)
 * by the left window blended with noise, so that their correlation
 * coefficient is `target` (to about 0.002); returns the coefficient. */
double blendWindow(const std::vector<uint8_t> &left, std::vector<uint8_t> &right, int32_t w, int32_t c, int32_t r,
                   double target)
{
    uint8_t a[49], b[49];
    double noise[49];
    uint32_t s = (uint32_t)(c * 7919 + r * 104729);
    for (int i = 0; i < 49; i++) {
        a[i] = left[(size_t)(r - 3 + i / 7) * w + (c - 3 + i % 7)];
        s = s * 1664525u + 1013904223u;
        noise[i] = ((s >> 8) % 2001) / 1000.0 - 1.0;
    }
    auto blended = [&](double beta) {
        for (int i = 0; i < 49; i++) {
            double v = std::lround(a[i] + beta * noise[i]);
            b[i] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        return kpho_CrossCoefByteNoRotation(a, b, 7, 7, 3.5, 3.5, 3.5, 3.5, 7, 7);
    };
    double lo = 0, hi = 400;
    for (int it = 0; it < 60; it++) {
        double mid = (lo + hi) / 2;
        if (blended(mid) > target)
            lo = mid;
        else
            hi = mid;
    }
    double rho = blended(lo);
    for (int i = 0; i < 49; i++) right[(size_t)(r - 3 + i / 7) * w + (c - 3 + i % 7)] = b[i];
    return rho;
}

} // namespace

TEST(BackMatch, keepsCarriedMatchesByTheirCoefficient)
{
    const int32_t w = 160, h = 100;
    Texture t;
    t.seed = 3;
    std::vector<uint8_t> l = renderPixels(w, h, [&](double x, double y) { return t.at(x, y); }), r = l;
    /* features 1..4 at coefficients 0.86, 0.84, 0.95, 0.5 */
    const double targets[4] = {0.86, 0.84, 0.95, 0.5};
    std::vector<TieFeature> left = gridFeatures(10, 5, 20.5, 20.5, 25);
    for (int k = 0; k < 4; k++) {
        double rho = blendWindow(l, r, w, (int32_t)left[(size_t)k].X, (int32_t)left[(size_t)k].Y, targets[k]);
        ASSERT_NEAR(rho, targets[k], 0.004);
    }
    ImagePair run(writeGreyImage("back_l.img", w, h, l), writeGreyImage("back_r.img", w, h, r), h, w);
    ASSERT_FLOAT_EQ(run.settings.CoefficientLimit, 0.85f);
    for (int32_t k = 0; k < 10; k++) left[(size_t)k].Match[0] = k + 1;
    std::vector<TieFeature> right = gridFeatures(10, 5, 20.5, 20.5, 25);
    left[5].Direction = 2.0f;             /* 1 radian off: fails the direction test */
    right[6].X = 2.5f;                    /* outside the right bounds */
    left[7].Match[0] = 0;                 /* carries no match */
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    BackMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    expectNoReport(err);
    const TieFeature *lf = run.left().Features[0], *rf = run.right().Features[0];
    const int32_t expected[10] = {1, 0, 3, 0, 5, 0, 0, 0, 9, 10};
    for (int32_t k = 1; k <= 10; k++) {
        EXPECT_EQ(lf[k].Match[0], expected[k - 1]) << "left feature " << k;
        EXPECT_EQ(lf[k].Roundness < 0, expected[k - 1] != 0) << "left feature " << k;
    }
    EXPECT_LT(rf[1].Roundness, 0);
    EXPECT_GT(rf[2].Roundness, 0);
    EXPECT_EQ(run.left().MatchCount[0], 5);
}

TEST(BasicMatch, scoresTheCoefficientAtItsWeight)
{
    /* identical attributes and a coefficient of about 0.85: the score is
     * 0.45 + 0.55 x coefficient (0.9175 at 0.85 exactly) */
    const int32_t w = 200, h = 140;
    Texture t;
    t.seed = 4;
    std::vector<uint8_t> l = renderPixels(w, h, [&](double x, double y) { return t.at(x, y); }), r = l;
    std::vector<TieFeature> features = gridFeatures(24, 8, 20.5, 20.5, 20);
    /* every other feature blended, so that the spread of the scores keeps
     * the blended ones */
    double lowest = 1;
    for (size_t k = 0; k < features.size(); k += 2)
        lowest = std::fmin(lowest, blendWindow(l, r, w, (int32_t)features[k].X, (int32_t)features[k].Y, 0.852));
    ASSERT_GE(lowest, 0.85);
    const std::string lf = writeGreyImage("score85_l.img", w, h, l), rf = writeGreyImage("score85_r.img", w, h, r);
    for (float delta : {-0.002f, 0.002f}) {
        ImagePair run(lf, rf, h, w);
        wideStatistics(run.left());
        wideStatistics(run.right());
        run.settings.ScoreLimit = (float)(0.45 + 0.55 * lowest) + delta;
        setFeatures(run.left(), 0, features);
        setFeatures(run.right(), 0, features);
        Kerr_ErrorReport *err = nullptr;
        BasicMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
        expectNoReport(err);
        if (delta < 0)
            EXPECT_EQ(run.left().MatchCount[0], 24);
        else
            EXPECT_LT(run.left().MatchCount[0], 24);
    }
    EXPECT_NEAR(0.09f + 0.18f + 0.06f + 0.12f + 0.55f * 0.85f, 0.9175, 1e-6);
}

/* Each stage names itself in the report of an image it cannot open, and
 * leaves no heap block behind. */
typedef void (*PairStage)(TieMatchImage *, TieMatchImage *, int16_t, int16_t, TieMatchParameters *,
                          Kerr_ErrorReport **);

struct StageCase {
    const char *name;
    PairStage stage;
};

class MissingImage : public ::testing::TestWithParam<StageCase> {};

TEST_P(MissingImage, isReportedUnderTheStage)
{
    const StageCase &c = GetParam();
    auto files = shiftedPair(std::string("missing_") + c.name, 80, 60, 0, 0);
    std::string gone = testTempPath("automatch_pair_", std::string("gone_") + c.name + ".img");
    remove(gone.c_str());
    int64_t live = ktc_HeapLiveBlocks();
    for (int side = 0; side < 2; side++) {
        ImagePair run(side ? files.first : gone, side ? gone : files.second, 60, 80);
        std::vector<TieFeature> f = gridFeatures(24, 6, 10.5, 10.5, 9);
        setFeatures(run.left(), 0, f);
        setFeatures(run.right(), 0, f);
        setFeatures(run.left(), 1, f);
        setFeatures(run.right(), 1, f);
        run.left().MatchCount[0] = 7;
        Kerr_ErrorReport *err = nullptr;
        c.stage(&run.left(), &run.right(), 0, 0, &run.settings, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportFunction(err), c.name);
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Can not get layer name " + gone + "!");
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Stages, MissingImage,
                         ::testing::Values(StageCase{"BasicMatch", BasicMatch}, StageCase{"InterMatch", InterMatch},
                                           StageCase{"BackMatch", BackMatch}, StageCase{"LSTieMatch", LSTieMatch}),
                         [](const ::testing::TestParamInfo<StageCase> &i) { return std::string(i.param.name); });

namespace {

/* Runs a stage with each of its toolkit-heap allocations failing in turn;
 * every run reports, leaves no block behind, and the texts met are
 * returned. */
std::vector<std::string> failingAllocations(const std::function<void(Kerr_ErrorReport **)> &stage)
{
    std::vector<std::string> texts;
    for (int64_t n = 1; n < 2000; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        stage(&err);
        const bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        if (err) texts.push_back(kerr_ErrorReportText(err));
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "leak with allocation " << n << " failing";
        if (!fired) break;
    }
    return texts;
}

bool met(const std::vector<std::string> &texts, const std::string &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

TEST(BasicMatch, listThatCannotBeMadeOrGrownIsReported)
{
    HandPair hp("heap_basic");
    std::vector<TieFeature> f = gridFeatures(24, 8, 20.5, 20.5, 20);
    setFeatures(hp.pair.left(), 0, f);
    setFeatures(hp.pair.right(), 0, f);
    std::vector<std::string> texts = failingAllocations([&](Kerr_ErrorReport **err) {
        for (int32_t k = 1; k <= 24; k++) hp.pair.left().Features[0][k].Match[0] = 0;
        BasicMatch(&hp.pair.left(), &hp.pair.right(), 0, 0, &hp.pair.settings, err);
    });
    EXPECT_TRUE(met(texts, "Not enough memory for BasicMatch"));
    EXPECT_TRUE(met(texts, "Not enough memory for BasicMatching"));
    EXPECT_EQ(hp.pair.left().MatchCount[0], 24) << "the run without a failure matches";
}

TEST(InterMatch, listsThatCannotBeMadeOrGrownAreReported)
{
    SeededPair sp("heap_inter");
    sp.gridSeeds(40);
    std::vector<std::string> texts = failingAllocations([&](Kerr_ErrorReport **err) {
        for (int32_t k = 1; k <= 40; k++) sp.pair.left().Features[0][k].Match[0] = 0;
        sp.pair.left().MatchCount[0] = 40;
        InterMatch(&sp.pair.left(), &sp.pair.right(), 0, 0, &sp.pair.settings, err);
    });
    EXPECT_TRUE(met(texts, "Not enough memory for InterMatch"));
    EXPECT_TRUE(met(texts, "Not enough memory for BasicMatch"));
    EXPECT_TRUE(met(texts, "Not enough memory for InterMatching"));
    EXPECT_EQ(sp.pair.left().MatchCount[0], 40);
}

TEST(BackMatch, verifiesPairsRightAtTheMarginsWithChipsPastTheEdge)
{
    /* margins of 5 (the correlation half window 3 plus 2): chips of 13
     * pixels around columns and rows 5 and size - 6 reach one pixel past
     * the layer, which repeats its edge in both images alike */
    const int32_t w = 90, h = 70;
    auto files = shiftedPair("edges", w, h, 0, 0, 13);
    ImagePair run(files.first, files.second, h, w);
    std::vector<TieFeature> f = {handFeature(5.3, 5.6), handFeature(w - 5.7, 5.2), handFeature(5.4, h - 5.8),
                                 handFeature(w - 5.2, h - 5.3), handFeature(4.9, 30.5), handFeature(30.5, h - 4.5)};
    std::vector<TieFeature> left = f;
    link(left);
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, f);
    Kerr_ErrorReport *err = nullptr;
    BackMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    expectNoReport(err);
    const int32_t expected[6] = {1, 2, 3, 4, 0, 0};
    for (int32_t k = 1; k <= 6; k++) EXPECT_EQ(run.left().Features[0][k].Match[0], expected[k - 1]) << k;
    EXPECT_EQ(run.left().MatchCount[0], 4);
}

/* The containers of the three correlation stages fail at each of their
 * allocations in turn: every failure is the stage's memory report, none an
 * exception out of the stage. */
TEST(CorrelationStages, everyFailingContainerAllocationIsReported)
{
    struct Case {
        const char *name;
        void (*stage)(TieMatchImage *, TieMatchImage *, int16_t, int16_t, TieMatchParameters *, Kerr_ErrorReport **);
        const char *text;
    };
    const Case cases[] = {{"BasicMatch", BasicMatch, "Not enough memory for BasicMatch"},
                          {"InterMatch", InterMatch, "Not enough memory for InterMatch"},
                          {"BackMatch", BackMatch, "Out of memory"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* the images are made once; each run starts from fresh features */
        std::unique_ptr<SeededPair> sp(new SeededPair(std::string("new_") + c.name));
        auto reset = [&] {
            sp->gridSeeds(40);
            std::vector<TieFeature> left = gridFeatures(40, 8, 20.5, 20.5, 20);
            if (c.stage == BackMatch) link(left);
            setFeatures(sp->pair.left(), 0, left);
            setFeatures(sp->pair.right(), 0, moved(gridFeatures(40, 8, 20.5, 20.5, 20), 6, 4));
            sp->pair.left().MatchCount[0] = 40;
        };
        failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
            c.stage(&sp->pair.left(), &sp->pair.right(), 0, 0, &sp->pair.settings, err);
        });
        /* the stage's own memory report, or the report of the layer read
         * that met the failure */
        std::vector<std::string> reports = {c.text, "kimg_LayerRead failed", "kimg_PixelRectCreate failed"};
        /* the level layer's reports of a failed open */
        for (const TieMatchImage *im : {&sp->pair.left(), &sp->pair.right()}) {
            reports.push_back(std::string("Can not get layer name ") + im->FileName + "!");
            reports.push_back(std::string("Can not open image layer ") + im->FileName + "(:band)!");
        }
        failnew::expectContained(s, c.name, reports);
        /* what a failing run took is given back, the host's image open too */
        EXPECT_EQ(s.leaking, 0) << "runs of " << c.name << " that kept toolkit-heap blocks";
        /* and the stage still runs whole afterwards */
        reset();
        Kerr_ErrorReport *err = nullptr;
        c.stage(&sp->pair.left(), &sp->pair.right(), 0, 0, &sp->pair.settings, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
}
