// Orientation from measured ties across whole blocks: the ties an operator
// measures in rendered blocks (strips flown alternately over terrain with
// relief, 60 % forward and 30 % side overlap; the images themselves are not
// rendered), the images placed by GetImageParameter's chain of plane fits
// and their neighbours found by BlockTopo, held against the true cameras.
// A fit to the ties of a side overlap stays close to the true map over the
// whole image; chained through five and six strips, the images keep their
// places (within a fraction of the strip spacing) and BlockTopo pairs only
// images that overlap.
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

struct ChainCase {
    const char *name;
    int strips, perStrip;
    double placement; /* px, against a strip spacing of 420 */
};

class ChainedOrientation : public ::testing::TestWithParam<ChainCase> {};

/* The images of a block of several strips, each placed through the side
 * overlaps of the strips before it: placed within a fraction of the strip
 * spacing, and BlockTopo lists only neighbours that overlap, the next image
 * along each strip and the image of the next strip. */
TEST_P(ChainedOrientation, keepsTheImagesInPlaceAndFindsTheirNeighbours)
{
    const ChainCase &c = GetParam();
    TiedBlock b(c.strips, c.perStrip, 600);
    const int n = (int)b.images.size();
    Kerr_ErrorReport *err = nullptr;
    GetImageParameter(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    const double placement = worstPlacement(b);
    printf("%s: images placed within %.1f px\n", c.name, placement);
    EXPECT_LT(placement, c.placement);

    ktc_PrintedReportsQuiet(1);
    BlockTopo(b.images.data(), &b.settings, 4, &err);
    ktc_PrintedReportsQuiet(0);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    std::set<std::pair<int, int>> listed;
    for (int i = 0; i < n; i++)
        for (int s = 0; s < TIEMATCH_SLOTS; s++) {
            const int j = b.images[(size_t)i].Neighbour[s];
            if (j < 0) continue;
            EXPECT_TRUE(blockAdjacent(b.t, i, j)) << "image " << i << " lists " << j;
            listed.insert({std::min(i, j), std::max(i, j)});
        }
    const size_t adjacent = (size_t)(c.strips * (c.perStrip - 1) + (c.strips - 1) * c.perStrip);
    EXPECT_EQ(listed.size(), adjacent) << "pairs of overlapping images listed";
}

INSTANTIATE_TEST_SUITE_P(Blocks, ChainedOrientation,
                         ::testing::Values(ChainCase{"fiveStripsOfTen", 5, 10, 100.0},
                                           ChainCase{"sixStripsOfSixteen", 6, 16, 150.0},
                                           ChainCase{"sixStripsOfTwenty", 6, 20, 150.0}),
                         [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

} // namespace
