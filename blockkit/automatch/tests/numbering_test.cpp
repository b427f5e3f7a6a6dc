// Point numbering and selection: the small chains and conflicts, seeded
// random match graphs checked against their components found here by a
// graph search, duplicates within an image, the 200-pixel grid, images that
// keep everything, points decided alike in all their images, saturating
// observation counts, degenerate grids and an exhausted heap.
#include "host/hostcore/tests/support/failing_new.h"
#include "blockkit/automatch/stages.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>
#include <memory>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

/* Images with level-0 features on the toolkit heap, as the matching leaves
 * them; freed as the caller would. */
struct FeatureBlock {
    // The stages read ImageCount and TotalTiePoints from here and write ObservationCount and
    // UniquePointCount back, so the tests read the totals from the same structure after the call.
    TieMatchParameters settings = {};
    std::vector<TieMatchImage> images;

    // Builds n images of 1000 x 1000 pixels with zeroed features and no links; a test then sets
    // only the Neighbour and Match entries it needs. The wanted count of 25 gives selection cells
    // of 200 pixels on this size, since 1000 * 1000 / 25 is 200 squared.
    FeatureBlock(int32_t n, int32_t features)
    {
        settings.ImageCount = (int16_t)n;
        settings.TotalTiePoints = 25;
        images.assign((size_t)n, TieMatchImage{});
        for (TieMatchImage &im : images) {
            im.Rows = im.Columns = 1000;
            // A negative neighbour marks an unused slot. Zero would not do, because 0 is the index
            // of the first image.
            for (int s = 0; s < 4; s++) im.Neighbour[s] = -1;
            setFeatures(im, features);
        }
    }
    static void setFeatures(TieMatchImage &im, int32_t count)
    {
        // placePoints calls this on images that already got an array from the constructor, so the
        // earlier array is released before the pointer is overwritten.
        kmsc_HeapFree(im.Features[0]);
        im.FeatureCount[0] = count;
        // Features are numbered from 1 because a Match of 0 means no match, so the array has count
        // + 1 entries and entry 0 goes unused. A count of 0 still allocates that one entry.
        im.Features[0] = (TieFeature *)kmsc_HeapMalloc(sizeof(TieFeature) * (size_t)(count + 1));
        // The heap block arrives without defined contents. Zeroing entry 0 as well as the features
        // makes each feature start unmatched.
        for (int32_t k = 0; k <= count; k++) im.Features[0][k] = TieFeature{};
    }
    // PointIds comes either from SetPoNumber or from placePoints, and the block owns it in both
    // cases. It has to be on the toolkit heap like the features, because both are released through
    // the same call.
    ~FeatureBlock()
    {
        for (TieMatchImage &im : images) {
            kmsc_HeapFree(im.Features[0]);
            kmsc_HeapFree(im.PointIds);
        }
    }
    // The image index i counts from 0 but the feature number k counts from 1, the same numbering
    // that Match values use.
    TieFeature &f(int32_t i, int32_t k) { return images[(size_t)i].Features[0][k]; }
    int32_t id(int32_t i, int32_t k) { return images[(size_t)i].PointIds[k]; }
};

// Match[s] holds a feature number in the image named by Neighbour[s]. Here feature 4 of image 0
// leads to feature 7 of image 1, which leads to feature 2 of image 2. Images 0 and 2 have no
// direct link, so the id has to be carried through the middle one.
TEST(SetPoNumber, aChainOfThreeImagesIsOnePoint)
{
    FeatureBlock b(3, 8);
    b.images[0].Neighbour[0] = 1;
    b.images[1].Neighbour[0] = 2;
    b.f(0, 4).Match[0] = 7;
    b.f(1, 7).Match[0] = 2;
    Kerr_ErrorReport *err = nullptr;
    SetPoNumber(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b.id(0, 4), 1);
    EXPECT_EQ(b.id(1, 7), 1);
    EXPECT_EQ(b.id(2, 2), 1);
    EXPECT_EQ(b.settings.ObservationCount, 3);
    EXPECT_EQ(b.settings.UniquePointCount, 1);
    for (int32_t k = 1; k <= 8; k++) {
        if (k != 4) {
            EXPECT_EQ(b.id(0, k), 0) << "an unmatched feature has no id";
        }
    }
}

