// Least-squares matching of an image pair: matches placed a few tenths of a
// pixel off are moved to the true sub-pixel shift of a rendered texture (the
// right feature, or the left one when the right one is fixed), with their
// attributes measured anew; pairs of fixed features are only checked; a
// rejected pair leaves both features as they were; the margins of the two
// least-squares window sizes.
#include "blockkit/automatch/stages.h"
#include "blockkit/automatch/tests/support/pair_images.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/sensorlib/kpho_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

const double kDx = 4.3, kDy = -2.7;
const int32_t kW = 220, kH = 180;

/* The texture and its copy shifted by (kDx, kDy), kept in memory too. */
struct ShiftedTexture {
    std::vector<uint8_t> left, right;
    std::string leftFile, rightFile;
    explicit ShiftedTexture(const std::string &name)
    {
        Texture t;
        t.seed = 21;
        t.spacing = 3.0;
        left = renderPixels(kW, kH, [&](double x, double y) { return t.at(x, y); });
        right = renderPixels(kW, kH, [&](double x, double y) { return t.at(x - kDx, y - kDy); });
        leftFile = writeGreyImage(name + "_l.img", kW, kH, left);
        rightFile = writeGreyImage(name + "_r.img", kW, kH, right);
    }
};

std::vector<TieFeature> grid(double offsetX, double offsetY)
{
    std::vector<TieFeature> f;
    for (int32_t k = 0; k < 24; k++) f.push_back(handFeature(30.5 + 30 * (k % 6) + offsetX, 30.5 + 30 * (k / 6) + offsetY));
    for (size_t k = 0; k < f.size(); k++) f[k].Match[0] = 0;
    return f;
}

void link(std::vector<TieFeature> &left)
{
    for (size_t k = 0; k < left.size(); k++) left[k].Match[0] = (int32_t)k + 1;
}

