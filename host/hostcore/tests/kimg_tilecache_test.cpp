// The tile cache of open layers: many small reads of one neighbourhood fetch
// each block once and give the pixels an uncached read gives; the least
// recently used block leaves first once the bound is reached; writes through
// the layer, writes through another open layer of the file and commits by
// another connection are seen at the next read; reduced-layer and
// statistics reads pass the cache by.
#include "host/hostcore/kimg.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

struct OpenFile {
    std::string file, layerName;
    Kimg_Layer *layer = nullptr;
};

/* A 512 x 512 noise layer in 64 x 64 blocks (8 x 8 blocks of 4 KiB). */
Ktc_ImageLayer noise(int32_t type = KPIX_U8)
{
    // The struct is zeroed first, so the fields not set below stay 0. With 512 pixels a side and
    // blocks of 64 there are 8 x 8 = 64 blocks, and block column n starts at pixel column n * 64;
    // the tests aim their reads by that rule.
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = l.height = 512;
    l.pixelType = type;
    l.layerType = 1;
    l.blockWidth = l.blockHeight = 64;
    l.pattern = KTC_IMAGE_NOISE;
    l.a = 0;
    // For 8-bit pixels b is 256, the number of values the type holds. A caller that asks for a
    // narrower type has to lower b itself, as the test over the pixel types does with 2 and 16.
    l.b = type == KPIX_U8 ? 256 : 60000;
    // A fixed seed lets a test recompute a stored pixel from this description alone, without
    // keeping a copy of the image.
    l.seed = 77;
    return l;
}

std::string writeFile(const char *leaf, const Ktc_ImageLayer &l)
{
    std::string file = testTempPath("kimg_tilecache_", leaf);
    Kerr_ErrorReport *err = nullptr;
    // EXPECT is used here and in the helpers below because gtest's ASSERT macros return without a
    // value, which a function that returns one can't do.
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return file;
}

Kimg_Layer *openLayer(const std::string &file, int writable)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), kint_GetInit(), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // The option list is made of key and value pairs and ends with 0. The name passed belongs to
    // the list, so the list is deleted only after the open. The caller owns the layer and has to
    // close it.
    Kimg_Layer *layer = kimg_LayerOpen(names->strings[0], kint_GetInit(), &err, KIMG_OPEN_ACCESS, writable, 0);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kstr_StringListDelete(names);
    kerr_DeleteErrorReportEx(&err);
    return layer;
}