// Images 0 and 2 both point at feature 5 of image 1 and neither points at the other, so the shared
// target alone reveals that they see one point. Image 2 uses slot 1, which also covers a link
// outside the first slot.
TEST(SetPoNumber, aConflictMakesTwoIdsOnePoint)
{
    FeatureBlock b(3, 6);
    b.images[0].Neighbour[0] = 1;
    b.images[2].Neighbour[1] = 1;
    b.f(0, 1).Match[0] = 5;
    b.f(2, 3).Match[1] = 5;
    b.f(0, 2).Match[0] = 1; /* a second point, numbered before the conflict */
    Kerr_ErrorReport *err = nullptr;
    SetPoNumber(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b.id(0, 1), b.id(1, 5));
    EXPECT_EQ(b.id(2, 3), b.id(1, 5));
    EXPECT_EQ(b.id(0, 2), 1);
    EXPECT_EQ(b.id(1, 1), 1);
    EXPECT_EQ(b.id(0, 1), 2) << "the merged point is numbered after the ids it replaces";
    // The merged point has three observations, (0,1), (1,5) and (2,3), and the second point has
    // two, (0,2) and (1,1).
    EXPECT_EQ(b.settings.ObservationCount, 5);
    EXPECT_EQ(b.settings.UniquePointCount, 2);
}

TEST(SetPoNumber, chainsOfConflictsMergeCompletely)
{
    /* image 0's features 1 and 2 get ids 1 and 2; image 1 meets ids 1 and 3
     * (conflict 1-3) and then ids 2 and 3 are joined (conflict 2-3) only
     * through image 2: one point in all */
    FeatureBlock b(4, 4);
    b.images[0].Neighbour[0] = 3;
    b.images[1].Neighbour[0] = 3;
    b.images[2].Neighbour[0] = 3;
    b.images[2].Neighbour[1] = 0;
    b.f(0, 1).Match[0] = 1; /* id 1 to image 3 feature 1 */
    b.f(0, 2).Match[0] = 2; /* id 2 to image 3 feature 2 */
    b.f(1, 1).Match[0] = 1; /* id 3 meets id 1 */
    b.f(2, 1).Match[0] = 2; /* id 4 meets id 2 */
    // This is the link that closes the graph. Without it features (0,1), (3,1) and (1,1) would
    // form one point and (0,2), (3,2) and (2,1) another.
    b.f(2, 1).Match[1] = 1; /* ... and id 1 */
    Kerr_ErrorReport *err = nullptr;
    SetPoNumber(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b.settings.UniquePointCount, 1);
    /* image 0 held the point twice: its later observation is dropped */
    EXPECT_EQ(b.id(0, 1), 1);
    EXPECT_EQ(b.id(0, 2), 0);
    // Dropping an observation clears its match as well as its id, so the feature ends up looking
    // like one that was never matched.
    EXPECT_EQ(b.f(0, 2).Match[0], 0);
    EXPECT_EQ(b.id(3, 1), 1);
    EXPECT_EQ(b.id(3, 2), 0);
    // Six features are joined, but images 0 and 3 hold two each and keep one, which leaves one
    // observation in each of the four images.
    EXPECT_EQ(b.settings.ObservationCount, 4);
}

/* Components of the match graph over (image, feature), found by a search. */
static std::map<std::pair<int32_t, int32_t>, int32_t> matchComponents(FeatureBlock &b)
{
    // Holds each match in both directions, since a match is stored only with the feature it starts
    // from while the search must also walk it backwards.
    std::map<std::pair<int32_t, int32_t>, std::vector<std::pair<int32_t, int32_t>>> edges;
    const int32_t n = b.settings.ImageCount;
    for (int32_t i = 0; i < n; i++)
        for (int32_t k = 1; k <= b.images[(size_t)i].FeatureCount[0]; k++)
            for (int s = 0; s < 4; s++) {
                int32_t m = b.f(i, k).Match[s], j = b.images[(size_t)i].Neighbour[s];
                // A match number in a slot without a neighbour refers to no image, so it adds no
                // edge. A feature with no edge at all never becomes a key and therefore belongs to
                // no component.
                if (m == 0 || j < 0) continue;
                edges[{i, k}].push_back({j, m});
                edges[{j, m}].push_back({i, k});
            }
    std::map<std::pair<int32_t, int32_t>, int32_t> component;
    int32_t next = 0;
    for (auto &e : edges) {
        if (component.count(e.first)) continue;
        std::vector<std::pair<int32_t, int32_t>> stack = {e.first};
        // A vertex is marked when it is pushed, not when it is popped, so that one reached along
        // several edges enters the stack only once.
        component[e.first] = next;
        while (!stack.empty()) {
            auto v = stack.back();
            stack.pop_back();
            // Each far end was entered as a key when its edge was added, so this lookup does not
            // add entries to the map that the outer loop is walking.
            for (auto &w : edges[v])
                if (!component.count(w)) {
                    component[w] = next;
                    stack.push_back(w);
                }
        }
        next++;
    }
    return component;
}

