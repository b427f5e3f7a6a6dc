// Image layers: names, opening, reading and writing rectangles of every pixel
// type with conversion and edge replication, blocks touched, the stretch
// option, map info and projection, and refusal of bad files.
#include "host/hostcore/kimg.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/heap_failures.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Exercises layers through their public calls against files built from known patterns: a file is
// written from pattern records, opened by its full name, read or changed, and compared with values
// recomputed from the same records. Rectangles convert between pixel types and may reach past the
// layer, where reads repeat the nearest edge pixel and writes drop the excess. Other tests reach
// below the layer calls, through SQLite or the node tree, to damage a file or to look at how it is
// stored. Some make chosen allocations fail and check that nothing leaks and that a failed write
// changes nothing. Reports stay in err until deleted, so expected failures are cleared before the
// next call.
static std::string tempPath(const char *leaf)
{
    return testTempPath("kimg_layer_", leaf);
}

// Passing 0 for both block sizes leaves the choice to the writer; the names test finds a width of
// 256 in that case. The size and type are not checked here, which lets the bad-input test build
// impossible layers with the same helper.
static Ktc_ImageLayer noiseLayer(const char *name, int32_t w, int32_t h, int32_t type, int32_t bw, int32_t bh)
{
    Ktc_ImageLayer l = {};
    l.name = name;
    l.width = w;
    l.height = h;
    l.pixelType = type;
    l.layerType = 1;
    l.blockWidth = bw;
    l.blockHeight = bh;
    l.pattern = KTC_IMAGE_NOISE;
    // A seed that depends on the type gives layers of different types different noise, while
    // repeated runs still produce the same file.
    l.seed = 1234 + (uint64_t)type;
    /* Cover each type's range and spill past it, so clamping is exercised too. */
    switch (type) {
    case KPIX_U1: l.a = 0; l.b = 2; break;
    case KPIX_U2: l.a = 0; l.b = 4; break;
    case KPIX_U4: l.a = 0; l.b = 16; break;
    // From here to the signed 16-bit case the limits lie outside what the type holds: -20 to 280
    // against 0 to 255, -140 to 140 against -128 to 127, and likewise for the 16-bit types.
    case KPIX_U8: l.a = -20; l.b = 280; break;
    case KPIX_S8: l.a = -140; l.b = 140; break;
    case KPIX_U16: l.a = -100; l.b = 70000; break;
    case KPIX_S16: l.a = -33000; l.b = 33000; break;
    // The two 32-bit integer ranges stay inside their types: 4.2e9 is below 4294967295 and 2.1e9
    // is below 2147483647, so these layers hold no clamped values.
    case KPIX_U32: l.a = 0; l.b = 4.2e9; break;
    case KPIX_S32: l.a = -2.1e9; l.b = 2.1e9; break;
    // Serves the remaining types, and also the unknown type 77 that the bad-input test stores.
    default: l.a = -1000.5; l.b = 1000.5; break;
    }
    return l;
}

// Fetches one pixel of a rectangle of any type as a real and an imaginary part, so callers compare
// all types the same way. The address is counted in elements from the start of the data, with rows
// following each other at the rectangle's own width and not at the width of the last read.
static void element(const Kimg_PixelRect *r, int32_t x, int32_t y, double *re, double *im)
{
    double back[2];
    kimg_PixelConvert(r->data + ((size_t)y * r->width + x) * r->elementSize, r->pixelType, back, KPIX_C128, 1);
    *re = back[0];
    *im = back[1];
}

// Gives the nearest index inside lo to hi, which is the rule for reads past an edge: with limits 0
// and 36, -3 becomes 0 and 41 becomes 36. It expects lo not to exceed hi.
static int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The parameter is the pixel type of the stored layer; the types of the rectangles it is read into
// are chosen inside the test.
class PixelTypeRoundTrip : public ::testing::TestWithParam<int32_t> {};

TEST_P(PixelTypeRoundTrip, readsBackWhatWasWrittenIncludingPastTheEdges)
{
    const int32_t type = GetParam();
    // The type is part of the file name because instances of this test may run at the same time in
    // separate processes.
    std::string file = tempPath(("types_" + std::to_string(type) + ".img").c_str());
    /* 37 x 29 pixels in 8 x 6 blocks: partial blocks on both edges. */
    Ktc_ImageLayer l = noiseLayer("Layer_1", 37, 29, type, 8, 6);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:Layer_1)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(layer->width, 37);
    EXPECT_EQ(layer->height, 29);
    EXPECT_EQ(layer->pixelType, type);
    EXPECT_EQ(layer->blockWidth, 8);
    EXPECT_EQ(layer->blockHeight, 6);

    /* A rectangle reaching past all four edges, read in the layer's own type,
     * in double complex (which holds every value) and in unsigned 8-bit and
     * signed 16-bit (which clamp): each pixel is the nearest pixel inside,
     * converted by the rules. */
    const int32_t x0 = -3, y0 = -2, w = 45, h = 35;
    // The rectangle covers columns -3 to 41 and rows -2 to 32 of a 37 x 29 layer, so 3 columns on
    // the left, 5 on the right, 2 rows above and 4 below must be filled from the edge. When the
    // layer's own type is also one of the three fixed ones, that read is simply done twice.
    for (int32_t rectType : {type, (int32_t)KPIX_C128, (int32_t)KPIX_U8, (int32_t)KPIX_S16}) {
        Kimg_PixelRect *rect = kimg_PixelRectCreate(w, h, rectType, &err);
        ASSERT_NE(rect, nullptr);
        kimg_LayerRead(layer, x0, y0, w, h, rect, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        // Stops after five wrong pixels, since one broken conversion would otherwise report most
        // of the 1575 pixels.
        int bad = 0;
        for (int32_t y = 0; y < h && bad < 5; y++)
            for (int32_t x = 0; x < w && bad < 5; x++) {
                double er, ei, gr, gi;
                // The expected value starts from what the layer's type kept of the pattern, not
                // from the raw pattern, so loss on writing is already accounted for before the
                // rectangle's type is applied.
                storedPatternPixel(l, clampi(x0 + x, 0, 36), clampi(y0 + y, 0, 28), &er, &ei);
                if (rectType != KPIX_C128) {
                    /* What the rectangle's type makes of the value (see PixelConvert's tests). */
                    double pair[2] = {er, ei};
                    // Sixteen bytes hold one pixel of the largest type, a pair of doubles.
                    uint8_t one[16];
                    // Going to the rectangle's type and back applies its rounding and clamping to
                    // the expected value. For example, 200 stored in an unsigned 8-bit layer stays
                    // 200 in a signed 16-bit rectangle, while -5 from a signed layer becomes 0 in
                    // an unsigned 8-bit one.
                    kimg_PixelConvert(pair, KPIX_C128, one, rectType, 1);
                    kimg_PixelConvert(one, rectType, pair, KPIX_C128, 1);
                    er = pair[0];
                    ei = pair[1];
                }
                element(rect, x, y, &gr, &gi);
                // The comparison is exact: the actual pixel was widened to double complex just as
                // the expected one was, so no tolerance is needed.
                if (er != gr || ei != gi) {
                    ADD_FAILURE() << "type " << type << " into " << rectType << " at (" << x0 + x << ", " << y0 + y
                                  << "): expected " << er << "," << ei << " got " << gr << "," << gi;
                    bad++;
                }
            }
        kimg_PixelRectDelete(rect, nullptr);
    }
    kimg_LayerClose(layer, &err);
    EXPECT_EQ(err, nullptr);
}

