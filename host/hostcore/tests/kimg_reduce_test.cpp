// Four by four reduced layers: every factor-4 level is checked against the
// mean of each 4 x 4 block of the layer computed here from the pixels read
// back (past the edges only the pixels that exist count), odd levels against
// the two by two mean of the level before, for integer and float types.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kimg_internal.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

/* A level read whole as doubles. */
struct Level {
    int32_t width = 0, height = 0;
    std::vector<double> v;
    // Pixels lie row after row with no padding, so (x, y) is element y * width + x. The casts make
    // the product 64 bits wide before it can overflow. Nothing checks the range here, so callers
    // must keep x and y inside the level.
    double at(int32_t x, int32_t y) const { return v[(size_t)y * (size_t)width + (size_t)x]; }
};

/* A layer description for the files these tests write: a noise pattern of
 * `seed` over [a, b) when a seed is given, else the default pattern. */
static Ktc_ImageLayer layerOf(const char *name, int32_t width, int32_t height, int32_t pixelType, int32_t blockWidth,
                              int32_t blockHeight, uint64_t seed = 0, double a = 0, double b = 0)
{
    // Starting from an all-zero description leaves the fields not set here at zero.
    Ktc_ImageLayer l = {};
    l.name = name;
    l.width = width;
    l.height = height;
    l.pixelType = pixelType;
    l.layerType = 1;
    l.blockWidth = blockWidth;
    l.blockHeight = blockHeight;
    // A seed of zero means that no noise is wanted, and then a and b are dropped, so a range
    // passed without a seed has no effect on the file.
    if (seed) {
        l.pattern = KTC_IMAGE_NOISE;
        l.seed = seed;
        l.a = a;
        l.b = b;
    }
    return l;
}

// Reads a level through a handle of its own, so the pixels come by way of an open by name and not
// from a handle the test still holds. A failed open is recorded as a test failure and gives a 0 x
// 0 level. The size checks in expectReduced then stop before the empty vector is indexed.
static Level readLevel(const std::string &name)
{
    Level out;
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 3, 0);
    EXPECT_NE(layer, nullptr) << name << ": " << reportText(err);
    if (!layer) return out;
    out.width = layer->width;
    out.height = layer->height;
    // Reading as doubles lets one comparison serve all pixel types. A double holds each 32-bit
    // integer exactly, so integer levels can still be compared without a tolerance.
    Kimg_PixelRect *rect = kimg_PixelRectCreate(out.width, out.height, KPIX_F64, &err);
    kimg_LayerRead(layer, 0, 0, out.width, out.height, rect, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    const double *d = (const double *)rect->data;
    // The values are copied out because the rectangle that owns them is deleted on the next line.
    out.v.assign(d, d + (size_t)out.width * (size_t)out.height);
    kimg_PixelRectDelete(rect, &err);
    kimg_LayerClose(layer, &err);
    return out;
}

/* The mean of the k x k group at output pixel (x, y) over the pixels that
 * exist, rounded half away from zero for integer types. */
static double groupMean(const Level &from, int32_t k, int32_t x, int32_t y, bool integer)
{
    double sum = 0.0;
    int n = 0;
    // The second condition cuts groups that hang over the edge. With 262 x 150 pixels and k = 4,
    // output pixel (65, 37) starts at column 260 and row 148, so columns 260 and 261 and rows 148
    // and 149 count and n is 4, not 16.
    for (int32_t dy = 0; dy < k && k * y + dy < from.height; dy++)
        for (int32_t dx = 0; dx < k && k * x + dx < from.width; dx++) {
            sum += from.at(k * x + dx, k * y + dy);
            n++;
        }
    // n cannot be zero for the sizes expectReduced accepts: they are rounded up, so the last group
    // still begins inside the source level.
    double m = sum / n;
    // Negative means are mirrored before rounding so that halves move away from zero on both
    // sides: 2.5 gives 3 and -2.5 gives -3, where floor(m + 0.5) alone would give -2.
    return integer ? (m >= 0 ? std::floor(m + 0.5) : -std::floor(-m + 0.5)) : m;
}

