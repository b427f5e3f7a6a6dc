// Block topology: the small blocks, a strip, two strips flown both ways, a
// three-strip block, a strip with a gap (the missing-neighbour warning), a
// cross strip linked to the main block, and the refused blocks. Expected
// neighbour lists are worked out by hand from the grid of half the base.
#include "host/hostcore/tests/support/failing_new.h"
#include "blockkit/automatch/tiematch.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>
#include <memory>

#include <array>
#include <string>
#include <vector>

// Each test lays out camera positions in a TopoBlock, lets BlockTopo fill the neighbour slots and
// compares them with a table. The two parameterized suites split the outcomes: one takes blocks
// that must succeed and also checks the printed warnings, the other takes blocks that must end in
// an error report. The single tests after them pin the choice of the cell, the number of slots
// cleared and the behaviour when memory runs out.
static const double PI = 3.141592653589793;

struct Placed {
    double x, y, kappa;
};

// Owns everything the image records point at. FileName borrows the text held in names, so a block
// must outlive its run, must not be copied, and its records must not go through a routine that
// frees file names.
struct TopoBlock {
    TieMatchParameters settings = {};
    std::vector<TieMatchImage> images;
    std::vector<std::string> names;

    explicit TopoBlock(const std::vector<Placed> &placed)
    {
        settings.ImageCount = (int16_t)placed.size();
        images.assign(placed.size(), TieMatchImage{});
        // All names are stored before the first c_str() is taken. Filling them in the loop below
        // would let a growing vector move the strings and leave earlier FileName pointers
        // dangling.
        for (size_t i = 0; i < placed.size(); i++) names.push_back("im" + std::to_string(i));
        for (size_t i = 0; i < placed.size(); i++) {
            TieMatchImage &im = images[i];
            im.FileName = (char *)names[i].c_str();
            im.Position[0] = placed[i].x;
            im.Position[1] = placed[i].y;
            im.Position[5] = placed[i].kappa;
            im.Rows = im.Columns = 1000;
            im.Affine[1] = im.Affine[5] = 1.0;
            for (int s = 0; s < 4; s++) im.Neighbour[s] = 77; /* stale values from an earlier step */
        }
    }

    // Returns the slots whether or not the call reported an error, so the refused blocks can be
    // checked for their slots as well. The caller owns *err.
    std::vector<std::array<int16_t, 4>> run(Kerr_ErrorReport **err)
    {
        BlockTopo(images.data(), &settings, 4, err);
        std::vector<std::array<int16_t, 4>> slots;
        for (const TieMatchImage &im : images)
            slots.push_back({im.Neighbour[0], im.Neighbour[1], im.Neighbour[2], im.Neighbour[3]});
        return slots;
    }
};

typedef std::array<int16_t, 4> Slots;

// Formats the slots for failure messages, one group per image: image 0 linked to image 1 alone
// reads 0:[1,-1,-1,-1].
static std::string show(const std::vector<Slots> &s)
{
    std::string t;
    for (size_t i = 0; i < s.size(); i++)
        t += std::to_string(i) + ":[" + std::to_string(s[i][0]) + "," + std::to_string(s[i][1]) + "," +
             std::to_string(s[i][2]) + "," + std::to_string(s[i][3]) + "] ";
    return t;
}

// Counts only the reports containing the missing-neighbour phrase; any other printed report is
// passed over.
static int32_t missWarnings()
{
    int32_t n = 0;
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
        if (std::string(ktc_PrintedReportText(i)).find("might miss a neighbour.") != std::string::npos) n++;
    return n;
}

struct TopoCase {
    const char *name;
    std::vector<Placed> placed;
    // One entry per placed image, in the same order. The kappas matter as much as the positions:
    // with 0.1, 0.2, 0.3 three images in line chain 0-1 and 1-2, while turning the last to 3.3
    // gives 0-1 and 0-2.
    std::vector<Slots> expected;
    // In stripWithGap the step from 800 to 2400 is 8 cells of 200, more than the 5-cell footprint,
    // and the one warning names im2, the image before the gap.
    std::vector<std::string> warned; /* files named in the warnings, in order */
};

class Topologies : public ::testing::TestWithParam<TopoCase> {};

