// Orientation from measured ties across whole blocks: the ties an operator
// measures in rendered blocks (strips flown alternately over terrain with
// relief, 60 % forward and 30 % side overlap; the images themselves are not
// rendered), the images placed by GetImageParameter's chain of plane fits
// and their neighbours found by BlockTopo, held against the true cameras.
// A fit to the ties of a side overlap stays close to the true map over the
// whole image; chained through three to eight strips, the images keep their
// places (within a fraction of the strip spacing), BlockTopo pairs only
// images that overlap, and OverlapFromTie predicts every pair's overlap
// well inside the correlation's search radius.
#include "blockkit/automatch/tests/support/rendered_block.h"
#include "blockkit/automatch/tiematch.h"
#include "demo/synthetic/scene_render.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

/* The block's records as the matcher has them before the orientation: the
 * measured ties and the images' sizes (the files are named, not written). */
struct TiedBlock {
    RenderedBlock t;
    TieMatchParameters settings;
    std::vector<TieMatchImage> images;

    TiedBlock(int strips, int perStrip, int side)
    {
        t = blockLayout(strips, perStrip, side, 0.0);
        for (size_t i = 0; i < t.cameras.size(); i++) t.files.push_back("image" + std::to_string(i) + ".img");
        blockMatcherInput(t, 25, images, settings);
        SetInitPa(&settings);
        for (TieMatchImage &m : images) m.Rows = m.Columns = side;
    }
    ~TiedBlock() { tieImagesFree(images); }

    /* Where image 0's pixel frame truly has pixel (x, y) of image i: its ray
     * onto the plane of the terrain's mean height, seen by camera 0. */
    void truth(int i, double x, double y, double *u, double *v) const
    {
        SceneTerrain plane = t.terrain;
        plane.relief = 0;
        double X, Y, Z;
        sceneGroundOf(t.cameras[(size_t)i], plane, x, y, &X, &Y, &Z);
        sceneProject(t.cameras[0], X, Y, Z, u, v);
    }
};

/* Largest distance, over image i's corners, between where its Affine and
 * the truth put them. */
double worstCorner(const TiedBlock &b, int i)
{
    const double *a = b.images[(size_t)i].Affine;
    const double side = b.images[(size_t)i].Columns;
    double worst = 0;
    for (double x : {0.0, side})
        for (double y : {0.0, side}) {
            double u, v;
            b.truth(i, x, y, &u, &v);
            worst = std::max(worst, std::hypot(a[0] + a[1] * x + a[2] * y - u, a[3] + a[4] * x + a[5] * y - v));
        }
    return worst;
}

/* Largest distance between an image's Position and its true film origin
 * (the image centre), after the similarity that best fits all positions to
 * the truth: a scale or turn of the whole block misleads no neighbour
 * search, a position off against the others does. */
double worstPlacement(const TiedBlock &b)
{
    const int n = (int)b.images.size();
    std::vector<double> e, t;
    for (int i = 0; i < n; i++) {
        double u, v, half = 0.5 * b.images[(size_t)i].Columns;
        b.truth(i, half, half, &u, &v);
        e.push_back(b.images[(size_t)i].Position[0]);
        e.push_back(b.images[(size_t)i].Position[1]);
        t.push_back(u);
        t.push_back(v);
    }
    double ex = 0, ey = 0, tx = 0, ty = 0;
    for (int i = 0; i < n; i++) ex += e[2 * i], ey += e[2 * i + 1], tx += t[2 * i], ty += t[2 * i + 1];
    ex /= n, ey /= n, tx /= n, ty /= n;
    double ss = 0, pa = 0, pb = 0;
    for (int i = 0; i < n; i++) {
        double x = e[2 * i] - ex, y = e[2 * i + 1] - ey, u = t[2 * i] - tx, v = t[2 * i + 1] - ty;
        ss += x * x + y * y;
        pa += x * u + y * v;
        pb += x * v - y * u;
    }
    const double a = pa / ss, c = pb / ss;
    double worst = 0;
    for (int i = 0; i < n; i++) {
        double x = e[2 * i] - ex, y = e[2 * i + 1] - ey;
        worst = std::max(worst, std::hypot(tx + a * x - c * y - t[2 * i], ty + c * x + a * y - t[2 * i + 1]));
    }
    return worst;
}

