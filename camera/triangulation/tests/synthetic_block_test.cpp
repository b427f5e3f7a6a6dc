/*
 * The synthetic block generator's point numbering and tie layouts: ids of
 * control, check and tie points never meet, however large the block, and
 * the tie layouts give the images the number of tie points they offer.
 */
#include "demo/synthetic/block_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

struct Generated {
    TriangulationData *data = nullptr;
    BlockTruth truth;
    ~Generated() { freeGeneratedBlock(data); }
};

/* Tie observations per image (points beyond the control entries). */
std::vector<int32_t> tiesPerImage(const TriangulationData *d)
{
    const TriangulationHeader *h = d->Header;
    std::vector<int32_t> n(h->ImageCount, 0);
    for (int32_t j = h->ControlEntryCount; j < h->PointCount; j++)
        for (int32_t o = d->Points[j].FirstObservation; o < d->Points[j + 1].FirstObservation; o++)
            n[d->Observations[o].Target]++;
    return n;
}

TEST(SyntheticBlock, tieIdsNeverMeetControlOrCheckIdsOfALargeBlock)
{
    BlockSpec s;
    s.strips = 16;
    s.imagesPerStrip = 40;
    s.tieGrid = 2;
    s.checkPoints = 12;
    s.horizontalControl = 3;
    s.verticalControl = 3;
    Generated g;
    const char *why = nullptr;
    g.data = generateBlock(s, &g.truth, &why);
    ASSERT_NE(g.data, nullptr) << (why ? why : "");
    const TriangulationHeader *h = g.data->Header;
    ASSERT_GT(h->PointCount - h->ControlEntryCount, 2000) << "ties enough to reach the control ids from 1";
    std::set<int32_t> ids;
    int32_t largestEntry = 0, smallestTie = INT32_MAX;
    for (int32_t j = 0; j < h->PointCount; j++) {
        const int32_t id = g.data->Points[j].PointId;
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
        if (j < h->ControlEntryCount)
            largestEntry = std::max(largestEntry, id);
        else
            smallestTie = std::min(smallestTie, id);
    }
    EXPECT_LT(largestEntry, smallestTie);
    for (int32_t e = 0; e < h->ControlEntryCount; e++)
        EXPECT_EQ(g.data->ControlPoints[e].PointId, g.data->Points[e].PointId);
}

struct Layout {
    int32_t tieGrid;
    int32_t perImage; /* ties of an image inside its strip */
};

class SyntheticTieLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(SyntheticTieLayout, offersItsTiePointsPerImage)
{
    const Layout c = GetParam();
    BlockSpec s;
    s.strips = 4;
    s.imagesPerStrip = 12;
    s.tieGrid = c.tieGrid;
    Generated g;
    const char *why = nullptr;
    g.data = generateBlock(s, &g.truth, &why);
    ASSERT_NE(g.data, nullptr) << (why ? why : "");
    const std::vector<int32_t> n = tiesPerImage(g.data);
    /* images inside their strips (the ends see fewer columns); the relief
     * narrows or widens a footprint past an outer row now and then, but the
     * standard count is the common one and the mean */
    double sum = 0.0;
    int32_t inside = 0, full = 0;
    for (size_t k = 0; k < n.size(); k++) {
        const int32_t along = g.truth.imageOrder[k] % s.imagesPerStrip;
        if (along == 0 || along == s.imagesPerStrip - 1) continue;
        sum += n[k];
        inside++;
        full += n[k] == c.perImage;
    }
    ASSERT_GT(inside, 0);
    EXPECT_NEAR(sum / inside, c.perImage, 1.0) << "grid " << c.tieGrid;
    EXPECT_GE(2 * full, inside) << "grid " << c.tieGrid;
}

INSTANTIATE_TEST_SUITE_P(Grids, SyntheticTieLayout, ::testing::Values(Layout{1, 9}, Layout{2, 25}, Layout{3, 30}));

} // namespace