TEST_P(Topologies, giveTheNeighboursWorkedOutByHand)
{
    const TopoCase &c = GetParam();
    TopoBlock block(c.placed);
    ktc_PrintedReportsQuiet(1);
    // Drops reports printed by earlier tests, which would otherwise be counted as warnings of this
    // block.
    ktc_PrintedReportsClear();
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    std::vector<Slots> got = block.run(&err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    EXPECT_EQ(got, c.expected) << "got " << show(got) << "\nwanted " << show(c.expected);
    EXPECT_EQ(missWarnings(), (int32_t)c.warned.size());
    // The second bound keeps the loop inside the printed list when too few warnings came, a
    // mismatch the count above has already recorded. Reports are matched by index, so an unrelated
    // report printed first would shift the comparison.
    for (size_t k = 0; k < c.warned.size() && k < (size_t)ktc_PrintedReportCount(); k++)
        EXPECT_NE(std::string(ktc_PrintedReportText((int32_t)k)).find("Image " + c.warned[k] + " might miss"),
                  std::string::npos);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    ktc_PrintedReportsClear();
}

// Marks an empty slot. In the tables below a linked pair stands in the slots of one of its two
// images only, which is why the last image of a strip can be all E although its predecessor names
// it. Slots are not packed: in crossStrip image 4 has {E, 1, 2, E}, with its first slot empty.
static const int16_t E = -1;

/* Strip lines at y = 0, 600, 1 200 with bases of 400: the cell is 200, the
 * footprint of a 1 000-pixel image 5 cells. */
INSTANTIATE_TEST_SUITE_P(
    Cases, Topologies,
    ::testing::Values(
        TopoCase{"twoImages", {{0, 0, 0}, {400, 0, 0}}, {{1, E, E, E}, {E, E, E, E}}, {}},
        TopoCase{"threeInOneLine", {{0, 0, 0.1}, {400, 0, 0.2}, {800, 0, 0.3}},
                 {{1, E, E, E}, {2, E, E, E}, {E, E, E, E}}, {}},
        TopoCase{"threeTurned", {{0, 0, 0.1}, {400, 0, 0.2}, {800, 0, 3.3}},
                 {{1, 2, E, E}, {E, E, E, E}, {E, E, E, E}}, {}},
        TopoCase{"oneStrip", {{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {1200, 0, 0}},
                 {{1, E, E, E}, {2, E, E, E}, {3, E, E, E}, {E, E, E, E}}, {}},
        TopoCase{"stripWithGap", {{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {2400, 0, 0}},
                 {{1, E, E, E}, {2, E, E, E}, {E, E, E, E}, {E, E, E, E}}, {"im2"}},
        TopoCase{"twoStripsBothWays",
                 {{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {1200, 0, 0},
                  {1200, 600, PI}, {800, 600, PI}, {400, 600, PI}, {0, 600, PI}},
                 {{1, E, E, E}, {2, E, E, E}, {3, E, E, E}, {E, E, E, E},
                  {3, E, E, E}, {4, 2, E, E}, {5, 1, E, E}, {6, 0, E, E}},
                 {}},
        TopoCase{"threeStripsBothWays",
                 {{0, 0, 0}, {400, 0, 0.02}, {800, 0, -0.03}, {1200, 0, 0},
                  {1200, 600, PI}, {800, 600, PI + 0.05}, {400, 600, PI}, {0, 600, PI - 0.04},
                  {0, 1200, 0.05}, {400, 1200, 0}, {800, 1200, 0}, {1200, 1200, 6.25}},
                 {{1, E, E, E}, {2, E, E, E}, {3, E, E, E}, {E, E, E, E},
                  {3, E, E, E}, {4, 2, E, E}, {5, 1, E, E}, {6, 0, E, E},
                  {9, 7, E, E}, {10, 6, E, E}, {11, 5, E, E}, {4, E, E, E}},
                 {}},
        /* four along the strip, two across it: the cross images form the second
         * grid and are linked to their nearest main images */
        TopoCase{"crossStrip",
                 {{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {1200, 0, 0}, {600, -300, PI / 2}, {600, 300, PI / 2}},
                 {{1, E, E, E}, {2, E, E, E}, {3, E, E, E}, {E, E, E, E}, {E, 1, 2, E}, {4, 1, 2, E}},
                 {}}),
    [](const ::testing::TestParamInfo<TopoCase> &i) { return std::string(i.param.name); });

// A block BlockTopo must turn down, with the exact text of its report.
struct RefusedCase {
    const char *name;
    std::vector<Placed> placed;
    const char *text;
};

class RefusedBlocks : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBlocks, areReportedAndLeaveClearedSlots)
{
    const RefusedCase &c = GetParam();
    TopoBlock block(c.placed);
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    std::vector<Slots> got = block.run(&err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), "BlockTopo");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_STREQ(kerr_ErrorReportText(err), c.text);
    // The slots held 77 before the call, so -1 everywhere shows that they are cleared even when
    // the block is refused.
    for (const Slots &s : got)
        for (int16_t v : s) EXPECT_EQ(v, -1);
    // The report was created after live was taken, so it is released before the heap count is
    // compared.
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// Each case trips a different refusal. Headings of 0, 0.785 and 1.571 make three directions; three
// images each way leave neither direction with more than 3. Four equal positions give no base
// above zero. In gridTooLarge the smallest base of 1e-6 makes a cell of 5e-7, so an extent of 2e9
// in x alone would need about 4e15 cells.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBlocks,
    ::testing::Values(
        RefusedCase{"threeDirections",
                    {{0, 0, 0}, {400, 0, 0}, {0, 600, 0.785}, {400, 600, 0.785}, {0, 1200, 1.571}, {400, 1200, 1.571}},
                    "Block can only be covered by max. two flights"},
        RefusedCase{"threeAndThree",
                    {{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {0, 600, PI / 2}, {400, 600, PI / 2}, {800, 600, PI / 2}},
                    "The base block should have more than 3 images"},
        RefusedCase{"onePosition", {{50, 50, 0}, {50, 50, 0}, {50, 50, PI}, {50, 50, 0}},
                    "Images of the block lie at one position"},
        RefusedCase{"gridTooLarge", {{0, 0, 0}, {1e-6, 0, 0}, {1e9, 0, 0}, {2e9, 3e9, 0}},
                    "Not enough memory for block preparation"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// The accepting side of the limit that threeAndThree fails: four images in one direction are just
// enough for the base block, and the two across may then be fewer.
TEST(BlockTopo, fourOfOneDirectionAndTwoAcrossAreAccepted)
{
    TopoBlock block({{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {1200, 0, 0}, {600, -300, PI / 2}, {600, 300, PI / 2}});
    Kerr_ErrorReport *err = nullptr;
    block.run(&err);
    EXPECT_EQ(err, nullptr);
}

TEST(BlockTopo, aCellFromTheSmallestNonZeroBase)
{
    /* images 0 and 1 at one spot: the cell comes from the 400 base of the
     * others, and the later image of the shared cell takes it */
    TopoBlock block({{0, 0, 0}, {0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {1200, 0, 0}});
    Kerr_ErrorReport *err = nullptr;
    std::vector<Slots> got = block.run(&err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    // Image 0 lost the shared cell to image 1, so it has no neighbours and no other image names
    // it; the chain runs 1-2-3-4.
    std::vector<Slots> expected = {{E, E, E, E}, {2, E, E, E}, {3, E, E, E}, {4, E, E, E}, {E, E, E, E}};
    EXPECT_EQ(got, expected) << show(got);
}

// The third argument is the number of slots per image to clear. With 2, slots 0 and 1 are
// rewritten and slot 2 keeps its stale 77. No error pointer is passed, so the slots alone show the
// outcome.
TEST(BlockTopo, clearsOnlyTheSlotsItIsGiven)
{
    TopoBlock block({{0, 0, 0}, {400, 0, 0}});
    BlockTopo(block.images.data(), &block.settings, 2, nullptr);
    EXPECT_EQ(block.images[0].Neighbour[0], 1);
    EXPECT_EQ(block.images[0].Neighbour[1], -1);
    EXPECT_EQ(block.images[0].Neighbour[2], 77);
    EXPECT_EQ(block.images[1].Neighbour[0], -1);
}

/* Every allocation of BlockTopo's containers fails in turn: each failure is
 * its memory report, none an exception out of it, and none leaves a grid
 * behind. */
TEST(BlockTopo, everyFailingContainerAllocationIsReported)
{
    // Held by pointer so that reset can build a new block in place of the used one, whose slots an
    // earlier attempt may have changed. The layout is that of crossStrip, so the second grid for
    // the cross images is allocated too.
    std::unique_ptr<TopoBlock> block;
    auto reset = [&] {
        block.reset(new TopoBlock({{0, 0, 0}, {400, 0, 0}, {800, 0, 0}, {1200, 0, 0}, {600, -300, PI / 2},
                                   {600, 300, PI / 2}}));
    };
    // The lambda captures block by reference and therefore works on whichever block reset built
    // last.
    failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
        BlockTopo(block->images.data(), &block->settings, 4, err);
    });
    failnew::expectContained(s, "BlockTopo", {"Not enough memory for block preparation"});
    EXPECT_EQ(s.leaking, 0) << "the grids are freed when the neighbour search runs out of memory";
}