class RandomGraphs : public ::testing::TestWithParam<uint32_t> {};

// Compares SetPoNumber with an independent search on the same links: ids and components must map
// one to one, with no id twice in an image, and the reported totals must equal a recount.
TEST_P(RandomGraphs, numberOnePointPerMatchComponent)
{
    std::mt19937 rng(GetParam());
    // Gives 3 to 8 images with 40 to 99 features each. All images of a run get the same feature
    // count, so any match number drawn below is valid in any neighbour.
    const int32_t n = 3 + (int32_t)(rng() % 6), features = 40 + (int32_t)(rng() % 60);
    FeatureBlock b(n, features);
    for (int32_t i = 0; i < n; i++)
        for (int s = 0; s < 4; s++)
            if (rng() % 3 != 0) b.images[(size_t)i].Neighbour[s] = (int16_t)(rng() % n);
    for (int32_t i = 0; i < n; i++)
        for (int32_t k = 1; k <= features; k++)
            for (int s = 0; s < 4; s++)
                if (b.images[(size_t)i].Neighbour[s] >= 0 && rng() % 5 == 0)
                    b.f(i, k).Match[s] = 1 + (int32_t)(rng() % features);
    // The components must be taken before the numbering runs, because SetPoNumber clears the
    // matches of the observations it drops and the graph could no longer be read in full.
    auto component = matchComponents(b);
    Kerr_ErrorReport *err = nullptr;
    int64_t live = ktc_HeapLiveBlocks();
    SetPoNumber(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live + n) << "one PointIds array per image, nothing else";

    int32_t observations = 0;
    std::set<int32_t> used;
    // One map for each direction: the first catches a component split over two ids, the second
    // catches one id shared by two components.
    std::map<int32_t, int32_t> idOfComponent, componentOfId;
    for (int32_t i = 0; i < n; i++) {
        std::set<int32_t> inImage;
        std::set<int32_t> componentsHere;
        for (int32_t k = 1; k <= features; k++) {
            int32_t id = b.id(i, k);
            auto c = component.find({i, k});
            // Features are visited in ascending number, so the first one met from a component is
            // the one that must survive. A later one with a nonzero id would repeat that id and
            // fail the insertion check below.
            if (c != component.end() && !componentsHere.count(c->second)) {
                componentsHere.insert(c->second);
                EXPECT_NE(id, 0) << "the first observation of a component in an image keeps its id";
            }
            if (id == 0) continue;
            observations++;
            used.insert(id);
            EXPECT_TRUE(inImage.insert(id).second) << "id " << id << " twice in image " << i;
            ASSERT_NE(c, component.end()) << "a numbered feature is matched";
            if (idOfComponent.count(c->second)) {
                EXPECT_EQ(idOfComponent[c->second], id);
            }
            if (componentOfId.count(id)) {
                EXPECT_EQ(componentOfId[id], c->second);
            }
            idOfComponent[c->second] = id;
            componentOfId[id] = c->second;
        }
    }
    EXPECT_EQ(b.settings.ObservationCount, observations);
    EXPECT_EQ(b.settings.UniquePointCount, (int32_t)used.size());
    if (!used.empty()) {
        EXPECT_EQ(*used.begin(), 1);
        // The smallest id is 1 and the largest equals the number of distinct ids, which together
        // prove that the numbering has no gaps.
        EXPECT_EQ(*used.rbegin(), b.settings.UniquePointCount);
    }
    std::set<int32_t> components;
    for (auto &c : component) components.insert(c.second);
    // A component counts even if all of its features lie in one image, as a link from an image to
    // itself can produce; it still keeps one numbered observation.
    EXPECT_EQ(b.settings.UniquePointCount, (int32_t)components.size());
}