// Checks the size of a level first and then each pixel against groupMean. The ASSERT lines return
// from this helper alone, so the calling test carries on with its next check after a size
// mismatch.
static void expectReduced(const Level &from, const Level &got, int32_t k, bool integer, const char *what)
{
    // The division rounds up because a cut group still makes a pixel: 262 columns at k = 4 give
    // (262 + 3) / 4 = 66.
    ASSERT_EQ(got.width, (from.width + k - 1) / k) << what;
    ASSERT_EQ(got.height, (from.height + k - 1) / k) << what;
    int bad = 0;
    for (int32_t y = 0; y < got.height; y++)
        for (int32_t x = 0; x < got.width; x++) {
            double want = groupMean(from, k, x, y, integer);
            // Integer levels must match exactly. For float types the tolerance grows with the
            // mean, and the added 1 keeps it from shrinking to nothing near zero: a mean of 999
            // allows a difference of 0.1, a mean of 0 allows 0.0001.
            double tol = integer ? 0.0 : 1e-4 * (1.0 + std::fabs(want));
            // The counter moves only when the tolerance is exceeded, since && skips the right side
            // otherwise. Every mismatch is therefore counted, but just the first five are printed,
            // which keeps a wholly wrong level from flooding the log.
            if (std::fabs(got.at(x, y) - want) > tol && bad++ < 5)
                ADD_FAILURE() << what << " at " << x << ", " << y << ": " << got.at(x, y) << " not " << want;
        }
    EXPECT_EQ(bad, 0) << what;
}

// The noise range [a, b) goes with the pixel type, and the flag selects both the rounding in
// groupMean and the exact comparison in expectReduced. A wrong flag would make correct levels fail
// or loosen the check.
struct Case {
    int32_t pixelType;
    double a, b;
    bool integer;
};

class FourByFour : public ::testing::TestWithParam<Case> {};

