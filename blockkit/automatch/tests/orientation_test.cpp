// Orientation and overlap from measured ties: images placed by known
// similarity, affine and projective maps in image 0's frame and the closed
// forms of their affine, position and rotation; chains of images; pair
// affines, predicted windows and overlap percentages of shifted neighbours;
// chaining through the orientations when only one point is shared; rejected
// slots and failures.
#include "host/hostcore/tests/support/failing_new.h"
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/sensorlib/kpho_geometry.h"

#include <gtest/gtest.h>
#include <memory>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

static const double TWO_PI = 6.283185307179586;

typedef std::function<void(double, double, double *, double *)> PlaneMap;

/* A block of images whose measured ties are given as points of image 0's
 * frame and each image's map from its pixels to that frame (inverted here
 * numerically, so the pixel coordinates follow the map exactly). */
struct TieBlock {
    TieMatchParameters settings = {};
    std::vector<TieMatchImage> images;
    std::vector<std::string> names;

    explicit TieBlock(int32_t n)
    {
        settings.ImageCount = (int16_t)n;
        settings.ExteriorAccuracy = 0.1f;
        images.assign((size_t)n, TieMatchImage{});
        for (int32_t i = 0; i < n; i++) names.push_back("image" + std::to_string(i) + ".img");
        for (int32_t i = 0; i < n; i++) {
            images[(size_t)i].FileName = (char *)names[(size_t)i].c_str();
            images[(size_t)i].Rows = 1000;
            images[(size_t)i].Columns = 1000;
        }
    }
    ~TieBlock()
    {
        for (TieMatchImage &im : images) {
            kmsc_HeapFree(im.PointIds);
            kmsc_HeapFree(im.TieCoordinates);
            kmsc_HeapFree(im.MeasuredTies);
        }
    }

    /* Gives image i the ties (id, pixel x, y) in its own pixels. */
    void setTies(int32_t i, const std::vector<int32_t> &ids, const std::vector<double> &xy)
    {
        TieMatchImage &im = images[(size_t)i];
        size_t n = ids.size();
        im.MatchCount[0] = (int32_t)n;
        im.PointIds = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (n + 1));
        im.TieCoordinates = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * n + 1));
        im.MeasuredTies = (double *)kmsc_HeapMalloc(sizeof(double) * (2 * n + 1));
        for (size_t k = 0; k < n; k++) {
            im.PointIds[k] = ids[k];
            im.TieCoordinates[2 * k] = im.MeasuredTies[2 * k] = xy[2 * k];
            im.TieCoordinates[2 * k + 1] = im.MeasuredTies[2 * k + 1] = xy[2 * k + 1];
        }
    }

    /* Ties of image i at the frame points of the ids, seen through the map
     * from image i's pixels to the frame. */
    void setTiesThrough(int32_t i, const std::vector<int32_t> &ids, const std::vector<double> &frame,
                        const PlaneMap &toFrame)
    {
        std::vector<double> xy;
        for (int32_t id : ids) {
            double fx = frame[2 * (size_t)id], fy = frame[2 * (size_t)id + 1];
            /* Newton on the map: pixels whose image is the frame point. */
            double x = fx, y = fy;
            for (int it = 0; it < 60; it++) {
                double gx, gy, gxx, gxy, gyx, gyy, h = 1e-4;
                toFrame(x, y, &gx, &gy);
                toFrame(x + h, y, &gxx, &gyx);
                toFrame(x, y + h, &gxy, &gyy);
                double j11 = (gxx - gx) / h, j21 = (gyx - gy) / h, j12 = (gxy - gx) / h, j22 = (gyy - gy) / h;
                double det = j11 * j22 - j12 * j21, rx = fx - gx, ry = fy - gy;
                x += (j22 * rx - j12 * ry) / det;
                y += (-j21 * rx + j11 * ry) / det;
            }
            xy.push_back(x);
            xy.push_back(y);
        }
        setTies(i, ids, xy);
    }
};

static PlaneMap affineMap(const double c[6])
{
    std::vector<double> k(c, c + 6);
    return [k](double x, double y, double *u, double *v) {
        *u = k[0] + k[1] * x + k[2] * y;
        *v = k[3] + k[4] * x + k[5] * y;
    };
}

static PlaneMap projectiveMap(const double c[8])
{
    std::vector<double> k(c, c + 8);
    return [k](double x, double y, double *u, double *v) {
        double d = k[6] * x + k[7] * y + 1;
        *u = (k[0] + k[1] * x + k[2] * y) / d;
        *v = (k[3] + k[4] * x + k[5] * y) / d;
    };
}