// The end of the range is exclusive, so this runs the seeds 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs, ::testing::Range(1u, 41u));

TEST(SetPoNumber, anExhaustedHeapIsReported)
{
    FeatureBlock b(3, 5);
    b.images[0].Neighbour[0] = 1;
    b.f(0, 1).Match[0] = 2;
    for (int64_t fail = 1; fail <= 4; fail++) {
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(fail);
        Kerr_ErrorReport *err = nullptr;
        SetPoNumber(b.images.data(), &b.settings, &err);
        // The injected failure is switched off before anything else is done, so that it cannot hit
        // the checks or the clean-up instead of the stage.
        ktc_HeapFailAt(0);
        // Without a report there is no text to compare, so the run is skipped. The loop therefore
        // checks the form of a failure but does not demand that each of the four numbers produces
        // one.
        if (!err) continue;
        EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for SetPoNumber");
        EXPECT_EQ(kerr_ErrorReportPrevious(err), nullptr);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_LE(ktc_HeapLiveBlocks(), live + 3) << "only PointIds arrays left for the caller";
    }
}

/* Sets the ids of image i's features directly, at the given positions. */
static void placePoints(FeatureBlock &b, int32_t i, const std::vector<std::pair<int32_t, std::pair<float, float>>> &pts)
{
    TieMatchImage &im = b.images[(size_t)i];
    FeatureBlock::setFeatures(im, (int32_t)pts.size());
    kmsc_HeapFree(im.PointIds);
    im.PointIds = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (pts.size() + 1));
    im.PointIds[0] = 0;
    for (size_t k = 0; k < pts.size(); k++) {
        im.PointIds[k + 1] = pts[k].first;
        im.Features[0][k + 1].X = pts[k].second.first;
        im.Features[0][k + 1].Y = pts[k].second.second;
        // A nonzero match lets a test see whether the selection cleared it. The value has no
        // partner behind it, since these blocks leave all neighbour slots at -1.
        im.Features[0][k + 1].Match[0] = 1;
    }
}

TEST(SelectPoint, thinsOnTheTwoHundredPixelGrid)
{
    /* T = 25 on 1 000 x 1 000: 5 x 5 cells of 200; four points per cell, the
     * third nearest to the centre: exactly that one stays in every cell */
    FeatureBlock b(1, 0);
    std::vector<std::pair<int32_t, std::pair<float, float>>> pts;
    int32_t id = 0;
    std::set<int32_t> central;
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++) {
            float cx = 200.0f * c + 100, cy = 200.0f * r + 100;
            pts.push_back({++id, {cx - 60, cy - 50}});
            pts.push_back({++id, {cx + 70, cy + 20}});
            // This point lies 5 pixels from the centre (3, 4, 5), while the other three are about
            // 78, 73 and 92 pixels away. All four stay inside the same cell, whose edges are 100
            // pixels from the centre.
            pts.push_back({++id, {cx + 3, cy - 4}});
            central.insert(id);
            pts.push_back({++id, {cx - 20, cy + 90}});
        }
    placePoints(b, 0, pts);
    Kerr_ErrorReport *err = nullptr;
    SelectPoint(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b.settings.ObservationCount, 25);
    EXPECT_EQ(b.settings.UniquePointCount, 25);
    int32_t next = 1;
    for (int32_t k = 1; k <= 100; k++) {
        bool keep = central.count(pts[(size_t)k - 1].first) > 0;
        if (keep) {
            // The survivors are the old ids 3, 7, 11 and so on, and they must come out as 1, 2, 3
            // without gaps.
            EXPECT_EQ(b.id(0, k), next++) << "feature " << k;
            EXPECT_EQ(b.f(0, k).Match[0], 1);
        } else {
            EXPECT_EQ(b.id(0, k), 0) << "feature " << k;
            EXPECT_EQ(b.f(0, k).Match[0], 0);
        }
    }
}

