// Block-model accessors: list bounds, renaming an image, the image scan, the
// unit name of a projection and the corner fit from ground control points.
#include "blockkit/core/accessors.h"
#include "blockkit/core/records.h"
#include "blockkit/core/tests/support/harness.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"
#include "host/sensorlib/kpho_pyramid.h"

#include <gtest/gtest.h>
#include <cmath>
#include <fstream>

namespace {
/* A block whose Warpinfo shares its lists, as a read block's does. */
struct Block {
    // Owned by this helper: the destructor frees it. w below is only a second way to reach
    // b->Warpinfo and must not be freed on its own.
    BlockData *b;
    Warpinfo *w;
    // Points the Warpinfo's list fields at the block's own list objects, so an image or point
    // added through one record is seen through the other. The counts stay separate fields and have
    // to be kept equal by the helper methods.
    Block()
    {
        b = kpho_BlockDataCreate(nullptr);
        w = b->Warpinfo;
        w->ImageList = b->Images;
        w->GroundPoints = b->GroundPoints;
    }
    // Frees the images and points added through the helpers too, so a test that uses Block must
    // not free those records itself.
    ~Block() { kpho_BlockDataFree(b, nullptr); }
    // Creates an image record, puts it in the shared list and returns it still owned by the block.
    // The name need not be that of an existing file; most tests use a missing one on purpose.
    Image_data *image(const char *name, int32_t id)
    {
        Image_data *im = kbgm_BlockImageCreate(name, id, nullptr);
        kbgm_ImageSet(w, im);
        // One list but two counts: both are raised, because accessors given the Warpinfo and calls
        // given the block each have their own field to look at.
        w->ImageCount++;
        b->ImageCount++;
        return im;
    }
    /* A control point with one measurement on image `imageId`. */
    void control(int32_t id, double gx, double gy, double ix, double iy, int32_t imageId, bool defined = true)
    {
        GroundPoint *p = kpho_RefPointCreate(nullptr);
        p->id = id;
        p->GroundX = gx;
        p->GroundY = gy;
        // With defined false the point is still listed and measured, but its X and Y are marked as
        // unknown. The corner fit must then leave it out.
        p->Xdefined = p->Ydefined = defined ? TRUE : FALSE;
        kpho_RefPointAddToBlock(b, p, nullptr);
        // The Warpinfo's count is copied only here, when a point is added. After a removal it
        // keeps the old number, which the bounds test relies on.
        w->GroundPointCount = b->PointCount;
        ImagePoint *m = kpho_ImgPointCreate(nullptr);
        m->ImageIDNumber = imageId;
        m->ImageX = ix;
        m->ImageY = iy;
        // The measurement goes to the point just added, whose index is PointCount - 1; the point
        // must therefore be in the block before this call.
        kpho_ImgPointAddToBlock(b, m, b->PointCount - 1, nullptr);
    }
};

/* Map coordinates of an image pixel (column x, row y) under a known truth. */
typedef void (*Truth)(double x, double y, double *X, double *Y);

// Six coefficients, so three points that are not on one line determine it exactly. Pixel (10, 20)
// gives X = 500000 + 5 + 2 = 500007 and Y = 4100000 + 2 - 8 = 4099994.
void affineTruth(double x, double y, double *X, double *Y)
{
    // x the column, y the negated row, as the fit sees them
    *X = 500000.0 + 0.5 * x - 0.1 * (-y);
    *Y = 4100000.0 + 0.2 * x + 0.4 * (-y);
}

// Eight coefficients with a common divisor, so four points in general position are needed to
// determine it. Pixel (990, 10) has yy = -10 and d = 1.101, which gives X = 2977 / 1.101, about
// 2703.9, and Y = 1589 / 1.101, about 1443.2.
void projectiveTruth(double x, double y, double *X, double *Y)
{
    // The row is negated before use, because the fit works with y pointing up while file rows
    // count downwards.
    double yy = -y;
    double d = 1e-4 * x - 2e-4 * yy + 1.0;
    *X = (1000.0 + 2.0 * x + 0.3 * yy) / d;
    *Y = (2000.0 - 0.4 * x + 1.5 * yy) / d;
}

/* A tilted frame over projected map coordinates (metres, about 1e6). */
void mapProjectiveTruth(double x, double y, double *X, double *Y)
{
    double yy = -y;
    // Over the 8000 x 8000 image of the test d runs from about 0.92 at the last row's start to
    // about 1.16 at the first row's end, so it stays well away from zero.
    double d = 2e-5 * x + 1e-5 * yy + 1.0;
    *X = (512345.0 + 0.9 * x + 0.15 * yy) / d;
    *Y = (4123456.0 - 0.12 * x + 0.95 * yy) / d;
}

// The identity in the fit's own axes: the row comes out negated, so pixel (99, 49) maps to (99,
// -49).
void identityTruth(double x, double y, double *X, double *Y)
{
    *X = x;
    *Y = -y;
}
} // namespace