static double normalised(double kappa)
{
    if (kappa < 0) kappa += TWO_PI;
    return kappa;
}

/* Frame points of ids 0..9, spread over the block. */
static std::vector<double> framePoints()
{
    return {100, 120, 880, 140, 860, 910, 130, 870, 500, 480, 300, 700, 720, 260, 610, 820, 250, 330, 540, 90};
}

struct MapCase {
    const char *name;
    std::vector<int32_t> ids;   /* shared with image 0 */
    double affine[6];           /* image 1's pixels to the frame (unused when projective) */
    bool projective;
    double perspective[8];
};

class KnownMaps : public ::testing::TestWithParam<MapCase> {};

TEST_P(KnownMaps, giveTheClosedFormOrientation)
{
    const MapCase &c = GetParam();
    TieBlock block(2);
    std::vector<double> frame = framePoints();
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    block.setTiesThrough(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, frame, affineMap(identity));
    PlaneMap map = c.projective ? projectiveMap(c.perspective) : affineMap(c.affine);
    block.setTiesThrough(1, c.ids, frame, map);
    /* film-to-pixel affines: the film origin at the image centre */
    const double film0[6] = {500, 1, 0, 500, 0, 1};
    const double film1[6] = {480, 0.99, 0.01, 520, -0.01, 0.99};
    std::memcpy(block.images[0].Affine, film0, sizeof film0);
    std::memcpy(block.images[1].Affine, film1, sizeof film1);
    const double p = film1[0], q = film1[3];

    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live - 2) << "both TieCoordinates freed";
    EXPECT_EQ(block.images[0].TieCoordinates, nullptr);
    EXPECT_EQ(block.images[1].TieCoordinates, nullptr);

    const TieMatchImage &r = block.images[0];
    EXPECT_DOUBLE_EQ(r.Position[0], 500);
    EXPECT_DOUBLE_EQ(r.Position[1], 500);
    EXPECT_DOUBLE_EQ(r.Rotation, 0);
    for (int k = 0; k < 6; k++) EXPECT_DOUBLE_EQ(r.Affine[k], identity[k]);
    EXPECT_EQ(r.Neighbour[0], 1);
    EXPECT_EQ(block.images[1].Neighbour[0], 1);

    double expected[6], X, Y;
    map(p, q, &X, &Y);
    if (c.projective) {
        const double *k = c.perspective;
        double d = k[6] * p + k[7] * q + 1;
        for (int i = 0; i < 6; i++) expected[i] = k[i] / d;
    } else {
        std::memcpy(expected, c.affine, sizeof expected);
    }
    const TieMatchImage &m = block.images[1];
    for (int i = 0; i < 6; i++) EXPECT_NEAR(m.Affine[i], expected[i], 1e-7 * (1 + std::fabs(expected[i]))) << i;
    EXPECT_NEAR(m.Position[0], X, 1e-6);
    EXPECT_NEAR(m.Position[1], Y, 1e-6);
    double kappa = normalised(std::atan2(-expected[4], expected[1]));
    EXPECT_NEAR(m.Position[5], kappa, 1e-9);
    EXPECT_NEAR(m.Rotation, kappa, 1e-9);
    EXPECT_GE(m.Rotation, 0.0);
    EXPECT_LE(m.Rotation, TWO_PI);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownMaps,
    ::testing::Values(
        /* two points: a similarity turned by 0.1, so kappa -0.1 becomes 2 pi - 0.1 */
        MapCase{"similarity",
                {2, 6},
                {40, 1.2 * std::cos(0.1), -1.2 * std::sin(0.1), -30, 1.2 * std::sin(0.1), 1.2 * std::cos(0.1)},
                false,
                {}},
        MapCase{"similarityTurnedBack",
                {0, 4},
                {900, std::cos(2.5), -std::sin(2.5), 1200, std::sin(2.5), std::cos(2.5)},
                false,
                {}},
        MapCase{"affine", {1, 3, 8}, {-250, 0.97, 0.12, 33, -0.08, 1.04}, false, {}},
        MapCase{"projective", {0, 1, 2, 3}, {}, true, {320, 0.98, 0.05, -40, -0.03, 1.01, 2e-5, -1e-5}},
        MapCase{"projectiveMany", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, true,
                {-500, 1.05, -0.2, 700, 0.2, 1.05, -3e-5, 4e-5}}),
    [](const ::testing::TestParamInfo<MapCase> &i) { return std::string(i.param.name); });