TEST_P(FourByFour, factorFourLevelsAreMeansOfFourByFourBlocksOfTheLayer)
{
    const Case c = GetParam();
    // The pixel type is part of the file name so that the instances of this test do not write over
    // each other's image.
    std::string file = testTempPath("kimg_reduce_", ("four" + std::to_string(c.pixelType) + ".img").c_str());
    /* 262 x 150: neither side a multiple of 4, so the last groups are cut;
     * levels 131 x 75, 66 x 38, 33 x 19 */
    Ktc_ImageLayer l = layerOf("L", 262, 150, c.pixelType, 64, 32, 77, c.a, c.b);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Counted after the image is written, so that the later comparisons cover the layer calls and
    // not what writing the file may have kept.
    const int64_t live = ktc_HeapLiveBlocks();

    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 25, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // The list of options ends with 0. No separate compute call follows: the levels read further
    // down must come from this call and the close. The null is cast so that it is passed as a
    // character pointer, the kind of value that 39 takes as ".rrd" in the side file test.
    kimg_LayerChangeOptions(layer, &err, 18, 33, 0, 39, (const char *)nullptr, 0);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kimg_LayerClose(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);

    Level l0 = readLevel(file + "(:L)");
    Level l1 = readLevel(file + "(:L:_ss_2)");
    Level l2 = readLevel(file + "(:L:_ss_4)");
    Level l3 = readLevel(file + "(:L:_ss_8)");
    expectReduced(l0, l1, 2, c.integer, "factor 2 from the layer");
    // Compared with the layer and not with l1, because rounding twice can give another value. If
    // the four 2 x 2 groups of a block sum to 2, 2, 0 and 0, their rounded means are 1, 1, 0 and
    // 0, which average to 0.5 and round to 1, while the direct mean is 4 / 16 = 0.25 and rounds to
    // 0.
    expectReduced(l0, l2, 4, c.integer, "factor 4 from the layer");
    // The step from factor 4 to factor 8 is two by two again, so l2 is the source here and its
    // rounded values are the right input.
    expectReduced(l2, l3, 2, c.integer, "factor 8 from factor 4");
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

// The upper ends are exclusive, so 256 lets 8-bit noise reach 255. The signed type brings negative
// means into the rounding, and the float type goes through the tolerance.
INSTANTIATE_TEST_SUITE_P(Types, FourByFour,
                         ::testing::Values(Case{KPIX_U8, 0, 256, true}, Case{KPIX_S16, -30000, 30000, true},
                                           Case{KPIX_F32, -1000.5, 1000.5, false}));

TEST(TwoByTwo, remainsTheDefaultAndTheFactorFourLevelIsTheMeanOfMeans)
{
    std::string file = testTempPath("kimg_reduce_", "two.img");
    // 130 x 70 pixels give levels of 65 x 35 and 33 x 18, so the last column and row of the second
    // level come from groups cut at the edge.
    Ktc_ImageLayer l = layerOf("L", 130, 70, KPIX_F64, 32, 32, 5, 0, 100);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // Unlike the four by four test, this passes 18 without 33, which leaves the choice of
    // reduction at its default.
    kimg_LayerChangeOptions(layer, &err, 18, 0);
    kimg_LayerClose(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Level l1 = readLevel(file + "(:L:_ss_2)");
    Level l2 = readLevel(file + "(:L:_ss_4)");
    expectReduced(l1, l2, 2, false, "factor 4 from factor 2");
}

/* Two by two levels, each computed from the level before held in memory:
 * once with tiles as wide as the level (made in place in the kept level),
 * once with a level wider than one tile (tall blocks make the tiles 4096
 * pixels wide, so level 1 of 4100 pixels takes two). Every level must be the
 * mean of the level before as read back from the file. */
TEST(TwoByTwo, everyLevelIsTheMeanOfTheLevelBeforeWhateverTheTiles)
{
    struct Shape {
        int32_t width, height, blockWidth, blockHeight;
    };
    for (const Shape &sh : {Shape{300, 190, 64, 32}, Shape{8200, 40, 1024, 1024}}) {
        const std::string tag = std::to_string(sh.width) + "x" + std::to_string(sh.height);
        std::string file = testTempPath("kimg_reduce_", ("levels" + tag + ".img").c_str());
        Ktc_ImageLayer l = layerOf("L", sh.width, sh.height, KPIX_U8, sh.blockWidth, sh.blockHeight, 11, 0, 256);
        Kerr_ErrorReport *err = nullptr;
        ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        const int64_t live = ktc_HeapLiveBlocks();
        Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
        ASSERT_NE(layer, nullptr) << reportText(err);
        kimg_LayerComputeReducedLayers(layer, nullptr, 0.0, 100.0, &err);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kimg_LayerClose(layer, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << tag;
        Level before = readLevel(file + "(:L)");
        int levels = 0;
        // Each round checks one level against the one before it and then makes that level the
        // source of the next. The loop ends at one pixel or at the first factor that cannot be
        // opened.
        for (int32_t factor = 2; before.width > 1 || before.height > 1; factor *= 2) {
            const std::string name = file + "(:L:_ss_" + std::to_string(factor) + ")";
            // A separate error report keeps the expected failure at the end of the chain out of
            // err. The open comes before readLevel because readLevel would record a missing level
            // as a test failure.
            Kerr_ErrorReport *probe = nullptr;
            Kimg_Layer *level = kimg_LayerOpen(name.c_str(), nullptr, &probe, 3, 0);
            kerr_DeleteErrorReportEx(&probe);
            if (!level) break; /* the smallest levels are not stored */
            kimg_LayerClose(level, &probe);
            kerr_DeleteErrorReportEx(&probe);
            Level got = readLevel(name);
            expectReduced(before, got, 2, true, (tag + " factor " + std::to_string(factor)).c_str());
            before = got;
            levels++;
        }
        // The first level is made from the layer itself, so at least two are needed before a level
        // made from another level has been checked. Without this line a loop that stopped at once
        // would pass with nothing compared.
        EXPECT_GE(levels, 2) << tag << ": levels computed from a kept level";
    }
}

/* Computes the reduced layers of `file`(:L) with the default (two by two)
 * options. */
static void computeLevels(const std::string &file)
{
    // A failed ASSERT in this helper returns to the test and does not end it. The test then goes
    // on to read the levels, and those that are missing are reported by readLevel.
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    kimg_LayerComputeReducedLayers(layer, nullptr, 0.0, 100.0, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kimg_LayerClose(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
}

// Builds the name under which a level of layer L is opened: factor 4 of x.img is x.img(:L:_ss_4).
// The layer name is fixed, so this serves files whose layer is called L.
static std::string levelName(const std::string &file, int32_t factor)
{
    return file + "(:L:_ss_" + std::to_string(factor) + ")";
}

struct TypeCase {
    int32_t pixelType;
    double a, b;
    bool integer;
};

class TwoByTwoTypes : public ::testing::TestWithParam<TypeCase> {};

/* The same pixels in blocks of even sides (made block by block) and in
 * blocks of odd sides (made through rectangles): 333 x 201 pixels, so that
 * the first levels have odd sides too (167 x 101, then 84 x 51 and 42 x 26,
 * the last level stored).
 * Every level must be the mean of the level before, and the two files must
 * hold the same pixels at every level. */
TEST_P(TwoByTwoTypes, blocksOfEvenAndOddSidesGiveTheSameMeansOfTheLevelBefore)
{
    const TypeCase c = GetParam();
    const std::string tag = std::to_string(c.pixelType);
    const std::string even = testTempPath("kimg_reduce_", ("even" + tag + ".img").c_str());
    const std::string odd = testTempPath("kimg_reduce_", ("odd" + tag + ".img").c_str());
    // Both layers share size, seed and range and differ only in their block sides. The comparison
    // of the two files further down depends on that, so a change to one description must be made
    // to the other too.
    Ktc_ImageLayer le = layerOf("L", 333, 201, c.pixelType, 64, 32, 41, c.a, c.b);
    Ktc_ImageLayer lo = layerOf("L", 333, 201, c.pixelType, 63, 31, 41, c.a, c.b);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(even.c_str(), &le, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ktc_ImageWrite(odd.c_str(), &lo, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const int64_t live = ktc_HeapLiveBlocks();
    computeLevels(even);
    computeLevels(odd);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    Level before = readLevel(even + "(:L)");
    int levels = 0;
    for (int32_t factor = 2; factor <= 8; factor *= 2) {
        const std::string what = "type " + tag + " factor " + std::to_string(factor);
        Level got = readLevel(levelName(even, factor));
        Level other = readLevel(levelName(odd, factor));
        // Only the levels of the even file are checked against the means. Those of the odd file
        // are covered by having to equal them pixel for pixel.
        expectReduced(before, got, 2, c.integer, what.c_str());
        // An ASSERT, because the loop below uses one index for both vectors.
        ASSERT_EQ(got.v.size(), other.v.size()) << what;
        size_t differ = 0;
        for (size_t i = 0; i < got.v.size(); i++)
            if (got.v[i] != other.v[i]) differ++;
        EXPECT_EQ(differ, 0u) << what << ": pixels that differ between the two block sizes";
        before = got;
        levels++;
    }
    EXPECT_EQ(levels, 3);
}

// Each integer type covers its full range, with the upper end one past the largest value. Four
// 32-bit pixels near 4294967295 sum to about 17179869180, so a mean summed in the pixel's own type
// would overflow and fail here.
INSTANTIATE_TEST_SUITE_P(Types, TwoByTwoTypes,
                         ::testing::Values(TypeCase{KPIX_U8, 0, 256, true}, TypeCase{KPIX_S8, -128, 128, true},
                                           TypeCase{KPIX_U16, 0, 65536, true},
                                           TypeCase{KPIX_S16, -32768, 32768, true},
                                           TypeCase{KPIX_U32, 0, 4294967296.0, true},
                                           TypeCase{KPIX_S32, -2147483648.0, 2147483648.0, true},
                                           TypeCase{KPIX_F32, -1000.5, 1000.5, false},
                                           TypeCase{KPIX_F64, -1e6, 1e6, false}));

/* A layer of 301 x 77 unsigned 8-bit pixels in 64 x 32 blocks whose edge
 * blocks hold 255 past the layer's edges (a file may carry anything there):
 * the levels still count the edge pixel twice instead of the stored value
 * past it, and hold zeros past their own edges. */
TEST(TwoByTwo, bytesStoredPastTheEdgeOfALevelNeitherEnterTheMeansNorReachTheNextLevel)
{
    const std::string file = testTempPath("kimg_reduce_", "pastedge.img");
    Ktc_ImageLayer l = layerOf("L", 301, 77, KPIX_U8, 64, 32, 9, 0, 256);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Store *store = kimg_StoreOpen(file.c_str(), KIMG_STORE_WRITE, &err);
    ASSERT_NE(store, nullptr) << reportText(err);
    Kimg_StoreLayer st = {};
    ASSERT_EQ(kimg_StoreLayerFind(store, "L", &st, &err), 1) << reportText(err);
    // One buffer serves the blocks of the layer and, later, those of level 1. Both are indexed
    // below as rows of 64 bytes.
    std::vector<uint8_t> block(kimg_BlockBytes(&st));
    kimg_StoreBatchBegin(store, &err);
    // 301 x 77 pixels need 5 x 3 blocks, which span 320 x 96, so 19 columns and 19 rows of stored
    // bytes lie past the edges.
    for (int32_t br = 0; br < 3; br++)
        for (int32_t bc = 0; bc < 5; bc++) {
            // The block is read first and written back whole, so the pixels inside the layer keep
            // their noise values and just the bytes past the edge become 255. In the last block
            // column these start at x = 45, since 4 * 64 + 45 = 301.
            kimg_StoreBlockRead(store, &st, 0, br, bc, block.data(), &err);
            for (int32_t y = 0; y < 32; y++)
                for (int32_t x = 0; x < 64; x++)
                    if (bc * 64 + x >= 301 || br * 32 + y >= 77) block[(size_t)y * 64 + (size_t)x] = 255;
            kimg_StoreBlockWrite(store, &st, 0, br, bc, block.data(), &err);
        }
    kimg_StoreBatchCommit(store, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The store is closed before computeLevels opens the same file as a layer, so the levels are
    // computed from the committed blocks.
    kimg_StoreClose(store);

    computeLevels(file);
    Level l0 = readLevel(file + "(:L)");
    Level l1 = readLevel(levelName(file, 2));
    Level l2 = readLevel(levelName(file, 4));
    // l0 holds just the 301 x 77 real pixels, so a 255 taken from past the edge would show in the
    // last column of level 1. Counting the edge pixel twice agrees with groupMean: (a + a + b + b)
    // / 4 equals (a + b) / 2.
    expectReduced(l0, l1, 2, true, "factor 2");
    expectReduced(l1, l2, 2, true, "factor 4");

    // The check goes through the store because a layer read at the level's own size never returns
    // the bytes past its edges.
    store = kimg_StoreOpen(file.c_str(), KIMG_STORE_READ, &err);
    ASSERT_NE(store, nullptr) << reportText(err);
    ASSERT_EQ(kimg_StoreLayerFind(store, "L", &st, &err), 1) << reportText(err);
    /* level 1 is 151 x 39 pixels in 3 x 2 blocks */
    int nonzero = 0;
    for (int32_t br = 0; br < 2; br++)
        for (int32_t bc = 0; bc < 3; bc++) {
            ASSERT_EQ(kimg_StoreBlockRead(store, &st, 1, br, bc, block.data(), &err), 1) << reportText(err);
            for (int32_t y = 0; y < 32; y++)
                for (int32_t x = 0; x < 64; x++)
                    if ((bc * 64 + x >= 151 || br * 32 + y >= 39) && block[(size_t)y * 64 + (size_t)x] != 0) nonzero++;
        }
    EXPECT_EQ(nonzero, 0) << "pixels past the edge of level 1 that are not zero";
    kimg_StoreClose(store);
}

// Returns the whole file for comparing before and after. A file that cannot be opened gives an
// empty vector, just as an empty file does, so a test should make sure that its first copy is not
// empty.
static std::vector<char> fileBytes(const std::string &path)
{
    std::vector<char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

static bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

TEST(SideFile, reducedLayersGoToTheRrdFileLeavingTheImageAsItWasAndRemovalRemovesThem)
{
    std::string image = testTempPath("kimg_reduce_", "side.img");
    std::string side = testTempPath("kimg_reduce_", "side.rrd");
    // A side file left by an earlier run could already hold levels, and the check below that the
    // layers have none yet would then fail.
    remove(side.c_str());
    // Different seeds give the two layers different pixels, so levels stored under the wrong
    // layer's name would not match their means.
    Ktc_ImageLayer layers[2] = {layerOf("A", 150, 100, KPIX_U16, 64, 64, 9, 0, 60000),
                                layerOf("B", 150, 100, KPIX_U16, 64, 64, 10, 0, 60000)};
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(image.c_str(), layers, 2, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    const std::vector<char> before = fileBytes(image);
    ASSERT_FALSE(before.empty());
    const int64_t live = ktc_HeapLiveBlocks();

    // Both layers write to the same side file, so the second pass has to add to the file that the
    // first one made and keep what is in it.
    for (const char *name : {"A", "B"}) {
        Kimg_Layer *layer = kimg_LayerOpen((image + "(:" + name + ")").c_str(), nullptr, &err, 25, 0);
        ASSERT_NE(layer, nullptr) << reportText(err);
        EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0);
        // The extension takes the place of the image's own: side.img gets its levels in side.rrd.
        kimg_LayerChangeOptions(layer, &err, 18, 33, 1, 39, ".rrd", 0);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kimg_LayerClose(layer, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    EXPECT_TRUE(exists(side));
    EXPECT_EQ(fileBytes(image), before) << "the image file was changed";

    /* read back through the image's names, from the side file */
    for (const char *name : {"A", "B"}) {
        std::string base = image + "(:" + name + ")";
        Kimg_Layer *layer = kimg_LayerOpen(base.c_str(), nullptr, &err, 3, 0);
        ASSERT_NE(layer, nullptr) << reportText(err);
        EXPECT_EQ(kimg_SSLayerValid(layer, &err), 1) << reportText(err);
        Kstr_StringList *names = nullptr;
        int32_t *factors = nullptr;
        // Hands back a list and an array that the caller must free. They run in parallel, with
        // factors[i] belonging to the i-th name.
        kimg_SSLayerNamesGet(layer, &names, &factors, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        /* 150 x 100: levels of 75 x 50 and 38 x 25 */
        ASSERT_EQ(names->count, 2);
        EXPECT_EQ(factors[0], 2);
        EXPECT_EQ(factors[1], 4);
        kstr_StringListDelete(names);
        kmsc_HeapFree(factors);
        kimg_LayerClose(layer, &err);
        Level l0 = readLevel(base);
        Level l1 = readLevel(image + "(:" + name + ":_ss_2)");
        Level l2 = readLevel(image + "(:" + name + ":_ss_4)");
        expectReduced(l0, l1, 2, true, name);
        expectReduced(l1, l2, 2, true, name);
    }
    EXPECT_EQ(fileBytes(image), before);

    /* the side file is an image file of its own holding the levels */
    Level inSide = readLevel(side + "(:A:_ss_2)");
    EXPECT_EQ(inSide.width, 75);

    // Removal works on a name, with no handle of the layer open. Layer A goes first to show that a
    // side file shared by two layers outlives the removal of one of them.
    kimg_SSLayerRemove((image + "(:A)").c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_TRUE(exists(side)) << "B's levels are still in it";
    Kimg_Layer *a = kimg_LayerOpen((image + "(:A)").c_str(), nullptr, &err, 3, 0);
    ASSERT_NE(a, nullptr) << reportText(err);
    EXPECT_EQ(kimg_SSLayerValid(a, &err), 0);
    kimg_LayerClose(a, &err);
    // This open has to fail. The report it leaves is deleted next, so that the following ASSERT on
    // err sees only what the second removal does.
    EXPECT_EQ(kimg_LayerOpen((image + "(:A:_ss_2)").c_str(), nullptr, &err, 3, 0), nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_SSLayerRemove((image + "(:B)").c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_FALSE(exists(side)) << "an empty side file is removed";
    EXPECT_EQ(fileBytes(image), before);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(SideFile, refusesAnExtensionThatIsAPath)
{
    std::string image = testTempPath("kimg_reduce_", "path.img");
    Ktc_ImageLayer l = layerOf("L", 80, 80, KPIX_U8, 64, 64);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(image.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((image + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // Each entry breaks the form differently: slashes without a leading dot, a slash after the
    // dot, no dot, and a dot with nothing behind it. The same handle takes all four and must still
    // close without an error.
    for (const char *bad : {"/../../x.rrd", ".r/d", "rrd", "."}) {
        kimg_LayerChangeOptions(layer, &err, 39, bad, 0);
        EXPECT_NE(err, nullptr) << bad;
        kerr_DeleteErrorReportEx(&err);
    }
    kimg_LayerClose(layer, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
}

TEST(SideFile, aForeignFileOfThatNameIsNeitherReadNorOverwritten)
{
    std::string image = testTempPath("kimg_reduce_", "foreign.img");
    std::string side = testTempPath("kimg_reduce_", "foreign.rrd");
    Ktc_ImageLayer l = layerOf("L", 130, 130, KPIX_U8, 64, 64);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(image.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    FILE *f = fopen(side.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("not an image file\n", f);
    fclose(f);
    // Both files are copied before the layer is opened, so a change made by the open itself would
    // be caught as well.
    const std::vector<char> sideBefore = fileBytes(side), imageBefore = fileBytes(image);
    const int64_t live = ktc_HeapLiveBlocks();
    Kimg_Layer *layer = kimg_LayerOpen((image + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // The foreign file does not keep the image from opening; the layer simply counts as having no
    // levels.
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0);
    kimg_LayerChangeOptions(layer, &err, 39, ".rrd", 0);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // Setting the extension succeeds above, and the refusal comes here, when levels would have to
    // be written. The checks that follow make sure that the failed attempt left both files byte
    // for byte alike and kept no memory.
    kimg_LayerComputeReducedLayers(layer, nullptr, 0, 100, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerClose(layer, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(fileBytes(side), sideBefore);
    EXPECT_EQ(fileBytes(image), imageBefore);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