/* Two images of 2400 x 2400 pixels in neighbouring strips share only the
 * ties of their side overlap, a band of a quarter of the image: the fit
 * follows the true map over all of the second image (the projective fitted
 * to the band is 325 pixels off at its far corners). */
TEST(ChainedOrientation, aSideOverlapPlacesTheWholeNextImage)
{
    TiedBlock b(2, 1, 2400);
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    printf("side overlap: corners within %.1f px\n", worstCorner(b, 1));
    EXPECT_LT(worstCorner(b, 1), 60.0);
}

/* Largest distance, over the pixels of image i (a grid of 20 x 20) that
 * truly lie in image j, between where the pair affine of slot s and the
 * truth put them in image j; -1 when none lies there (the images do not
 * overlap). */
double worstPairAffine(const TiedBlock &b, int i, int s, int j)
{
    SceneTerrain plane = b.t.terrain;
    plane.relief = 0;
    const double *a = b.images[(size_t)i].PairAffine[s];
    const double side = b.images[(size_t)i].Columns;
    double worst = -1;
    for (int gx = 0; gx <= 20; gx++)
        for (int gy = 0; gy <= 20; gy++) {
            const double x = side * gx / 20, y = side * gy / 20;
            double X, Y, Z, u, v;
            sceneGroundOf(b.t.cameras[(size_t)i], plane, x, y, &X, &Y, &Z);
            sceneProject(b.t.cameras[(size_t)j], X, Y, Z, &u, &v);
            if (u < 0 || v < 0 || u > side || v > side) continue;
            worst = std::max(worst, std::hypot(a[0] + a[1] * x + a[2] * y - u, a[3] + a[4] * x + a[5] * y - v));
        }
    return worst;
}

struct ChainCase {
    const char *name;
    int strips, perStrip;
    double placement; /* px, against a strip spacing of 420 */
};

class ChainedOrientation : public ::testing::TestWithParam<ChainCase> {};

/* The images of a block of several strips, each placed through the side
 * overlaps of the strips before it: placed within a fraction of the strip
 * spacing; BlockTopo lists only neighbours that overlap, nearly every pair
 * of images next to each other along a strip or across two; and the pair
 * affine of every pair kept (from the shared ties, or through the
 * orientations where a pair shares none) is within half of the correlation's
 * search radius (a tenth of the image) of the true map over the overlap. */
TEST_P(ChainedOrientation, keepsTheImagesInPlaceAndPredictsEveryOverlap)
{
    const ChainCase &c = GetParam();
    TiedBlock b(c.strips, c.perStrip, 600);
    const int n = (int)b.images.size();
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    const double placement = worstPlacement(b);
    EXPECT_LT(placement, c.placement);

    ktc_PrintedReportsQuiet(1);
    BlockTopo(b.images.data(), &b.settings, 4, &err);
    ktc_PrintedReportsQuiet(0);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    OverlapFromTie(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    int adjacentListed = 0;
    double worst = 0;
    for (int i = 0; i < n; i++)
        for (int s = 0; s < TIEMATCH_SLOTS; s++) {
            const int j = b.images[(size_t)i].Neighbour[s];
            if (j < 0) continue;
            adjacentListed += blockAdjacent(b.t, i, j);
            const double e = worstPairAffine(b, i, s, j);
            EXPECT_GE(e, 0.0) << "image " << i << " lists " << j << ", which it does not overlap";
            EXPECT_LT(e, 30.0) << "the pair affine of images " << i << " and " << j;
            worst = std::max(worst, e);
        }
    const int adjacent = c.strips * (c.perStrip - 1) + (c.strips - 1) * c.perStrip;
    printf("%s: images placed within %.1f px, pair affines within %.1f px, %d of %d neighbouring pairs listed\n",
           c.name, placement, worst, adjacentListed, adjacent);
    EXPECT_GE(adjacentListed, 0.95 * adjacent);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ChainedOrientation,
                         ::testing::Values(ChainCase{"threeStripsOfSix", 3, 6, 60.0},
                                           ChainCase{"fiveStripsOfTen", 5, 10, 60.0},
                                           ChainCase{"sixStripsOfTwelve", 6, 12, 60.0},
                                           ChainCase{"sixStripsOfTwenty", 6, 20, 100.0},
                                           ChainCase{"eightStripsOfTwenty", 8, 20, 100.0}),
                         [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

} // namespace