// The end of the range is excluded, so the types 0 to 12 are run. A new pixel type needs the end
// raised here as well as a suitable range in noiseLayer.
INSTANTIATE_TEST_SUITE_P(EveryType, PixelTypeRoundTrip, ::testing::Range(0, 13));

/* Writing from a rectangle of another type converts by the rules, and a write
 * past the edge keeps only the part inside. */
TEST(LayerWrite, convertsFromOtherTypesAndDropsWhatLiesOutside)
{
    std::string file = tempPath("write.img");
    Ktc_ImageLayer l = {};
    l.name = "Band";
    l.width = 10;
    l.height = 7;
    // Four bits hold 0 to 15, so the doubles written below have to be both rounded and clamped.
    l.pixelType = KPIX_U4;
    l.blockWidth = 4;
    l.blockHeight = 3;
    l.pattern = KTC_IMAGE_CONSTANT;
    l.a = 5;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:Band)").c_str(), nullptr, &err, KIMG_OPEN_ACCESS, 1, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    /* 4 x 3 doubles at (8, 5): only the 2 x 2 upper-left part lands. */
    Kimg_PixelRect *src = kimg_PixelRectCreate(4, 3, KPIX_F64, &err);
    // Four values make one row of the source. The first two of row 0 land in columns 8 and 9 of
    // layer row 5, and the first two of row 1 land in row 6. The values 7.49 and 99 would fall in
    // columns 10 and 11 and must vanish.
    const double values[12] = {2.5, -3, 7.49, 99, 1.5, 14.6, 0, 0, 0, 0, 0, 0};
    memcpy(src->data, values, sizeof values);
    kimg_LayerWrite(layer, 8, 5, 4, 3, src, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_PixelRect *back = kimg_PixelRectCreate(10, 7, KPIX_U8, &err);
    kimg_LayerRead(layer, 0, 0, 10, 7, back, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    /* 2.5 rounds half away to 3, -3 clamps to 0, 1.5 to 2, 14.6 to 15. */
    EXPECT_EQ(back->data[5 * 10 + 8], 3);
    EXPECT_EQ(back->data[5 * 10 + 9], 0);
    EXPECT_EQ(back->data[6 * 10 + 8], 2);
    EXPECT_EQ(back->data[6 * 10 + 9], 15);
    int untouched = 0;
    // Here i / 10 is the row and i % 10 the column. Leaving out the four written pixels, 70 - 4 =
    // 66 must still hold the constant 5, which shows that rewriting a partly covered block keeps
    // its other pixels.
    for (int i = 0; i < 70; i++)
        if (!(i / 10 >= 5 && i % 10 >= 8)) untouched += back->data[i] == 5;
    EXPECT_EQ(untouched, 66);
    kimg_PixelRectDelete(src, nullptr);
    kimg_PixelRectDelete(back, nullptr);
    kimg_LayerClose(layer, nullptr);
    /* The change is in the file. */
    layer = kimg_LayerOpen((file + "(:Band)").c_str(), nullptr, &err, KIMG_OPEN_READONLY, 0);
    ASSERT_EQ(err, nullptr);
    // Column 9, row 6 is the last pixel of the layer and lies in a block of only 2 x 1 pixels
    // inside the layer, so this also checks that a partial corner block was stored.
    back = kimg_PixelRectCreate(1, 1, KPIX_U8, &err);
    kimg_LayerRead(layer, 9, 6, 1, 1, back, &err);
    EXPECT_EQ(back->data[0], 15);
    kimg_PixelRectDelete(back, nullptr);
    kimg_LayerClose(layer, nullptr);
}

TEST(LayerRead, touchesOnlyTheBlocksTheRectangleCovers)
{
    std::string file = tempPath("blocks.img");
    Ktc_ImageLayer l = noiseLayer("L", 100, 80, KPIX_U8, 16, 16); /* 7 x 5 blocks */
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr);
    // One rectangle serves all the cases; it may be larger than a request, but never smaller.
    Kimg_PixelRect *rect = kimg_PixelRectCreate(120, 100, KPIX_U8, &err);
    // The last number of a case is the count of 16 x 16 blocks its pixels fall in. The strip spans
    // columns 10 to 49, which are block columns 0 to 3, and rows 20 to 24, all in block row 1,
    // hence 4. Columns 90 to 99 touch block columns 5 and 6, and rows 70 to 79 only block row 4,
    // hence 2.
    struct Case { int32_t x, y, w, h; int64_t blocks; } cases[] = {
        {0, 0, 1, 1, 1},        /* one pixel */
        {15, 15, 2, 2, 4},      /* a block corner */
        {16, 16, 16, 16, 1},    /* exactly one block */
        {10, 20, 40, 5, 4},     /* a strip over four block columns */
        {-50, -50, 10, 10, 1},  /* all outside: the corner block only */
        {90, 70, 30, 30, 2},    /* past the lower-right edge: columns 90..99 span two blocks */
        {0, 0, 100, 80, 35},    /* the whole layer */
    };
    /* a block is touched when it is fetched or taken from the tile cache */
    for (const Case &c : cases) {
        // Both counters are added because the cases overlap: the first block is needed by several
        // of them, and a later case may find it in the cache. Counting fetches alone would make
        // the result depend on the order of the cases.
        int64_t before = ktc_ImageBlocksRead() + ktc_ImageCacheHits();
        kimg_LayerRead(layer, c.x, c.y, c.w, c.h, rect, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_EQ(ktc_ImageBlocksRead() + ktc_ImageCacheHits() - before, c.blocks) << "rectangle " << c.w << " x " << c.h << " at (" << c.x
                                                             << ", " << c.y << ")";
    }
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
}

TEST(LayerNames, listsFullNamesInFileOrder)
{
    std::string file = tempPath("names.img");
    // Layer_2 is written before Layer_1, so a list sorted by name would fail the checks below.
    Ktc_ImageLayer layers[3] = {noiseLayer("Layer_2", 5, 5, KPIX_U8, 0, 0), noiseLayer("Layer_1", 6, 4, KPIX_S16, 0, 0),
                                noiseLayer("elevation", 3, 3, KPIX_F32, 0, 0)};
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), layers, 3, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Must stop the test when it fails, because the next lines index three entries.
    ASSERT_EQ(names->count, 3);
    EXPECT_EQ(std::string(names->strings[0]), file + "(:Layer_2)");
    EXPECT_EQ(std::string(names->strings[1]), file + "(:Layer_1)");
    EXPECT_EQ(std::string(names->strings[2]), file + "(:elevation)");
    // A listed name can be passed to the open unchanged, and the open layer carries the same full
    // name.
    Kimg_Layer *layer = kimg_LayerOpen(names->strings[1], nullptr, &err, 4, 1, 25, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(layer->width, 6);
    EXPECT_EQ(layer->height, 4);
    EXPECT_EQ(layer->pixelType, KPIX_S16);
    // The layer was written with block size 0, and the stored width is the 256 chosen for it.
    EXPECT_EQ(layer->blockWidth, 256);
    EXPECT_EQ(std::string(layer->name), names->strings[1]);
    kimg_LayerClose(layer, nullptr);
    kstr_StringListDelete(names);
}

TEST(LayerStretch, eightBitReadsReturnTheClampedStretch)
{
    std::string file = tempPath("stretch.img");
    Ktc_ImageLayer l = {};
    l.name = "dem";
    l.width = 40;
    l.height = 3;
    l.pixelType = KPIX_U16;
    l.pattern = KTC_IMAGE_RAMP;
    l.a = 100;
    l.b = 100; /* 100 .. 4000 */
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:dem)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr);
    // The lowest value 100 becomes 6.23 - 6.23 = 0 and the highest, 4000, becomes 249.2 - 6.23 =
    // 242.97, which rounds to 243. A value of 200 becomes 6.23 and reads as 6.
    const double scale = 0.0623, offset = -6.23;
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_STRETCH, scale, offset, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_PixelRect *grey = kimg_PixelRectCreate(42, 1, KPIX_U8, &err);
    Kimg_PixelRect *raw = kimg_PixelRectCreate(42, 1, KPIX_U16, &err);
    // Starting at column -1 with a width of 42 takes in one repeated pixel on each side of the 40
    // real ones, so the stretch is also checked on replicated edges.
    kimg_LayerRead(layer, -1, 1, 42, 1, grey, &err);
    ASSERT_EQ(err, nullptr);
    kimg_LayerRead(layer, -1, 1, 42, 1, raw, &err);
    ASSERT_EQ(err, nullptr);
    for (int x = 0; x < 42; x++) {
        // Rectangle column x shows layer column x - 1, held within 0 to 39: columns 0 and 1 both
        // give 100, and columns 40 and 41 both give 4000.
        double v = 100.0 + 100.0 * clampi(x - 1, 0, 39);
        double want = std::fmin(255.0, std::fmax(0.0, std::round(v * scale + offset)));
        EXPECT_EQ(grey->data[x], want) << "column " << x - 1;
        EXPECT_EQ(((uint16_t *)raw->data)[x], v) << "an unsigned 16-bit read is not stretched";
    }
    kimg_PixelRectDelete(grey, nullptr);
    kimg_PixelRectDelete(raw, nullptr);
    kimg_LayerClose(layer, nullptr);
}