// Goes through the accessors that take an index and checks both ends of the range, a null record,
// and the cases where a stored count and its list disagree. An index has to lie inside both the
// count and the list to be answered.
TEST(BlockAccessors, indexPastTheEndGivesNullInsteadOfReadingOutside)
{
    Block k;
    Image_data *im = k.image("/no/such/a.img", 1);
    EXPECT_EQ(kbgm_ImageGet(k.w, 0), im);
    EXPECT_EQ(kbgm_ImageGet(k.w, 1), nullptr);
    EXPECT_EQ(kbgm_ImageGet(k.w, -1), nullptr);
    EXPECT_EQ(kbgm_ImageGet(nullptr, 0), nullptr);
    EXPECT_EQ(kbgm_ModelGet(k.w, 5), nullptr);
    // The address of k stands for any non-null model. Index 5 does not exist, so the pointer must
    // not be stored anywhere.
    kbgm_ModelSet(k.w, 5, &k); // nothing to set
    EXPECT_EQ(kbgm_InputfilenameGet(k.w, 5), nullptr);
    // The first call is out of range and must have no effect. The second sets the two flags to
    // different values, so that swapping interior and exterior would show.
    kbgm_OrientationStatusSet(k.w, 5, 1, 1);
    kbgm_OrientationStatusSet(k.w, 0, 1, 0);
    EXPECT_EQ(im->InteriorOrientationExist, 1);
    EXPECT_EQ(im->ExteriorOrientationExist, 0);

    // No point has been added yet, so even index 0 is out of range.
    EXPECT_EQ(kbgm_GroundPointGet(k.w, 0), nullptr) << "GroundPointCount 0";
    k.control(1, 0, 0, 0, 0, 1);
    k.control(2, 0, 0, 0, 0, 1);
    EXPECT_NE(kbgm_GroundPointGet(k.w, 1), nullptr);
    // The removal shortens the shared list to one point while the Warpinfo still counts two. Index
    // 1 then passes the count but not the list, and the accessor must answer null.
    kpho_RefPointRemoveFromBlock(k.b, nullptr, 0, nullptr); // GroundPointCount stays 2: stale
    EXPECT_EQ(kbgm_GroundPointGet(k.w, 1), nullptr) << "stale count, one point listed";
    // The point that was second is now at index 0 and still has its one measurement.
    GroundPoint *p = kbgm_GroundPointGet(k.w, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(kbgm_ImagePointGet(p, 0), nullptr);
    EXPECT_EQ(kbgm_ImagePointGet(p, 1), nullptr);
    // The opposite disagreement: the list still holds the measurement, but the count says none, so
    // the count limits the answer as well. It is put back to 1 below before the point is used
    // further.
    p->ImagePointCount = 0;
    EXPECT_EQ(kbgm_ImagePointGet(p, 0), nullptr) << "ImagePointCount 0";
    p->ImagePointCount = 1;
    EXPECT_EQ(kbgm_ImagePointGet(nullptr, 0), nullptr);
    EXPECT_EQ(kbgm_GroundPointGet(nullptr, 0), nullptr);
}

TEST(BlockAccessors, renamingAnImage)
{
    // Taken before the block exists and compared after the inner scope has destroyed it, so a name
    // that a rename forgets to free shows up as a difference.
    int64_t live = ktc_HeapLiveBlocks();
    {
        Block k;
        k.image("/no/such/zero.img", 0);
        Image_data *one = k.image("/no/such/one.img", 1);
        k.image("/no/such/two.img", 2);
        Image_data *three = k.image("/no/such/three.img", 3);
        // Names are unique within a block: a name held by another image is refused with 0, and the
        // image keeps its old name.
        EXPECT_EQ(kbgm_InputfilenameSet(k.w, 1, "/no/such/three.img"), 0) << "image 3 has that name";
        EXPECT_STREQ(one->ImageName.string, "/no/such/one.img");
        // The same refusal when the caller hands over the other image's own string instead of an
        // equal text.
        EXPECT_EQ(kbgm_InputfilenameSet(k.w, 1, three->ImageName.string), 0) << "same pointer";

        one->ImageIsOnline = TRUE; // the rescan must clear it: the file does not exist
        // The argument is the very string the call is about to replace, so it has to be copied
        // before the old one is freed. The image's own name does not count as a duplicate.
        EXPECT_EQ(kbgm_InputfilenameSet(k.w, 1, one->ImageName.string), 1) << "its own current name";
        EXPECT_STREQ(one->ImageName.string, "/no/such/one.img");
        // The count includes the terminating zero: 16 characters give 17.
        EXPECT_EQ(one->ImageName.count, (int32_t)strlen("/no/such/one.img") + 1);
        EXPECT_EQ(one->ImageIsOnline, FALSE) << "rescanned";

        EXPECT_EQ(kbgm_InputfilenameSet(k.w, 1, "/no/such/renamed.img"), 1);
        EXPECT_STREQ(kbgm_InputfilenameGet(k.w, 1), "/no/such/renamed.img");
        EXPECT_EQ(kbgm_InputfilenameSet(k.w, 9, "/no/such/other.img"), 0) << "no image 9";
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockAccessors, imageOfAMissingFileIsOfflineWithoutReport)
{
    // Printed reports are collected rather than shown, and the collection is emptied so that the
    // count below belongs to this test alone.
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    // A missing file is an ordinary state of an image, not a failure: the record is created,
    // marked offline with size 0, and neither err nor the printed reports receive anything.
    Image_data *im = kbgm_BlockImageCreate("/no/such/file.img", 12, &err);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_EQ(im->id, 12);
    EXPECT_EQ(im->ImageActive, TRUE);
    EXPECT_EQ(im->ImageIsOnline, FALSE);
    EXPECT_EQ(im->PyramidExist, FALSE);
    EXPECT_EQ(im->ImageColumns, 0);
    EXPECT_EQ(im->ImageRows, 0);
    EXPECT_EQ(im->ValidCorners, FALSE);
    EXPECT_EQ(im->PointIDList.count, 0);
    // The record is packed to 4 bytes, so this pointer may sit at an address not aligned for it.
    // The cast makes a copy, which the macro can bind a reference to.
    EXPECT_EQ((void *)im->FrameInfo, nullptr);
    EXPECT_EQ(im->Description.count, 0);
    EXPECT_EQ(im->ImageName.count, (int32_t)strlen("/no/such/file.img") + 1);
    // This image was never put in a block, so the test owns it. The name and the record are the
    // only heap parts: the description and the point id list are empty.
    kmsc_HeapFree(im->ImageName.string);
    kmsc_HeapFree(im);
}

// Unlike a missing file, a file that exists but cannot be read is reported. The report is printed
// by the scan itself, since the caller passed no err, and the image is still returned, marked
// offline.
TEST(BlockAccessors, scanOfAFileWhoseLayersCannotBeReadPrintsAndMarksOffline)
{
    ktc_PrintedReportsQuiet(1);
    ktc_PrintedReportsClear();
    std::string path = harness::scratchRoot() + "/not_an_image.img";
    // The stream is a temporary that is destroyed at the end of the statement, so the text is on
    // disk before the scan opens the file.
    std::ofstream(path) << "not an image";
    Image_data *im = kbgm_BlockImageCreate(path.c_str(), 1, nullptr);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    // Link 0 is the newest report, from the scan; the following links are the earlier reports that
    // caused it.
    std::vector<harness::Link> chain = harness::printedChain(0);
    ASSERT_GE(chain.size(), 1u);
    EXPECT_EQ(chain[0].function, "resetImageContents");
    EXPECT_EQ(chain[0].severity, 2);
    EXPECT_EQ(chain[0].text, "Error getting layer names.");
    ASSERT_GE(chain.size(), 2u) << "the image files' report is the previous link";
    EXPECT_NE(chain[1].text.find(path), std::string::npos) << "the host's report names the file: " << chain[1].text;
    EXPECT_EQ(ktc_PrintedReportMode(0), 0);
    EXPECT_EQ(im->ImageIsOnline, FALSE);
    EXPECT_EQ(im->ImageColumns, 0);
    Kerr_ErrorReport *err = nullptr;
    // Called directly, the pyramid check answers 0 for the same file and leaves err null, so a
    // caller cannot tell an unreadable file from one without reduced layers.
    EXPECT_EQ(kbgm_PyramidLayersExist(path.c_str(), &err), 0);
    EXPECT_EQ(err, nullptr) << "the check's report is dropped";
    kmsc_HeapFree(im->ImageName.string);
    kmsc_HeapFree(im);
}

namespace {
/* Writes an image file of the given layers (8-bit ramps) and returns its name. */
std::string writeImage(const std::string &stem, const std::vector<std::pair<int32_t, int32_t>> &sizes)
{
    std::string path = harness::scratchRoot() + "/" + stem + ".img";
    std::vector<std::string> names;
    std::vector<Ktc_ImageLayer> layers;
    // All names are built before any layer is filled in, because each layer keeps a pointer into
    // its name. Adding to the vector later could move the strings and leave those pointers
    // dangling.
    for (size_t i = 0; i < sizes.size(); i++) names.push_back("Layer_" + std::to_string(i + 1));
    for (size_t i = 0; i < sizes.size(); i++) {
        Ktc_ImageLayer l;
        // Clears the fields that are not set below, so that no stack garbage is written to the
        // file.
        memset(&l, 0, sizeof l);
        l.name = names[i].c_str();
        l.width = sizes[i].first;
        l.height = sizes[i].second;
        l.pixelType = KPIX_U8;
        l.layerType = KIMG_LAYER_CONTINUOUS;
        l.pattern = KTC_IMAGE_RAMP;
        l.a = 1.0;
        l.b = 0.5;
        l.c = 0.25;
        layers.push_back(l);
    }
    Kerr_ErrorReport *err = nullptr;
    // An empty size list is allowed and writes a file without layers, which the broken layer test
    // then extends.
    ktc_ImageWrite(path.c_str(), layers.data(), (int32_t)layers.size(), nullptr, &err);
    EXPECT_EQ(err, nullptr) << "cannot write " << path;
    kerr_DeleteErrorReportEx(&err);
    return path;
}

// For images that were never added to a block; one in a block is freed with it.
void freeImage(Image_data *im)
{
    kmsc_HeapFree(im->ImageName.string);
    kmsc_HeapFree(im);
}
} // namespace

TEST(BlockAccessors, existingImageScansOnlineWithTheSizeOfItsFirstLayer)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int32_t, int32_t>> layers; // columns x rows of each layer, in file order
        bool computePyramid;                             // reduced layers made before the scan
        int32_t pyramid;                                 // expected PyramidExist
    };
    // PyramidExist tells that no reduced layer is missing, not that some are stored: the 60 x 40
    // image has none computed and still expects TRUE. The last case has a larger second layer, so
    // taking the size from any layer but the first would fail.
    const std::vector<Case> cases = {
        {"large layer without reduced layers", {{300, 200}}, false, FALSE},
        {"large layer with its reduced layers", {{300, 200}}, true, TRUE},
        {"layers too small to need reduced layers", {{60, 40}, {30, 20}}, false, TRUE},
        {"first layer sizes the image", {{120, 90}, {500, 400}}, false, FALSE},
    };
    ktc_PrintedReportsQuiet(1);
    int64_t live = ktc_HeapLiveBlocks();
    int n = 0;
    for (const Case &c : cases) {
        // The running number gives each case a file of its own, so reduced layers made for one
        // case cannot affect another.
        std::string path = writeImage("scan" + std::to_string(n++), c.layers);
        if (c.computePyramid) {
            Kerr_ErrorReport *err = nullptr;
            kpho_ComputePyramidLayers3x3(path.c_str(), nullptr, &err);
            ASSERT_EQ(err, nullptr) << c.name;
        }
        // Cleared after the file and its pyramid are made, so that only reports from the scan are
        // counted.
        ktc_PrintedReportsClear();
        Kerr_ErrorReport *err = nullptr;
        Image_data *im = kbgm_BlockImageCreate(path.c_str(), 4, &err);
        ASSERT_NE(im, nullptr) << c.name;
        EXPECT_EQ(err, nullptr) << c.name;
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << c.name << ": the scan printed a report";
        EXPECT_EQ(im->ImageIsOnline, TRUE) << c.name;
        EXPECT_EQ(im->ImageColumns, c.layers[0].first) << c.name;
        EXPECT_EQ(im->ImageRows, c.layers[0].second) << c.name;
        EXPECT_EQ(im->PyramidExist, c.pyramid) << c.name;
        // The direct check must agree with the flag that the scan stored.
        EXPECT_EQ(kbgm_PyramidLayersExist(path.c_str(), &err), c.pyramid) << c.name;
        EXPECT_EQ(im->ImageActive, TRUE) << c.name;
        freeImage(im);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the scan closed its layer and freed the layer names";
}

// Renames one image from a missing file to a real one and back. The second step matters most: the
// size 256 x 128 and the online flag of the former file must not survive.
TEST(BlockAccessors, renamingRescansTheNewFile)
{
    ktc_PrintedReportsQuiet(1);
    std::string path = writeImage("rename", {{256, 128}});
    Block k;
    Image_data *im = k.image("/no/such/before.img", 1);
    EXPECT_EQ(im->ImageIsOnline, FALSE);
    EXPECT_EQ(kbgm_InputfilenameSet(k.w, 0, path.c_str()), 1);
    EXPECT_EQ(im->ImageIsOnline, TRUE);
    EXPECT_EQ(im->ImageColumns, 256);
    EXPECT_EQ(im->ImageRows, 128);
    EXPECT_EQ(kbgm_InputfilenameSet(k.w, 0, "/no/such/after.img"), 1);
    EXPECT_EQ(im->ImageIsOnline, FALSE) << "renamed to a missing file";
    EXPECT_EQ(im->ImageColumns, 0);
    EXPECT_EQ(im->ImageRows, 0);
    EXPECT_EQ(im->PyramidExist, FALSE);
}

TEST(BlockAccessors, layerThatCannotBeOpenedPrintsAndMarksOffline)
{
    ktc_PrintedReportsQuiet(1);
    std::string path = writeImage("broken_layer", {});
    // A stored layer size out of range: the file lists the layer but cannot open it.
    Ktc_ImageLayer broken;
    // The width is not set below and stays 0, which is the size out of range. The layer is still
    // listed by name, so the scan gets past reading the names and stops at opening the layer.
    memset(&broken, 0, sizeof broken);
    broken.name = "Layer_1";
    broken.height = 100;
    broken.pixelType = KPIX_U8;
    broken.blockWidth = broken.blockHeight = 64;
    Kerr_ErrorReport *addErr = nullptr;
    ktc_ImageLayerRecordAdd(path.c_str(), &broken, &addErr);
    ASSERT_EQ(addErr, nullptr);
    ktc_PrintedReportsClear();
    // Counted after the file is prepared, so the comparison at the end covers only the scan, which
    // must release what it had taken before it failed.
    int64_t live = ktc_HeapLiveBlocks();
    Image_data *im = kbgm_BlockImageCreate(path.c_str(), 1, nullptr);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    std::vector<harness::Link> chain = harness::printedChain(0);
    ASSERT_GE(chain.size(), 2u) << harness::describe(chain);
    EXPECT_EQ(chain[0].function, "resetImageContents");
    EXPECT_EQ(chain[0].severity, 2);
    EXPECT_EQ(chain[0].text, "Error openning layer.") << harness::describe(chain);
    EXPECT_EQ(ktc_PrintedReportMode(0), 0);
    EXPECT_EQ(im->ImageIsOnline, FALSE);
    EXPECT_EQ(im->ImageColumns, 0);
    EXPECT_EQ(im->ImageRows, 0);
    EXPECT_EQ(im->PyramidExist, FALSE);
    freeImage(im);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(BlockAccessors, unitsFromProjection)
{
    struct Row {
        bool null;
        int32_t type, number;
        const char *units;
    };
    // The number counts only together with type 0: type 0 with number 2 gives feet, while type 1
    // with number 2 gives meters. Any pair not listed as degrees or feet falls back to meters, and
    // a null projection gives other.
    const Row rows[] = {{true, 0, 0, "other"},   {false, 0, 0, "degrees"}, {false, 0, 2, "feet"},
                        {false, 1, 0, "meters"}, {false, 0, 1, "meters"},  {false, 1, 2, "meters"},
                        {false, 0, 9, "meters"}};
    int64_t live = ktc_HeapLiveBlocks();
    for (const Row &r : rows) {
        Kprj_ProParameters *p = nullptr;
        if (!r.null) {
            p = kprj_ProParametersCreate(nullptr);
            ASSERT_NE(p, nullptr);
            p->proType = r.type;
            p->proNumber = r.number;
            p->proZone = 17; // neither the zone nor the parameters count
            p->proParams[0] = 1.0;
        }
        char *u = kbgm_GetUnitsFromProparms(p);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u, r.units) << "type " << r.type << " number " << r.number << (r.null ? " (null)" : "");
        // Each answer belongs to the caller, so a constant string returned for one of the rows
        // would break this free.
        kmsc_HeapFree(u);
        kprj_ProParametersFree(&p);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "each answer is a new heap string";
}

TEST(BlockAccessors, plainSettersStoreWhatTheyAreGiven)
{
    // A Warpinfo on the stack with every field zero, so Owner is null. The setters then have no
    // block to update and nothing to free, which is why literals and addresses of locals can be
    // stored in it.
    Warpinfo w;
    memset(&w, 0, sizeof w);
    int x;
    int32_t index[2];
    kbgm_OmlRootSet(&w, &x);
    kbgm_ModelInfoSet(&w, &w);
    kbgm_AutoTiePtsSet(&w, 12);
    kbgm_AutoTieCoordsSet(&w, &x);
    kbgm_UniqueTiePtsSet(&w, 4);
    kbgm_UniqueTieIndexSet(&w, index);
    kbgm_TopocenterDefinedSet(&w, 1);
    kbgm_CenterLonSet(&w, -1.25);
    kbgm_CenterLatSet(&w, 0.75);
    kbgm_ReportfileSet(&w, (char *)"r.txt");
    // An int passed as a projection is only usable because the setter stores the pointer without
    // reading through it when there is no owner and no earlier value.
    kbgm_ProParametersSet(&w, (Kprj_ProParameters *)&x);
    kbgm_RefUnitsSet(&w, (char *)"meters");
    kbgm_RefZunitsSet(&w, (char *)"feet");
    kbgm_AngUnitsSet(&w, (char *)"degrees");
    kbgm_MeterSet(&w, (Kmet_MeterInfo *)&x);
    EXPECT_EQ(kbgm_OmlRootGet(&w), &x);
    EXPECT_EQ(kbgm_ModelInfoGet(&w), &w);
    EXPECT_EQ(w.AutoTiePts, 12);
    EXPECT_EQ(w.AutoTieCoords, &x);
    EXPECT_EQ(w.UniqueTiePts, 4);
    EXPECT_EQ(w.UniqueTieIndex, index);
    EXPECT_EQ(w.TopocenterDefined, 1);
    EXPECT_EQ(w.CenterLon, -1.25);
    EXPECT_EQ(w.CenterLat, 0.75);
    EXPECT_STREQ(w.Reportfile, "r.txt");
    EXPECT_EQ((void *)w.ProParameters, (void *)&x);
    EXPECT_STREQ(w.RefUnits, "meters");
    EXPECT_STREQ(w.RefZunits, "feet");
    EXPECT_STREQ(w.AngUnits, "degrees");
    EXPECT_EQ((void *)w.Meter, (void *)&x);
    // These two fields are written directly, and only their getters are checked.
    w.Modelname = (char *)"Frame Camera";
    w.TranslationTable = &x;
    EXPECT_STREQ(kbgm_ModelnameGet(&w), "Frame Camera");
    EXPECT_EQ(kbgm_TranslationTableGet(&w), &x);
    EXPECT_EQ(kbgm_TieParametersGet(&w), nullptr);
}

/* A block's projection and units are its own and shared with its
 * Warpinfo: a setter reaches both and frees the value it replaces once. */
TEST(BlockAccessors, sharedProjectionAndUnitSettersReachTheBlockAndFreeTheOldValueOnce)
{
    int64_t before = ktc_HeapLiveBlocks();
    {
        Block k;
        // The helper does not set Owner; creating the block does. The setters find the block
        // through it.
        EXPECT_EQ(k.w->Owner, k.b);
        Kprj_ProParameters *first = kprj_ProParametersCreateByName("UTM", nullptr);
        Kprj_ProParameters *second = kprj_ProParametersCreateByName("Mercator", nullptr);
        // From here the block owns the projection, and the test must not free it.
        kbgm_ProParametersSet(k.w, first);
        EXPECT_EQ(k.b->ProParameters, first);
        kbgm_ProParametersSet(k.w, first); /* the same again: kept, not freed */
        EXPECT_EQ(k.w->ProParameters, first);
        // Replacing frees first, so that pointer must not be used after this call; second becomes
        // the block's.
        kbgm_ProParametersSet(k.w, second);
        EXPECT_EQ(k.b->ProParameters, second);
        EXPECT_EQ(k.w->ProParameters, second);

        using Setter = void (*)(Warpinfo *, char *);
        // Pointers to members let one loop check the three setters, each with the block field that
        // owns the text and the Warpinfo field that shares it.
        struct Unit {
            Setter set;
            char *BlockData::*owned;
            char *Warpinfo::*shared;
        } units[] = {{kbgm_RefUnitsSet, &BlockData::HorizontalUnits, &Warpinfo::RefUnits},
                     {kbgm_RefZunitsSet, &BlockData::VerticalUnits, &Warpinfo::RefZunits},
                     {kbgm_AngUnitsSet, &BlockData::AngularUnits, &Warpinfo::AngUnits}};
        for (const Unit &u : units) {
            char *a = kstr_Duplicate("feet");
            char *b = kstr_Duplicate("meters");
            // Setting the same pointer twice must keep it. Freeing the old value without comparing
            // would leave both records with a dangling text.
            u.set(k.w, a);
            u.set(k.w, a);
            EXPECT_EQ(k.b->*u.owned, a);
            u.set(k.w, b);
            EXPECT_EQ(k.b->*u.owned, b);
            EXPECT_EQ(k.w->*u.shared, b);
            // Null is a valid value: it frees b and empties the field, so nothing is left over for
            // the next setter.
            u.set(k.w, nullptr);
            EXPECT_EQ(k.b->*u.owned, nullptr);
        }
        kbgm_ProParametersSet(k.w, nullptr);
        EXPECT_EQ(k.b->ProParameters, nullptr);
        kbgm_ProParametersSet(k.w, kprj_ProParametersCreateByName("UTM", nullptr)); /* freed with the block */
    }
    // Freeing too little leaves the count higher; the values set to null and those left for the
    // block must both be gone.
    EXPECT_EQ(ktc_HeapLiveBlocks(), before);
}

/* A unit setter given a text the block or its Warpinfo already frees under
 * another field (the vertical unit as the horizontal one, the elevation
 * file's unit as the vertical one): the field takes a copy of its own, so
 * that the block frees every text once, and the other field keeps its own. */
TEST(BlockAccessors, aUnitSetterGivenATextTheBlockOwnsUnderAnotherFieldTakesACopy)
{
    using Setter = void (*)(Warpinfo *, char *);
    struct Unit {
        const char *name;
        Setter set;
        char *BlockData::*owned;
        char *Warpinfo::*shared;
    } const units[] = {{"kbgm_RefUnitsSet", kbgm_RefUnitsSet, &BlockData::HorizontalUnits, &Warpinfo::RefUnits},
                       {"kbgm_RefZunitsSet", kbgm_RefZunitsSet, &BlockData::VerticalUnits, &Warpinfo::RefZunits},
                       {"kbgm_AngUnitsSet", kbgm_AngUnitsSet, &BlockData::AngularUnits, &Warpinfo::AngUnits}};
    /* where the text given comes from: read and written through the field,
     * some of which sit at 4-byte offsets of packed records */
    struct Source {
        // The label shown on failure, then one function that reads the field and one that writes
        // it. The last two sources lie inside the projection and the map information, which the
        // block owns as well.
        const char *name;
        char *(*get)(Block &);
        void (*put)(Block &, char *);
    } const sources[] = {
#define FIELD(label, field)                                                                                            \
    {                                                                                                                  \
        label, [](Block &k) -> char * { return k.field; }, [](Block &k, char *t) { k.field = t; }                      \
    }
        FIELD("FileName", b->FileName),
        FIELD("Modelname", b->Modelname),
        FIELD("HorizontalUnits", b->HorizontalUnits),
        FIELD("VerticalUnits", b->VerticalUnits),
        FIELD("AngularUnits", b->AngularUnits),
        FIELD("HorizontalReferFile", b->HorizontalReferFile),
        FIELD("VerticalReferFile", b->VerticalReferFile),
        FIELD("VerticalReferUnits", b->VerticalReferUnits),
        FIELD("Warpinfo ElevationFile", w->ElevationFile),
        FIELD("Warpinfo ElevationUnits", w->ElevationUnits),
        FIELD("projection name", b->ProParameters->proName.data),
        FIELD("map information units", b->MapInfo->units.data),
#undef FIELD
    };
    int64_t before = ktc_HeapLiveBlocks();
    // Three setters times twelve sources make 36 combinations, each with a fresh block. In three
    // of them the source is the setter's own field.
    for (const Unit &u : units) {
        for (const Source &src : sources) {
            SCOPED_TRACE(std::string(u.name) + " given the block's " + src.name);
            {
                Block k;
                BlockData *b = k.b;
                // Each text is its own heap block, so a pointer tells which field owns it.
                b->FileName = kstr_Duplicate("/blocks/a.blk");
                b->Modelname = kstr_Duplicate("Frame Camera");
                b->HorizontalUnits = kstr_Duplicate("meters");
                b->VerticalUnits = kstr_Duplicate("feet");
                b->AngularUnits = kstr_Duplicate("degrees");
                b->HorizontalReferFile = kstr_Duplicate("/ref/h.img");
                b->VerticalReferFile = kstr_Duplicate("/ref/dem.img");
                b->VerticalReferUnits = kstr_Duplicate("us_survey_feet");
                b->ProParameters = kprj_ProParametersCreateByName("UTM", nullptr);
                ASSERT_NE(b->ProParameters, nullptr);
                b->MapInfo = kprj_MapInfoCreate(nullptr);
                ASSERT_NE(b->MapInfo, nullptr);
                kprj_CharStrCreate("meters", &b->MapInfo->units, nullptr);
                // The Warpinfo gets the same pointers, not copies, as in a block whose units were
                // set through the setters.
                k.w->RefUnits = b->HorizontalUnits;
                k.w->RefZunits = b->VerticalUnits;
                k.w->AngUnits = b->AngularUnits;
                k.w->ProParameters = b->ProParameters;
                // The same text as VerticalReferFile but a separate allocation: ownership goes by
                // pointer, not by content.
                k.w->ElevationFile = kstr_Duplicate("/ref/dem.img");
                k.w->ElevationUnits = kstr_Duplicate("kilometers");
                char *given = src.get(k);
                // Text and ownership are recorded before the call, because the setter may free the
                // old value of its field and the later checks need something to compare with.
                const std::string text = given;
                const bool own = given == b->*u.owned;
                u.set(k.w, given);
                EXPECT_STREQ(b->*u.owned, text.c_str());
                // Whether the text was kept or copied, both records must end up with the same
                // pointer.
                EXPECT_EQ(k.w->*u.shared, b->*u.owned);
                // The source field keeps the very pointer it had, so the setter may copy the text
                // but not take it over.
                EXPECT_EQ(src.get(k), given) << "the field the text came from lost it";
                EXPECT_STREQ(src.get(k), text.c_str());
                if (own) {
                    EXPECT_EQ(b->*u.owned, given) << "the field's own text is kept";
                } else if (b->*u.owned == given) {
                    // After recording the failure, the source field gets a copy of its own, so
                    // that destroying the block does not free one text twice and end the whole
                    // run.
                    ADD_FAILURE() << "the block holds one text under two fields: it would free it twice";
                    src.put(k, kstr_Duplicate(text.c_str())); /* the test frees it once */
                }
            }
            EXPECT_EQ(ktc_HeapLiveBlocks(), before) << "every text freed once with the block";
        }
    }
}

// One run of the corner fit. The flag expectTruth is looked at only when expectChanged is true,
// since otherwise there are no new corners to compare.
struct CornerCase {
    const char *name;
    Truth truth;
    int32_t columns, rows;
    std::vector<std::pair<double, double>> pixels; // control points, (column, row)
    int undefinedIndex;                            // a point whose X, Y are undefined (-1: none)
    bool expectTruth;                              // corners equal the truth's
    bool expectChanged;                            // corners were written at all
};

// Computes control points from a known mapping, fits, and compares the four corners with the same
// mapping. Three usable points give an affine fit and four or more a projective one, which also
// reproduces an affine truth. The projective truth with three points shows the switch: its corners
// are written but miss the truth.
TEST(BlockAccessors, cornerFitReproducesKnownTruthAtTheFourCorners)
{
    const std::vector<CornerCase> cases = {
        {"affine truth, 3 points", affineTruth, 640, 480, {{10, 20}, {600, 40}, {300, 450}}, -1, true, true},
        {"affine truth, 4 points, one undefined (3 count)", affineTruth, 640, 480,
         {{10, 20}, {600, 40}, {300, 450}, {50, 400}}, 3, true, true},
        {"projective truth, 5 points", projectiveTruth, 1000, 800,
         {{0, 0}, {990, 10}, {980, 790}, {20, 780}, {500, 400}}, -1, true, true},
        {"projective truth in map metres, 6 points", mapProjectiveTruth, 8000, 8000,
         {{100, 100}, {7900, 150}, {7800, 7900}, {200, 7850}, {4000, 4000}, {2500, 6000}}, -1, true, true},
        {"projective truth, 4 points", projectiveTruth, 1000, 800, {{5, 5}, {990, 10}, {980, 790}, {20, 780}}, -1, true, true},
        {"projective truth, 3 points: affine, not the truth", projectiveTruth, 1000, 800,
         {{5, 5}, {990, 10}, {20, 780}}, -1, false, true},
        {"identity, 100 x 50", identityTruth, 100, 50, {{0, 0}, {99, 0}, {99, 49}, {0, 49}}, -1, true, true},
        {"one usable point: nothing changes", affineTruth, 640, 480, {{10, 20}, {600, 40}}, 1, false, false},
    };
    for (const CornerCase &c : cases) {
        Block k;
        Image_data *im = k.image("/no/such/corners.img", 77);
        // The file does not exist, so the scan left the size at 0, and without a size the fit
        // would stop.
        im->ImageColumns = c.columns;
        im->ImageRows = c.rows;
        for (size_t i = 0; i < c.pixels.size(); i++) {
            double X, Y;
            c.truth(c.pixels[i].first, c.pixels[i].second, &X, &Y);
            // Shifts the undefined point by 1000 in each direction, so using it by mistake would
            // move the corners far beyond the tolerance.
            if ((int)i == c.undefinedIndex) X += 1000.0, Y -= 1000.0; // would spoil the fit if it counted
            k.control(1 + (int32_t)i, X, Y, c.pixels[i].first, c.pixels[i].second, 77, (int)i != c.undefinedIndex);
        }
        // A value none of the truths gives at a corner, so corners left untouched can be
        // recognised.
        for (int j = 0; j < 8; j++) im->ImageCorners[j] = -9.0;
        kpho_ImageMapCornersWithGCPs(im, k.w);
        if (!c.expectChanged) {
            EXPECT_EQ(im->ValidCorners, FALSE) << c.name;
            // The cast copies the value: in the packed record the corners need not be aligned for
            // a double, and the macro takes its arguments by reference.
            EXPECT_EQ((double)im->ImageCorners[0], -9.0) << c.name;
            continue;
        }
        EXPECT_EQ(im->ValidCorners, TRUE) << c.name;
        // Corner order is that of ImageCorners: first row start and end, then last row end and
        // start. The last pixel has index size - 1, so 640 x 480 gives (0, 0), (639, 0), (639,
        // 479) and (0, 479).
        const double cx[4] = {0, c.columns - 1.0, c.columns - 1.0, 0};
        const double cy[4] = {0, 0, c.rows - 1.0, c.rows - 1.0};
        double worst = 0.0;
        for (int j = 0; j < 4; j++) {
            double X, Y;
            c.truth(cx[j], cy[j], &X, &Y);
            // X of corner j is at 2j and Y at 2j + 1; the largest error over all eight values is
            // kept.
            worst = std::max(worst, std::max(std::fabs(im->ImageCorners[2 * j] - X), std::fabs(im->ImageCorners[2 * j + 1] - Y)));
        }
        // The limits lie far apart: an exact fit only has rounding error, below a millionth of a
        // map unit, while the affine fit must be off by more than one unit somewhere.
        if (c.expectTruth) EXPECT_LT(worst, 1e-6) << c.name << ": worst corner error " << worst;
        else EXPECT_GT(worst, 1.0) << c.name << ": a projective truth cannot be met by an affine fit";
    }
}

// Shows the order of the fit's checks. Too few points stop it before anything is touched, even
// though this image has no size yet; with enough points a missing size clears ValidCorners.
TEST(BlockAccessors, cornerFitStopsOnMissingSizeOrTooFewPoints)
{
    Block k;
    Image_data *im = k.image("/no/such/corners.img", 5);
    // Set by hand, so that the difference between left alone and cleared can be seen.
    im->ValidCorners = TRUE;
    k.control(1, 1, 1, 1, 1, 5);
    kpho_ImageMapCornersWithGCPs(im, k.w);
    EXPECT_EQ(im->ValidCorners, TRUE) << "one reference point: nothing changes";
    // The second point gets the fit past the check on the number of points, so the next call
    // reaches the check on the size.
    k.control(2, 2, 2, 2, 2, 5);
    im->ImageColumns = 0;
    im->ImageRows = 10;
    kpho_ImageMapCornersWithGCPs(im, k.w);
    EXPECT_EQ(im->ValidCorners, FALSE) << "no columns";
    // Nothing is compared after these two calls: a null image or a null Warpinfo just has to
    // return without being read.
    kpho_ImageMapCornersWithGCPs(nullptr, k.w);
    kpho_ImageMapCornersWithGCPs(im, nullptr);
}
