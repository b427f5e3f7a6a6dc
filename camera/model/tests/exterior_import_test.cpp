// Exterior orientations imported from ASCII files and turned into block
// images by the block frame's OK: a table of files (head lines, CRLF,
// blank lines, a 1 MB line, words, "nan", "1e999", a missing field, a NUL
// byte, fractional and out-of-range ids, duplicate and existing names and
// ids, the name column before or without the id column, an empty and a
// missing file) where every row is added with its values or not at all;
// 120 rows; unit factors, the same projection, degrees into UTM zone 32
// against the host's projection called directly, swapped angles of
// rotation types 1 and 2, conversions that fail, and the imported images
// through a block file.
#include "host/hostcore/tests/support/failing_new.h"
#include "host/hostcore/tests/support/fifo_peer.h"
#include "camera/model/tests/support/block_frame_fixture.h"

#include "blockkit/core/blockfile.h"
#include "host/sensorlib/kprj3d.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"

#include <cmath>
#include <sys/stat.h>
#include <memory>

using namespace bframe;

namespace {

// Rows pass through two commands: importasciifile reads a file into the pending ImportedFrames,
// and blockframeok converts them, drops names or ids already taken and turns the rest into images
// with frame records. LastImportedFrame is the index of the last pending row, or -1 when none
// wait, so tests look at it between the two calls. Units and ImportProjection are chosen after the
// import and before the OK, because the pending rows hold the values as read. Column maps, skipped
// lines, heap failures and dialog answers are set through free functions, so each use is switched
// off or cleared around the command it is meant for.
const ::testing::Environment *const setup = ::testing::AddGlobalTestEnvironment(new Setup);

/* One image the import should have added. */
struct Row {
    int32_t id;
    std::string name;
    // In the order X, Y, Z, Omega, Phi, Kappa, which is also the index order of InitExterior.
    double v[6];
};

/* Imports `bytes` through the import frame's OK; the report is returned. */
std::string importBytes(Block &k, const std::string &bytes, std::vector<int32_t> fields = {}, int32_t skip = 0)
{
    std::string file = fileWrite("rows.txt", bytes);
    // An empty list passes null, which stands for the default order: id, name, then the six
    // values.
    ktc_ImportFieldsSet(fields.empty() ? nullptr : fields.data(), (int32_t)fields.size());
    ktc_ImportSkipLinesSet(skip);
    Kerr_ErrorReport *err = nullptr;
    k.run(importasciifile, file.c_str(), &err);
    // Both settings outlive the call, so they are put back here; otherwise the next import would
    // use this one's columns and skipped lines.
    ktc_ImportFieldsSet(nullptr, 0);
    ktc_ImportSkipLinesSet(0);
    // The text is copied out before the report that holds it is deleted.
    std::string report = reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // The file can go before the OK runs, since the rows are already held in memory.
    unlink(file.c_str());
    return report;
}

// The record is only looked at here and stays with the block. It can be null, for example when its
// allocation failed.
const Camera_Frame *frameOf(Block &k, int32_t i) { return (const Camera_Frame *)kbgm_ModelGet(k.w, i); }

/* The images from `first` on are exactly `rows`, each with a frame record
 * of its values, every status Init and no camera yet. */
void expectImages(Block &k, int32_t first, const std::vector<Row> &rows, double tolerance = 0.0)
{
    // An image too many fails as surely as one missing: with one image there before and three rows
    // the count must be 4. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(k.w->ImageCount, first + (int32_t)rows.size());
    // The list and ImageCount keep the number separately and must agree.
    ASSERT_EQ(kdlm_Count(k.w->ImageList), k.w->ImageCount);
    for (size_t r = 0; r < rows.size(); r++) {
        SCOPED_TRACE("row " + std::to_string(r));
        int32_t i = first + (int32_t)r;
        Image_data *im = kbgm_ImageGet(k.w, i);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(V(im->id), rows[r].id);
        EXPECT_STREQ(im->ImageName.string, rows[r].name.c_str());
        const Camera_Frame *f = frameOf(k, i);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(V(f->CameraIndex), -1);
        for (int c = 0; c < 6; c++) {
            // Values that are only read must match exactly; a tolerance is given where a unit
            // factor has been applied.
            if (tolerance == 0.0) EXPECT_EQ(V(f->InitExterior[c]), rows[r].v[c]) << "value " << c;
            else EXPECT_NEAR(V(f->InitExterior[c]), rows[r].v[c], tolerance) << "value " << c;
            EXPECT_EQ(V(f->Status[c]), EXTERIOR_STATUS_INIT);
            EXPECT_EQ(V(f->StandardDeviation[c]), 0.0);
        }
    }
}

TEST(ExteriorImport, everyRowOfAFileIsAddedWithItsValuesOrNotAtAll)
{
    // 1,048,576 letters make a line longer than the import takes, and that row alone is lost. The
    // name below has 65,522 letters, which with the 14 other characters gives 65,536; the line end
    // is not counted, as that case ends in CRLF and is still accepted.
    std::string longName(1 << 20, 'L');
    /* the name that makes its line exactly as long as the import takes */
    const std::string atBound(65536 - std::string("1  1 2 3 4 5 6").size(), 'B');
    struct Case {
        const char *name;
        std::string bytes;
        // One entry each for id, name and the six values, holding a column counted from zero, or
        // -1 for none. {1, 0, 2, ...} takes the id from the second column and the name from the
        // first.
        std::vector<int32_t> fields;
        int32_t skip;
        // In the case of duplicates the block already holds old.img with id 5, so rows 5 new.img
        // and 6 old.img are dropped. 7 x.img is added, after which 8 x.img fails on its name and 7
        // y.img on its id, and 9 z.img is free on both.
        std::vector<Row> added;
        // This can be true with no image added: without an id column the file name is kept, yet
        // the OK makes nothing of it.
        bool fileKept; /* the import kept its file name */
    } cases[] = {
        {"head line, CRLF and blank lines",
         "Image ID Image Name X Y Z Omega Phi Kappa\r\n1 a.img 1 2 3 4 5 6\r\n\r\n   \r\n2 b.img 7 8 9 10 11 12\r\n",
         {}, 1, {{1, "a.img", {1, 2, 3, 4, 5, 6}}, {2, "b.img", {7, 8, 9, 10, 11, 12}}}, true},
        {"a line of 65,536 bytes", "1 " + atBound + " 1 2 3 4 5 6\r\n2 b.img 1 2 3 4 5 6\n", {}, 0,
         {{1, atBound, {1, 2, 3, 4, 5, 6}}, {2, "b.img", {1, 2, 3, 4, 5, 6}}}, true},
        {"a line of 1 MB", "1 " + longName + " 1 2 3 4 5 6\n2 b.img 1 2 3 4 5 6\n", {}, 0,
         {{2, "b.img", {1, 2, 3, 4, 5, 6}}}, true},
        {"a word, nan and an overflow", "1 a.img abc 2 3 4 5 6\n2 b.img 1 nan 3 4 5 6\n3 c.img 1 2 1e999 4 5 6\n"
                                        "4 d.img 1 2 3 4 5 6\n",
         {}, 0, {{4, "d.img", {1, 2, 3, 4, 5, 6}}}, true},
        {"a missing field", "1 a.img 1 2 3 4 5\n2 b.img 1 2 3 4 5 6\n", {}, 0, {{2, "b.img", {1, 2, 3, 4, 5, 6}}},
         true},
        {"a NUL byte", std::string("1 a.img 1 2 3 4 5 6\n2 b") + '\0' + ".img 1 2 3 4 5 6\n", {}, 0,
         {{1, "a.img", {1, 2, 3, 4, 5, 6}}}, true},
        {"ids truncated toward zero, out of range dropped",
         "12.7 a.img 1 2 3 4 5 6\n-12.7 b.img 1 2 3 4 5 6\n3e9 c.img 1 2 3 4 5 6\n-3e9 d.img 1 2 3 4 5 6\n"
         "2147483647 e.img 1 2 3 4 5 6\n",
         {}, 0,
         {{12, "a.img", {1, 2, 3, 4, 5, 6}}, {-12, "b.img", {1, 2, 3, 4, 5, 6}},
          {2147483647, "e.img", {1, 2, 3, 4, 5, 6}}},
         true},
        {"duplicate and existing names and ids",
         "5 new.img 1 2 3 4 5 6\n6 old.img 1 2 3 4 5 6\n7 x.img 1 1 1 1 1 1\n8 x.img 2 2 2 2 2 2\n"
         "7 y.img 3 3 3 3 3 3\n9 z.img 4 4 4 4 4 4\n",
         {}, 0, {{7, "x.img", {1, 1, 1, 1, 1, 1}}, {9, "z.img", {4, 4, 4, 4, 4, 4}}}, true},
        {"the name before the id", "a.img 1 1 2 3 4 5 6\n", {1, 0, 2, 3, 4, 5, 6, 7}, 0,
         {{1, "a.img", {1, 2, 3, 4, 5, 6}}}, true},
        {"no id column", "a.img 1 2 3 4 5 6\n", {-1, 0, 1, 2, 3, 4, 5, 6}, 0, {}, true},
        {"an empty file", "", {}, 0, {}, false},
        {"nothing but bad rows", "1 a.img x 2 3 4 5 6\n", {}, 0, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted outside the inner scope, so the block and all it holds must be gone when the
        // balance is compared.
        int64_t live = ktc_HeapLiveBlocks();
        {
            Block k;
            // Takes index 0, which is why the added images are expected from index 1 on.
            k.imageAdd("old.img", 5);
            std::string report = importBytes(k, c.bytes, c.fields, c.skip);
            // Dropped rows do not make the import fail: the error report stays empty even when no
            // row is good.
            EXPECT_EQ(report, "");
            EXPECT_EQ(k.m->ImportFileName != nullptr, c.fileKept);
            // Must be read before the OK, which sets LastImportedFrame back to -1.
            bool started = k.m->LastImportedFrame >= 0;
            k.run(blockframeok);
            expectImages(k, 1, c.added);
            EXPECT_EQ(k.m->LastImportedFrame, -1);
            if (started) {
                /* the rows were consumed */
                EXPECT_EQ(k.m->ImportedFrames, nullptr);
                EXPECT_EQ(k.m->ImportedFrameCapacity, 0);
                EXPECT_EQ(k.m->ImportFileName, nullptr);
                EXPECT_EQ(k.w->CurrentImage, 0);
            }
        }
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

TEST(ExteriorImport, aMissingFileIsReportedAndImportsNothing)
{
    Block k;
    Kerr_ErrorReport *err = nullptr;
    k.run(importasciifile, "/no/such/folder/rows.txt", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(reportText(err).find("/no/such/folder/rows.txt"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(k.m->ImportFileName, nullptr);
    EXPECT_EQ(k.m->LastImportedFrame, -1);
    // With nothing pending the OK is still allowed and leaves the block without images.
    k.run(blockframeok);
    EXPECT_EQ(k.w->ImageCount, 0);

    /* no argument: nothing at all */
    Block fresh;
    // A null file name ends the command before it makes room for rows: the capacity stays 0, where
    // a single imported row would make it 50.
    fresh.run(importasciifile, nullptr, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(fresh.m->ImportedFrameCapacity, 0);
    EXPECT_EQ(fresh.m->ImportFileName, nullptr);
}

TEST(ExteriorImport, aHundredAndTwentyRowsGrowTheArrayByFiftiesAndNoneIsLost)
{
    Block k;
    std::string bytes;
    std::vector<Row> rows;
    for (int32_t i = 0; i < 120; i++) {
        // These are whole numbers, halves and quarters, which a double holds exactly. Row 1 reads
        // 10, 20, 501, 0.5, -0.25, 1.5.
        Row r = {1000 + i, "img" + std::to_string(i) + ".tif", {i * 10.0, i * 20.0, 500.0 + i, 0.5, -0.25, i * 1.5}};
        char line[200];
        // Seventeen significant digits bring a double back unchanged, so the images can be
        // compared without a tolerance.
        snprintf(line, sizeof line, "%d %s %.17g %.17g %.17g %.17g %.17g %.17g\n", (int)r.id, r.name.c_str(), r.v[0],
                 r.v[1], r.v[2], r.v[3], r.v[4], r.v[5]);
        bytes += line;
        rows.push_back(r);
    }
    EXPECT_EQ(importBytes(k, bytes), "");
    EXPECT_EQ(k.m->LastImportedFrame, 119);
    // The capacity goes 50, 100, 150; the 101st row causes the last step.
    EXPECT_EQ(k.m->ImportedFrameCapacity, 150);
    /* a second import replaces the rows and starts again at 50 */
    EXPECT_EQ(importBytes(k, "1 a.img 1 2 3 4 5 6\n"), "");
    EXPECT_EQ(k.m->LastImportedFrame, 0);
    EXPECT_EQ(k.m->ImportedFrameCapacity, 50);
    // Imported once more after the small file, so the array grows again from 50 and the OK must
    // see these 120 rows only, without a.img.
    EXPECT_EQ(importBytes(k, bytes), "");
    k.run(blockframeok);
    expectImages(k, 0, rows);
}

TEST(ExteriorImport, rowsGrowingPastTheHeapKeepWhatWasReadAndSaySo)
{
    std::string bytes;
    // Sixty rows need exactly one growth, when the 51st arrives.
    for (int32_t i = 0; i < 60; i++) bytes += std::to_string(i + 1) + " r" + std::to_string(i) + ".img 1 2 3 4 5 6\n";
    std::string file = fileWrite("grow.txt", bytes);
    /* counts the allocations of one import into a new block, then fails
     * each in turn until the failing one is the growth past 50 rows */
    Kerr_ErrorReport *err = nullptr;
    int64_t used = 0;
    {
        Block k;
        // Taken after the block is built, so its own allocations are left out. The loop below also
        // builds its block before arming the failure, which makes n count the same allocations.
        int64_t start = ktc_HeapAllocationCount();
        k.run(importasciifile, file.c_str(), &err);
        used = ktc_HeapAllocationCount() - start;
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(k.m->LastImportedFrame, 59);
    }
    bool seen = false;
    for (int64_t n = 1; n <= used && !seen; n++) {
        Block k;
        ktc_HeapFailAt(n);
        k.run(importasciifile, file.c_str(), &err);
        // Switched off before the report is turned into text, so that nothing the test itself does
        // can meet the failure.
        ktc_HeapFailAt(0);
        std::string report = reportText(err);
        kerr_DeleteErrorReportEx(&err);
        // An allocation that fails elsewhere gives another report, or none, and is passed over;
        // only the growth promises the first 50 rows.
        if (report.find("the first 50 rows are kept") == std::string::npos) continue;
        seen = true;
        // Index 49 is the 50th row. The rows read before the failure stay usable, and the OK below
        // makes 50 images of them.
        EXPECT_EQ(k.m->LastImportedFrame, 49);
        EXPECT_EQ(k.m->ImportedFrameCapacity, 50);
        k.run(blockframeok);
        EXPECT_EQ(k.w->ImageCount, 50);
    }
    EXPECT_TRUE(seen) << "no failing allocation was the growth of the rows";
    unlink(file.c_str());
}

TEST(ExteriorImport, everyFailedAllocationOfTheOkLeavesTheCountTrueAndLeaksNothing)
{
    const std::string rows = "2 b.img 1 2 3 4 5 6\n3 c.img 7 8 9 10 11 12\n4 d.img 1 1 1 1 1 1\n";
    int64_t used = 0;
    {
        Block k;
        k.imageAdd("a.img", 1);
        importBytes(k, rows);
        // The import has already run, so this counts the allocations of the OK alone.
        int64_t start = ktc_HeapAllocationCount();
        k.run(blockframeok);
        used = ktc_HeapAllocationCount() - start;
        // The image that was there plus three rows, when nothing fails.
        EXPECT_EQ(k.w->ImageCount, 4);
    }
    for (int64_t n = 1; n <= used; n++) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        int64_t live = ktc_HeapLiveBlocks();
        {
            Block k;
            k.imageAdd("a.img", 1);
            importBytes(k, rows);
            ktc_HeapFailAt(n);
            k.run(blockframeok);
            ktc_HeapFailAt(0);
            // Whichever step failed, an image must be both in the list and in the count, or in
            // neither.
            EXPECT_EQ(kdlm_Count(k.w->ImageList), k.w->ImageCount);
            // The image added before the import survives every failure.
            EXPECT_GE(k.w->ImageCount, 1);
            // Starts at 1, because index 0 was added directly and not by the import.
            for (int32_t i = 1; i < k.w->ImageCount; i++) {
                Image_data *im = kbgm_ImageGet(k.w, i);
                ASSERT_NE(im, nullptr);
                ASSERT_NE(V(im->ImageName.string), nullptr);
                const Camera_Frame *f = frameOf(k, i);
                // An image may be left without a frame record when that allocation failed, but a
                // record that exists must have its status filled in.
                if (f) {
                    EXPECT_EQ(V(f->Status[0]), EXTERIOR_STATUS_INIT);
                }
            }
        }
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
}

/* A block frame OK over imported rows in the given import units and
 * projection (owned by the test until handed to ImportProjection). */
struct Conversion {
    const char *name;
    const char *blockXY, *blockZ, *blockAngle;
    const char *importXY, *importZ, *importAngle;
    double xy, z, angle; /* factors the values take */
};

TEST(ExteriorImport, unitFactorsScaleTheRowsIntoTheBlocksUnits)
{
    // One foot is 0.3048 m, and one degree is about 0.0174533 radians.
    const double feet = 0.3048, degree = M_PI / 180.0;
    const Conversion cases[] = {
        {"feet into metres", "meters", "meters", "degrees", "feet", "feet", "degrees", feet, feet, 1.0},
        {"already in the block's units", "meters", "meters", "degrees", "meters", "meters", "degrees", 1, 1, 1},
        {"only the heights in feet", "meters", "meters", "degrees", "meters", "feet", "degrees", 1, feet, 1},
        {"degrees into radians", "meters", "meters", "radians", "meters", "meters", "degrees", 1, 1, degree},
        {"a block in feet", "feet", "feet", "degrees", "meters", "meters", "degrees", 1 / feet, 1 / feet, 1},
    };
    for (const Conversion &c : cases) {
        SCOPED_TRACE(c.name);
        Block k(c.blockXY, c.blockZ, c.blockAngle);
        EXPECT_EQ(importBytes(k, "1 a.img 1000 -2500 350.5 10 -20 30\n"), "");
        // Chosen after the import: the rows are held as read, and the factor is applied at the OK
        // from what the frame then shows.
        choose(k.importParts().xyunits, c.importXY);
        choose(k.importParts().zunits, c.importZ);
        choose(k.importParts().angleunits, c.importAngle);
        /* the block frame as the block has it */
        BlockPropertiesDisplay(k.m);
        k.run(blockframeok);
        ASSERT_EQ(k.w->ImageCount, 1);
        const Camera_Frame *f = frameOf(k, 0);
        // X and Y share one factor, Z has its own and the three angles share the third. Feet into
        // metres gives 304.8, -762 and 106.8324, with the angles unchanged.
        const double expect[6] = {1000 * c.xy, -2500 * c.xy, 350.5 * c.z, 10 * c.angle, -20 * c.angle, 30 * c.angle};
        // The tolerance is a fraction of each expected value, so large coordinates and small
        // angles are held to the same relative precision.
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(V(f->InitExterior[i]), expect[i], 1e-9 * std::fabs(expect[i])) << "value " << i;
        /* values whose unit is the block's stay bit for bit */
        if (c.xy == 1.0) {
            EXPECT_EQ(V(f->InitExterior[0]), 1000.0);
        }
        if (c.z == 1.0) {
            EXPECT_EQ(V(f->InitExterior[2]), 350.5);
        }
    }
}

TEST(ExteriorImport, theSameProjectionTakesUnitFactorsOnly)
{
    Kprj_ProParameters *utm = projection("UTM", 32);
    Block k("meters", "meters", "degrees", utm);
    // In metres the position comes to about 500,000 east and 5,000,000 north, with a height of
    // 304.8.
    EXPECT_EQ(importBytes(k, "1 a.img 1640419.9475 16404199.475 1000 1 2 3\n"), "");
    BlockPropertiesDisplay(k.m);
    k.run(displayimportframe);
    // Displaying the import frame sets ImportProjection for a block that has a projection, so the
    // OK has two projections to compare.
    ASSERT_NE(ImportProjection, nullptr);
    choose(k.importParts().xyunits, "feet");
    choose(k.importParts().zunits, "feet");
    k.run(blockframeok);
    EXPECT_EQ(ImportProjection, nullptr) << "freed by the OK";
    ASSERT_EQ(k.w->ImageCount, 1);
    // A point of 1, 1 converted in place becomes the factor itself. Taking it from the host's own
    // conversion allows the exact comparisons below.
    double factor[2] = {1, 1};
    kprj_PointsConvertByUnitName(factor, "feet", factor, "meters", 1, nullptr);
    const Camera_Frame *f = frameOf(k, 0);
    EXPECT_EQ(V(f->InitExterior[0]), 1640419.9475 * factor[0]) << "a factor, not a projection";
    EXPECT_EQ(V(f->InitExterior[1]), 16404199.475 * factor[0]);
    EXPECT_EQ(V(f->InitExterior[2]), 1000 * factor[0]);
    // The feet apply to lengths only; the angles keep their degrees.
    EXPECT_EQ(V(f->InitExterior[3]), 1.0);
    kprj_ProParametersFree(&utm);
}

TEST(ExteriorImport, degreesIntoUtmZone32AgreeWithTheHostProjection)
{
    Kprj_ProParameters *utm = projection("UTM", 32);
    Block k("meters", "meters", "degrees", utm);
    // Longitude, latitude and height, the same numbers as in the text below. The first point is on
    // zone 32's central meridian at 9 degrees, where easting is 500,000 m, and on the equator,
    // where northing is 0.
    const double rows[3][3] = {{9.0, 0.0, 100.0}, {10.5, 47.25, 250.0}, {7.125, 53.5, -12.5}};
    EXPECT_EQ(importBytes(k, "1 a.img 9 0 100 0 0 0\n2 b.img 10.5 47.25 250 0 0 0\n3 c.img 7.125 53.5 -12.5 0 0 0\n"),
              "");
    // Handed over to the OK, which frees it, so the direct calls further down need a geographic
    // projection of their own.
    ImportProjection = projection("Geographic (Lat/Lon)");
    // Geographic positions are angles and take their unit from a separate choice, xyunits_ang, not
    // from xyunits.
    choose(k.importParts().xyunits_ang, "degrees");
    choose(k.importParts().zunits, "meters");
    BlockPropertiesDisplay(k.m);
    k.run(blockframeok);
    ASSERT_EQ(k.w->ImageCount, 3);
    /* the central meridian at the equator */
    EXPECT_NEAR(V(frameOf(k, 0)->InitExterior[0]), 500000.0, 1e-6);
    EXPECT_NEAR(V(frameOf(k, 0)->InitExterior[1]), 0.0, 1e-6);
    // Heights are in metres on both sides and must come through the projection untouched.
    EXPECT_EQ(V(frameOf(k, 0)->InitExterior[2]), 100.0);
    /* the others as the host's projection gives them */
    Kprj_ProParameters *geo = projection("Geographic (Lat/Lon)");
    Kprj_Projection *from = kprj_ProjectionInit(nullptr, geo, nullptr);
    Kprj_Projection *to = kprj_ProjectionInit(nullptr, utm, nullptr);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    for (int r = 1; r < 3; r++) {
        double out[3];
        // The same points in the same units through the host's call, so the results must be
        // identical and no tolerance is used.
        ASSERT_EQ(kprj_3DProjectWithUnits(rows[r], from, "degrees", "meters", out, to, "meters", "meters", 1, nullptr),
                  0);
        for (int i = 0; i < 3; i++) EXPECT_EQ(V(frameOf(k, r)->InitExterior[i]), out[i]) << "row " << r;
        // Guards against both sides agreeing on a wrong value: 47.25 degrees of latitude lies more
        // than 5,000 km north of the equator.
        EXPECT_GT(out[1], 5e6);
    }
    kprj_ProjectionFree(&from);
    kprj_ProjectionFree(&to);
    kprj_ProParametersFree(&geo);
    kprj_ProParametersFree(&utm);
}

TEST(ExteriorImport, rotationTypesOneAndTwoTakePhiFirst)
{
    for (int32_t type = 0; type < 3; type++) {
        SCOPED_TRACE("rotation type " + std::to_string(type));
        Block k("meters", "meters", "degrees", nullptr, type);
        EXPECT_EQ(importBytes(k, "1 a.img 1 2 3 10 20 30\n"), "");
        BlockPropertiesDisplay(k.m);
        k.run(blockframeok);
        // The OK reads the block frame back, so the rotation type must come out of it as it went
        // in.
        EXPECT_EQ(k.m->RotationType, type);
        std::vector<Row> want = {{1, "a.img", {1, 2, 3, 10, 20, 30}}};
        // For types 1 and 2 the first angle column is Phi and the second Omega, while the record
        // keeps Omega first. The row's 10, 20, 30 is therefore stored as 20, 10, 30; type 0 stores
        // it as read.
        if (type) {
            want[0].v[3] = 20;
            want[0].v[4] = 10;
        }
        expectImages(k, 0, want);
    }
}

TEST(ExteriorImport, aConversionThatCannotBeMadeAddsNoRowAndIsPrinted)
{
    Block k;
    EXPECT_EQ(importBytes(k, "1 a.img 1000 2000 300 1 2 3\n2 b.img 1 2 3 4 5 6\n"), "");
    // A unit the conversion does not know fails for the rows as a whole, so neither of them
    // becomes an image.
    choose(k.importParts().xyunits, "cubits");
    ktc_PrintedReportsClear();
    k.run(blockframeok);
    EXPECT_EQ(k.w->ImageCount, 0);
    EXPECT_NE(printed().find("cannot be converted"), std::string::npos) << printed();
    // Two rows are pending, so the last index is 1.
    EXPECT_EQ(k.m->LastImportedFrame, 1) << "the rows stay for another OK";

    /* mended: the rows are converted once, from the values read */
    choose(k.importParts().xyunits, "feet");
    k.run(blockframeok);
    // Only xyunits was changed, so the heights 300 and 3 stay as read.
    expectImages(k, 0, {{1, "a.img", {1000 * 0.3048, 2000 * 0.3048, 300, 1, 2, 3}},
                        {2, "b.img", {1 * 0.3048, 2 * 0.3048, 3, 4, 5, 6}}},
                 1e-9);

    /* a point the projection refuses drops its row alone */
    Kprj_ProParameters *utm = projection("UTM", 32);
    Block p("meters", "meters", "degrees", utm);
    // A latitude of 95 degrees is past the pole and cannot be projected, while the second row on
    // the equator can.
    EXPECT_EQ(importBytes(p, "1 a.img 9 95 0 0 0 0\n2 b.img 9 0 0 0 0 0\n"), "");
    ImportProjection = projection("Geographic (Lat/Lon)");
    choose(p.importParts().xyunits_ang, "degrees");
    BlockPropertiesDisplay(p.m);
    ktc_PrintedReportsClear();
    p.run(blockframeok);
    ASSERT_EQ(p.w->ImageCount, 1);
    EXPECT_EQ(V(kbgm_ImageGet(p.w, 0)->id), 2);
    // The note counts rows from 1 and names the image id, so the row can be found in the file.
    EXPECT_NE(printed().find("Row 1 (image id 1) is not imported"), std::string::npos) << printed();
    kprj_ProParametersFree(&utm);
}

TEST(ExteriorImport, theImportFramesButtonReadsTheFileChosenInTheChooser)
{
    Block k;
    std::string file = fileWrite("chosen.txt", "4 t.img 1 2 3 4 5 6\n");
    // The button is looked up in ImportFrame, so the frame has to be displayed first.
    k.run(displayimportframe);
    Koml_Part *button = koml_FrameFindPart(k.m->ImportFrame, "importok", nullptr);
    ASSERT_NE(button, nullptr);
    ktc_AnswersClear();
    ktc_DialogShownClear();
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    // Queued before the press, because the press opens the chooser and takes the answer at once.
    ktc_FileAnswerPush(file.c_str());
    ktc_OmlPress(button, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    ASSERT_GE(ktc_DialogShownCount(), 1);
    EXPECT_STREQ(ktc_DialogShownKind(0), "file");
    EXPECT_STREQ(ktc_DialogShownText(0), "ASCII File");
    EXPECT_STREQ(k.m->ImportFileName, file.c_str());
    EXPECT_EQ(k.m->LastImportedFrame, 0);

    /* Cancel in the chooser imports nothing and says nothing: the rows of
     * the last import stay */
    ktc_FileAnswerPush(nullptr);
    ktc_OmlPress(button, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // The answer was used up, so the chooser did open and was cancelled; otherwise the unchanged
    // rows would prove nothing.
    EXPECT_EQ(ktc_AnswersPending(), 0);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_STREQ(k.m->ImportFileName, file.c_str());
    EXPECT_EQ(k.m->LastImportedFrame, 0);
    k.run(blockframeok);
    EXPECT_EQ(k.w->ImageCount, 1) << "the chosen file's row became an image";
    unlink(file.c_str());
}

/* A chosen file that is no regular file (a named pipe with nobody writing,
 * a folder, a device) is refused through the import frame's button with a
 * shown report naming it: the pipe is never opened (the press does not
 * wait for a writer) and nothing is imported. */
TEST(ExteriorImport, theImportFramesButtonRefusesAChosenFileThatIsNoRegularFile)
{
    Block k;
    k.run(displayimportframe);
    Koml_Part *button = koml_FrameFindPart(k.m->ImportFrame, "importok", nullptr);
    ASSERT_NE(button, nullptr);
    // Only the names are made here. The folder is created next, and the pipe by FifoPeer in each
    // round.
    const std::string fifo = scratch("rows.pipe"), folder = scratch("rows.folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Each is refused for its kind before any reading: a pipe could make the open wait, and
    // /dev/zero has no end.
    for (const std::string &chosen : {fifo, folder, std::string("/dev/zero")}) {
        SCOPED_TRACE(chosen);
        // The peer holds a well-formed row, so if the pipe were read an image could result and the
        // checks below would notice.
        FifoPeer peer(fifo, true, "4 t.img 1 2 3 4 5 6\n");
        ASSERT_TRUE(peer.made);
        ktc_AnswersClear();
        ktc_FileAnswerPush(chosen.c_str());
        pressed(button);
        const std::string shown = shownRefusal();
        EXPECT_NE(shown.find("Cannot open " + chosen + ": it is not a regular file"), std::string::npos) << shown;
        EXPECT_FALSE(peer.opened()) << "the pipe was opened";
        // No row is pending after a refusal, and ImportFileName stays null, so the OK at the end
        // finds nothing to add.
        EXPECT_EQ(k.m->LastImportedFrame, -1);
        EXPECT_EQ(k.m->ImportFileName, nullptr);
    }
    // rmdir removes only an empty folder, which this still is.
    rmdir(folder.c_str());
    k.run(blockframeok);
    EXPECT_EQ(k.w->ImageCount, 0);
}

TEST(ExteriorImport, importedImagesSurviveABlockFile)
{
    int64_t live = ktc_HeapLiveBlocks();
    std::string file = scratch("imported.blk");
    {
        Block k;
        k.imageAdd("first.img", 1);
        EXPECT_EQ(importBytes(k, "2 second.img 10 20 30 0.1 0.2 0.3\n3 third.img 40 50 60 0.4 0.5 0.6\n"), "");
        k.run(blockframeok);
        ASSERT_EQ(k.w->ImageCount, 3);
        Kerr_ErrorReport *err = nullptr;
        kpho_BlockDataWrite(file.c_str(), k.b, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_EQ(k.b->ImageCount, 3);

        // Read into a second block while the first is alive, so the records can be compared side
        // by side.
        BlockData *again = kpho_BlockDataCreate(&err);
        ASSERT_NE(again, nullptr);
        kpho_BlockDataRead(file.c_str(), again, &err);
        kerr_DeleteErrorReportEx(&err); /* the images are not on disk */
        ASSERT_EQ(again->ImageCount, 3);
        const char *names[3] = {"first.img", "second.img", "third.img"};
        for (int32_t i = 0; i < 3; i++) {
            Image_data *im = kbgm_ImageGet(again->Warpinfo, i);
            ASSERT_NE(im, nullptr);
            // The ids were given as 1, 2, 3 in list order, so the id check also shows that the
            // order was kept.
            EXPECT_EQ(V(im->id), i + 1);
            // The name need only contain the file name, which leaves room for a folder in front of
            // it.
            EXPECT_NE(std::string(im->ImageName.string).find(names[i]), std::string::npos);
        }
        // first.img did not come from the import, so only the two images after it are compared
        // record by record.
        for (int32_t i = 1; i < 3; i++) {
            const Camera_Frame *f = (const Camera_Frame *)kbgm_ModelGet(again->Warpinfo, i);
            ASSERT_NE(f, nullptr);
            const Camera_Frame *g = frameOf(k, i);
            EXPECT_EQ(V(f->CameraIndex), -1);
            for (int c = 0; c < 6; c++) {
                // Values such as 0.1 have no exact binary form, so equality shows that the block
                // file loses no digits.
                EXPECT_EQ(V(f->InitExterior[c]), V(g->InitExterior[c]));
                EXPECT_EQ(V(f->Status[c]), EXTERIOR_STATUS_INIT);
            }
        }
        kpho_BlockDataFree(again, nullptr);
    }
    unlink(file.c_str());
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace

/* Every bad row is dropped with its note, printed, and the good rows
 * around it are added: ids outside the 32-bit range, and values that are
 * finite as read but not in the block's units. */
TEST(ExteriorImport, everyDroppedBadRowIsNoted)
{
    struct Case {
        const char *what;
        const char *blockXY, *blockZ, *blockAngle;
        const char *importXY, *importZ, *importAngle;
        std::string bytes;
        std::vector<int32_t> added;
        // One note for each dropped row, since the number of printed reports is compared with the
        // size of this list.
        std::vector<std::string> notes;
    };
    const std::string good = " 1 2 3 4 5 6\n";
    // 3e9 is above the largest 32-bit integer, 2147483647, and -2147483649 is one below the
    // smallest. A double ends near 1.8e308: 1e308 m is about 3.3e308 ft, and 1e307 radians is
    // about 5.7e308 degrees, so both overflow only in the conversion.
    const Case cases[] = {
        {"ids past the 32-bit range", "meters", "meters", "degrees", "meters", "meters", "degrees",
         "1 a.img" + good + "3e9 b.img" + good + "-2147483649 c.img" + good + "2 d.img" + good,
         {1, 2},
         {"The row of image id 3000000000 is not imported: the id is not a 32-bit integer",
          "The row of image id -2147483649 is not imported: the id is not a 32-bit integer"}},
        {"X of 1e308 m into a block in feet", "feet", "feet", "degrees", "meters", "meters", "degrees",
         "1 a.img 1e308 2 3 4 5 6\n2 b.img" + good,
         {2},
         {"Row 1 (image id 1) is not imported: its values are not finite in the block's units"}},
        {"Z of -1e308 m into feet", "meters", "feet", "degrees", "meters", "meters", "degrees",
         "1 a.img" + good + "2 b.img 1 2 -1e308 4 5 6\n",
         {1},
         {"Row 2 (image id 2) is not imported: its values are not finite in the block's units"}},
        {"Kappa of 1e307 radians into degrees", "meters", "meters", "degrees", "meters", "meters", "radians",
         "7 a.img 1 2 3 0.1 0.2 1e307\n8 b.img 1 2 3 0.1 0.2 0.3\n",
         {8},
         {"Row 1 (image id 7) is not imported: its values are not finite in the block's units"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block k(c.blockXY, c.blockZ, c.blockAngle);
        // Cleared before the import and not just before the OK, so that a note printed by either
        // command is counted.
        ktc_PrintedReportsClear();
        // The notes are printed and do not come back through the error report, which stays empty.
        EXPECT_EQ(importBytes(k, c.bytes), "");
        choose(k.importParts().xyunits, c.importXY);
        choose(k.importParts().zunits, c.importZ);
        choose(k.importParts().angleunits, c.importAngle);
        BlockPropertiesDisplay(k.m);
        k.run(blockframeok);
        ASSERT_EQ(k.w->ImageCount, (int32_t)c.added.size());
        for (size_t i = 0; i < c.added.size(); i++) {
            // Compares the ids in order, so a bad row has not taken a good one with it or changed
            // its place.
            EXPECT_EQ(V(kbgm_ImageGet(k.w, (int32_t)i)->id), c.added[i]);
            const Camera_Frame *f = frameOf(k, (int32_t)i);
            for (int v = 0; v < 6; v++) EXPECT_TRUE(std::isfinite(V(f->InitExterior[v]))) << v;
        }
        for (const std::string &note : c.notes) EXPECT_NE(printed().find(note), std::string::npos) << printed();
        EXPECT_EQ(ktc_PrintedReportCount(), (int32_t)c.notes.size()) << printed();
    }
}

/* The uniqueness of names and ids against the block and the rows added
 * before, on rows drawn from small pools of names and ids (most collide),
 * equals the row-by-row test with getUniqueName and getUniqueId. */
TEST(ExteriorImport, uniquenessEqualsTheRowByRowTestOnCollidingRows)
{
    // A fixed seed gives the same rows on every run, so a failing round can be repeated.
    std::mt19937 gen(11);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        Block k;
        // A second, bare block holding only an image list. It plays the part of the real one for
        // getUniqueName and getUniqueId.
        Warpinfo reference = {};
        reference.ImageList = kdlm_InitList(sizeof(Image_data *), 16, nullptr);
        // The pools grow from 5 to 40 while the rows grow from 40 to 190, so there are always far
        // more rows than free names or ids.
        const int pool = 5 + round * 7;
        // Both blocks get the same four images without a uniqueness test, so these may already
        // collide with each other.
        for (int i = 0; i < 4; i++) {
            std::string name = "n" + std::to_string(gen() % pool) + ".img";
            int32_t id = (int32_t)(gen() % pool);
            k.imageAdd(name.c_str(), id);
            Image_data *im = kbgm_BlockImageCreate(name.c_str(), id, nullptr);
            kbgm_ImageSet(&reference, im);
        }
        std::string bytes;
        std::vector<std::pair<std::string, int32_t>> rows;
        for (int i = 0; i < 40 + 30 * round; i++) {
            std::string name = "n" + std::to_string(gen() % pool) + ".img";
            // Shifted down by 2, so ids run from -2 to pool - 3 and negative ids and zero are
            // tried too.
            int32_t id = (int32_t)(gen() % pool) - 2;
            rows.push_back({name, id});
            bytes += std::to_string(id) + " " + name + " 1 2 3 4 5 6\n";
        }
        EXPECT_EQ(importBytes(k, bytes), "");
        const int32_t before = k.w->ImageCount;
        std::vector<int32_t> expected;
        // The expected choice is made before the OK, because the OK consumes ImportedFrames.
        for (int32_t i = 0; i <= k.m->LastImportedFrame; i++) {
            const ImportedFrame &r = k.m->ImportedFrames[i];
            // Both the name and the id must be free. An accepted row joins the reference at once,
            // so later rows are also tested against it; a rejected row blocks nothing.
            if (getUniqueName(r.FileName, &reference) && getUniqueId(r.Id, &reference)) {
                kbgm_ImageSet(&reference, kbgm_BlockImageCreate(r.FileName, r.Id, nullptr));
                expected.push_back(i);
            }
        }
        std::vector<ImportedFrame> kept;
        for (int32_t i : expected) kept.push_back(k.m->ImportedFrames[i]);
        std::vector<std::string> keptNames;
        // The text is copied while the rows still exist, so the comparison after the OK does not
        // depend on their storage.
        for (const ImportedFrame &r : kept) keptNames.push_back(r.FileName);
        k.run(blockframeok);
        ASSERT_EQ(k.w->ImageCount, before + (int32_t)kept.size());
        for (size_t j = 0; j < kept.size(); j++) {
            // Accepted rows follow the earlier images in file order, so the j-th kept row is at
            // before + j.
            Image_data *im = kbgm_ImageGet(k.w, before + (int32_t)j);
            EXPECT_EQ(V(im->id), kept[j].Id) << j;
            EXPECT_EQ(std::string(im->ImageName.string), keptNames[j]) << j;
        }
        // The images are reached through the list, so they are freed first and the list last.
        for (int32_t i = 0; i < kdlm_Count(reference.ImageList); i++) imageFree(kbgm_ImageGet(&reference, i));
        kdlm_FreeList(reference.ImageList, nullptr);
    }
}

/* Every operator new the import and the block frame's OK reach fails in
 * turn (the host's column import holds its lines in containers): each run
 * reports or imports, and no exception leaves either command. */
TEST(ExteriorImport, failingContainerAllocationsLetNoExceptionOut)
{
    const std::string rows = "2 b.img 1 2 3 4 5 6\n3 c.img 7 8 9 10 11 12\n4 d.img 1 1 1 1 1 1\n";
    std::string file = fileWrite("newfail.txt", rows);
    std::unique_ptr<Block> k;
    // The old block is destroyed before the new one is built; a single reset(new Block) would have
    // both alive for a moment.
    auto reset = [&] {
        k.reset();
        k.reset(new Block);
        k->imageAdd("a.img", 1);
    };
    // The sweep prepares a fresh block with reset and then runs the command, so that no run starts
    // from what a failed one left behind.
    failnew::Sweep import = failnew::sweep(reset, [&](Kerr_ErrorReport **err) { k->run(importasciifile, file.c_str(), err); });
    EXPECT_EQ(import.escaped, 0);
    printf("importasciifile: %lld allocation points reached, %d exceptions escaped\n", (long long)import.reached,
           (int)import.escaped);
    // For the second sweep the import belongs to the preparation, which leaves the allocations of
    // the OK as the ones to fail.
    auto imported = [&] {
        reset();
        k->run(importasciifile, file.c_str(), nullptr);
    };
    failnew::Sweep ok = failnew::sweep(imported, [&](Kerr_ErrorReport **err) {
        k->run(blockframeok, nullptr, err);
        // Checked inside the swept call, so the list and the count must agree after each run and
        // not only at the end.
        EXPECT_EQ(kdlm_Count(k->w->ImageList), k->w->ImageCount);
    });
    EXPECT_EQ(ok.escaped, 0);
    printf("blockframeok: %lld allocation points reached, %d exceptions escaped\n", (long long)ok.reached,
           (int)ok.escaped);
    k.reset();
    unlink(file.c_str());
}