// The record points at the caller's character arrays and owns nothing, so the arrays must outlive
// it and it must not be passed to kprj_MapInfoFree. The string counts include the terminating
// zero.
static Kprj_MapInfo mapInfoOf(char *pro, char *units, double ulx, double uly, double lrx, double lry, double sx,
                              double sy)
{
    Kprj_MapInfo m = {};
    m.proName.count = (int32_t)strlen(pro) + 1;
    m.proName.data = pro;
    m.upperLeftCenter = {ulx, uly};
    m.lowerRightCenter = {lrx, lry};
    m.pixelSize = {sx, sy};
    m.units.count = (int32_t)strlen(units) + 1;
    m.units.data = units;
    return m;
}

TEST(LayerMapInfo, isStoredPerLayerAndReadBack)
{
    std::string file = tempPath("map.img");
    Ktc_ImageLayer l = noiseLayer("L", 20, 10, KPIX_U8, 0, 0);
    char pro[] = "UTM", units[] = "meters";
    // Corners are pixel centres: 20 columns of size 1 end 19 further right at 500019.5, and 10
    // rows end 9 lower at 4199991.5.
    Kprj_MapInfo m = mapInfoOf(pro, units, 500000.5, 4200000.5, 500019.5, 4199991.5, 1.0, 1.0);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, &m, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    Kprj_MapInfo *back = kimg_MapInfoRead(layer, &err);
    ASSERT_NE(back, nullptr) << reportText(err);
    EXPECT_STREQ(back->proName.data, "UTM");
    // The casts make copies of the fields. The records are packed, and gtest takes its arguments
    // by reference, which does not work with a field that may be misaligned.
    EXPECT_EQ((int32_t)back->proName.count, 4);
    EXPECT_STREQ(back->units.data, "meters");
    EXPECT_EQ((double)back->upperLeftCenter.x, 500000.5);
    EXPECT_EQ((double)back->upperLeftCenter.y, 4200000.5);
    EXPECT_EQ((double)back->lowerRightCenter.x, 500019.5);
    EXPECT_EQ((double)back->lowerRightCenter.y, 4199991.5);
    EXPECT_EQ((double)back->pixelSize.width, 1.0);
    EXPECT_EQ((double)back->pixelSize.height, 1.0);
    kprj_MapInfoFree(&back);
    // This getter differs from kimg_MapInfoRead when nothing is stored: the read reports a
    // failure, while the getter returns null without one. Both cases are checked after the removal
    // below.
    back = kimg_LayerMapInfoGet(layer, &err);
    ASSERT_NE(back, nullptr) << reportText(err);
    EXPECT_EQ((double)back->lowerRightCenter.x, 500019.5);
    kprj_MapInfoFree(&back);
    // Writing a null record removes the map info of this layer.
    kimg_MapInfoWrite(layer, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(kimg_MapInfoRead(layer, &err), nullptr);
    EXPECT_NE(reportText(err).find("has no map information"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kimg_LayerMapInfoGet(layer, &err), nullptr);
    EXPECT_EQ(err, nullptr) << "no map information is not a failure of the get: " << reportText(err);
    kimg_LayerClose(layer, nullptr);
}

/* A projection record of every field distinct, spheroid and datum included. */
static Kprj_ProParameters *utmProjection(int32_t zone)
{
    Kprj_ProParameters *p = kprj_ProParametersCreateByName("UTM", nullptr);
    if (!p) return nullptr;
    p->proZone = zone;
    // The parameters run -1.0, -0.75, -0.5 and so on. All are exact in binary, so equality after a
    // round trip is a fair test, and two swapped parameters would show. The result belongs to the
    // caller, who frees it with kprj_ProParametersFree.
    for (int i = 0; i < KPRJ_PARAM_COUNT; i++) p->proParams[i] = 0.25 * i - 1.0;
    return p;
}

TEST(LayerProjection, isStoredPerLayerReadBackPreparedAndRemoved)
{
    std::string file = tempPath("projection.img");
    Ktc_ImageLayer layers[2] = {noiseLayer("A", 8, 8, KPIX_U8, 0, 0), noiseLayer("B", 8, 8, KPIX_U8, 0, 0)};
    Kprj_ProParameters *utm = utmProjection(33);
    ASSERT_NE(utm, nullptr);
    // The spheroid and datum must be present, because later lines follow both pointers and the
    // comparison is meant to include them.
    ASSERT_NE((Kprj_Spheroid *)utm->proSpheroid, nullptr);
    ASSERT_NE((Kprj_Datum *)utm->proSpheroid->datum, nullptr);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWriteWithProjection(file.c_str(), layers, 2, nullptr, utm, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);

    Kimg_Layer *a = kimg_LayerOpen((file + "(:A)").c_str(), nullptr, &err, 0);
    Kimg_Layer *b = kimg_LayerOpen((file + "(:B)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kprj_Projection *projection = nullptr;
    kimg_LayerMapProjectionRead(a, &projection, &err);
    ASSERT_NE(projection, nullptr) << reportText(err);
    // The record is part of the projection and is not freed separately. It must not be used after
    // kprj_ProjectionFree, so all comparisons with it come first.
    Kprj_ProParameters *back = (Kprj_ProParameters *)kprj_MapProjectionCSRGet(projection, "Kprj_ProParameters");
    EXPECT_TRUE(kprj_ProParametersEqual(back, utm, nullptr)) << "every field, spheroid and datum round-trip";
    EXPECT_STREQ(back->proSpheroid->datum->datumname.data, utm->proSpheroid->datum->datumname.data);
    ASSERT_NE(projection->forward, nullptr) << "a UTM record is prepared for conversion";
    // Longitude and latitude in radians. The conversion below writes its result over this same
    // array, so afterwards point[0] holds an easting in metres. The centre of UTM zone 33 is 33 x
    // 6 - 183 = 15 degrees east, where the easting is 500000 by definition.
    double point[2] = {15.0 * M_PI / 180.0, 45.0 * M_PI / 180.0};
    EXPECT_EQ(projection->forward(point, projection->data, point, 1, &err), 0) << reportText(err);
    EXPECT_NEAR(point[0], 500000.0, 1e-3) << "15 E is the central meridian of zone 33";
    kprj_ProjectionFree(&projection);

    /* An external projection cannot be prepared; it is still the layer's. */
    utm->proType = KPRJ_EXTERNAL;
    kimg_LayerMapProjectionWrite(b, utm, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerMapProjectionRead(b, &projection, &err);
    ASSERT_NE(projection, nullptr) << reportText(err);
    // No conversion function is available, yet the read succeeds and the record still comes back
    // whole. Callers therefore have to check forward before using it, even when the projection is
    // not null.
    EXPECT_EQ(projection->forward, nullptr);
    EXPECT_TRUE(kprj_ProParametersEqual((Kprj_ProParameters *)kprj_MapProjectionCSRGet(projection, "Kprj_ProParameters"),
                                        utm, nullptr));
    kprj_ProjectionFree(&projection);

    /* Removal is per layer and is not a failure to read. */
    kimg_LayerMapProjectionWrite(a, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerMapProjectionRead(a, &projection, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // A null projection together with a null err means that none is stored. It is how a caller
    // tells absence from a failed read.
    EXPECT_EQ(projection, nullptr);
    kimg_LayerMapProjectionRead(b, &projection, &err);
    EXPECT_NE(projection, nullptr) << "layer B keeps its projection";
    kprj_ProjectionFree(&projection);
    kimg_LayerClose(a, nullptr);
    kimg_LayerClose(b, nullptr);
    kprj_ProParametersFree(&utm);
}

/* Bad input: each a report that names what was wrong, never a crash. */
static std::string openFailure(const std::string &name)
{
    // Opens a name that must be refused and returns the report's text for the caller to search. An
    // open that succeeds by mistake is recorded as a failure and the layer is still closed, so the
    // remaining checks can go on.
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
    EXPECT_EQ(layer, nullptr) << name;
    kimg_LayerClose(layer, nullptr);
    // The text has to be taken before the report is deleted.
    std::string text = reportText(err);
    kerr_DeleteErrorReportEx(&err);
    return text;
}

// Runs SQL on a file directly, past the image calls, either to make a database that is no image or
// to damage a block. The database is closed again before the caller opens the file as an image.
static void sqlExec(const std::string &file, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(LayerBadInput, refusesFilesThatAreNotImagesAndMissingOrBrokenLayers)
{
    Kerr_ErrorReport *err = nullptr;
    std::string text = tempPath("text.img");
    FILE *f = fopen(text.c_str(), "w");
    fputs("this is not an image file, only text that is long enough to look like a header\n", f);
    fclose(f);
    EXPECT_EQ(kimg_LayerGetNames(text.c_str(), nullptr, &err), nullptr);
    EXPECT_NE(reportText(err).find(text + " is not an image file"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_NE(openFailure(text + "(:Layer_1)").find("is not an image file"), std::string::npos);

    std::string other = tempPath("other.db");
    // Creating the table would fail if the file of an earlier run were still there.
    remove(other.c_str());
    sqlExec(other, "CREATE TABLE t(x);");
    EXPECT_NE(openFailure(other + "(:Layer_1)").find("is not an image file"), std::string::npos);

    /* A node-tree file that holds no image. */
    std::string tree = tempPath("tree.img");
    // This file has a valid node tree and differs from an image only in its content, so
    // recognising the container is not enough: it must be refused with the same message as plain
    // text.
    Khfa_File *treeFile = khfa_FileCreate(tree.c_str(), nullptr, &err, 0);
    ASSERT_NE(treeFile, nullptr) << reportText(err);
    khfa_FileClose(treeFile, &err);
    EXPECT_EQ(kimg_LayerGetNames(tree.c_str(), nullptr, &err), nullptr);
    EXPECT_NE(reportText(err).find(tree + " is not an image file"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_NE(openFailure(tree + "(:Layer_1)").find(tree + " is not an image file"), std::string::npos);

    EXPECT_NE(openFailure(tempPath("missing.img") + "(:Layer_1)").find("no such file"), std::string::npos);
    // Without the (:Layer) part there is no file to look for, so the complaint is about the name
    // itself and comes before any check of the disk.
    EXPECT_NE(openFailure("no layer part").find("is not a layer name"), std::string::npos);

    std::string good = tempPath("good.img");
    Ktc_ImageLayer l = noiseLayer("Layer_1", 8, 8, KPIX_U8, 4, 4);
    ktc_ImageWrite(good.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_NE(openFailure(good + "(:Layer_9)").find("There is no layer \"Layer_9\""), std::string::npos);
    // Two kinds of refusal: _ss_2 is a proper name for a reduced layer that this file does not
    // have, whereas _ss_3 is not accepted as a name at all.
    EXPECT_NE(openFailure(good + "(:Layer_1:_ss_2)").find("no reduced layer"), std::string::npos);
    EXPECT_NE(openFailure(good + "(:Layer_1:_ss_3)").find("is not a layer name"), std::string::npos);

    /* A zero-sized layer, a wild block size, an unknown pixel type, a newer schema, a short block. */
    Ktc_ImageLayer bad[3] = {noiseLayer("Empty", 0, 10, 3, 64, 64), noiseLayer("Huge", 10, 10, 3, 1000000000, 64),
                             noiseLayer("Odd", 10, 10, 77, 64, 64)};
    // The records are added to the good file without complaint. Refusing them is the job of the
    // open, and Layer_1 beside them stays usable, as the reads below show.
    for (const Ktc_ImageLayer &b : bad) {
        ktc_ImageLayerRecordAdd(good.c_str(), &b, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
    }
    EXPECT_NE(openFailure(good + "(:Empty)").find("is invalid (0 x 10"), std::string::npos) << openFailure(good + "(:Empty)");
    EXPECT_NE(openFailure(good + "(:Huge)").find("is invalid"), std::string::npos);
    EXPECT_NE(openFailure(good + "(:Odd)").find("is invalid"), std::string::npos);
    // The 8 x 8 layer has four blocks of 4 x 4 one-byte pixels, 16 bytes in a block. This cuts the
    // lower-right one to two bytes, which gives the numbers in the message checked below.
    sqlExec(good, "UPDATE kimg_block SET data = x'0102' WHERE block_row = 1 AND block_column = 1");
    Kimg_Layer *layer = kimg_LayerOpen((good + "(:Layer_1)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(8, 8, KPIX_U8, &err);
    // These 16 pixels lie in block (0, 0) alone, so the damaged block is never needed. The larger
    // read that follows needs all four and must fail.
    kimg_LayerRead(layer, 0, 0, 4, 4, rect, &err);
    EXPECT_EQ(err, nullptr) << "block (0, 0) is intact";
    kimg_LayerRead(layer, 0, 0, 8, 8, rect, &err);
    EXPECT_NE(reportText(err).find("has 2 bytes instead of 16"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    /* A rectangle too small for the request, a null rectangle, a null layer. */
    kimg_LayerRead(layer, 0, 0, 9, 8, rect, &err);
    EXPECT_NE(reportText(err).find("does not fit"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerRead(layer, 0, 0, 1, 1, nullptr, &err);
    EXPECT_NE(err, nullptr);
    // From here on the same err is used for one expected failure after another, so it is emptied
    // each time. Otherwise an old report could pass for a new one.
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerRead(nullptr, 0, 0, 1, 1, rect, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kimg_LayerChangeOptions(layer, &err, 999, 0);
    EXPECT_NE(reportText(err).find("Unknown layer option 999"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);

    // Done last, because from here on the file as a whole is refused, including the layer that was
    // readable until now.
    ktc_ImageSchemaSet(good.c_str(), 2, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_NE(openFailure(good + "(:Layer_1)").find("image schema 2"), std::string::npos);
    // The schema is still 2 at this point, yet the report must name the unknown option.
    layer = kimg_LayerOpen((good + "(:Layer_1)").c_str(), nullptr, &err, 12345, 0);
    EXPECT_NE(reportText(err).find("Unknown layer open option 12345"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
}

TEST(LayerReadOnly, refusesWritesWithAReport)
{
    std::string file = tempPath("readonly.img");
    Ktc_ImageLayer l = noiseLayer("L", 8, 8, KPIX_U8, 4, 4);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, KIMG_OPEN_READONLY, 0);
    ASSERT_EQ(err, nullptr);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(2, 2, KPIX_U8, &err);
    // The rectangle is never filled, since the write must be refused whatever it holds.
    kimg_LayerWrite(layer, 0, 0, 2, 2, rect, &err);
    EXPECT_NE(reportText(err).find("open for reading only"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
}

/* Every allocation of open, read, write, map info and close may fail: each
 * failure is a report and nothing leaks. */
TEST(LayerHeapFailure, leaksNothingWhereverAnAllocationFails)
{
    std::string file = tempPath("heap.img");
    // Two-bit pixels read into floats bring type conversion into the run, and 30 x 20 pixels in 8
    // x 8 blocks leave partial blocks at both edges.
    Ktc_ImageLayer l = noiseLayer("L", 30, 20, KPIX_U2, 8, 8);
    char pro[] = "UTM", units[] = "meters";
    Kprj_MapInfo m = mapInfoOf(pro, units, 1, 2, 3, 4, 5, 6);
    Kprj_ProParameters *utm = utmProjection(31);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWriteWithProjection(file.c_str(), &l, 1, &m, utm, &err);
    kprj_ProParametersFree(&utm);
    ASSERT_EQ(err, nullptr);
    // The failures are expected and many, so printed reports are silenced until the run is over.
    ktc_PrintedReportsQuiet(1);
    // The body runs again and again with a different allocation failing. It may not use fatal
    // checks or return early: each step has to cope with a null from the step before and the end
    // has to release everything, or the body itself would look like a leak.
    int failures = failEachAllocationWithoutLeak(2000, [&] {
        Kstr_StringList *names = kimg_LayerGetNames(file.c_str(), nullptr, &err);
        // Deleted after each call, because the report is an allocation too and would otherwise
        // count as leaked, and because the next call should start with an empty err.
        kerr_DeleteErrorReportEx(&err);
        Kimg_Layer *layer = names ? kimg_LayerOpen(names->strings[0], nullptr, &err, 0) : nullptr;
        kerr_DeleteErrorReportEx(&err);
        Kimg_PixelRect *rect = kimg_PixelRectCreate(12, 12, KPIX_F32, &err);
        kerr_DeleteErrorReportEx(&err);
        if (layer && rect) {
            // Columns 25 to 36 and rows 15 to 26 reach past the 30 x 20 layer, so the path that
            // repeats edge pixels is run under failure too.
            kimg_LayerRead(layer, 25, 15, 12, 12, rect, &err);
            kerr_DeleteErrorReportEx(&err);
            kimg_LayerWrite(layer, 0, 0, 3, 3, rect, &err);
            kerr_DeleteErrorReportEx(&err);
            Kprj_MapInfo *mapInfo = kimg_MapInfoRead(layer, &err);
            kerr_DeleteErrorReportEx(&err);
            kprj_MapInfoFree(&mapInfo);
            kimg_MapInfoWrite(layer, &m, &err);
            kerr_DeleteErrorReportEx(&err);
            Kprj_Projection *projection = nullptr;
            kimg_LayerMapProjectionRead(layer, &projection, &err);
            kerr_DeleteErrorReportEx(&err);
            kprj_ProjectionFree(&projection);
            // All three start as null, so the releases below also work when the read fails before
            // setting them.
            char *proName = nullptr, *unitName = nullptr;
            Kxfr_XForm *model = nullptr;
            kimg_LayerMapInformationRead(layer, &proName, &unitName, &model, &err);
            kerr_DeleteErrorReportEx(&err);
            // Written back only if the read produced a model: a null model with null names means
            // removal, which is another operation.
            if (model) kimg_LayerMapInformationWrite(layer, proName, unitName, model, &err);
            kerr_DeleteErrorReportEx(&err);
            kmsc_HeapFree(proName);
            kmsc_HeapFree(unitName);
            kxfr_XFormFree(&model, nullptr);
        }
        kimg_PixelRectDelete(rect, nullptr);
        kimg_LayerClose(layer, &err);
        kerr_DeleteErrorReportEx(&err);
        kstr_StringListDelete(names);
    });
    // Shows that the run was not empty: had allocations not been made to fail, the absence of
    // leaks would prove nothing.
    EXPECT_GT(failures, 8);
    ktc_PrintedReportsQuiet(0);
}

/* Two open layers of one file: a read through one leaves no lock behind
 * that would keep the other from writing, and each sees the other's writes. */
TEST(LayerSharing, aReadHoldsNoLockAndWritesAreSeenByOtherOpenLayers)
{
    std::string file = tempPath("shared.img");
    Ktc_ImageLayer layers[2] = {noiseLayer("A", 40, 40, KPIX_U8, 16, 16), noiseLayer("B", 40, 40, KPIX_U8, 16, 16)};
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), layers, 2, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Kimg_Layer *a = kimg_LayerOpen((file + "(:A)").c_str(), nullptr, &err, 0);
    // Both handles open layer A; despite its name, b is not a handle on layer B.
    Kimg_Layer *b = kimg_LayerOpen((file + "(:A)").c_str(), nullptr, &err, 0);
    ASSERT_EQ(err, nullptr);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(4, 4, KPIX_U8, &err);
    // This first read gives handle a the chance to keep the block in a cache. The later read
    // through the same handle must still show what b wrote.
    kimg_LayerRead(a, 0, 0, 4, 4, rect, &err);
    ASSERT_EQ(err, nullptr);
    memset(rect->data, 77, 16);
    kimg_LayerWrite(b, 2, 2, 4, 4, rect, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The buffer still holds 77 from the write, so without clearing it a read that delivered
    // nothing would pass.
    memset(rect->data, 0, 16);
    kimg_LayerRead(a, 2, 2, 1, 1, rect, &err);
    EXPECT_EQ(rect->data[0], 77);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(a, nullptr);
    kimg_LayerClose(b, nullptr);
}

/* A write that fails part-way (here: memory runs out while the reduced layers
 * it invalidates are being dropped) leaves the file as it was: the pixels,
 * the reduced layers and their record. */
TEST(LayerWriteFailure, leavesTheFileAsItWas)
{
    std::string file = tempPath("atomic.img");
    Ktc_ImageLayer l = noiseLayer("L", 128, 128, KPIX_U8, 32, 32);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    // The reduced layers have to exist first, since dropping them is part of the write that is
    // going to be interrupted.
    kimg_LayerComputeReducedLayers(layer, nullptr, 0, 100, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(kimg_SSLayerValid(layer, &err), 1);
    Kimg_PixelRect *before = kimg_PixelRectCreate(8, 8, KPIX_U8, &err);
    Kimg_PixelRect *reducedBefore = kimg_PixelRectCreate(32, 32, KPIX_U8, &err);
    Kimg_PixelRect *now = kimg_PixelRectCreate(8, 8, KPIX_U8, &err);
    Kimg_PixelRect *reducedNow = kimg_PixelRectCreate(32, 32, KPIX_U8, &err);
    Kimg_PixelRect *bright = kimg_PixelRectCreate(8, 8, KPIX_U8, &err);
    ASSERT_EQ(err, nullptr);
    memset(bright->data, 200, 64);
    kimg_LayerRead(layer, 0, 0, 8, 8, before, &err);
    // The layer reduced by 4 measures 128 / 4 = 32 pixels on a side, which is why its rectangles
    // are 32 x 32.
    Kimg_Layer *reduced = kimg_LayerOpen((file + "(:L:_ss_4)").c_str(), nullptr, &err, KIMG_OPEN_READONLY, 0);
    ASSERT_NE(reduced, nullptr) << reportText(err);
    kimg_LayerRead(reduced, 0, 0, 32, 32, reducedBefore, &err);
    kimg_LayerClose(reduced, nullptr);
    ASSERT_EQ(err, nullptr) << reportText(err);

    ktc_PrintedReportsQuiet(1);
    int failures = 0;
    // Fails the first allocation of the write, then the second, and so on. A failed write must
    // change nothing, so each pass starts from the same file and can be compared with the same
    // saved pixels. The first n beyond the number of allocations the write makes lets it succeed
    // and ends the loop.
    for (int64_t n = 1; n < 100; n++) {
        ktc_HeapFailAt(n);
        kimg_LayerWrite(layer, 0, 0, 8, 8, bright, &err);
        // Switched off before the checks, so that only the write can run out of memory and not the
        // reads that examine the file.
        ktc_HeapFailAt(0);
        if (!err) break;
        failures++;
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(kimg_SSLayerValid(layer, &err), 1) << "allocation " << n << ": reduced layers lost";
        kimg_LayerRead(layer, 0, 0, 8, 8, now, &err);
        EXPECT_EQ(memcmp(now->data, before->data, 64), 0) << "allocation " << n << ": pixels changed";
        // Opened anew on each pass, so the lookup of the reduced layer is checked along with its
        // pixels.
        reduced = kimg_LayerOpen((file + "(:L:_ss_4)").c_str(), nullptr, &err, KIMG_OPEN_READONLY, 0);
        ASSERT_NE(reduced, nullptr) << "allocation " << n << ": " << reportText(err);
        kimg_LayerRead(reduced, 0, 0, 32, 32, reducedNow, &err);
        kimg_LayerClose(reduced, nullptr);
        EXPECT_EQ(memcmp(reducedNow->data, reducedBefore->data, 32 * 32), 0)
            << "allocation " << n << ": reduced pixels changed";
        // Empties err, so that the next pass judges its write alone.
        kerr_DeleteErrorReportEx(&err);
    }
    ktc_PrintedReportsQuiet(0);
    EXPECT_GT(failures, 0) << "the write allocates, so some allocation failed it";
    EXPECT_EQ(err, nullptr) << reportText(err);
    // The success case closes the argument: the same write that kept the reduced layers when it
    // failed must drop them once it succeeds, since they no longer match the pixels.
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0) << "the successful write dropped the reduced layers";
    kimg_LayerRead(layer, 0, 0, 1, 1, now, &err);
    EXPECT_EQ(now->data[0], 200);
    for (Kimg_PixelRect *r : {before, reducedBefore, now, reducedNow, bright}) kimg_PixelRectDelete(r, nullptr);
    kimg_LayerClose(layer, nullptr);
}

/* An image file is a node-tree file: each layer is a node of its own design
 * below the root, its statistics, histogram, map info and projection nodes
 * below it. */
TEST(ImageFileNodes, eachLayerIsANodeWithItsRecordsBelowIt)
{
    std::string file = tempPath("nodes.img");
    Ktc_ImageLayer layers[2] = {noiseLayer("First", 16, 8, KPIX_U8, 0, 0), noiseLayer("Second", 4, 4, KPIX_F32, 0, 0)};
    char pro[] = "UTM", units[] = "meters";
    Kprj_MapInfo m = mapInfoOf(pro, units, 1, 2, 3, 4, 5, 6);
    Kprj_ProParameters *utm = utmProjection(12);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWriteWithProjection(file.c_str(), layers, 2, &m, utm, &err);
    kprj_ProParametersFree(&utm);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:First)").c_str(), nullptr, &err, 0);
    // Adds the statistics and histogram nodes expected below the first layer. The second layer
    // gets none, so the table asks it only for its projection.
    kimg_LayerComputeStatistics(layer, &err);
    kimg_LayerClose(layer, nullptr);
    ASSERT_EQ(err, nullptr) << reportText(err);

    // Opens the same file as a plain node tree, which shows how the layer calls stored it. The
    // layer is closed first, so its changes are complete.
    Khfa_File *tree = khfa_FileOpen(file.c_str(), "rb", nullptr, &err, 0);
    ASSERT_NE(tree, nullptr) << reportText(err);
    struct Node {
        const char *parent, *name, *design;
    };
    // A row gives the parent's path, the node's name and the design it must have. The path ":" is
    // the root, and ":First" is the node of the first layer. Renaming a node or design here would
    // mean that existing files no longer match.
    const Node nodes[] = {{":", "First", "Kimg_LayerInfo"},          {":", "Second", "Kimg_LayerInfo"},
                          {":First", "Statistics", "Kimg_Statistics"}, {":First", "Histogram", "Kimg_Histogram"},
                          {":First", "MapInfo", "Kimg_LayerMapInfo"},   {":Second", "Projection", "Kimg_LayerProjection"}};
    for (const Node &n : nodes) {
        void *buffer = nullptr;
        int32_t size = 0;
        const char *design = khfa_ObjectDataReadIfPresent(tree, n.parent, n.name, 12, &buffer, &size, 0, &err);
        ASSERT_NE(design, nullptr) << n.parent << ":" << n.name << " " << reportText(err);
        EXPECT_STREQ(design, n.design) << n.parent << ":" << n.name;
        // The read hands over the node's data in a buffer of its own, which this test only has to
        // release.
        kmsc_HeapFree(buffer);
    }
    khfa_FileClose(tree, nullptr);
}

/* Map information as a transform: a north-up affine is the layer's map info,
 * a rotated one is kept as it is, anything but an affine is refused, and a
 * null transform removes it. */
static void *opaqueCopy(const void *data, Kerr_ErrorReport **) { return (void *)data; }
// Copying hands back the same pointer and freeing does nothing, so a static object can stand as
// the data of a transform without being owned by it.
static void opaqueFree(void *) {}
static int opaqueDatum;

TEST(LayerMapInformation, affineModelsRoundTripAndNorthUpOnesAreTheMapInfo)
{
    std::string file = tempPath("mapmodel.img");
    Ktc_ImageLayer l = noiseLayer("L", 30, 20, KPIX_U8, 0, 0);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << reportText(err);
    char *pro = nullptr, *units = nullptr;
    Kxfr_XForm *model = nullptr;
    kimg_LayerMapInformationRead(layer, &pro, &units, &model, &err);
    EXPECT_EQ(err, nullptr) << "none stored is not a failure";
    EXPECT_EQ(model, nullptr);

    struct Case {
        double c[6]; /* a0, a1, a2, b0, b1, b2 */
        bool northUp;
    };
    // A case maps column and row to x = a0 + a1 * column + a2 * row and y = b0 + b1 * column + b2
    // * row. The first is north-up with pixels 2 wide and 3 high. The second is rotated. The third
    // has no rotation terms, but its columns run towards smaller x, so it cannot be expressed as
    // map info either.
    const Case cases[] = {{{500000.5, 2.0, 0.0, 4200000.5, 0.0, -3.0}, true},
                          {{100.0, 0.8, 0.6, 200.0, 0.6, -0.8}, false},
                          {{10.0, -1.0, 0.0, 20.0, 0.0, -1.0}, false}};
    for (const Case &k : cases) {
        Kfga_Polynomial *p = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, &err);
        ASSERT_NE(p, nullptr);
        KGDA_F64(p->Constants, 0, 0) = k.c[0];
        KGDA_F64(p->Coefficients, 0, 0) = k.c[1];
        KGDA_F64(p->Coefficients, 0, 1) = k.c[2];
        KGDA_F64(p->Constants, 1, 0) = k.c[3];
        KGDA_F64(p->Coefficients, 1, 0) = k.c[4];
        KGDA_F64(p->Coefficients, 1, 1) = k.c[5];
        Kxfr_XForm *written = kxfr_XFormCreateFromAffinePoly(p, &err);
        // The polynomial can go at once; the transform made from it is still used below.
        kfga_PolynomialPrivateDelete(p, nullptr);
        /* The map model goes from map coordinates to pixel centres. */
        Kxfr_XForm *toPixels = kxfr_XFormInvert(written, nullptr, &err);
        ASSERT_NE(toPixels, nullptr) << reportText(err);
        kimg_LayerMapInformationWrite(layer, "UTM", "meters", toPixels, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        kimg_LayerMapInformationRead(layer, &pro, &units, &model, &err);
        ASSERT_NE(model, nullptr) << reportText(err);
        EXPECT_STREQ(pro, "UTM");
        EXPECT_STREQ(units, "meters");
        double got[6], want[6];
        ASSERT_NE(kxfr_XFormAffineExtractIfPresent(model, got, &err), nullptr);
        ASSERT_NE(kxfr_XFormAffineExtractIfPresent(toPixels, want, &err), nullptr);
        // The tolerance grows with the coefficient, since the inverse of the first case holds
        // offsets above a million, where a fixed 1e-12 would be finer than a double can represent.
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(got[i], want[i], 1e-12 * (1.0 + std::fabs(want[i]))) << "case a0 = " << k.c[0] << " item " << i;
        // Only a north-up model is also available as map info; for the other two cases the getter
        // must return null even though a model is stored.
        Kprj_MapInfo *m = kimg_LayerMapInfoGet(layer, &err);
        EXPECT_EQ(m != nullptr, k.northUp) << "case a0 = " << k.c[0];
        if (m) {
            // The corners come from inverting the stored model, so their rounding error follows
            // the size of the coordinates. In the first case the tolerance is about 0.0047.
            double tol = 1e-9 * (1.0 + std::fabs(k.c[0]) + std::fabs(k.c[3]));
            EXPECT_NEAR((double)m->upperLeftCenter.x, k.c[0], tol);
            // The last pixel centre lies 29 columns and 19 rows from the first: 500000.5 + 58 =
            // 500058.5 and 4200000.5 - 57 = 4199943.5. The pixel height is stored as a positive 3,
            // although y falls as the row grows.
            EXPECT_NEAR((double)m->lowerRightCenter.x, k.c[0] + 29 * k.c[1], tol);
            EXPECT_NEAR((double)m->lowerRightCenter.y, k.c[3] + 19 * k.c[5], tol);
            EXPECT_NEAR((double)m->pixelSize.height, -k.c[5], 1e-12);
        }
        kxfr_XFormFree(&toPixels, nullptr);
        kprj_MapInfoFree(&m);
        kxfr_XFormFree(&model, nullptr);
        kxfr_XFormFree(&written, nullptr);
        // Each successful read allocates both strings anew and the caller has to release them, so
        // they are freed on every pass.
        kmsc_HeapFree(pro);
        kmsc_HeapFree(units);
    }

    /* A map info written afterwards replaces the rotated model. */
    char proText[] = "State Plane", unitText[] = "feet";
    Kprj_MapInfo north = mapInfoOf(proText, unitText, 1000, 2000, 1029, 1981, 1, 1);
    kimg_MapInfoWrite(layer, &north, &err);
    kimg_LayerMapInformationRead(layer, &pro, &units, &model, &err);
    ASSERT_NE(model, nullptr) << reportText(err);
    EXPECT_STREQ(pro, "State Plane");
    double affine[6];
    /* From map coordinates to pixel centres: column = x - 1000, row = 2000 - y. */
    ASSERT_NE(kxfr_XFormAffineExtractIfPresent(model, affine, &err), nullptr);
    // In this array the offsets come third in a row of three, unlike the cases above, where they
    // come first. The map point (1029, 1981) gives column 1029 - 1000 = 29 and row 2000 - 1981 =
    // 19, the last pixel.
    EXPECT_EQ(affine[2], -1000.0);
    EXPECT_EQ(affine[5], 2000.0);
    EXPECT_EQ(affine[4], -1.0);
    kxfr_XFormFree(&model, nullptr);
    kmsc_HeapFree(pro);
    kmsc_HeapFree(units);

    /* A transform that is not an affine is refused and changes nothing. */
    Kxfr_SubXFormKind kind = {opaqueCopy, opaqueFree, nullptr, nullptr, nullptr};
    // The kind has to be defined under its name before a transform that refers to that name is
    // built.
    kxfr_SubXFormKindDefine("kimgTestOpaque", &kind, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The two arrays and the name come from the heap and are not released here after the transform
    // has been built from them. The datum itself is static, which works because freeing this kind
    // does nothing.
    char **names = (char **)kmsc_HeapMalloc(sizeof(char *));
    void **datas = (void **)kmsc_HeapMalloc(sizeof(void *));
    names[0] = kstr_Duplicate("kimgTestOpaque");
    datas[0] = &opaqueDatum;
    Kxfr_XForm *opaque = kxfr_XFormDataSet(0, 1, names, datas, &err);
    ASSERT_NE(opaque, nullptr) << reportText(err);
    kimg_LayerMapInformationWrite(layer, "UTM", "meters", opaque, &err);
    EXPECT_NE(reportText(err).find("Only an affine map model"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kxfr_XFormFree(&opaque, nullptr);
    // The refused write must leave the map info written before it, so its projection name is still
    // found.
    Kprj_MapInfo *kept = kimg_LayerMapInfoGet(layer, &err);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->proName.data, "State Plane");
    kprj_MapInfoFree(&kept);

    /* Three nulls remove the map information. */
    kimg_LayerMapInformationWrite(layer, nullptr, nullptr, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    kimg_LayerMapInformationRead(layer, &pro, &units, &model, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(model, nullptr);
    // pro was freed above and not reset here, so this shows that the read sets its outputs to null
    // when nothing is stored, rather than leaving them as they were.
    EXPECT_EQ(pro, nullptr);
    EXPECT_EQ(kimg_LayerMapInfoGet(layer, &err), nullptr);
    kimg_LayerClose(layer, nullptr);
}