TEST(GetImageParameter, chainsAnImageThroughAnOrientedNeighbour)
{
    TieBlock block(3);
    std::vector<double> frame = framePoints();
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    const double t1[6] = {-450, 0.99, 0.03, 20, -0.02, 1.01};
    const double t2[6] = {-700, 1.1 * std::cos(0.3), -1.1 * std::sin(0.3), 90, 1.1 * std::sin(0.3),
                          1.1 * std::cos(0.3)};
    block.setTiesThrough(0, {0, 1, 2, 8}, frame, affineMap(identity));
    block.setTiesThrough(1, {1, 2, 8, 5, 6}, frame, affineMap(t1)); /* 3 shared with image 0 */
    block.setTiesThrough(2, {5, 6, 9}, frame, affineMap(t2));       /* 2 shared with image 1 only */
    const double film[6] = {500, 1, 0, 500, 0, 1};
    for (TieMatchImage &im : block.images) std::memcpy(im.Affine, film, sizeof film);

    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    for (int i = 0; i < 6; i++) {
        EXPECT_NEAR(block.images[1].Affine[i], t1[i], 1e-8 * (1 + std::fabs(t1[i]))) << i;
        EXPECT_NEAR(block.images[2].Affine[i], t2[i], 1e-8 * (1 + std::fabs(t2[i]))) << i;
    }
    double X, Y;
    affineMap(t2)(500, 500, &X, &Y);
    EXPECT_NEAR(block.images[2].Position[0], X, 1e-6);
    EXPECT_NEAR(block.images[2].Position[1], Y, 1e-6);
    EXPECT_NEAR(block.images[2].Rotation, TWO_PI - 0.3, 1e-9);
    EXPECT_EQ(block.images[2].Neighbour[0], 1);
}

TEST(GetImageParameter, aPassOrientsAChainAtOnce)
{
    /* 0 - 3 - 2 - 1: image 3 is oriented in the first pass; in the next pass
     * k = 3 orients image 2 only after k = 1 and 2 were passed over, and the
     * pass after that orients image 1 from image 2. */
    TieBlock block(4);
    std::vector<double> frame = framePoints();
    const double shifts[4] = {0, -600, -400, -200};
    block.setTiesThrough(0, {0, 1}, frame, affineMap((const double[6]){0, 1, 0, 0, 0, 1}));
    std::vector<std::vector<int32_t>> ids = {{}, {4, 5}, {2, 3, 4, 5}, {0, 1, 2, 3}};
    for (int i = 1; i < 4; i++) {
        const double t[6] = {shifts[i], 1, 0, 7.0 * i, 0, 1};
        block.setTiesThrough(i, ids[(size_t)i], frame, affineMap(t));
    }
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    for (int i = 1; i < 4; i++) {
        EXPECT_NEAR(block.images[(size_t)i].Affine[0], shifts[i], 1e-8) << i;
        EXPECT_NEAR(block.images[(size_t)i].Affine[3], 7.0 * i, 1e-8) << i;
    }
}

TEST(GetImageParameter, anImageSharingOnePointFailsNamingIt)
{
    TieBlock block(3);
    block.setTies(0, {1, 2, 3}, {10, 10, 500, 20, 300, 900});
    block.setTies(1, {1, 2, 7}, {20, 15, 510, 25, 100, 100});
    block.setTies(2, {3, 9}, {50, 50, 600, 600}); /* one point with image 0, none with 1 */
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "GetImageParameter");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Image image2.img hasn't enough measured tie points to its neighbors.");
    EXPECT_NE(block.images[1].TieCoordinates, nullptr) << "left for the caller's clean-up";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(GetImageParameter, aFailedFitIsChained)
{
    TieBlock block(2);
    block.setTies(0, {1, 2}, {10, 10, 500, 20});
    block.setTies(1, {1, 2}, {30, 30, 30, 30}); /* both points at one spot */
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Error with TransformTie");
    ASSERT_NE(kerr_ErrorReportPrevious(err), nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(kerr_ErrorReportPrevious(err)), "TransformTie");
    EXPECT_STREQ(kerr_ErrorReportText(kerr_ErrorReportPrevious(err)), "Error with tie points transformation.");
    kerr_DeleteErrorReportEx(&err);
}