TEST(SelectPoint, keepsAllAtMostTheWantedCount)
{
    FeatureBlock b(1, 0);
    std::vector<std::pair<int32_t, std::pair<float, float>>> pts;
    // The old ids are 3, 6, up to 60, so a selection that merely left the ids alone would fail the
    // renumbering check below.
    for (int32_t k = 1; k <= 20; k++) pts.push_back({3 * k, {10.0f + k, 10.0f}}); /* crowded, but only 20 */
    placePoints(b, 0, pts);
    Kerr_ErrorReport *err = nullptr;
    SelectPoint(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b.settings.ObservationCount, 20);
    for (int32_t k = 1; k <= 20; k++) EXPECT_EQ(b.id(0, k), k) << "renumbered in order";
}

class RandomSelections : public ::testing::TestWithParam<uint32_t> {};

// The same point may fall into different cells in different images, or compete with different
// neighbours there, yet its fate must be one decision for the whole block. The test compares old
// and new ids over all images to prove it.
TEST_P(RandomSelections, decideEachPointAlikeInAllItsImages)
{
    std::mt19937 rng(GetParam());
    const int32_t n = 2 + (int32_t)(rng() % 6), points = 150 + (int32_t)(rng() % 200);
    FeatureBlock b(n, 0);
    // The wanted count is 9 to 38, while an image sees about half of at least 150 points, so the
    // images normally have too many and must be thinned.
    b.settings.TotalTiePoints = (int16_t)(9 + rng() % 30);
    std::vector<std::vector<std::pair<int32_t, std::pair<float, float>>>> per((size_t)n);
    for (int32_t p = 1; p <= points; p++) {
        float x = (float)(rng() % 1000), y = (float)(rng() % 1000);
        for (int32_t i = 0; i < n; i++)
            if (rng() % 2 == 0) per[(size_t)i].push_back({p, {x + (float)(rng() % 5), y}});
    }
    for (int32_t i = 0; i < n; i++) placePoints(b, i, per[(size_t)i]);
    Kerr_ErrorReport *err = nullptr;
    int64_t live = ktc_HeapLiveBlocks();
    SelectPoint(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    // The new id 0 is stored too, so a point kept in one image and dropped in another gives a set
    // of two values and fails the size check.
    std::map<int32_t, std::set<int32_t>> newIds; /* old point -> new ids over its images */
    std::map<int32_t, int32_t> keptIn;
    int32_t observations = 0;
    std::set<int32_t> used;
    for (int32_t i = 0; i < n; i++) {
        std::set<int32_t> inImage;
        for (size_t k = 0; k < per[(size_t)i].size(); k++) {
            int32_t old = per[(size_t)i][k].first, now = b.id(i, (int32_t)k + 1);
            newIds[old].insert(now);
            if (now == 0) continue;
            observations++;
            used.insert(now);
            EXPECT_TRUE(inImage.insert(now).second);
        }
    }
    int32_t previous = 0;
    // The map is walked in ascending old id, which is what makes the comparison with the previous
    // new id a test of order. Dropped points are passed over.
    for (auto &e : newIds) {
        EXPECT_EQ(e.second.size(), 1u) << "point " << e.first << " kept in some images and dropped in others";
        int32_t now = *e.second.begin();
        if (now != 0) {
            EXPECT_GT(now, previous) << "ids follow the order of the ids they replace";
            previous = now;
        }
    }
    EXPECT_EQ(b.settings.ObservationCount, observations);
    EXPECT_EQ(b.settings.UniquePointCount, (int32_t)used.size());
    if (!used.empty()) {
        EXPECT_EQ(*used.rbegin(), (int32_t)used.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSelections, ::testing::Range(1u, 31u));

TEST(SelectPoint, aPointKeptFirstStaysInACrowdedCellLater)
{
    /* image 0 (5 points, processed first) keeps point 1; in image 1 it sits
     * in a cell with many others of one observation, and stays */
    FeatureBlock b(3, 0);
    // Nine wanted points give 3 x 3 cells of about 333 pixels. Images 0 and 2, with 5 and 6
    // points, are below that count, and only image 1, with 31, has to be thinned.
    b.settings.TotalTiePoints = 9;
    placePoints(b, 0, {{1, {10, 10}}, {2, {500, 500}}, {3, {900, 900}}, {4, {100, 900}}, {5, {900, 100}}});
    std::vector<std::pair<int32_t, std::pair<float, float>>> crowded;
    // At (300, 300) the point is still in the first cell but about 189 pixels from its centre,
    // while the crowd passes within a pixel of it. By distance alone point 1 would lose.
    crowded.push_back({1, {300, 300}});
    for (int32_t k = 0; k < 30; k++) crowded.push_back({100 + k, {160.0f + k, 166.0f}}); /* the centre of cell 1 */
    placePoints(b, 1, crowded);
    placePoints(b, 2, {{1, {20, 20}}, {2, {30, 30}}, {3, {40, 40}}, {4, {50, 50}}, {5, {60, 60}}, {6, {70, 70}}});
    Kerr_ErrorReport *err = nullptr;
    SelectPoint(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(b.id(0, 1), 1);
    EXPECT_EQ(b.id(1, 1), 1) << "kept in the first image processed, kept here";
    EXPECT_EQ(b.id(2, 1), 1);
    int32_t left = 0;
    for (int32_t k = 2; k <= 31; k++) left += b.id(1, k) != 0;
    EXPECT_EQ(left, 0) << "the crowded cell keeps only the point kept elsewhere";
}

TEST(SelectPoint, observationCountsSaturate)
{
    /* 300 images of 10 points each; image 0 (processed first among equals)
     * has points A (seen in all 300), B, C, D (seen in 100) in one cell: of
     * the four, the two with the most observations stay, A among them */
    const int32_t n = 300;
    FeatureBlock b(n, 0);
    // Each image has ten points, one more than wanted, so that image 0 is thinned at all.
    b.settings.TotalTiePoints = 9;
    const int32_t A = 1, B = 2, C = 3, D = 4;
    int32_t unique = 1000;
    for (int32_t i = 0; i < n; i++) {
        std::vector<std::pair<int32_t, std::pair<float, float>>> pts;
        if (i == 0) {
            // A comes last and lies farthest from the centre of the cell, so neither order nor
            // distance can save it, only its count. A count held in eight bits would wrap from 300
            // to 44 and rank A below the 100 of the others.
            pts = {{B, {150, 160}}, {C, {170, 160}}, {D, {160, 150}}, {A, {20, 20}}};
            for (int32_t k = 0; k < 6; k++) pts.push_back({unique++, {400.0f + 100 * k, 800}});
        } else {
            pts.push_back({A, {20, 20}});
            // Image 0 and images 1 to 99 show B, C and D, which makes 100 observations for each.
            if (i < 100) {
                pts.push_back({B, {150, 160}});
                pts.push_back({C, {170, 160}});
                pts.push_back({D, {160, 150}});
            }
            while (pts.size() < 10) pts.push_back({unique++, {50.0f * (float)pts.size(), 600}});
        }
        placePoints(b, i, pts);
    }
    Kerr_ErrorReport *err = nullptr;
    SelectPoint(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_NE(b.id(0, 4), 0) << "the point seen 300 times is the best of its cell";
    int32_t keptOfBCD = (b.id(0, 1) != 0) + (b.id(0, 2) != 0) + (b.id(0, 3) != 0);
    EXPECT_EQ(keptOfBCD, 1);
}

TEST(SelectPoint, anImageFarLongerThanWideHasOneRowOfCells)
{
    FeatureBlock b(1, 0);
    b.images[0].Rows = 2;
    b.images[0].Columns = 100000;
    // The cell size follows from the area: 2 * 100000 / 9 is about 22222, whose root is 149. Two
    // rows divided by 149 round to zero rows of cells, the case under test.
    b.settings.TotalTiePoints = 9;
    std::vector<std::pair<int32_t, std::pair<float, float>>> pts;
    /* g = 149 gives no row of cells by the rounding rule; with one row the
     * cells are 150 wide and each holds one pair of points */
    for (int32_t k = 1; k <= 60; k++) {
        pts.push_back({2 * k - 1, {(float)(k * 1600), 1}});
        // The partner is 10 pixels further on. Multiples of 1600 start 0, 50 or 100 pixels into a
        // cell of 150, so both points of a pair share a cell; for k = 1, 1600 is ten cells plus
        // 100.
        pts.push_back({2 * k, {(float)(k * 1600 + 10), 1}});
    }
    placePoints(b, 0, pts);
    Kerr_ErrorReport *err = nullptr;
    SelectPoint(b.images.data(), &b.settings, &err);
    ASSERT_EQ(err, nullptr);
    // The wanted count of 9 sets the cell size and is no upper limit: each of the 60 occupied
    // cells keeps a point.
    EXPECT_EQ(b.settings.ObservationCount, 60);
    for (int32_t k = 1; k <= 60; k++)
        EXPECT_EQ((b.id(0, 2 * k - 1) != 0) + (b.id(0, 2 * k) != 0), 1) << "pair " << k;
}

TEST(SelectPoint, anExhaustedHeapIsReported)
{
    FeatureBlock b(1, 0);
    std::vector<std::pair<int32_t, std::pair<float, float>>> pts;
    // Forty points exceed the wanted 25, so the run goes through the thinning and its allocations.
    for (int32_t k = 1; k <= 40; k++) pts.push_back({k, {(float)(k * 20), 500}});
    placePoints(b, 0, pts);
    int32_t reported = 0;
    // The block is not rebuilt between runs, so once a run ends well the next one starts from the
    // ids it left.
    for (int64_t fail = 1; fail <= 8; fail++) {
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(fail);
        Kerr_ErrorReport *err = nullptr;
        SelectPoint(b.images.data(), &b.settings, &err);
        ktc_HeapFailAt(0);
        if (err) {
            reported++;
            EXPECT_STREQ(kerr_ErrorReportFunction(err), "SelectPoint");
            EXPECT_STREQ(kerr_ErrorReportText(err), "Not enough memory for SelectPoint");
            kerr_DeleteErrorReportEx(&err);
        }
        // Checked after failed and successful runs alike, with any report already deleted, so the
        // stage must give back all it took in both cases.
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << fail;
    }
    // Requires that at least four of the eight runs failed with a report; otherwise the checks
    // inside the condition could be skipped without notice.
    EXPECT_GE(reported, 4);
}

/* Every allocation of the numbering stages' containers fails in turn: each
 * failure is the stage's memory report, none an exception out of it. */
TEST(NumberingStages, everyFailingContainerAllocationIsReported)
{
    {
        std::unique_ptr<FeatureBlock> b;
        auto reset = [&] {
            /* two chains and a conflict between them */
            b.reset(new FeatureBlock(3, 6));
            b->images[0].Neighbour[0] = 1;
            b->images[2].Neighbour[1] = 1;
            b->f(0, 1).Match[0] = 5;
            b->f(2, 3).Match[1] = 5;
            b->f(0, 2).Match[0] = 1;
        };
        /* the ids the stage gave the images go with the block after each
         * run: what is left then is the stage's */
        failnew::Sweep s = failnew::sweep(
            reset, [&](Kerr_ErrorReport **err) { SetPoNumber(b->images.data(), &b->settings, err); },
            [&](const failnew::Run &) { b.reset(); }, failnew::kWholeRun);
        failnew::expectContained(s, "SetPoNumber", {"Not enough memory for SetPoNumber"});
        EXPECT_EQ(s.leaking, 0) << "the stage's work arrays are freed however it ends";
    }
    {
        std::unique_ptr<FeatureBlock> b;
        auto reset = [&] {
            b.reset(new FeatureBlock(1, 0));
            std::vector<std::pair<int32_t, std::pair<float, float>>> pts;
            for (int32_t k = 1; k <= 40; k++) pts.push_back({k, {(float)(k * 20), 500}});
            placePoints(*b, 0, pts);
        };
        // No step after the run is needed here, unlike above: SelectPoint works on the id array
        // that placePoints supplied and leaves no new block with the images.
        failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
            SelectPoint(b->images.data(), &b->settings, err);
        });
        failnew::expectContained(s, "SelectPoint", {"Not enough memory for SelectPoint"});
        EXPECT_EQ(s.leaking, 0) << "the selection's arrays are freed however the stage ends";
    }
}