bool sameFeature(const TieFeature &a, const TieFeature &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

TEST(LSTieMatch, movesTheRightFeatureToTheSubPixelMatch)
{
    ShiftedTexture tex("move_right");
    ImagePair run(tex.leftFile, tex.rightFile, kH, kW);
    std::vector<TieFeature> left = grid(0, 0), right = grid(4, -3); /* 0.3 px off in x and y */
    link(left);
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    LSTieMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_EQ(run.left().MatchCount[0], 24);
    const TieFeature *lf = run.left().Features[0], *rf = run.right().Features[0];
    for (int32_t k = 1; k <= 24; k++) {
        const TieFeature &l = lf[k], &r = rf[k];
        EXPECT_EQ(l.Match[0], k);
        EXPECT_EQ(l.X, left[(size_t)k - 1].X) << "the reference stays";
        EXPECT_EQ(l.Y, left[(size_t)k - 1].Y);
        EXPECT_NEAR(r.X, l.X + kDx, 0.05) << k;
        EXPECT_NEAR(r.Y, l.Y + kDy, 0.05) << k;
        EXPECT_EQ(l.Weight, -400);
        EXPECT_EQ(r.Weight, -400);
        double grey = 0, gradient = 0;
        double direction = kpho_GradiAngleByte(tex.right.data(), kW, r.X, r.Y, &grey, &gradient);
        EXPECT_NEAR(r.Direction, direction, 1e-3) << "direction measured at the new place";
        EXPECT_EQ(r.Grey, (uint8_t)(int32_t)grey);
        EXPECT_EQ(r.Gradient, (uint8_t)(int32_t)gradient);
    }
}

TEST(LSTieMatch, movesTheLeftFeatureAgainstAFixedRightOne)
{
    ShiftedTexture tex("move_left");
    ImagePair run(tex.leftFile, tex.rightFile, kH, kW);
    std::vector<TieFeature> left = grid(0.3, -0.3), right = grid(kDx, kDy);
    link(left);
    for (TieFeature &f : right) f.Weight = -400; /* placed by an earlier pair */
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    LSTieMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(run.left().MatchCount[0], 24);
    const TieFeature *lf = run.left().Features[0], *rf = run.right().Features[0];
    for (int32_t k = 1; k <= 24; k++) {
        EXPECT_TRUE(sameFeature(rf[k], right[(size_t)k - 1])) << "the fixed feature stays, " << k;
        EXPECT_NEAR(lf[k].X, rf[k].X - kDx, 0.05) << k;
        EXPECT_NEAR(lf[k].Y, rf[k].Y - kDy, 0.05) << k;
        EXPECT_EQ(lf[k].Weight, -400);
    }
}

/* Both features fixed: least squares from the right feature's place must
 * land within 0.4 pixel of it. */
struct CheckCase {
    const char *name;
    double offset;
    bool kept;
};

class LSTieMatchCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LSTieMatchCheck, keepsFixedPairsThatAgree)
{
    const CheckCase &c = GetParam();
    ShiftedTexture tex(std::string("check_") + c.name);
    ImagePair run(tex.leftFile, tex.rightFile, kH, kW);
    std::vector<TieFeature> left = grid(0, 0), right = grid(kDx + c.offset, kDy);
    link(left);
    for (TieFeature &f : left) f.Weight = -400;
    for (TieFeature &f : right) f.Weight = -400;
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    LSTieMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(run.left().MatchCount[0], c.kept ? 24 : 0);
    for (int32_t k = 1; k <= 24; k++) {
        TieFeature expectLeft = left[(size_t)k - 1];
        if (!c.kept) expectLeft.Match[0] = 0;
        EXPECT_TRUE(sameFeature(run.left().Features[0][k], expectLeft)) << k;
        EXPECT_TRUE(sameFeature(run.right().Features[0][k], right[(size_t)k - 1])) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LSTieMatchCheck,
                         ::testing::Values(CheckCase{"offset03", 0.3, true}, CheckCase{"offset05", 0.5, false}),
                         [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST(LSTieMatch, rejectedPairLeavesBothFeaturesAsTheyWere)
{
    ShiftedTexture tex("reject");
    ImagePair run(tex.leftFile, tex.rightFile, kH, kW);
    /* a coefficient no resampled match of real texture reaches */
    run.settings.CoefficientLimit = 0.99999f;
    std::vector<TieFeature> left = grid(0, 0), right = grid(4, -3);
    link(left);
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    LSTieMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(run.left().MatchCount[0], 0);
    for (int32_t k = 1; k <= 24; k++) {
        TieFeature expectLeft = left[(size_t)k - 1];
        expectLeft.Match[0] = 0;
        EXPECT_TRUE(sameFeature(run.left().Features[0][k], expectLeft)) << k;
        EXPECT_TRUE(sameFeature(run.right().Features[0][k], right[(size_t)k - 1])) << k;
    }
}

/* The margin of the pair is half the least-squares window (at least the
 * correlation window plus 3) plus half the correlation window plus 2: a
 * feature one column nearer the edge is not matched. */
struct MarginCase {
    const char *name;
    int16_t leastSquareSize, correlationSize;
    int32_t margin;
};

class LSTieMatchMargin : public ::testing::TestWithParam<MarginCase> {};

TEST_P(LSTieMatchMargin, matchesFromTheMarginOn)
{
    const MarginCase &c = GetParam();
    Texture t;
    t.seed = 5;
    t.spacing = 3.0;
    std::vector<uint8_t> px = renderPixels(kW, kH, [&](double x, double y) { return t.at(x, y); });
    std::string file = writeGreyImage(std::string("margin_") + c.name + ".img", kW, kH, px);
    ImagePair run(file, file, kH, kW);
    run.settings.LeastSquareSize = c.leastSquareSize;
    run.settings.CorrelationSize = c.correlationSize;
    std::vector<TieFeature> left;
    for (int32_t k = 0; k < 6; k++) {
        const double x = k % 2 ? c.margin + 0.5 : c.margin - 0.5;
        left.push_back(handFeature(k < 2 || k > 3 ? x : kW - x, 40.5 + 20 * k));
    }
    std::vector<TieFeature> right = left;
    for (TieFeature &f : right) f.X += 0.2f;
    link(left);
    setFeatures(run.left(), 0, left);
    setFeatures(run.right(), 0, right);
    Kerr_ErrorReport *err = nullptr;
    LSTieMatch(&run.left(), &run.right(), 0, 0, &run.settings, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const TieFeature *lf = run.left().Features[0], *rf = run.right().Features[0];
    /* columns margin - 1 and margin at the left edge, kW - margin and
     * kW - margin - 1 at the right edge (the area ends before kW - margin) */
    const int32_t expected[6] = {0, 2, 0, 4, 0, 6};
    for (int32_t k = 1; k <= 6; k++) EXPECT_EQ(lf[k].Match[0], expected[k - 1]) << "column " << (int32_t)lf[k].X;
    EXPECT_NEAR(rf[2].X, lf[2].X, 0.05) << "moved back onto the identical image";
    EXPECT_EQ(run.left().MatchCount[0], 3);
}

INSTANTIATE_TEST_SUITE_P(Table, LSTieMatchMargin,
                         ::testing::Values(MarginCase{"ls21", 21, 7, 15}, MarginCase{"ls7", 7, 7, 10}),
                         [](const ::testing::TestParamInfo<MarginCase> &i) { return std::string(i.param.name); });