TEST(TransformTie, reportsMissingMemoryAndTooFewPairs)
{
    TieBlock block(2);
    block.setTies(0, {1, 2}, {10, 10, 500, 20});
    block.setTies(1, {1, 5}, {30, 30, 60, 90});
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    TransformTie(0, 1, block.images.data(), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough tie points for transformation.");
    kerr_DeleteErrorReportEx(&err);
    ktc_HeapFailAt(1);
    TransformTie(0, 1, block.images.data(), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for block preparation !");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

/* Two 1 000 x 1 000 images, the second shifted by `shift` columns. */
static void shiftedPair(TieBlock &block, double shift)
{
    std::vector<int32_t> ids = {11, 12, 13, 14};
    std::vector<double> a = {700, 100, 950, 150, 800, 900, 650, 500}, b;
    for (size_t k = 0; k < a.size(); k += 2) {
        b.push_back(a[k] - shift);
        b.push_back(a[k + 1]);
    }
    block.setTies(0, ids, a);
    block.setTies(1, ids, b);
    block.images[0].Neighbour[0] = 1;
    for (TieMatchImage &im : block.images)
        for (int s = (&im == &block.images[0]) ? 1 : 0; s < 4; s++) im.Neighbour[s] = -1;
}

TEST(OverlapFromTie, aNeighbourShiftedBy600Columns)
{
    TieBlock block(2);
    shiftedPair(block, 600);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    OverlapFromTie(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    const TieMatchImage &im = block.images[0];
    const double expected[6] = {-600, 1, 0, 0, 0, 1};
    for (int k = 0; k < 6; k++) EXPECT_NEAR(im.PairAffine[0][k], expected[k], 1e-9) << k;
    /* bounds are truncated: a fitted shift a rounding below -600 puts the
     * left bound just under 550 */
    EXPECT_EQ(im.Window[0][0], 0);
    EXPECT_EQ(im.Window[0][1], 1000);
    EXPECT_GE(im.Window[0][2], 549);
    EXPECT_LE(im.Window[0][2], 550);
    EXPECT_EQ(im.Window[0][3], 1000);
    EXPECT_EQ(im.OverlapPercent[0], 37);
    EXPECT_EQ(im.Neighbour[0], 1);
    EXPECT_EQ(block.images[1].Neighbour[0], -1);
    for (const TieMatchImage &i : block.images) {
        EXPECT_EQ(i.MeasuredTies, nullptr);
        EXPECT_EQ(i.PointIds, nullptr);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live - 4);
}

TEST(OverlapFromTie, aWindowOutsideTheImageIsRejected)
{
    TieBlock block(2);
    shiftedPair(block, 2000);
    Kerr_ErrorReport *err = nullptr;
    OverlapFromTie(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(block.images[0].Neighbour[0], -3);
    EXPECT_EQ(block.images[0].OverlapPercent[0], 0);
    EXPECT_EQ(block.images[0].Window[0][2], 1000);
    EXPECT_EQ(block.images[0].Window[0][3], 1000);
}

TEST(OverlapFromTie, aThinOverlapIsRejectedWithItsPercent)
{
    TieBlock block(2);
    shiftedPair(block, 900); /* columns 850..1000 after widening: fw 0.15 kept; 920 gives 0.13 */
    Kerr_ErrorReport *err = nullptr;
    OverlapFromTie(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(block.images[0].Neighbour[0], 1);
    EXPECT_EQ(block.images[0].OverlapPercent[0], (int)(100 * 0.15 / 1.21 + 0.5));
    TieBlock thin(2);
    shiftedPair(thin, 920);
    OverlapFromTie(thin.images.data(), &thin.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(thin.images[0].Neighbour[0], -3);
    EXPECT_EQ(thin.images[0].OverlapPercent[0], (int)(100 * 0.13 / 1.21 + 0.5));
}

TEST(OverlapFromTie, oneSharedPointChainsThroughTheOrientations)
{
    TieBlock block(2);
    block.setTies(0, {5, 6}, {100, 100, 200, 200});
    block.setTies(1, {6, 7}, {300, 300, 400, 400});
    const double a0[6] = {0, 1, 0, 0, 0, 1};
    const double a1[6] = {700, 0.98, -0.05, 30, 0.05, 0.98};
    std::memcpy(block.images[0].Affine, a0, sizeof a0);
    std::memcpy(block.images[1].Affine, a1, sizeof a1);
    for (TieMatchImage &im : block.images)
        for (int s = 0; s < 4; s++) im.Neighbour[s] = -1;
    block.images[1].Neighbour[0] = 0;
    Kerr_ErrorReport *err = nullptr;
    OverlapFromTie(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    /* image 1's pixels to image 0's: a1 itself, since image 0 is the frame */
    for (int k = 0; k < 6; k++) EXPECT_NEAR(block.images[1].PairAffine[0][k], a1[k], 1e-12) << k;
    double x = 123, y = 456;
    const double *c = block.images[1].PairAffine[0];
    EXPECT_NEAR(c[0] + c[1] * x + c[2] * y, a1[0] + a1[1] * x + a1[2] * y, 1e-9);
}

TEST(GetAffineFromTie, chainsTheInverseOfTheNeighbour)
{
    TieBlock block(3);
    block.setTies(1, {1}, {10, 10});
    block.setTies(2, {1}, {20, 20});
    const double a1[6] = {100, 1.1, 0.1, -50, -0.1, 1.1};
    const double a2[6] = {-30, 0.9, -0.2, 80, 0.2, 0.9};
    std::memcpy(block.images[1].Affine, a1, sizeof a1);
    std::memcpy(block.images[2].Affine, a2, sizeof a2);
    double c[6];
    Kerr_ErrorReport *err = nullptr;
    GetAffineFromTie(1, 2, block.images.data(), c, &err);
    ASSERT_EQ(err, nullptr);
    /* image 2's pixel mapped by a2 must land where a1 maps the result */
    for (double x : {0.0, 333.0, 1000.0})
        for (double y : {0.0, 777.0}) {
            double fx = a2[0] + a2[1] * x + a2[2] * y, fy = a2[3] + a2[4] * x + a2[5] * y;
            double px = c[0] + c[1] * x + c[2] * y, py = c[3] + c[4] * x + c[5] * y;
            EXPECT_NEAR(a1[0] + a1[1] * px + a1[2] * py, fx, 1e-9);
            EXPECT_NEAR(a1[3] + a1[4] * px + a1[5] * py, fy, 1e-9);
        }
}

TEST(OverlapFromTie, aPairAffineThatCannotBeMadeRejectsTheSlot)
{
    TieBlock block(2);
    block.setTies(0, {5}, {100, 100});
    block.setTies(1, {5}, {300, 300});
    /* image 0's orientation cannot be inverted: no chain either */
    std::memset(block.images[0].Affine, 0, sizeof block.images[0].Affine);
    const double a1[6] = {700, 1, 0, 30, 0, 1};
    std::memcpy(block.images[1].Affine, a1, sizeof a1);
    for (TieMatchImage &im : block.images)
        for (int s = 0; s < 4; s++) im.Neighbour[s] = -1;
    block.images[1].Neighbour[2] = 0;
    block.images[1].Window[2][1] = 77;
    block.images[1].PairAffine[2][1] = 5;
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    OverlapFromTie(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr);
    const TieMatchImage &im = block.images[1];
    EXPECT_EQ(im.Neighbour[2], -2);
    EXPECT_EQ(im.OverlapPercent[2], 0);
    for (int k = 0; k < 6; k++) EXPECT_EQ(im.PairAffine[2][k], 0.0);
    for (int k = 0; k < 4; k++) EXPECT_EQ(im.Window[2][k], 0);
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << "GetAffineFromTie's report reaches no one";
    ktc_PrintedReportsClear();
}

TEST(OverlapFromTie, aPairAffineThatCannotBeInvertedFailsAndKeepsTheTies)
{
    TieBlock block(2);
    block.setTies(0, {5}, {100, 100});
    block.setTies(1, {5}, {300, 300});
    const double a0[6] = {0, 1, 0, 0, 0, 1};
    std::memcpy(block.images[0].Affine, a0, sizeof a0);
    std::memset(block.images[1].Affine, 0, sizeof block.images[1].Affine); /* image 1 collapses to a point */
    for (TieMatchImage &im : block.images)
        for (int s = 0; s < 4; s++) im.Neighbour[s] = -1;
    block.images[1].Neighbour[0] = 0;
    Kerr_ErrorReport *err = nullptr;
    OverlapFromTie(block.images.data(), &block.settings, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "OverlapFromTie");
    EXPECT_STREQ(kerr_ErrorReportText(err), "reverseAffine failed with image1.img ");
    EXPECT_NE(block.images[0].MeasuredTies, nullptr);
    EXPECT_NE(block.images[1].PointIds, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* Ties along one line, as where two images at the ends of a strip share only
 * the row of points in their thin overlap: the points lie on a line of image
 * 0's frame, and image 1's pixels of them scatter by less than a pixel
 * across it (relief, pointing). Image 1 is a similarity of image 0's frame.
 * Exactly on the line the affine and projective fits fail; scattered, the
 * affine fitted to them puts all of image 1 onto the line (its linear part
 * is singular: 0, 0, 0, 1.0002 for three ties). A similarity is fitted in
 * both cases, and the orientation follows the true one. */
struct LineCase {
    const char *name;
    int32_t count;   /* ties along the line */
    double scatter;  /* pixels across the line, alternating sign */
};

class TiesAlongALine : public ::testing::TestWithParam<LineCase> {};

static const double LINE_MAP[6] = {-620, std::cos(0.02), -std::sin(0.02), 15, std::sin(0.02), std::cos(0.02)};

/* Frame points along the column x = 900 (image 1's left edge) and image 1's
 * pixels of them, scattered across the line. */
static void lineTies(TieBlock &block, const LineCase &c)
{
    std::vector<int32_t> ids;
    std::vector<double> frame, pixels;
    for (int32_t k = 0; k < c.count; k++) {
        double y = 80.0 + 840.0 * k / (c.count - 1);
        ids.push_back(k);
        frame.push_back(900.0);
        frame.push_back(y);
        /* the inverse of the similarity: image 1's pixel of the frame point */
        double dx = 900.0 - LINE_MAP[0], dy = y - LINE_MAP[3];
        double x1 = LINE_MAP[1] * dx + LINE_MAP[4] * dy, y1 = LINE_MAP[2] * dx + LINE_MAP[5] * dy;
        pixels.push_back(x1 + (k % 2 ? c.scatter : -c.scatter));
        pixels.push_back(y1);
    }
    block.setTies(0, ids, frame);
    block.setTies(1, ids, pixels);
    const double film[6] = {500, 1, 0, 500, 0, 1};
    for (TieMatchImage &im : block.images) std::memcpy(im.Affine, film, sizeof film);
}

/* Largest distance, over image 1's corners and centre, between where the
 * fitted affine and the true similarity put a pixel. */
static double worstOverImage(const double c[6], const double truth[6])
{
    double worst = 0.0;
    for (double x : {0.0, 500.0, 1000.0})
        for (double y : {0.0, 500.0, 1000.0}) {
            double u = c[0] + c[1] * x + c[2] * y, v = c[3] + c[4] * x + c[5] * y;
            double tu = truth[0] + truth[1] * x + truth[2] * y, tv = truth[3] + truth[4] * x + truth[5] * y;
            worst = std::max(worst, std::hypot(u - tu, v - tv));
        }
    return worst;
}

/* Largest distance, over image 1's four corners (1000 x 1000 pixels),
 * between where two affines put a pixel. */
static double worstOverCorners(const double c[6], const double truth[6])
{
    double worst = 0.0;
    for (double x : {0.0, 1000.0})
        for (double y : {0.0, 1000.0}) {
            double u = c[0] + c[1] * x + c[2] * y, v = c[3] + c[4] * x + c[5] * y;
            double tu = truth[0] + truth[1] * x + truth[2] * y, tv = truth[3] + truth[4] * x + truth[5] * y;
            worst = std::max(worst, std::hypot(u - tu, v - tv));
        }
    return worst;
}

TEST_P(TiesAlongALine, orientAsASimilarity)
{
    const LineCase &c = GetParam();
    TieBlock block(2);
    lineTies(block, c);
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    const TieMatchImage &m = block.images[1];
    EXPECT_LT(worstOverImage(m.Affine, LINE_MAP), 2.0 + 2.0 * c.scatter);
    double X, Y;
    affineMap(LINE_MAP)(500, 500, &X, &Y);
    EXPECT_NEAR(m.Position[0], X, 1.0 + c.scatter);
    EXPECT_NEAR(m.Position[1], Y, 1.0 + c.scatter);
    EXPECT_NEAR(m.Rotation, TWO_PI - 0.02, 2e-3);
}

TEST_P(TiesAlongALine, giveASimilarityPairAffine)
{
    const LineCase &c = GetParam();
    TieBlock block(2);
    lineTies(block, c);
    double pair[6];
    Kerr_ErrorReport *err = nullptr;
    /* image 1's pixels to image 0's */
    GetAffineFromTie(0, 1, block.images.data(), pair, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_LT(worstOverImage(pair, LINE_MAP), 2.0 + 2.0 * c.scatter);
}

INSTANTIATE_TEST_SUITE_P(Cases, TiesAlongALine,
                         ::testing::Values(LineCase{"threeExact", 3, 0.0}, LineCase{"threeScattered", 3, 0.4},
                                           LineCase{"fourScattered", 4, 0.3}, LineCase{"sevenExact", 7, 0.0},
                                           LineCase{"sevenScattered", 7, 0.5}, LineCase{"twelveScattered", 12, 0.8}),
                         [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

/* Eight exact ties in a band of 840 x 60 pixels across image 1, whose map
 * to image 0's frame is sheared: the set determines the affine and the
 * projective, which follow the map exactly to the image corners (a
 * similarity fitted to the band is tens of pixels off there). */
TEST(TiesInABand, followAShearedMapExactlyToTheCorners)
{
    TieBlock block(2);
    const double sheared[6] = {-600, 0.98, 0.06, 20, -0.03, 1.02};
    std::vector<double> frame;
    std::vector<int32_t> ids;
    for (int32_t k = 0; k < 8; k++) {
        ids.push_back(k);
        frame.push_back(80.0 + 840.0 * k / 7.0);
        frame.push_back(470.0 + 60.0 * ((3 * k) % 8) / 7.0);
    }
    block.setTiesThrough(0, ids, frame, affineMap((const double[6]){0, 1, 0, 0, 0, 1}));
    block.setTiesThrough(1, ids, frame, affineMap(sheared));
    const double film[6] = {500, 1, 0, 500, 0, 1};
    for (TieMatchImage &im : block.images) std::memcpy(im.Affine, film, sizeof film);
    /* image 1's pixels to image 0's */
    const double *truth = sheared;

    double pair[6];
    Kerr_ErrorReport *err = nullptr;
    GetAffineFromTie(0, 1, block.images.data(), pair, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_LT(worstOverCorners(pair, truth), 1e-6);

    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_LT(worstOverCorners(block.images[1].Affine, truth), 1e-6);
}

/* Image 2 shares a row of three ties with image 0 (on one line: alone they
 * fix only a similarity) and three ties elsewhere with image 1, oriented
 * before it: fitted to all six at once, its sheared map comes out exactly,
 * where the row alone leaves it tens of pixels off at the corners. */
TEST(GetImageParameter, orientsAnImageOnAllItsOrientedNeighboursAtOnce)
{
    TieBlock block(3);
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    const double t1[6] = {-450, 0.99, 0.03, 20, -0.02, 1.01};
    const double sheared[6] = {-600, 0.98, 0.06, 20, -0.03, 1.02};
    /* ids 0..2: a row at x = 900 of the frame; 3..5 spread; 6..9 image 0 and 1 */
    std::vector<double> frame = {900, 150, 900, 500, 900, 850, 1200, 300, 1400, 700, 1100, 900,
                                 500, 500, 800, 200, 700, 800, 600, 300};
    block.setTiesThrough(0, {0, 1, 2, 6, 7, 8, 9}, frame, affineMap(identity));
    block.setTiesThrough(1, {3, 4, 5, 6, 7, 8, 9}, frame, affineMap(t1));
    block.setTiesThrough(2, {0, 1, 2, 3, 4, 5}, frame, affineMap(sheared));
    const double film[6] = {500, 1, 0, 500, 0, 1};
    for (TieMatchImage &im : block.images) std::memcpy(im.Affine, film, sizeof film);

    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_LT(worstOverCorners(block.images[2].Affine, sheared), 1e-6);
}

/* Ties of a projective map in a band of a quarter of image 1 (1000 x 250
 * pixels, ten ties): the band does not span half of the image, so image 1
 * gets the affine fitted to the ties, not the projective's coefficients,
 * both when the image's size is known and when the extent is taken from its
 * other ties (with image 2, over the rest of the image). Ten ties over the
 * whole image keep the projective. */
struct BandCase {
    const char *name;
    bool band;      /* the ties in the band, or spread over the image */
    bool sizeKnown; /* Rows and Columns set */
};

class ProjectiveTies : public ::testing::TestWithParam<BandCase> {};

TEST_P(ProjectiveTies, takeTheAffineInABand)
{
    const BandCase &c = GetParam();
    TieBlock block(3);
    const double projective[8] = {-500, 1.05, -0.02, 700, 0.02, 1.05, -3e-5, 4e-5};
    std::vector<double> frame;
    std::vector<int32_t> shared, others;
    for (int32_t k = 0; k < 10; k++) {
        /* image 1's pixels of the ties, mapped into the frame */
        const double across = ((3 * k) % 10) / 9.0;
        double x = 60.0 + 880.0 * k / 9.0, y = c.band ? 750.0 + 250.0 * across : 60.0 + 880.0 * across;
        double u, v;
        projectiveMap(projective)(x, y, &u, &v);
        frame.push_back(u);
        frame.push_back(v);
        shared.push_back(k);
    }
    for (int32_t k = 0; k < 3; k++) { /* image 1's ties with image 2, across the image */
        double u, v;
        projectiveMap(projective)(100.0 + 400.0 * k, 80.0 + 30.0 * k, &u, &v);
        frame.push_back(u);
        frame.push_back(v);
        others.push_back(10 + k);
    }
    std::vector<int32_t> all = shared;
    all.insert(all.end(), others.begin(), others.end());
    block.setTiesThrough(0, shared, frame, affineMap((const double[6]){0, 1, 0, 0, 0, 1}));
    block.setTiesThrough(1, all, frame, projectiveMap(projective));
    block.setTiesThrough(2, others, frame, affineMap((const double[6]){-900, 1, 0, 0, 0, 1}));
    const double film[6] = {500, 1, 0, 500, 0, 1};
    for (TieMatchImage &im : block.images) {
        std::memcpy(im.Affine, film, sizeof film);
        if (!c.sizeKnown) im.Rows = im.Columns = 0;
    }
    /* what either fit gives: the affine of the shared ties, and the
     * projective's coefficients over d at the film origin */
    std::vector<double> source, target;
    for (int32_t k = 0; k < 10; k++) {
        source.push_back(block.images[1].MeasuredTies[2 * k]);
        source.push_back(block.images[1].MeasuredTies[2 * k + 1]);
        target.push_back(frame[2 * k]);
        target.push_back(frame[2 * k + 1]);
    }
    double affine[6], expected[6];
    ASSERT_EQ(kpho_Affine(10, source.data(), target.data(), affine), 0);
    const double d = projective[6] * 500 + projective[7] * 500 + 1;
    for (int k = 0; k < 6; k++) expected[k] = c.band ? affine[k] : projective[k] / d;

    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(block.images.data(), &block.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    for (int k = 0; k < 6; k++)
        EXPECT_NEAR(block.images[1].Affine[k], expected[k], 1e-7 * (1 + std::fabs(expected[k]))) << k;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProjectiveTies,
                         ::testing::Values(BandCase{"bandOfKnownSize", true, true},
                                           BandCase{"bandAmongOtherTies", true, false},
                                           BandCase{"spreadOfKnownSize", false, true},
                                           BandCase{"spreadAmongOtherTies", false, false}),
                         [](const ::testing::TestParamInfo<BandCase> &i) { return std::string(i.param.name); });

/* A row of ties two pixels wide beside one far point still spans the image:
 * the full affine is fitted and follows a sheared map exactly. */
TEST(TiesAlongALine, aSpreadSetKeepsTheAffine)
{
    TieBlock block(2);
    const double sheared[6] = {-600, 0.98, 0.06, 20, -0.03, 1.02};
    std::vector<double> frame = {900, 80, 902, 300, 900, 520, 902, 740, 900, 920, 300, 500};
    std::vector<int32_t> ids = {0, 1, 2, 3, 4, 5};
    /* frame points as indices 0..5 of the frame array */
    block.setTiesThrough(0, ids, frame, affineMap((const double[6]){0, 1, 0, 0, 0, 1}));
    block.setTiesThrough(1, ids, frame, affineMap(sheared));
    double pair[6];
    Kerr_ErrorReport *err = nullptr;
    GetAffineFromTie(0, 1, block.images.data(), pair, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    for (int k = 0; k < 6; k++) EXPECT_NEAR(pair[k], sheared[k], 1e-7 * (1 + std::fabs(sheared[k]))) << k;
}

/* Every allocation of the orientation stages' containers fails in turn:
 * each failure is a report, none an exception out of the stage. */
TEST(OrientationStages, everyFailingContainerAllocationIsReported)
{
    {
        std::unique_ptr<TieBlock> block;
        auto reset = [&] {
            block.reset(new TieBlock(3));
            std::vector<double> frame = framePoints();
            const double identity[6] = {0, 1, 0, 0, 0, 1};
            const double t1[6] = {-450, 0.99, 0.03, 20, -0.02, 1.01};
            block->setTiesThrough(0, {0, 1, 2, 8}, frame, affineMap(identity));
            block->setTiesThrough(1, {1, 2, 8, 5, 6}, frame, affineMap(t1));
            block->setTiesThrough(2, {5, 6, 9}, frame, affineMap(t1));
            const double film[6] = {500, 1, 0, 500, 0, 1};
            for (TieMatchImage &im : block->images) std::memcpy(im.Affine, film, sizeof film);
        };
        failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
            GetImageParameter(block->images.data(), &block->settings, err);
        });
        block.reset();
        failnew::expectContained(s, "GetImageParameter", {"Out of memory", "Error with TransformTie"});
        EXPECT_EQ(s.leaking, 0) << "the fits' point pairs are freed however they end";
    }
    {
        std::unique_ptr<TieBlock> block;
        auto reset = [&] {
            block.reset(new TieBlock(2));
            shiftedPair(*block, 600);
        };
        /* the ties the images own go with the block after each run (the
         * stage frees some of them when it ends well): what is left then
         * is the stage's */
        failnew::Sweep s = failnew::sweep(
            reset, [&](Kerr_ErrorReport **err) { OverlapFromTie(block->images.data(), &block->settings, err); },
            [&](const failnew::Run &) { block.reset(); }, failnew::kWholeRun);
        failnew::expectContained(s, "OverlapFromTie", {"Out of memory"});
        EXPECT_EQ(s.leaking, 0) << "the stage leaves nothing behind however it ends";
    }
}