std::vector<uint8_t> chip(Kimg_Layer *layer, int32_t c, int32_t r, int32_t w, int32_t h)
{
    Kerr_ErrorReport *err = nullptr;
    // The rectangle is 8-bit whatever the layer's pixel type, so a chip is w * h bytes and two
    // chips can be compared as byte vectors. The position may be negative or past the edge;
    // several tests rely on that.
    Kimg_PixelRect *rect = kimg_PixelRectCreate(w, h, KPIX_U8, &err);
    kimg_LayerRead(layer, c, r, w, h, rect, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // The pixels are copied out before the rectangle that holds them is deleted.
    std::vector<uint8_t> px(rect->data, rect->data + (size_t)w * h);
    kimg_PixelRectDelete(rect, nullptr);
    kerr_DeleteErrorReportEx(&err);
    return px;
}

void writeConstant(Kimg_Layer *layer, int32_t c, int32_t r, int32_t w, int32_t h, uint8_t value)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_PixelRect *rect = kimg_PixelRectCreate(w, h, KPIX_U8, &err);
    // Filling with memset works because the rectangle is 8-bit: one byte is one pixel. The layer
    // must have been opened writable.
    memset(rect->data, value, (size_t)w * h);
    kimg_LayerWrite(layer, c, r, w, h, rect, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kimg_PixelRectDelete(rect, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

class TileCacheTest : public ::testing::Test {
protected:
    // The bound is shared by all layers of the process, so a test that lowered it would change the
    // tests after it. gtest runs this even when an ASSERT has ended the test early.
    void TearDown() override { ktc_ImageCacheLimitSet(-1); }
};

TEST_F(TileCacheTest, manyChipsOfOneNeighbourhoodFetchEachBlockOnce)
{
    Ktc_ImageLayer l = noise();
    std::string file = writeFile("chips.img", l);
    Kimg_Layer *layer = openLayer(file, 0);
    // Both counters keep growing across tests, so only the differences from these starting values
    // mean anything.
    const int64_t read0 = ktc_ImageBlocksRead(), hits0 = ktc_ImageCacheHits();
    /* 2 000 chips of 11 x 11 pixels over the 2 x 2 blocks at the top left,
     * some of them past the layer's edge */
    int reads = 0;
    for (int k = 0; k < 2000; k++) {
        // Both positions run from -5 to 112. The last pixel of a chip is then at most 112 + 10 =
        // 122, below 128, so no chip leaves the first two block columns and rows.
        int32_t c = (k * 37) % 118 - 5, r = (k * 53) % 118 - 5;
        std::vector<uint8_t> px = chip(layer, c, r, 11, 11);
        reads++;
        // Steps of 5 probe the corners, the edge middles and the centre of the chip: nine of its
        // 121 pixels.
        for (int y = 0; y < 11; y += 5)
            for (int x = 0; x < 11; x += 5) {
                // A pixel outside the layer is expected to repeat the nearest edge pixel. With c =
                // -5 and x = 0 the expected value is that of column 0.
                int32_t cc = std::min(std::max(c + x, 0), 511), rr = std::min(std::max(r + y, 0), 511);
                double re, im;
                storedPatternPixel(l, cc, rr, &re, &im);
                ASSERT_EQ(px[(size_t)y * 11 + x], (uint8_t)re) << "chip " << k << " at " << cc << ", " << rr;
            }
    }
    EXPECT_EQ(ktc_ImageBlocksRead() - read0, 4) << "each of the 4 blocks fetched once in " << reads << " reads";
    // Hits can exceed the number of reads because a chip across column 64 or row 64 needs two or
    // four blocks.
    EXPECT_GT(ktc_ImageCacheHits() - hits0, 2000);
    kimg_LayerClose(layer, nullptr);
}

TEST_F(TileCacheTest, cachedAndUncachedReadsAgreeForEveryType)
{
    for (int32_t type : {KPIX_U1, KPIX_U4, KPIX_U8, KPIX_S16, KPIX_U16, KPIX_F32}) {
        Ktc_ImageLayer l = noise(type);
        // The noise is kept within what the 1-bit and 4-bit types can store: 2 and 16 values.
        l.b = type == KPIX_U1 ? 2 : type == KPIX_U4 ? 16 : l.b;
        // Each type overwrites the same file, which works because the layer of the previous turn
        // was closed at the end of the loop body.
        std::string file = writeFile("types.img", l);
        Kimg_Layer *layer = openLayer(file, 0);
        Kerr_ErrorReport *err = nullptr;
        // The stretch is set once, before both passes, so that the cached and the uncached reads
        // convert to 8 bits in the same way.
        kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_STRETCH, 0.004, 1.0, 0);
        ASSERT_EQ(err, nullptr);
        std::vector<std::vector<uint8_t>> cached, plain;
        for (int pass = 0; pass < 2; pass++) {
            // The first pass runs with the cache on, the second with a bound of 0, which turns it
            // off.
            ktc_ImageCacheLimitSet(pass == 0 ? -1 : 0);
            for (int k = 0; k < 40; k++) {
                // Positions run from -20 to 519, so the set includes chips wholly outside. For k =
                // 0 the columns are -20 to -4; for k = 38 the first column is 2698 % 540 - 20 =
                // 518, past the last column 511.
                std::vector<uint8_t> px = chip(layer, (k * 71) % 540 - 20, (k * 29) % 540 - 20, 17, 9);
                (pass == 0 ? cached : plain).push_back(px);
            }
        }
        EXPECT_EQ(cached, plain) << "pixel type " << type;
        kimg_LayerClose(layer, nullptr);
    }
}

TEST_F(TileCacheTest, leastRecentlyUsedBlockLeavesFirst)
{
    std::string file = writeFile("lru.img", noise());
    Kimg_Layer *layer = openLayer(file, 0);
    // The bound is in bytes. An 8-bit block takes 64 * 64 = 4096 bytes, so 12288 bytes hold
    // exactly three.
    ktc_ImageCacheLimitSet(3 * 64 * 64); /* three blocks */
    auto fetches = [&](int32_t bc) {
        int64_t before = ktc_ImageBlocksRead();
        // The 5 x 5 chip starts 10 pixels into the block and ends at 14, so one call touches a
        // single block and the result is 0 for a hit or 1 for a fetch.
        chip(layer, bc * 64 + 10, 10, 5, 5);
        return ktc_ImageBlocksRead() - before;
    };
    EXPECT_EQ(fetches(0), 1);
    EXPECT_EQ(fetches(1), 1);
    EXPECT_EQ(fetches(2), 1);
    // After this hit the order from oldest to newest is 1, 2, 0. Without the renewal on a hit,
    // block 0 would be the one to leave next.
    EXPECT_EQ(fetches(0), 0) << "block 0 kept, now the most recent";
    EXPECT_EQ(fetches(3), 1) << "block 3 pushes out block 1";
    // Blocks 0 and 2 are asked for before block 1, because fetching block 1 pushes out another
    // block and would disturb these two checks.
    EXPECT_EQ(fetches(0), 0);
    EXPECT_EQ(fetches(2), 0);
    EXPECT_EQ(fetches(1), 1) << "block 1 was the least recently used";
    kimg_LayerClose(layer, nullptr);
}

TEST_F(TileCacheTest, cacheOffFetchesEveryTime)
{
    std::string file = writeFile("off.img", noise());
    Kimg_Layer *layer = openLayer(file, 0);
    ktc_ImageCacheLimitSet(0);
    const int64_t read0 = ktc_ImageBlocksRead(), hits0 = ktc_ImageCacheHits();
    // The chip lies inside one block, so ten reads make exactly ten fetches.
    for (int k = 0; k < 10; k++) chip(layer, 3, 3, 5, 5);
    EXPECT_EQ(ktc_ImageBlocksRead() - read0, 10);
    EXPECT_EQ(ktc_ImageCacheHits(), hits0);
    kimg_LayerClose(layer, nullptr);
}

TEST_F(TileCacheTest, writeThroughTheLayerIsSeen)
{
    std::string file = writeFile("write.img", noise());
    Kimg_Layer *layer = openLayer(file, 1);
    // This read puts the block in the cache. Without it the later read would go to the file anyway
    // and prove nothing about stale blocks.
    chip(layer, 0, 0, 8, 8);
    writeConstant(layer, 0, 0, 8, 8, 201);
    std::vector<uint8_t> px = chip(layer, 0, 0, 8, 8);
    EXPECT_EQ(px, std::vector<uint8_t>(64, 201));
    kimg_LayerClose(layer, nullptr);
}

TEST_F(TileCacheTest, writeThroughAnotherOpenLayerIsSeen)
{
    std::string file = writeFile("other.img", noise());
    // Reader and writer are separate open layers of one file, so the write has to reach blocks
    // that were cached through a different layer object.
    Kimg_Layer *reader = openLayer(file, 0);
    Kimg_Layer *writer = openLayer(file, 1);
    chip(reader, 100, 100, 8, 8);
    writeConstant(writer, 100, 100, 8, 8, 17);
    EXPECT_EQ(chip(reader, 100, 100, 8, 8), std::vector<uint8_t>(64, 17));
    kimg_LayerClose(writer, nullptr);
    kimg_LayerClose(reader, nullptr);
}

TEST_F(TileCacheTest, commitOfAnotherConnectionIsSeen)
{
    Ktc_ImageLayer l = noise();
    std::string file = writeFile("connection.img", l);
    Kimg_Layer *layer = openLayer(file, 0);
    // The first read fills the cache and also gives the old pixels, which are compared further
    // down.
    std::vector<uint8_t> before = chip(layer, 0, 0, 4, 4);

    /* another writer, outside this process's layers: every block of level 0
     * set to 99 */
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The open layer has its own use of the database, so this connection waits up to two seconds
    // for a lock before it gives up.
    sqlite3_busy_timeout(db, 2000);
    // One blob serves every block, since all level 0 blocks have the same 4096-byte size.
    std::vector<uint8_t> block(64 * 64, 99);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE kimg_block SET data = ? WHERE level = 0", -1, &st, nullptr), SQLITE_OK);
    // SQLITE_STATIC means that SQLite does not copy the bytes, so the vector must live until the
    // statement is finalized.
    sqlite3_bind_blob(st, 1, block.data(), (int)block.size(), SQLITE_STATIC);
    // No transaction was opened, so the update commits by itself when the step completes.
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(db);

    // Makes sure that the noise was not 99 to begin with, or the next check could pass on old
    // pixels.
    EXPECT_NE(before, std::vector<uint8_t>(16, 99));
    EXPECT_EQ(chip(layer, 0, 0, 4, 4), std::vector<uint8_t>(16, 99));
    kimg_LayerClose(layer, nullptr);
}

TEST_F(TileCacheTest, reducedLayersAreComputedFromTheFileNotTheCache)
{
    std::string file = writeFile("reduce.img", noise());
    Kimg_Layer *layer = openLayer(file, 1);
    // Loads the top left block, so the computation below would score a hit if it looked in the
    // cache.
    chip(layer, 0, 0, 64, 64);
    const int64_t hits0 = ktc_ImageCacheHits();
    Kerr_ErrorReport *err = nullptr;
    kimg_LayerComputeReducedLayers(layer, nullptr, 0.0, 100.0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_ImageCacheHits(), hits0);
    /* the reduced level's pixels come from what is stored now */
    writeConstant(layer, 0, 0, 512, 512, 40);
    // Computed a second time so that the reduced level has to replace the noise it was first made
    // from. Any averaging of a constant 40 gives 40, so the check does not depend on the
    // resampling method.
    kimg_LayerComputeReducedLayers(layer, nullptr, 0.0, 100.0, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kstr_StringList *reduced = nullptr;
    kimg_SSLayerNamesGet(layer, &reduced, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Kimg_Layer *half = kimg_LayerOpen(reduced->strings[0], kint_GetInit(), &err, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(chip(half, 10, 10, 4, 4), std::vector<uint8_t>(16, 40));
    kimg_LayerClose(half, nullptr);
    kstr_StringListDelete(reduced);
    kimg_LayerClose(layer, nullptr);
}

TEST_F(TileCacheTest, closingTheLayerLeavesNoHeapBlock)
{
    std::string file = writeFile("leak.img", noise());
    // Counted after the file is written and before the layer is opened, so that whatever the layer
    // and its cached blocks take must be given back by the close.
    const int64_t live = ktc_HeapLiveBlocks();
    Kimg_Layer *layer = openLayer(file, 0);
    // k % 8 is the block column and k / 8 the block row, so every one of the 64 blocks is read
    // once. For k = 10 the chip starts at 128, 64.
    for (int k = 0; k < 64; k++) chip(layer, (k % 8) * 64, (k / 8) * 64, 3, 3);
    kimg_LayerClose(layer, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
