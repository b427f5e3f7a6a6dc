// Pyramid layers of image files: which files lack them, their sizes and
// values against a reference built here level by level, the names of the
// reduced layers, progress, cancel, and refusal of bad files.
#include "host/sensorlib/kpho_pyramid.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/image_test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

static std::string tempPath(const std::string &leaf)
{
    return testTempPath("kpho_pyramid_", leaf);
}

// Describes one layer for ktc_ImageWrite. The small 32 x 16 blocks make the test images span
// several blocks in both directions, so block edges fall inside the tested area.
static Ktc_ImageLayer testLayer(const char *name, int32_t w, int32_t h, int32_t type, int32_t pattern)
{
    Ktc_ImageLayer l = {};
    l.name = name;
    l.width = w;
    l.height = h;
    l.pixelType = type;
    l.layerType = 1;
    l.blockWidth = 32;
    l.blockHeight = 16;
    l.pattern = pattern;
    // Adding the type gives the pixel types different noise, while a given type gets the same seed
    // in each run.
    l.seed = 7 + (uint64_t)type;
    // Signed and floating types start below zero so that the rounding of negative means is tested
    // too; the others start at 0.
    l.a = type == KPIX_S8 || type == KPIX_S16 || type == KPIX_S32 || type >= KPIX_F32 ? -100 : 0;
    // Narrow types get a bound from their bit count: 4 bits give 16, one more than the greatest
    // value 15. The wider types use 250.
    l.b = type <= KPIX_U4 ? (1 << kimg_PixelTypeBits(type)) : 250;
    // For the ramp pattern this is the step from row to row, which the geometry test relies on.
    l.c = 1000;
    return l;
}

/* A level as (real, imaginary) doubles, row by row. */
struct Plane {
    int32_t w = 0, h = 0;
    std::vector<double> re, im;
};

// Reads a whole layer, full size or reduced, by its name. A failed open is recorded as a test
// failure and gives back an empty 0 x 0 plane, so the size checks of the callers fail before they
// index any pixel.
static Plane readPlane(const std::string &name)
{
    Plane p;
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
    EXPECT_EQ(err, nullptr) << name << ": " << reportText(err);
    if (!layer) return p;
    p.w = layer->width;
    p.h = layer->height;
    // Reading as double complex gives one memory layout for real, complex and packed types alike.
    // Integers of up to 32 bits are exact in a double, so the conversion cannot hide a difference.
    Kimg_PixelRect *rect = kimg_PixelRectCreate(p.w, p.h, KPIX_C128, &err);
    kimg_LayerRead(layer, 0, 0, p.w, p.h, rect, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    const double *d = (const double *)rect->data;
    for (int32_t i = 0; i < p.w * p.h; i++) {
        // Real and imaginary parts alternate: pixel i has its real part at 2i and its imaginary
        // part at 2i + 1.
        p.re.push_back(d[2 * i]);
        p.im.push_back(d[2 * i + 1]);
    }
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    return p;
}

/* The next level: each pixel the mean of the (up to four) pixels it covers,
 * rounded as the pixel type rounds (integers half away from zero). */
static Plane reduceReference(const Plane &in, int32_t type)
{
    Plane out;
    // Sides are halved rounding up, so a last odd column or row still gets a pixel: 301 gives 151
    // and 131 gives 66.
    out.w = (in.w + 1) / 2;
    out.h = (in.h + 1) / 2;
    bool integer = type <= KPIX_S32;
    for (int32_t y = 0; y < out.h; y++)
        for (int32_t x = 0; x < out.w; x++) {
            double sr = 0, si = 0;
            int n = 0;
            for (int32_t dy = 0; dy < 2; dy++)
                for (int32_t dx = 0; dx < 2; dx++) {
                    int32_t sx = 2 * x + dx, sy = 2 * y + dy;
                    // At an odd edge part of the 2 x 2 cell lies outside the layer. For a width of
                    // 301, output column 150 covers columns 300 and 301, and 301 is skipped.
                    if (sx >= in.w || sy >= in.h) continue;
                    sr += in.re[(size_t)sy * in.w + sx];
                    si += in.im[(size_t)sy * in.w + sx];
                    n++;
                }
            // Dividing by the number of pixels found, and not by 4, keeps edge pixels from being
            // darkened: n is 2 along an odd edge and 1 in the corner where both sides are odd.
            double mr = sr / n, mi = si / n;
            // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3. Adding
            // 0.5 and truncating would give -2 for the latter.
            if (integer) mr = std::round(mr);
            // Single precision types store a rounded mean. The reference is narrowed after the
            // division in double, so that it is rounded once, as a stored value would be.
            if (type == KPIX_F32 || type == KPIX_C64) {
                mr = (float)mr;
                mi = (float)mi;
            }
            out.re.push_back(mr);
            out.im.push_back(mi);
        }
    return out;
}

// The parameter is the pixel type number.
class PyramidValues : public ::testing::TestWithParam<int32_t> {};

TEST_P(PyramidValues, levelsHaveTheStatedSizesAndMeans)
{
    const int32_t type = GetParam();
    // The type in the file name keeps the instances apart, also when they run at the same time.
    std::string file = tempPath("values_" + std::to_string(type) + ".img");
    /* 301 x 131: odd sides at every level; levels 151x66, 76x33, 38x17. */
    Ktc_ImageLayer l = testLayer("Layer_1", 301, 131, type, KTC_IMAGE_NOISE);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // Nonzero means that levels are wanting. As 0 is also the answer for a file that cannot be
    // read, the report has to be checked along with the result.
    EXPECT_NE(kpho_PyramidLayersCheck(file.c_str(), &err), 0);
    ASSERT_EQ(err, nullptr);
    kpho_ComputePyramidLayers3x3(file.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(kpho_PyramidLayersCheck(file.c_str(), &err), 0);

    Kimg_Layer *layer = kimg_LayerOpen((file + "(:Layer_1)").c_str(), nullptr, &err, 25, 0);
    Kstr_StringList *names = nullptr;
    int32_t *factors = nullptr;
    kimg_SSLayerNamesGet(layer, &names, &factors, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 1);
    kimg_LayerClose(layer, nullptr);
    ASSERT_EQ(names->count, 3);
    // Halving goes on until the longer side is below 64: 301, 151 and 76 are each halved once
    // more, while 38 ends the series. The sides 131, 66, 33 and 17 follow along.
    const int32_t sizes[3][2] = {{151, 66}, {76, 33}, {38, 17}};
    Plane expected = readPlane(file + "(:Layer_1)");
    for (int32_t level = 0; level < 3; level++) {
        // 2 << level gives 2, 4 and 8: the factor against the full layer, not against the level
        // before.
        EXPECT_EQ(std::string(names->strings[level]), file + "(:Layer_1:_ss_" + std::to_string(2 << level) + ")");
        EXPECT_EQ(factors[level], 2 << level);
        expected = reduceReference(expected, type);
        Plane got = readPlane(names->strings[level]);
        ASSERT_EQ(got.w, sizes[level][0]);
        ASSERT_EQ(got.h, sizes[level][1]);
        int bad = 0;
        // Stops after three bad pixels, since one wrong rule would otherwise print thousands of
        // messages.
        for (size_t i = 0; i < got.re.size() && bad < 3; i++) {
            // Integer types must match exactly. For floating types 1e-12 allows for another order
            // of summation in double; in single precision neighbouring values differ by about 6e-8
            // of their size, so those too must in effect be equal.
            double tol = type >= KPIX_F32 ? 1e-12 * std::fabs(expected.re[i]) + 1e-300 : 0.0;
            // The tolerance comes from the real part, which says nothing about the size of the
            // imaginary part; the extra 1e-12 covers an imaginary part whose real partner is near
            // zero.
            if (std::fabs(got.re[i] - expected.re[i]) > tol || std::fabs(got.im[i] - expected.im[i]) > tol + 1e-12) {
                ADD_FAILURE() << "type " << type << " level " << level + 1 << " pixel (" << i % got.w << ", "
                              << i / got.w << "): " << got.re[i] << "," << got.im[i] << " instead of " << expected.re[i]
                              << "," << expected.im[i];
                bad++;
            }
        }
        expected = got; /* the next level is reduced from what is stored */
    }
    // The name list and the factor array belong to the caller and are released by different
    // functions. They stay usable after the layer was closed above.
    kstr_StringListDelete(names);
    kmsc_HeapFree(factors);
}

// The upper end of Range is exclusive, so the types run from 0 to 12.
INSTANTIATE_TEST_SUITE_P(EveryType, PyramidValues, ::testing::Range(0, 13));

TEST(PyramidGeometry, levelPixelsAreCentredOnTheCornerOfTheirParents)
{
    /* v = x + 1000 y: pixel c of level 1 holds 2c + 0.5, pixel c of level 2
     * 4c + 1.5: coordinates halve exactly about the pixel corner. */
    std::string file = tempPath("geometry.img");
    Ktc_ImageLayer l = testLayer("L", 256, 128, KPIX_F64, KTC_IMAGE_RAMP);
    // With these two values and the row step 1000 from testLayer the ramp becomes x + 1000 y, so a
    // value tells which source pixels went into it.
    l.a = 0;
    l.b = 1;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    kpho_ComputePyramidLayers3x3(file.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Plane one = readPlane(file + "(:L:_ss_2)"), two = readPlane(file + "(:L:_ss_4)");
    ASSERT_EQ(one.w, 128);
    ASSERT_EQ(two.w, 64);
    // Pixel (7, 5) covers columns 14 and 15 and rows 10 and 11: 14.5 + 1000 * 10.5 = 10514.5. A
    // filter centred on a parent pixel would give a whole number instead.
    EXPECT_EQ(one.re[5 * 128 + 7], 2 * 7 + 0.5 + 1000 * (2 * 5 + 0.5));
    // Pixel (9, 3) covers columns 36 to 39 and rows 12 to 15: 37.5 + 1000 * 13.5 = 13537.5. Halves
    // are exact in binary, hence the test for equality.
    EXPECT_EQ(two.re[3 * 64 + 9], 4 * 9 + 1.5 + 1000 * (4 * 3 + 1.5));
}

TEST(PyramidCheck, smallLayersNeedNoneAndEveryLayerIsCovered)
{
    std::string file = tempPath("small.img");
    // The two layers lie on either side of the limit of 64 pixels. The longer side decides: 64 x 3
    // gets a level in spite of its height.
    Ktc_ImageLayer layers[2] = {testLayer("tiny", 63, 40, KPIX_U8, KTC_IMAGE_NOISE),
                                testLayer("wide", 64, 3, KPIX_U16, KTC_IMAGE_NOISE)};
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), layers, 1, nullptr, &err);
    EXPECT_EQ(kpho_PyramidLayersCheck(file.c_str(), &err), 0) << "a 63 x 40 layer has no levels to compute";
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:tiny)").c_str(), nullptr, &err, 0);
    // A layer that needs no levels counts as valid, with an empty name list and not with an error.
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 1);
    Kstr_StringList *names = nullptr;
    int32_t *factors = nullptr;
    kimg_SSLayerNamesGet(layer, &names, &factors, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(names->count, 0);
    kstr_StringListDelete(names);
    kmsc_HeapFree(factors);
    kimg_LayerClose(layer, nullptr);

    // The file is rewritten with both layers. One layer in want of levels is enough for the whole
    // file to be reported.
    ktc_ImageWrite(file.c_str(), layers, 2, nullptr, &err);
    EXPECT_NE(kpho_PyramidLayersCheck(file.c_str(), &err), 0) << "the 64-pixel layer needs one level";
    kpho_ComputePyramidLayers3x3(file.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(kpho_PyramidLayersCheck(file.c_str(), &err), 0);
    Plane wide = readPlane(file + "(:wide:_ss_2)");
    EXPECT_EQ(wide.w, 32);
    // Three rows give two: the second output row is the mean over a single source row.
    EXPECT_EQ(wide.h, 2);
}

TEST(PyramidCompute, showsProgressAndACancelKeepsOnlyFinishedLevels)
{
    std::string file = tempPath("cancel.img");
    /* 300 x 130 in 16-row blocks: level 1 (150 x 65) takes 5 strips. */
    Ktc_ImageLayer l = testLayer("L", 300, 130, KPIX_U8, KTC_IMAGE_NOISE);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("Pyramid", "test", 0, &err);
    // Progress is polled once per strip, so poll 2 falls inside the five strips of level 1, before
    // any level is complete.
    ktc_MeterPressCancelAtPoll(2);
    kpho_ComputePyramidLayers3x3(file.c_str(), meter, &err);
    EXPECT_NE(reportText(err).find("was cancelled"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // The meter is used again below, so the cancel has to be cleared first or it would still stand
    // when the next run begins.
    kmet_MeterCancelReset(meter, &err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    Kstr_StringList *names = nullptr;
    // A caller that wants the names alone may pass null for the factors.
    kimg_SSLayerNamesGet(layer, &names, nullptr, &err);
    EXPECT_EQ(names->count, 0) << "the level in hand is rolled back";
    kstr_StringListDelete(names);
    kimg_LayerClose(layer, nullptr);

    ktc_MeterPressCancelAtPoll(6); /* the first strip of level 2 */
    // Nothing was kept from the first run, so this one begins at level 1 again: polls 1 to 5
    // belong to level 1 and poll 6 to level 2.
    kpho_ComputePyramidLayers3x3(file.c_str(), meter, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kmet_MeterCancelReset(meter, &err);
    layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    kimg_SSLayerNamesGet(layer, &names, nullptr, &err);
    EXPECT_EQ(names->count, 1) << "level 1 was finished before the cancel";
    // A finished level 1 does not make the layer valid: 300 x 130 needs three levels, 150 x 65, 75
    // x 33 and 38 x 17.
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0);
    kstr_StringListDelete(names);
    kimg_LayerClose(layer, nullptr);
    EXPECT_NE(kpho_PyramidLayersCheck(file.c_str(), &err), 0);

    ktc_MeterPressCancelAtPoll(0);
    // With the cancel disarmed the run starts from a file that already holds level 1, and must
    // still end with a full set.
    kpho_ComputePyramidLayers3x3(file.c_str(), meter, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_MeterLastPercent(), 100.0);
    EXPECT_EQ(kpho_PyramidLayersCheck(file.c_str(), &err), 0);
    kmet_MeterInfoDestroy(meter, &err);
}

TEST(PyramidLayers, areComputedOnCloseWhenAskedAndDroppedWhenPixelsChange)
{
    std::string file = tempPath("option.img");
    Ktc_ImageLayer l = testLayer("L", 200, 100, KPIX_S16, KTC_IMAGE_NOISE);
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 25, 0);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0);
    // The options travel through a variadic call, which cannot convert a null to the type that is
    // expected; the casts supply pointers of the right type.
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_METER, (Kmet_MeterInfo *)nullptr, KIMG_OPTION_REDUCE,
                            KIMG_OPTION_REDUCE2X2, 1, KIMG_OPTION_REDUCEFILE, (const char *)nullptr, 0);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // The levels are computed during the close, so their failures are reported here. That is why
    // this close passes the report pointer while others pass null.
    kimg_LayerClose(layer, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(kpho_PyramidLayersCheck(file.c_str(), &err), 0);

    layer = kimg_LayerOpen((file + "(:L)").c_str(), nullptr, &err, 0);
    /* a side file is taken; nothing is computed without the reduce option */
    kimg_LayerChangeOptions(layer, &err, KIMG_OPTION_REDUCEFILE, ".rrd", 0);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(1, 1, KPIX_S16, &err);
    // One pixel is enough to drop the levels, and they are gone at once, before the layer is
    // closed.
    kimg_LayerWrite(layer, 3, 3, 1, 1, rect, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(kimg_SSLayerValid(layer, &err), 0) << "stale levels are removed with the change";
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    // This opening of the layer had no reduce option, so the close did not compute the levels
    // anew.
    EXPECT_NE(kpho_PyramidLayersCheck(file.c_str(), &err), 0);
    layer = kimg_LayerOpen((file + "(:L:_ss_2)").c_str(), nullptr, &err, 0);
    EXPECT_EQ(layer, nullptr);
    EXPECT_NE(reportText(err).find("no reduced layer"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
}

TEST(PyramidBadInput, reportsFilesThatCannotBeRead)
{
    Kerr_ErrorReport *err = nullptr;
    std::string text = tempPath("text.img");
    FILE *f = fopen(text.c_str(), "w");
    fputs("plain text\n", f);
    fclose(f);
    // The result is 0 although the file is no image at all; the report alone tells it from a file
    // that has its levels.
    EXPECT_EQ(kpho_PyramidLayersCheck(text.c_str(), &err), 0);
    EXPECT_NE(reportText(err).find("is not an image file"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kpho_ComputePyramidLayers3x3(tempPath("missing.img").c_str(), nullptr, &err);
    EXPECT_NE(reportText(err).find("no such file"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    kpho_ComputePyramidLayers3x3(nullptr, nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// Fails the first allocation, then the second and so on, and compares the live blocks before and
// after. The loop ends at the first n beyond the number of allocations the two calls make.
TEST(PyramidCompute, leaksNothingWhereverAnAllocationFails)
{
    std::string file = tempPath("heap.img");
    Ktc_ImageLayer l = testLayer("L", 130, 70, KPIX_U4, KTC_IMAGE_NOISE);
    Kerr_ErrorReport *err = nullptr;
    ktc_PrintedReportsQuiet(1);
    int failures = 0;
    for (int64_t n = 1; n < 200; n++) {
        // The file is written anew in each pass, as levels kept from an earlier pass would shorten
        // the work and shift the allocation count.
        ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
        ASSERT_EQ(err, nullptr);
        int64_t live = ktc_HeapLiveBlocks();
        // Armed after the write and the block count, so that the failure strikes the calls under
        // test and not the preparation. The count runs on from the computation into the check.
        ktc_HeapFailAt(n);
        kpho_ComputePyramidLayers3x3(file.c_str(), nullptr, &err);
        kerr_DeleteErrorReportEx(&err);
        kpho_PyramidLayersCheck(file.c_str(), &err);
        kerr_DeleteErrorReportEx(&err);
        // Must be asked before the hook is disarmed in the next line, as disarming would hide
        // whether the failure took place.
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "leak with allocation " << n << " failing";
        if (!fired) break;
        failures++;
    }
    // Guards against a test that passes because the hook was hardly ever reached.
    EXPECT_GT(failures, 4);
    ktc_PrintedReportsQuiet(0);
}

/* Levels of a layer wider than one reduction tile (2048 output pixels for
 * 64 x 2048 blocks) equal the reference across the tile seams. */
TEST(PyramidValues, wideLayersAreReducedTileByTile)
{
    std::string file = tempPath("wide.img");
    Ktc_ImageLayer l = testLayer("L", 5000, 70, KPIX_U16, KTC_IMAGE_NOISE);
    // A width of 5000 gives 2500 output pixels at level 1, more than the 2048 of one tile, so a
    // seam falls inside it. Level 2 with 1250 pixels fits in one tile.
    l.blockWidth = 64;
    l.blockHeight = 2048;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(file.c_str(), &l, 1, nullptr, &err);
    kpho_ComputePyramidLayers3x3(file.c_str(), nullptr, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    Plane expected = readPlane(file + "(:L)");
    for (int32_t factor = 2; factor <= 8; factor *= 2) {
        // The reference is carried on from its own result, not from the stored level; for an
        // integer type both must be the same numbers.
        expected = reduceReference(expected, KPIX_U16);
        Plane got = readPlane(file + "(:L:_ss_" + std::to_string(factor) + ")");
        ASSERT_EQ(got.w, expected.w);
        ASSERT_EQ(got.h, expected.h);
        size_t differing = 0;
        // Differences are counted and reported once per level, with no tolerance.
        for (size_t i = 0; i < got.re.size(); i++) differing += got.re[i] != expected.re[i];
        EXPECT_EQ(differing, 0u) << "level of factor " << factor;
    }
}
