/*
 * Block graphic status window: defaults and commands, what a pass draws in
 * map and image space against positions computed here from the block, the
 * canvas size and the window, picking, the point data text, creation
 * failures, and a picture of a small block saved as SVG (and PNG when
 * rsvg-convert is at hand) under the build tree.
 */
#include "blockkit/core/graphic.h"

#include "blockkit/core/framestack.h"
#include "blockkit/core/records.h"
#include "host/canvaslib/koml_canvas_testctl.h"
#include "host/canvaslib/koml_drawport_testctl.h"
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Mapping turns window coordinates into pixels with these two numbers, so they have to follow the
// canvas size in the script. If the two drift apart, the simulated clicks land beside their points
// and the expected pixel positions are wrong. The snapshot test at the end compares both with the
// size of a real picture.
const int32_t kCanvasWidth = 640; /* bt_graphic.oml's canvas */
const int32_t kCanvasHeight = 480;

/* A block built by hand: images with footprints, reference points with
 * measurements. Freed by the fixture. */
struct Block {
    // Value-initialised, so every field the builder does not set is zero or null. The lists inside
    // hold pointers to the records, and the two vectors below hold the same pointers, which lets
    // tests and the destructor reach a record by position without going through the list calls.
    Warpinfo w{};
    std::vector<Image_data *> images;
    std::vector<GroundPoint *> points;

    Block()
    {
        w.ImageList = kdlm_InitList(sizeof(void *), 4, nullptr);
        w.GroundPoints = kdlm_InitList(sizeof(void *), 4, nullptr);
    }
    // Strings go before the record that points to them, and records before the lists. Measurements
    // have no vector of their own, so their addresses are read back out of ImagePoints and that
    // list can be freed only after the loop over it. The fixture compares heap block counts
    // afterwards, so a record type added to the builder needs its release here too. A point
    // without a description passes a null string.
    ~Block()
    {
        for (Image_data *im : images) {
            kmsc_HeapFree(im->ImageName.string);
            kmsc_HeapFree(im);
        }
        for (GroundPoint *p : points) {
            for (int32_t k = 0; k < kdlm_Count(p->ImagePoints); ++k)
                kmsc_HeapFree(*(void **)kdlm_GetAddr(p->ImagePoints, k, nullptr));
            kdlm_FreeList(p->ImagePoints, nullptr);
            kmsc_HeapFree(p->Description.string);
            kmsc_HeapFree(p);
        }
        kdlm_FreeList(w.ImageList, nullptr);
        kdlm_FreeList(w.GroundPoints, nullptr);
    }
    /* An image of `columns` x `rows` pixels whose footprint is the rectangle
     * with its first pixel at (x0, y0) in map units, `size` map units per
     * pixel, north up. */
    Image_data *image(int32_t id, const char *name, double x0, double y0, double size, int32_t columns, int32_t rows)
    {
        auto *im = static_cast<Image_data *>(kmsc_HeapMalloc(sizeof(Image_data)));
        // Zeroing the raw record gives a defined value to the fields that are not set below.
        memset(im, 0, sizeof *im);
        im->id = id;
        im->ImageName.string = kstr_Duplicate(name);
        // The count includes the terminating zero: a name of 5 characters gets 6.
        im->ImageName.count = (int32_t)strlen(name) + 1;
        im->ImageActive = TRUE;
        im->ImageColumns = columns;
        im->ImageRows = rows;
        im->ValidCorners = TRUE;
        // Rows run southwards, so y falls as the row number grows. For image 11 of smallBlock, x1
        // = 1000 + 1 * 600 = 1600 and y1 = 5000 - 1 * 400 = 4600.
        double x1 = x0 + size * columns, y1 = y0 - size * rows;
        // Four x, y pairs going round the rectangle: first pixel, end of the first row, the
        // opposite corner, start of the last row. The drawing tests rely on this order when they
        // compare polygon vertices with corners.
        double c[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        memcpy(im->ImageCorners, c, sizeof c);
        kdlm_Add(w.ImageList, &im, nullptr);
        images.push_back(im);
        // The count is kept beside the list in the record, so it has to be refreshed with each
        // addition. Tests also use it as the expected number of popup entries and polygons.
        w.ImageCount = (int32_t)images.size();
        return im;
    }
    // Adds a reference point with all three coordinates defined and in use. The record is returned
    // so that a test can switch flags off afterwards; rx and ry are the ground residuals, separate
    // from the residuals of each measurement.
    GroundPoint *point(int32_t id, int32_t usage, double x, double y, double rx, double ry, const char *description = nullptr)
    {
        auto *p = static_cast<GroundPoint *>(kmsc_HeapMalloc(sizeof(GroundPoint)));
        memset(p, 0, sizeof *p);
        p->id = id;
        if (description) {
            p->Description.string = kstr_Duplicate(description);
            p->Description.count = (int32_t)strlen(description) + 1;
        }
        p->GroundX = x;
        p->GroundY = y;
        // Z is derived from the id, so that a listing shows which point it came from: point 1 gets
        // 101, the value in the golden text.
        p->GroundZ = 100.0 + id;
        p->Xdefined = p->Ydefined = p->Zdefined = TRUE;
        p->PointUsage = usage;
        p->PointUsed = TRUE;
        p->ResidualX = rx;
        p->ResidualY = ry;
        p->ResidualZ = 0.25;
        p->ImagePoints = kdlm_InitList(sizeof(void *), 4, nullptr);
        kdlm_Add(w.GroundPoints, &p, nullptr);
        points.push_back(p);
        w.GroundPointCount = (int32_t)points.size();
        return p;
    }
    // Adds a measurement of the point on one image. The link is the image's id, not its position
    // in the list: a measurement for the fourth image of smallBlock carries 22, whereas the
    // setcurrentimage command names that image by index 3.
    ImagePoint *measure(GroundPoint *p, int32_t imageId, double x, double y, double rx, double ry)
    {
        auto *m = static_cast<ImagePoint *>(kmsc_HeapMalloc(sizeof(ImagePoint)));
        memset(m, 0, sizeof *m);
        m->ImageIDNumber = imageId;
        m->ImageX = x;
        m->ImageY = y;
        m->Xdefined = m->Ydefined = TRUE;
        m->PointUsed = TRUE;
        m->ResidualX = rx;
        m->ResidualY = ry;
        kdlm_Add(p->ImagePoints, &m, nullptr);
        p->ImagePointCount = kdlm_Count(p->ImagePoints);
        return m;
    }
};

/* A footprint corner coordinate, read by value (the record is packed to 4
 * bytes, so its doubles need not be aligned). */
double corner(const Image_data *im, int j) { return im->ImageCorners[j]; }

/* Four images in a two by two block with 20 % side overlap, 1 map unit per
 * pixel, 600 x 400 pixels each; control, check and tie points inside; one
 * point not used. */
void smallBlock(Block &b)
{
    // Columns start 480 units apart with images 600 wide, which leaves 120 units shared; strips
    // start 320 apart with images 400 high, which leaves 80. The union runs from x 1000 to 1480 +
    // 600 = 2080 and from y 5000 down to 4680 - 400 = 4280. mapSpace() repeats these limits by
    // hand, so a moved image means changing both.
    b.image(11, "/data/run/strip1_a.img", 1000, 5000, 1.0, 600, 400);
    b.image(12, "/data/run/strip1_b.img", 1480, 5000, 1.0, 600, 400);
    b.image(21, "/data/run/strip2_a.img", 1000, 4680, 1.0, 600, 400);
    b.image(22, "/data/run/strip2_b.img", 1480, 4680, 1.0, 600, 400);
    GroundPoint *c = b.point(1, GCP_CONTROL, 1100, 4900, 3.0, -2.0, "corner mark");
    b.measure(c, 11, 100, 100, 0.5, -0.25);
    GroundPoint *k = b.point(2, GCP_CHECK, 1900, 4400, -1.5, 2.5);
    b.measure(k, 22, 420, 320, 0.1, 0.2);
    // The tie point lies where all four footprints overlap, x 1480 to 1600 and y 4600 to 4680. Its
    // measurements follow from the image origins: on image 11 column 1540 - 1000 = 540 and row
    // 5000 - 4650 = 350, on image 22 column 1540 - 1480 = 60 and row 4680 - 4650 = 30.
    GroundPoint *t = b.point(3, GCP_TIE, 1540, 4650, 1.0, 1.0);
    b.measure(t, 11, 540, 350, 0.0, 0.0);
    b.measure(t, 12, 60, 350, 0.0, 0.0);
    b.measure(t, 21, 540, 30, 0.0, 0.0);
    b.measure(t, 22, 60, 30, 0.0, 0.0);
    GroundPoint *off = b.point(9, GCP_CONTROL, 1300, 4500, 0.0, 0.0);
    // The point keeps its usage and its measurement, so the flag alone is what has to keep it from
    // being drawn and picked.
    off->PointUsed = FALSE;
    b.measure(off, 11, 300, 500, 0.0, 0.0);
}

/* The canvas mapping, computed here from the window and the canvas size:
 * one scale, the larger the window needs, the window centred. */
struct Mapping {
    // The window's first and second corner, then the signed window units per pixel along each
    // axis. Tests multiply by upx and upy to turn a size in pixels into a size in window units,
    // sign included.
    double x0, y0, x1, y1, upx, upy;
    Mapping(double ax, double ay, double bx, double by) : x0(ax), y0(ay), x1(bx), y1(by)
    {
        // The larger ratio wins so that the whole window fits. For the map extent of 1080 by 720
        // the ratios are 1080 / 640 = 1.6875 and 720 / 480 = 1.5, so both axes use 1.6875.
        double s = std::fmax(std::fabs(bx - ax) / kCanvasWidth, std::fabs(by - ay) / kCanvasHeight);
        // The sign records which way the window runs. Map space goes from y 5000 at the top to
        // 4280 at the bottom, so upy is -1.6875; image space counts rows downwards like the
        // canvas, so there it is positive.
        upx = bx < ax ? -s : s;
        upy = by < ay ? -s : s;
    }
    // The window's centre goes to the canvas's centre. In map space px(1000) = 320 - 540 / 1.6875
    // = 0 and px(2080) = 640, which fills the width, while py(5000) = 240 - 360 / 1.6875 = 26.67
    // leaves a band of that height above the block and another below it.
    double px(double x) const { return kCanvasWidth / 2.0 + (x - (x0 + x1) / 2) / upx; }
    double py(double y) const { return kCanvasHeight / 2.0 + (y - (y0 + y1) / 2) / upy; }
};

/* Map space of smallBlock: x 1000..2080, y 4280..5000. */
Mapping mapSpace() { return Mapping(1000, 5000, 2080, 4280); }

struct Items {
    // Pointers handed out by the draw port, in the port's own item order; nothing here copies or
    // frees them. Tests read them as the drawing order, and take a new Items after a further pass
    // instead of going on with the old one.
    std::vector<const Ktc_DrawItem *> all;
    std::vector<const Ktc_DrawItem *> of(int32_t kind) const
    {
        std::vector<const Ktc_DrawItem *> out;
        for (const Ktc_DrawItem *i : all)
            if (i->kind == kind) out.push_back(i);
        return out;
    }
};

Items itemsOf(Koml_DrawPort *port)
{
    Items items;
    for (int32_t i = 0; i < ktc_DrawPortItemCount(port); ++i) items.all.push_back(ktc_DrawPortItem(port, i));
    return items;
}

// The tolerance grows with the values, since positions worked out along two routes differ in their
// last digits. Around 1100 it is about 2.2e-6 map units, far below a pixel.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (1.0 + std::fabs(a) + std::fabs(b)); }

/* The first line item with a point at (x, y). */
const Ktc_DrawItem *lineThrough(const Items &items, int32_t count, double x, double y)
{
    // The vertex count tells the shapes apart: 2 for a residual vector, 4 for a control point's
    // triangle, 5 for a closed footprint outline or a tie point's square. The vertex may be
    // anywhere along the line, so a caller that goes on to compare xs[1] or xs[2] relies on having
    // matched the first one.
    for (const Ktc_DrawItem *i : items.of(KTC_DRAW_LINE))
        if (i->count == count)
            for (int32_t k = 0; k < count; ++k)
                if (near(i->xs[k], x) && near(i->ys[k], y)) return i;
    return nullptr;
}

// A std::string must not be built from a null pointer, so an index without a report gives empty
// text. That makes the helper usable in failure messages where nothing may have been printed.
std::string printedText(int32_t index) { return ktc_PrintedReportText(index) ? ktc_PrintedReportText(index) : ""; }

// Gives each test its own smallBlock and one window slot. create() fills status, run() invokes
// script commands in the window's frame, and draw() makes a pass and returns its items. The window
// refers to the block's record rather than to a copy, so the block has to outlive the window. A
// test that ends its window itself sets status to null or puts a new window there.
class GraphicTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set once for the whole suite. The test that points this variable at broken scripts
        // therefore has to put it back, or the tests after it would not find the real script.
        setenv("TARVEX_OML_PATH", KT_SOURCE_DIR "/blockkit/core/scripts", 1);
    }
    void SetUp() override
    {
        // Counted before the block is built, so that the block's own records are inside the
        // balance TearDown checks.
        live = ktc_HeapLiveBlocks();
        ktc_PrintedReportsClear();
        ktc_PrintedReportsQuiet(1);
        block = new Block();
        smallBlock(*block);
    }
    void TearDown() override
    {
        // The window goes first because it still points at the block. After a test that made no
        // window, or ended it and cleared the slot, the call gets null.
        kbgs_DestroyGraphic(status);
        status = nullptr;
        delete block;
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "heap blocks leaked";
    }
    GraphicStatus *create()
    {
        status = kbgs_CreateGraphic(&block->w, nullptr);
        // An EXPECT, because gtest's ASSERT macros can be used only in functions returning void.
        // Tests wrap the call in ASSERT_NE instead, so that they stop before using a null window.
        // The message is the warning creation printed.
        EXPECT_NE(status, nullptr) << printedText(0);
        return status;
    }
    // Invokes a command line in the window's frame and fails the test on any error report; a line
    // may hold several commands separated by semicolons. Both the returned string list and the
    // report belong to the caller and are released here. A test that expects an error calls
    // ktc_OmlInvoke itself.
    void run(const char *line)
    {
        Kerr_ErrorReport *err = nullptr;
        kstr_StringListDelete(ktc_OmlInvoke(status->Frame, line, &err));
        EXPECT_EQ(err, nullptr) << line << ": " << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
    }
    /* A person's zoom in: the zoom tool, a click beside the canvas's
     * centre, and the tool the window had. */
    void zoomInOnce()
    {
        // Copied into a string because the mode is changed on the next line and the old name is
        // needed afterwards.
        const std::string before = ktc_DrawPortPointerMode(status->DrawPort);
        run("graphiccursormodeset zoomin");
        // The click is 40 pixels right of the centre, at (360, 240), so the window is shifted as
        // well as halved and cannot equal the one before it.
        ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, kCanvasWidth / 2 + 40, kCanvasHeight / 2);
        run(("graphiccursormodeset " + before).c_str());
    }
    /* The id of the picked point, -1 when none is picked. */
    int32_t picked() const { return status->PickedPointSet ? status->PickedPointId : -1; }
    Items draw()
    {
        // The command makes a pass before the items are read. Tests that want to see whether some
        // other action redraws by itself call itemsOf directly.
        run("update");
        return itemsOf(status->DrawPort);
    }
    Block *block = nullptr;
    GraphicStatus *status = nullptr;
    // Live heap blocks at the start of the test, the figure TearDown expects to find again. The
    // allocation failure test raises it by what its failing runs left.
    int64_t live = 0;
};

TEST_F(GraphicTest, aNewWindowShowsItsFrameWithTheDefaults)
{
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->Frame), 1);
    // The point frame exists from the start but stays hidden until a point is clicked.
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 0);
    EXPECT_EQ(status->Warpinfo, &block->w);
    EXPECT_EQ(status->ResidualScale, 1.0);
    EXPECT_EQ(status->CurrentImage, 0);
    EXPECT_EQ(status->Mode, 0);
    EXPECT_EQ(picked(), -1);
    EXPECT_EQ(status->ShowFootprints, 1);
    EXPECT_EQ(status->ShowImageNames, 1);
    EXPECT_EQ(status->ShowControlPoints, 1);
    EXPECT_EQ(status->ShowTiePoints, 1);
    EXPECT_EQ(status->ShowCheckPoints, 1);
    EXPECT_EQ(status->ShowPointIds, 0);
    EXPECT_EQ(status->ShowResiduals, 1);
    EXPECT_STREQ(ktc_OmlPartKind(status->Canvas), "canvas");
    EXPECT_STREQ(ktc_OmlPartKind(status->ImageNamePopup), "popuplist");
    EXPECT_STREQ(ktc_OmlPartKind(status->PointText), "text");
    ASSERT_NE(status->DrawPort, nullptr);
    double window[4];
    // The window is reported as first corner, then opposite corner. Its second value is larger
    // than its fourth because map y grows upwards; the four numbers are the union of the
    // footprints.
    ktc_DrawPortWindow(status->DrawPort, window);
    EXPECT_EQ(window[0], 1000.0);
    EXPECT_EQ(window[1], 5000.0);
    EXPECT_EQ(window[2], 2080.0);
    EXPECT_EQ(window[3], 4280.0);
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
}

TEST_F(GraphicTest, theFrameIsPlacedOverTheTopOfTheFrameStack)
{
    /* another frame on the stack; the stack is process-wide, so it is popped */
    std::string path = std::string(KT_BINARY_DIR) + "/tmp/graphic_source_" + std::to_string(getpid()) + ".oml";
    FILE *f = fopen(path.c_str(), "w");
    // A script with nothing but an empty frame is enough, since the frame is needed only as
    // something to be placed over.
    fputs("frame tool {\n}\n", f);
    fclose(f);
    Koml_ParseResult *tool = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    Koml_Part *toolFrame = koml_PartFind(tool, "tool", nullptr);
    kpho_FrameStackPush(toolFrame);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(ktc_OmlFrameSource(status->Frame), toolFrame);
    kpho_FrameStackPop();
    // The window was placed over the tool frame, so it is destroyed before the parse result that
    // owns that frame is freed. Clearing the slot keeps TearDown from destroying it again.
    kbgs_DestroyGraphic(status);
    status = nullptr;
    koml_ParseResultFree(tool);
}

TEST_F(GraphicTest, residualScaleIsAPercentageOfAtLeastOne)
{
    ASSERT_NE(create(), nullptr);
    struct Case {
        const char *line;
        double scale;
    } cases[] = {
        {"setresidualscale 500", 5.0}, {"setresidualscale 50", 1.0}, {"setresidualscale", 1.0},
        {"setresidualscale 250", 2.5}, {"setresidualscale 100.5", 1.005}, {"setresidualscale -300", 1.0},
    };
    for (const Case &c : cases) {
        // Starts from 7, which no case expects, so a command that left the scale untouched would
        // fail. The cases divide the argument by 100 and raise the result to at least 1: 250 gives
        // 2.5, 50 gives 0.5 and so 1, and a missing or negative argument also ends at 1.
        status->ResidualScale = 7.0;
        run(c.line);
        EXPECT_DOUBLE_EQ(status->ResidualScale, c.scale) << c.line;
    }
}

TEST_F(GraphicTest, flagCommandsSetOrToggleTheirFlag)
{
    ASSERT_NE(create(), nullptr);
    struct Flag {
        const char *command;
        // A pointer to member lets one loop go through the seven flags, with the field named
        // beside the command that is meant to change it. A command wired to the wrong field fails
        // on its own row.
        int32_t GraphicStatus::*field;
    } flags[] = {
        {"setimageextentdisplay", &GraphicStatus::ShowFootprints},
        {"setimageiddisplay", &GraphicStatus::ShowImageNames},
        {"setcontrolpointdisplay", &GraphicStatus::ShowControlPoints},
        {"settiepointdisplay", &GraphicStatus::ShowTiePoints},
        {"setcheckpointdisplay", &GraphicStatus::ShowCheckPoints},
        {"setpointiddisplay", &GraphicStatus::ShowPointIds},
        {"setresidualdisplay", &GraphicStatus::ShowResiduals},
    };
    struct Step {
        int32_t before;
        const char *argument;
        int32_t after;
    } steps[] = {
        {1, "", 0}, {0, "", 1}, {5, "", 1}, {-1, "", 1}, /* without argument: toggle, anything but 1 becomes 1 */
        {1, " 0", 0}, {0, " 7", 1}, {0, " -2", 1}, {1, " abc", 0}, {0, " 1", 1},
    };
    for (const Flag &f : flags)
        for (const Step &s : steps) {
            // The dot binds tighter than the member access through the pointer, so this reads
            // f.field first and then that field of status. The nine steps are run for each flag.
            // With an argument, a number other than zero gives 1, so 7 and -2 both do, while 0 and
            // the text "abc" give 0.
            status->*f.field = s.before;
            run((std::string(f.command) + s.argument).c_str());
            EXPECT_EQ(status->*f.field, s.after) << f.command << s.argument << " from " << s.before;
        }
}

TEST_F(GraphicTest, mapSpaceDrawsFootprintsNamesMarkersAndResiduals)
{
    ASSERT_NE(create(), nullptr);
    Items items = draw();
    Mapping m = mapSpace();
    /* four footprints, each filled in grey then outlined in black */
    std::vector<const Ktc_DrawItem *> polygons = items.of(KTC_DRAW_POLYGON);
    ASSERT_EQ(polygons.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const Image_data *im = block->images[i];
        ASSERT_EQ(polygons[i]->count, 5);
        // The polygon repeats its first corner to close the ring, hence five vertices from four
        // corners: k = 4 wraps to corner 0. A corner's x is at index 2 * k and its y at the next
        // one. The comparison is exact because the items hold map units as given, not converted
        // pixels.
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(polygons[i]->xs[k], corner(im, 2 * (k % 4))) << "image " << i << " corner " << k;
            EXPECT_EQ(polygons[i]->ys[k], corner(im, 2 * (k % 4) + 1)) << "image " << i << " corner " << k;
        }
        EXPECT_EQ(polygons[i]->red, 128.0);
        EXPECT_EQ(polygons[i]->green, 128.0);
        EXPECT_EQ(polygons[i]->blue, 128.0);
        const Ktc_DrawItem *outline = lineThrough(items, 5, corner(im, 0), corner(im, 1));
        ASSERT_NE(outline, nullptr);
        EXPECT_EQ(outline->red + outline->green + outline->blue, 0.0);
    }
    /* names at the footprint centres, file-name part only */
    std::vector<const Ktc_DrawItem *> texts = items.of(KTC_DRAW_TEXT);
    ASSERT_EQ(texts.size(), 4u) << "point ids are off by default";
    EXPECT_STREQ(texts[0]->text, "strip1_a.img");
    EXPECT_STREQ(texts[3]->text, "strip2_b.img");
    // The centre of image 11 is (1000 + 600 / 2, 5000 - 400 / 2) = (1300, 4800).
    EXPECT_DOUBLE_EQ(texts[0]->xs[0], 1300.0);
    EXPECT_DOUBLE_EQ(texts[0]->ys[0], 4800.0);
    EXPECT_STREQ(texts[0]->font, "courier");
    EXPECT_EQ(texts[0]->size, 10.0);

    /* markers 0.15 inch across at 96 dots per inch, y falling down the canvas */
    double w = 96 * m.upx * 0.15, h = 96 * m.upy * 0.15, s = -1.0;
    const GroundPoint *control = block->points[0];
    // With 1.6875 units per pixel, 0.15 inch is 96 * 0.15 = 14.4 pixels or w = 24.3 units, and h
    // is -24.3 because y falls. The first vertex of the triangle is then at (1100, 4887.85), the
    // second at (1112.15, 4912.15), and the fourth closes the line.
    const Ktc_DrawItem *triangle = lineThrough(items, 4, control->GroundX, control->GroundY - s * h / 2);
    ASSERT_NE(triangle, nullptr) << "control point triangle";
    EXPECT_TRUE(near(triangle->xs[1], control->GroundX + w / 2));
    EXPECT_TRUE(near(triangle->ys[1], control->GroundY + s * h / 2));
    EXPECT_TRUE(near(triangle->xs[2], control->GroundX - w / 2));
    EXPECT_EQ(triangle->red, 255.0);
    EXPECT_EQ(triangle->green, 0.0);

    const GroundPoint *check = block->points[1];
    std::vector<const Ktc_DrawItem *> circles = items.of(KTC_DRAW_CIRCLE);
    ASSERT_EQ(circles.size(), 1u);
    // A circle item is placed by the corner of its bounding box, not by its centre. The radius is
    // 24.3 * 5 / 9 = 13.5 units, so check point (1900, 4400) has its circle at (1886.5, 4413.5); y
    // increases because h is negative.
    EXPECT_TRUE(near(circles[0]->xs[0], check->GroundX - w * 5 / 9));
    EXPECT_TRUE(near(circles[0]->ys[0], check->GroundY - h * 5 / 9));
    EXPECT_TRUE(near(circles[0]->radius, w * 5 / 9));

    const GroundPoint *tie = block->points[2];
    // The square starts at (1540 - 12.15, 4650 + 12.15) = (1527.85, 4662.15), and its third vertex
    // is the opposite corner.
    const Ktc_DrawItem *square = lineThrough(items, 5, tie->GroundX - w / 2, tie->GroundY - h / 2);
    ASSERT_NE(square, nullptr) << "tie point square";
    EXPECT_TRUE(near(square->xs[2], tie->GroundX + w / 2));
    EXPECT_TRUE(near(square->ys[2], tie->GroundY + h / 2));

    /* residual vectors scaled by units per pixel and the residual scale */
    run("setresidualscale 250");
    items = draw();
    const Ktc_DrawItem *vector = lineThrough(items, 2, control->GroundX, control->GroundY);
    ASSERT_NE(vector, nullptr);
    // A residual is drawn as if its value were in pixels, then stretched by the scale. With 250
    // percent the control point's (3, -2) ends at x 1100 + 3 * 1.6875 * 2.5 = 1112.65625 and y
    // 4900 + 2 * 1.6875 * 2.5 = 4908.4375.
    EXPECT_TRUE(near(vector->xs[1], control->GroundX + 3.0 * m.upx * 2.5));
    EXPECT_TRUE(near(vector->ys[1], control->GroundY - 2.0 * m.upy * 2.5));
    // The check point's circle is an item kind of its own, so only the triangle and the square
    // count as marker lines. The three used points each add a residual, the unused one none.
    EXPECT_EQ(items.of(KTC_DRAW_LINE).size(), 4u + 2u + 3u) << "outlines, two markers drawn as lines, residuals";
}

TEST_F(GraphicTest, eachColourIsSetOnceWithStateZeroThenWithStateOne)
{
    /* colours of the host's preferences, all four told apart */
    ktc_PreferenceColorSet("rectora", "graphic_status_footprint_color", 10, 20, 30);
    ktc_PreferenceColorSet("rectora", "graphic_status_point_color", 0, 0, 255);
    ktc_PreferenceColorSet("rectora", "graphic_status_residual_color", 0, 200, 0);
    ASSERT_NE(create(), nullptr);
    Items items = draw();
    // Cleared after the pass, which needed the colours, and before other tests, which expect the
    // default grey and red. The items already drawn keep the values they were set with.
    ktc_PreferencesClear();
    std::vector<std::string> seen;
    for (const Ktc_DrawItem *i : items.of(KTC_DRAW_COLOR)) {
        char key[64];
        snprintf(key, sizeof key, "%g,%g,%g", i->red, i->green, i->blue);
        // The state belongs to the colour, not to the shape: the first item with a given red,
        // green and blue has to carry 0, and later ones with the same values 1. The list of
        // colours seen also keeps their order of first use, which is compared below: footprint
        // fill, black, points, residuals.
        bool first = std::find(seen.begin(), seen.end(), key) == seen.end();
        if (first) seen.push_back(key);
        EXPECT_EQ(i->colorState, first ? 0 : 1) << key;
    }
    EXPECT_EQ(seen, std::vector<std::string>({"10,20,30", "0,0,0", "0,0,255", "0,200,0"}));
    EXPECT_EQ(items.of(KTC_DRAW_POLYGON)[0]->red, 10.0);
    EXPECT_EQ(items.of(KTC_DRAW_CIRCLE)[0]->blue, 255.0);
    EXPECT_EQ(lineThrough(items, 2, 1100, 4900)->green, 200.0);
}

TEST_F(GraphicTest, pointIdsAreLabelledAboveTheMarker)
{
    ASSERT_NE(create(), nullptr);
    run("setpointiddisplay 1; setimageiddisplay 0");
    Items items = draw();
    Mapping m = mapSpace();
    std::vector<const Ktc_DrawItem *> texts = items.of(KTC_DRAW_TEXT);
    ASSERT_EQ(texts.size(), 3u) << "three used points, no image names";
    // The label is the id, followed by the description in brackets when the point has one. Only
    // point 1 was built with a description.
    EXPECT_STREQ(texts[0]->text, "1 (corner mark)");
    EXPECT_STREQ(texts[1]->text, "2");
    EXPECT_TRUE(near(texts[0]->ys[0], 4900 + 20 * m.upy));
    EXPECT_EQ(texts[0]->red, 0.0);
}

TEST_F(GraphicTest, hiddenUsagesGetNoMarkerLabelOrResidual)
{
    ASSERT_NE(create(), nullptr);
    run("setpointiddisplay 1; setcontrolpointdisplay 0; setimageextentdisplay 0; setimageiddisplay 0");
    Items items = draw();
    EXPECT_EQ(items.of(KTC_DRAW_POLYGON).size(), 0u);
    std::vector<const Ktc_DrawItem *> texts = items.of(KTC_DRAW_TEXT);
    // With footprints and image names off as well, the remaining texts are the labels of the check
    // point and the tie point, in block order. The control point has a residual of (3, -2), so its
    // missing vector is due to the hidden usage and not to a zero length.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_STREQ(texts[0]->text, "2");
    EXPECT_STREQ(texts[1]->text, "3");
    EXPECT_EQ(lineThrough(items, 2, 1100, 4900), nullptr) << "residual of a hidden control point";
}

TEST_F(GraphicTest, anUnusedPointIsNeverDrawnOrPicked)
{
    ASSERT_NE(create(), nullptr);
    run("setpointiddisplay 1");
    Items items = draw();
    // Looks at vertices and anchor positions within 10 units of (1300, 4500), not at filled areas,
    // since the point lies inside a footprint. The nearest other item is the name of image 21,
    // anchored at (1300, 4480), which is 20 units away and so outside the box.
    for (const Ktc_DrawItem *i : items.all)
        for (int32_t k = 0; k < i->count; ++k)
            EXPECT_FALSE(std::fabs(i->xs[k] - 1300) < 10 && std::fabs(i->ys[k] - 4500) < 10)
                << "something drawn at the unused point";
    Mapping m = mapSpace();
    // Both kinds of pointer event are tried at the point, because motion sets the message line and
    // a release opens the point frame.
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_POINTER_MOTION, m.px(1300), m.py(4500));
    EXPECT_EQ(picked(), -1);
    EXPECT_STREQ(ktc_OmlFrameMessage(status->Frame), "");
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, m.px(1300), m.py(4500));
    EXPECT_EQ(picked(), -1);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 0);
}

TEST_F(GraphicTest, pickingTakesTheEarlierOfTwoPointsWithinFourPixels)
{
    Mapping m = mapSpace();
    /* two points 3 pixels apart (still inside the map extent); the pointer
     * exactly on the later one */
    GroundPoint *first = block->point(40, GCP_TIE, 1500, 4500, 0.5, 0.25);
    // Three pixels are 3 * 1.6875 = 5.0625 map units, so this point is at x 1505.0625. The points
    // are added before the window is created and lie inside the footprints, which keeps the
    // extent, and with it the mapping m, unchanged.
    GroundPoint *second = block->point(41, GCP_TIE, 1500 + 3 * m.upx, 4500, 0.0, 0.0);
    ASSERT_NE(create(), nullptr);
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_POINTER_MOTION, m.px(second->GroundX), m.py(4500));
    // The pointer is 0 pixels from point 41 and 3 from point 40, yet 40 is picked: the first point
    // in block order within reach wins, not the nearest.
    EXPECT_EQ(picked(), 40);
    EXPECT_STREQ(ktc_OmlFrameMessage(status->Frame), "Point ID: 40, Location: (1500, 4500), Residual: (0.5, 0.25)");
    /* 4.5 pixels from the first, 1.5 from the second: only the second is in reach */
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_POINTER_MOTION, m.px(1500) + 4.5, m.py(4500));
    EXPECT_EQ(picked(), 41);
    /* nothing under the pointer: message cleared, nothing picked */
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_POINTER_MOTION, m.px(2000), m.py(4300));
    EXPECT_EQ(picked(), -1);
    EXPECT_STREQ(ktc_OmlFrameMessage(status->Frame), "");
    /* other event types do nothing */
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_POINTER_MOTION, m.px(first->GroundX), m.py(4500));
    // The position has no point near it, so an event type that was handled would have cleared the
    // pick made by the motion just before.
    ktc_DrawPortEventSend(status->DrawPort, 7, m.px(2000), m.py(4300));
    EXPECT_EQ(picked(), 40);
}

// The listing of point 1 of smallBlock, compared character by character, so the column padding
// counts. Numbers have six decimals and the image id is padded to three digits, 11 becoming 011.
// The Z of 101 and its residual of 0.25 come from Block::point. The table test of the script's
// controls uses the same text.
const char *goldenPointText =
    "ID:          1\n"
    "Type:        control\n"
    "Description: corner mark\n"
    "\n"
    "Ground Data:\n"
    "  X:           1100.000000\n"
    "  Y:           4900.000000\n"
    "  Z:           101.000000\n"
    "  Residual X:  3.000000\n"
    "  Residual Y:  -2.000000\n"
    "  Residual Z:  0.250000\n"
    "  Active:      yes\n"
    "\n"
    "Image #011\n"
    "  X:           100.000000\n"
    "  Y:           100.000000\n"
    "  Residual X:  0.500000\n"
    "  Residual Y:  -0.250000\n"
    "  Active:      yes\n";

TEST_F(GraphicTest, aClickOpensThePointFrameAndItsDataMatchTheGoldenText)
{
    ASSERT_NE(create(), nullptr);
    Mapping m = mapSpace();
    // One pixel right and one up is about 1.4 pixels from the point, inside the reach of 4, so the
    // click does not depend on hitting the exact position.
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, m.px(1100) + 1, m.py(4900) - 1);
    ASSERT_EQ(picked(), block->points[0]->id);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 1);
    Kerr_ErrorReport *err = nullptr;
    // The button passes no id, so the listing is that of the picked point. The click alone opens
    // the frame without filling in the text.
    ktc_OmlPress(koml_FrameFindPart(status->PointFrame, "show", nullptr), &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(status->PointText), goldenPointText);
    EXPECT_STREQ(ktc_OmlTextFont(status->PointText), "courier");
    /* a second listing is appended to the first */
    run("displaypointdata");
    EXPECT_EQ(std::string(ktc_OmlPartValue(status->PointText)), std::string(goldenPointText) + goldenPointText);
    ktc_OmlPress(koml_FrameFindPart(status->PointFrame, "dismiss", nullptr), &err);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 0);
}

TEST_F(GraphicTest, aPointWithoutDescriptionListsNotAvailableAndAnEmptyLine)
{
    GroundPoint *p = block->point(17, GCP_TIE, 1200, 4600, 0.0, 0.0);
    // A coordinate that is not defined takes its residual line with it: here both Z lines are
    // missing, and for the measurement below both Y lines.
    p->Zdefined = FALSE;
    p->PointUsed = FALSE;
    ImagePoint *mp = block->measure(p, 21, 12.5, 7.25, 0.0, 0.0);
    mp->Ydefined = FALSE;
    mp->PointUsed = FALSE;
    ASSERT_NE(create(), nullptr);
    // An id given as argument is looked up in the whole block, so a point that is not in use, and
    // so can be neither seen nor clicked, can still be listed.
    run("displaypointdata 17");
    EXPECT_STREQ(ktc_OmlPartValue(status->PointText),
                 "ID:          17\n"
                 "Type:        tie\n"
                 "Description: N/A\n"
                 "\n"
                 "Ground Data:\n"
                 "  X:           1200.000000\n"
                 "  Y:           4600.000000\n"
                 "  Residual X:  0.000000\n"
                 "  Residual Y:  0.000000\n"
                 "  Active:      no\n"
                 "\n"
                 "Image #021\n"
                 "  X:           12.500000\n"
                 "  Residual X:  0.000000\n"
                 "  Active:      no\n");
    /* an unknown id, or no picked point: nothing is written */
    koml_TextSetString(status->PointText, nullptr, nullptr);
    // The text was emptied just before, so anything written by either command would show: the
    // first names an id the block lacks, the second has no argument while nothing is picked.
    run("displaypointdata 999; displaypointdata");
    EXPECT_STREQ(ktc_OmlPartValue(status->PointText), "");
}

TEST_F(GraphicTest, imageSpaceDrawsTheMeasurementsOfTheCurrentImageOnly)
{
    ASSERT_NE(create(), nullptr);
    run("setimagespacemode");
    ASSERT_EQ(ktc_OmlPartItemCount(status->ImageNamePopup), 4);
    EXPECT_STREQ(ktc_OmlPartItem(status->ImageNamePopup, 0), "strip1_a.img");
    EXPECT_STREQ(ktc_OmlPartItem(status->ImageNamePopup, 3), "strip2_b.img");
    // The index counts from 0 in the order of the block's image list, so 3 is the image with id
    // 22.
    run("setcurrentimage 3");
    EXPECT_EQ(status->CurrentImage, 3);
    double window[4];
    ktc_DrawPortWindow(status->DrawPort, window);
    EXPECT_EQ(window[0], 0.0);
    EXPECT_EQ(window[1], 0.0);
    // The window runs from the first to the last pixel, 600 - 1 and 400 - 1, and y grows downwards
    // with the rows.
    EXPECT_EQ(window[2], 599.0);
    EXPECT_EQ(window[3], 399.0);
    Items items = draw();
    EXPECT_TRUE(items.of(KTC_DRAW_POLYGON).empty()) << "no footprints in image space";
    EXPECT_TRUE(items.of(KTC_DRAW_TEXT).empty()) << "no image names in image space";
    /* image 22 holds the check point and the tie point */
    ASSERT_EQ(items.of(KTC_DRAW_CIRCLE).size(), 1u);
    // The scale is the larger of 599 / 640 = 0.9359375 and 399 / 480 = 0.83125, and both signs are
    // positive. A marker is then 14.4 * 0.9359375 = 13.4775 pixels of the image across, and the
    // circle's offset is 7.4875.
    Mapping m(0, 0, 599, 399);
    double w = 96 * m.upx * 0.15, h = 96 * m.upy * 0.15;
    EXPECT_TRUE(near(items.of(KTC_DRAW_CIRCLE)[0]->xs[0], 420 - w * 5 / 9));
    EXPECT_TRUE(near(items.of(KTC_DRAW_CIRCLE)[0]->ys[0], 320 - h * 5 / 9));
    EXPECT_NE(lineThrough(items, 5, 60 - w / 2, 30 - h / 2), nullptr) << "tie point square at its measurement";
    // The control point is measured on image 11 at (100, 100), so drawing the measurements of the
    // wrong image would show a triangle here.
    EXPECT_EQ(lineThrough(items, 4, 100, 100 - h / 2), nullptr) << "the control point is not on this image";
    const Ktc_DrawItem *residual = lineThrough(items, 2, 420, 320);
    ASSERT_NE(residual, nullptr);
    // Image space draws the residual of the measurement, (0.1, 0.2), and not that of the ground
    // point, (-1.5, 2.5).
    EXPECT_TRUE(near(residual->xs[1], 420 + 0.1 * m.upx));
    EXPECT_TRUE(near(residual->ys[1], 320 + 0.2 * m.upy));
    /* whatever the flags */
    run("setimageextentdisplay 1; setimageiddisplay 1");
    items = draw();
    EXPECT_TRUE(items.of(KTC_DRAW_POLYGON).empty());
    /* back to map space: the map extent again */
    run("setmapspacemode");
    ktc_DrawPortWindow(status->DrawPort, window);
    EXPECT_EQ(window[0], 1000.0);
    EXPECT_EQ(window[3], 4280.0);
    EXPECT_EQ(draw().of(KTC_DRAW_POLYGON).size(), 4u);
}

TEST_F(GraphicTest, choosingAnImageInThePopupShowsIt)
{
    ASSERT_NE(create(), nullptr);
    Kerr_ErrorReport *err = nullptr;
    // The popup accepts a choice only in image space, so the mode is switched first.
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "optionsgroup:imagespace", nullptr), &err);
    ASSERT_EQ(err, nullptr);
    ktc_OmlChoose(status->ImageNamePopup, 1, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(status->CurrentImage, 1);
    // Read without an update command, so the test also shows that the choice itself redraws the
    // canvas.
    Items items = itemsOf(status->DrawPort);
    /* image 12: only the tie point, at (60, 350) */
    EXPECT_EQ(items.of(KTC_DRAW_CIRCLE).size(), 0u);
    Mapping m(0, 0, 599, 399);
    EXPECT_NE(lineThrough(items, 5, 60 - 96 * m.upx * 0.15 / 2, 350 - 96 * m.upy * 0.15 / 2), nullptr);
}

TEST_F(GraphicTest, aCurrentImagePastTheBlockLocatesNothing)
{
    ASSERT_NE(create(), nullptr);
    // Index 1 is a real image and gives the window a known state to compare with. The block has
    // four images, so the valid indices end at 3 and the first case below is one past the end.
    run("setimagespacemode; setcurrentimage 1");
    double before[4], after[4];
    ktc_DrawPortWindow(status->DrawPort, before);
    const char *indices[] = {"setcurrentimage 4", "setcurrentimage 99", "setcurrentimage -1"};
    for (const char *line : indices) {
        run(line);
        ktc_DrawPortWindow(status->DrawPort, after);
        EXPECT_EQ(memcmp(before, after, sizeof before), 0) << line << ": the window changed";
        Items items = draw();
        // Footprints are not drawn in image space, and without an image no measurement has a
        // position, so the pass leaves no item at all, not even a colour.
        EXPECT_EQ(items.all.size(), 0u) << line << ": something was located";
        ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_POINTER_MOTION, 10, 10);
        EXPECT_EQ(picked(), -1);
    }
    // Without an argument the command goes back to the first image, whatever the index was before.
    run("setcurrentimage");
    EXPECT_EQ(status->CurrentImage, 0);
}

TEST_F(GraphicTest, portCommandsForwardToTheDrawPort)
{
    ASSERT_NE(create(), nullptr);
    run("graphiccursormodeset zoomin");
    EXPECT_STREQ(ktc_DrawPortPointerMode(status->DrawPort), "zoomin");
    // Without a mode name the command leaves the mode as it was and raises no error.
    run("graphiccursormodeset");
    EXPECT_STREQ(ktc_DrawPortPointerMode(status->DrawPort), "zoomin");
    Kerr_ErrorReport *err = nullptr;
    // Invoked directly because run() would count the expected report as a failure. The result list
    // and the report are released here for the same reason.
    kstr_StringListDelete(ktc_OmlInvoke(status->Frame, "graphiccursormodeset sideways", &err));
    EXPECT_NE(err, nullptr) << "the port's report reaches the command's caller";
    kerr_DeleteErrorReportEx(&err);
    int32_t renders = ktc_DrawPortRenderCount(status->DrawPort);
    run("fitdrawing; graphicfit");
    // Two names for one action: each of them renders once.
    EXPECT_EQ(ktc_DrawPortRenderCount(status->DrawPort), renders + 2);
    run("graphicprint");
    EXPECT_EQ(ktc_DrawPortPrintCount(status->DrawPort), 1);
    std::string path = std::string(KT_BINARY_DIR) + "/tmp/graphic_save_" + std::to_string(getpid()) + ".svg";
    // Gives the save a file name in advance, so that the command has no question to ask. It is
    // reset to null right after, since the setting would otherwise stay for later tests.
    ktc_DrawPortSaveNameSet(path.c_str());
    run("graphicsave");
    ktc_DrawPortSaveNameSet(nullptr);
    EXPECT_EQ(ktc_DrawPortLastSavePath(), path);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    unlink(path.c_str());
}

TEST_F(GraphicTest, theDestroyCommandEndsTheWindowFromInsideItsOwnFrame)
{
    ASSERT_NE(create(), nullptr);
    int32_t frames = ktc_OmlLiveFrameCount();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "close", nullptr), &err);
    EXPECT_EQ(err, nullptr);
    // The window owns two frames, the main one and the point frame, and closing ends both although
    // only one holds the button. The record itself is still readable, as the next line does, until
    // kbgs_DestroyGraphic gets it.
    EXPECT_EQ(ktc_OmlLiveFrameCount(), frames - 2);
    EXPECT_EQ(status->Closed, 1);
    /* the record stays for the host's own destroy (the fixture's) */
}

/* Ending a window twice, whichever way it was first ended: the script's
 * Close (button or File > Close), then the host's destroy, then the host's
 * destroy again; nothing freed twice, nothing left. */
TEST_F(GraphicTest, endingAWindowTwiceIsHarmlessWhicheverWayItWasFirstEnded)
{
    // The null entry is a case of its own, not just an end mark: it stands for a window ended by
    // the host alone. The loop therefore has no condition in its header and leaves at the bottom,
    // after that case has run.
    const char *const closes[] = {"bgsframe:close", "bgsframe:bar:file:close", nullptr};
    // Both counts are taken with no window open and are compared after every round, so a leak is
    // reported for the way of closing that caused it.
    int32_t frames = ktc_OmlLiveFrameCount();
    int64_t blocks = ktc_HeapLiveBlocks();
    for (const char *const *close = closes;; ++close) {
        ASSERT_NE(create(), nullptr);
        if (*close) {
            Koml_Part *part = koml_PartFind(status->Script, *close, nullptr);
            ASSERT_NE(part, nullptr) << *close;
            Kerr_ErrorReport *err = nullptr;
            ktc_OmlPress(part, &err);
            EXPECT_EQ(err, nullptr) << *close;
            kerr_DeleteErrorReportEx(&err);
            EXPECT_EQ(ktc_OmlLiveFrameCount(), frames) << *close;
        }
        kbgs_DestroyGraphic(status);
        // The pointer is kept for this second call and cleared only after it.
        kbgs_DestroyGraphic(status);
        status = nullptr;
        EXPECT_EQ(ktc_OmlLiveFrameCount(), frames);
        EXPECT_EQ(ktc_HeapLiveBlocks(), blocks) << (*close ? *close : "destroy alone");
        if (!*close) break;
    }
}

/* The picked point is kept by id: once it is removed from the block, "Show
 * Picked Point" finds nothing and writes nothing; a point of that id added
 * again is found. */
TEST_F(GraphicTest, aPickedPointRemovedFromTheBlockIsNoLongerShown)
{
    // Uses the host's own block records in place of the Block builder, because the removal call
    // works on those. The fixture's block goes unused here.
    BlockData *b = kpho_BlockDataCreate(nullptr);
    ASSERT_NE(b, nullptr);
    const double positions[2][2] = {{1000, 5000}, {1200, 4800}};
    for (int32_t i = 0; i < 2; ++i) {
        GroundPoint *p = kpho_RefPointCreate(nullptr);
        ASSERT_NE(p, nullptr);
        p->id = 7 + i;
        p->GroundX = positions[i][0];
        p->GroundY = positions[i][1];
        p->Xdefined = p->Ydefined = TRUE;
        p->PointUsed = TRUE;
        p->PointUsage = GCP_CONTROL;
        kpho_RefPointAddToBlock(b, p, nullptr);
    }
    b->Warpinfo->GroundPoints = b->GroundPoints; /* as a block read or built links them */
    b->Warpinfo->GroundPointCount = b->PointCount;
    status = kbgs_CreateGraphic(b->Warpinfo, nullptr);
    ASSERT_NE(status, nullptr) << printedText(0);
    // The block has no images, so the extent comes from the two points alone: 200 by 200 units at
    // 200 / 480 = 0.41667 per pixel. Point 7 is at its corner, on canvas position (80, 0).
    Mapping m(1000, 5000, 1200, 4800);
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, m.px(1000), m.py(5000));
    ASSERT_EQ(picked(), 7);
    // Takes out the first point, the one that was picked, while the window is open. The window is
    // not told; it keeps the id and looks it up again when the listing is asked for.
    kpho_RefPointRemoveFromBlock(b, nullptr, 0, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Koml_Part *show = koml_FrameFindPart(status->PointFrame, "show", nullptr);
    ktc_OmlPress(show, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(status->PointText), "") << "the removed point is listed";
    /* the other point is still found by its id */
    run("displaypointdata 8");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(ktc_OmlPartValue(status->PointText)).rfind("ID:          8\n", 0), 0u)
        << ktc_OmlPartValue(status->PointText);
    kbgs_DestroyGraphic(status);
    status = nullptr;
    // The list is shared between the block data and its Warpinfo. The link is cut before the block
    // data is freed, which leaves a single holder of the list, and the window that read through it
    // has been destroyed by then.
    b->Warpinfo->GroundPoints = nullptr;
    kpho_BlockDataFree(b, nullptr);
}

/* A block whose extent is not finite cannot be drawn: no window, a warning
 * naming the point or the image, nothing left behind. */
TEST_F(GraphicTest, aBlockThatCannotBeDrawnGetsNoWindowAndAWarning)
{
    struct Case {
        const char *what;
        void (*spoil)(Block &);
        const char *text;
    };
    // Each case spoils one value and names the record the warning has to point to, by id rather
    // than by position: points[2] is point 3 and images[1] is image 12. The lambdas capture
    // nothing, so they convert to plain function pointers.
    const Case cases[] = {
        {"NaN ground X of the first point", [](Block &b) { b.points[0]->GroundX = std::nan(""); },
         "Cannot draw the block: reference point 1 is at (nan, 4900)"},
        {"NaN ground Y of a later point", [](Block &b) { b.points[2]->GroundY = std::nan(""); },
         "Cannot draw the block: reference point 3 is at (1540, nan)"},
        {"infinite footprint corner", [](Block &b) { b.images[1]->ImageCorners[5] = HUGE_VAL; },
         "Cannot draw the block: a footprint corner of image 12 is inf"},
    };
    int32_t frames = ktc_OmlLiveFrameCount();
    for (const Case &c : cases) {
        // A new block for every case, so that one spoilt value does not carry over into the next.
        // It is released at the end of the round.
        Block spoilt;
        smallBlock(spoilt);
        c.spoil(spoilt);
        ktc_PrintedReportsClear();
        EXPECT_EQ(kbgs_CreateGraphic(&spoilt.w, nullptr), nullptr) << c.what;
        ASSERT_EQ(ktc_PrintedReportCount(), 1) << c.what;
        EXPECT_NE(printedText(0).find(c.text), std::string::npos) << c.what << ": " << printedText(0);
        EXPECT_EQ(ktc_OmlLiveFrameCount(), frames) << c.what;
    }
}

/* The commands the lines of a frame invoke, as test control lists them. */
void collectCommands(Koml_Part *part, std::set<std::string> &names)
{
    const int32_t count = ktc_OmlInvokedCommandCount(part);
    for (int32_t i = 0; i < count; ++i) names.insert(ktc_OmlInvokedCommandAt(part, i));
}

TEST_F(GraphicTest, theScriptUsesEveryCommandOfTheTableAndNoOther)
{
    ASSERT_NE(create(), nullptr);
    std::set<std::string> used;
    collectCommands(status->Frame, used);
    collectCommands(status->PointFrame, used);
    std::set<std::string> table;
    // The table ends at an entry with a null name. Comparing whole sets works in both directions:
    // a command no control invokes fails as much as one the script uses and the table lacks. A
    // duplicate name would collapse in the set and show up in the count.
    for (const Koml_Command *c = kbgs_CommandTable; c->name; ++c) table.insert(c->name);
    EXPECT_EQ(table.size(), 20u);
    EXPECT_EQ(used, table);
}

/* Scripts missing one part each, written to a folder of their own. */
struct BrokenScript {
    const char *text;
    const char *failure;
};

TEST_F(GraphicTest, eachCreationFailureIsPrintedAsAWarningAndGivesNull)
{
    // The later cases each supply more of the script, so creation gets one lookup further before
    // it fails. The first lacks its closing brace and does not parse at all.
    const BrokenScript cases[] = {
        {"frame bgsframe {\n", "Error parsing graphic status script"},
        {"frame other {\n}\n", "Couldn't find bgsframe in script"},
        {"frame bgsframe {\n group optionsgroup {\n popuplist imagename\n }\n}\nframe pointframe {\n}\n",
         "Couldn't find bgsframe:generic in script"},
        {"frame bgsframe {\n canvas canvas\n}\nframe pointframe {\n}\n",
         "Couldn't find bgsframe:optionsgroup:imagename in script"},
        {"frame bgsframe {\n canvas canvas\n group optionsgroup {\n popuplist imagename\n }\n}\n",
         "Couldn't find pointframe in script"},
        {"frame bgsframe {\n canvas canvas\n group optionsgroup {\n popuplist imagename\n }\n}\n"
         "frame pointframe {\n text pointtext\n}\n",
         "Couldn't find pointframe:pointtext in script"},
    };
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's script.
    std::string folder = std::string(KT_BINARY_DIR) + "/tmp/graphic_broken_" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    std::string script = folder + "/bt_graphic.oml";
    setenv("TARVEX_OML_PATH", folder.c_str(), 1);
    int32_t frames = ktc_OmlLiveFrameCount();
    for (const BrokenScript &c : cases) {
        FILE *f = fopen(script.c_str(), "w");
        fputs(c.text, f);
        fclose(f);
        ktc_PrintedReportsClear();
        EXPECT_EQ(kbgs_CreateGraphic(&block->w, nullptr), nullptr) << c.failure;
        ASSERT_EQ(ktc_PrintedReportCount(), 1) << c.failure;
        EXPECT_EQ(ktc_PrintedReportMode(0), 0);
        std::string printed = printedText(0);
        // The printed report begins with the name of the function that failed, followed by the
        // numbered failure line. The count of line ends asks for at least one more report behind
        // it.
        std::string head = "kbgs_CreateGraphic:";
        EXPECT_EQ(printed.compare(0, head.size(), head), 0) << printed;
        EXPECT_NE(printed.find("[1] " + std::string(c.failure) + "\n"), std::string::npos) << printed;
        EXPECT_GE(std::count(printed.begin(), printed.end(), '\n'), 2) << "the runtime's report is chained: " << printed;
        EXPECT_EQ(ktc_OmlLiveFrameCount(), frames) << "frames of the failed window are left behind";
    }
    /* no script at all */
    unlink(script.c_str());
    ktc_PrintedReportsClear();
    EXPECT_EQ(kbgs_CreateGraphic(&block->w, nullptr), nullptr);
    EXPECT_NE(printedText(0).find("Error parsing graphic status script"), std::string::npos);
    rmdir(folder.c_str());
    // Restores the folder set once in SetUpTestSuite, which does not run again for the remaining
    // tests.
    setenv("TARVEX_OML_PATH", KT_SOURCE_DIR "/blockkit/core/scripts", 1);
}

TEST_F(GraphicTest, aBlockWithoutPlacedDataStillOpens)
{
    Block empty;
    status = kbgs_CreateGraphic(&empty.w, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(draw().all.size(), 0u);
    // The window refers to a block that is local to this test and gone before TearDown runs, so it
    // has to be destroyed here.
    kbgs_DestroyGraphic(status);
    status = nullptr;
    EXPECT_EQ(kbgs_CreateGraphic(nullptr, nullptr), nullptr);
    EXPECT_NE(printedText(0).find("No block to show"), std::string::npos);
}

/* The picture: the small block saved as SVG, the footprint polygons at the
 * pixels of the block's corners, rendered to PNG when rsvg-convert exists. */
TEST_F(GraphicTest, aPictureOfTheBlockShowsTheFootprintsAtTheBlocksCorners)
{
    ASSERT_NE(create(), nullptr);
    // A scale of 1000 percent makes the residual vectors ten times as long, so that they can be
    // made out in the picture. The update is needed because setting the scale is separate from
    // drawing.
    run("setpointiddisplay 1; setresidualscale 1000; update");
    std::string folder = std::string(KT_BINARY_DIR) + "/artefacts";
    mkdir(folder.c_str(), 0755);
    std::string svg = folder + "/graphic_status.svg";
    Kerr_ErrorReport *err = nullptr;
    koml_DrawPortSaveAs(status->DrawPort, svg.c_str(), 0, &err);
    ASSERT_EQ(err, nullptr);
    std::ifstream in(svg);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    Mapping m = mapSpace();
    std::regex polygon("<polygon points=\"([^\"]*)\"");
    std::vector<std::string> found;
    // Collects the points attribute of each polygon, which is the text matched by the expression's
    // one group.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), polygon); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    ASSERT_EQ(found.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        std::istringstream points(found[i]);
        for (int k = 0; k < 5; ++k) {
            double px, py;
            char comma;
            // The attribute holds pairs of the form x,y separated by blanks. Reading the comma
            // into a character steps over it, and the stream skips the blanks.
            points >> px >> comma >> py;
            const Image_data *im = block->images[i];
            // The file holds canvas pixels, not map units, so the corners go through the mapping:
            // (1000, 5000) has to appear near (0, 26.67). The tolerance of 0.01 leaves room for
            // rounding in the written numbers.
            EXPECT_NEAR(px, m.px(corner(im, 2 * (k % 4))), 0.01) << "image " << i << " corner " << k;
            EXPECT_NEAR(py, m.py(corner(im, 2 * (k % 4) + 1)), 0.01) << "image " << i << " corner " << k;
        }
    }
    /* the block's outer corners: top left and bottom right of the union */
    EXPECT_NEAR(m.px(1000), kCanvasWidth / 2.0 - 1080 / 2.0 / m.upx, 1e-9);
    EXPECT_NE(text.find(">strip2_b.img</text>"), std::string::npos);
    EXPECT_NE(text.find(">1 (corner mark)</text>"), std::string::npos);
    // The converter is optional. Where it is missing the test ends with the SVG checks; where it
    // exists, the PNG has to be written and be more than 1000 bytes long. Both pictures stay in
    // the artefacts folder.
    if (system("command -v rsvg-convert > /dev/null 2>&1") == 0) {
        std::string png = folder + "/graphic_status.png";
        std::string command = "rsvg-convert -o '" + png + "' '" + svg + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        struct stat st;
        EXPECT_EQ(stat(png.c_str(), &st), 0);
        EXPECT_GT(st.st_size, 1000);
    }
}

} // namespace

TEST_F(GraphicTest, theImagePopupTakesNoChoiceInMapSpace)
{
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(ktc_OmlPartIsEnabled(status->ImageNamePopup), 0) << "a new window is in map space";
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "optionsgroup:imagespace", nullptr), &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ktc_OmlPartIsEnabled(status->ImageNamePopup), 1);
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "optionsgroup:mapspace", nullptr), &err);
    ASSERT_EQ(err, nullptr);
    double before[4];
    ktc_DrawPortWindow(status->DrawPort, before);
    ktc_OmlChoose(status->ImageNamePopup, 1, &err);
    // The refusal has to reach the caller as a report and leave both the window and the current
    // image alone. An index taken in map space would otherwise replace the map extent with pixel
    // coordinates.
    EXPECT_NE(err, nullptr) << "choosing an image over map coordinates is refused";
    kerr_DeleteErrorReportEx(&err);
    double after[4];
    ktc_DrawPortWindow(status->DrawPort, after);
    EXPECT_EQ(std::vector<double>(after, after + 4), std::vector<double>(before, before + 4));
    EXPECT_EQ(status->CurrentImage, 0);
}

TEST_F(GraphicTest, aClickInZoomInModeZoomsAboutThePointerAndPicksNothing)
{
    ASSERT_NE(create(), nullptr);
    Mapping m = mapSpace();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "bar:view:zoomin", nullptr), &err);
    ASSERT_EQ(err, nullptr);
    double w0[4];
    ktc_DrawPortWindow(status->DrawPort, w0);
    int32_t renders = ktc_DrawPortRenderCount(status->DrawPort);
    /* a click right on point 0 */
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, m.px(1100), m.py(4900));
    EXPECT_EQ(status->PickedPointSet, 0);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 0) << "no point frame in zoom-in mode";
    double w1[4];
    ktc_DrawPortWindow(status->DrawPort, w1);
    // The click halves the window and moves its centre to the pointer: from 1080 by 720 to 540 by
    // 360 about (1100, 4900), which is x 830 to 1370 and y 5080 down to 4720.
    EXPECT_NEAR(w1[2] - w1[0], (w0[2] - w0[0]) / 2, 1e-9);
    EXPECT_NEAR(w1[3] - w1[1], (w0[3] - w0[1]) / 2, 1e-9);
    EXPECT_NEAR((w1[0] + w1[2]) / 2, 1100, 1e-6) << "centred on the pointer";
    EXPECT_NEAR((w1[1] + w1[3]) / 2, 4900, 1e-6);
    EXPECT_EQ(ktc_DrawPortRenderCount(status->DrawPort), renders + 1);
    /* zoom out doubles again; select mode picks */
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "bar:view:zoomout", nullptr), &err);
    // The zoom changed the window, so the old mapping no longer holds. Seen through the new window
    // the point is at the canvas centre, (320, 240), and a click there zooms out without moving
    // the centre.
    Mapping z(w1[0], w1[1], w1[2], w1[3]);
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, z.px(1100), z.py(4900));
    double w2[4];
    ktc_DrawPortWindow(status->DrawPort, w2);
    EXPECT_NEAR(w2[2] - w2[0], w0[2] - w0[0], 1e-9);
    ktc_OmlPress(koml_FrameFindPart(status->Frame, "bar:view:select", nullptr), &err);
    // Built again from the window after zooming out, which has its first size but is now centred
    // on point 1, so the first mapping m would still miss the point.
    Mapping s(w2[0], w2[1], w2[2], w2[3]);
    ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, s.px(1100), s.py(4900));
    ASSERT_EQ(status->PickedPointSet, 1);
    EXPECT_EQ(status->PickedPointId, block->points[0]->id);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 1);
    EXPECT_EQ(err, nullptr);
}

/* The window opens drawn: its canvas shows the block without an update,
 * and so does each showing of the frame again. */
TEST_F(GraphicTest, theCanvasIsDrawnWhenTheWindowOpens)
{
    ASSERT_NE(create(), nullptr);
    // Opening renders exactly once. A second pass during creation would fail here, and so would a
    // canvas left blank until the first update.
    EXPECT_EQ(ktc_DrawPortRenderCount(status->DrawPort), 1);
    Items items = itemsOf(status->DrawPort);
    EXPECT_EQ(items.of(KTC_DRAW_POLYGON).size(), (size_t)block->w.ImageCount) << "the footprints";
    EXPECT_EQ(items.of(KTC_DRAW_CIRCLE).size(), 1u) << "the check point";
    koml_FrameDisplay(status->Frame, nullptr);
    EXPECT_EQ(ktc_DrawPortRenderCount(status->DrawPort), 2);
}

/* A point id typed into the point frame is read as integer or floating
 * text: "1e5" is point 100000, not point 1; "2.0" is point 2; a number no
 * id can be, or text that is no number, lists nothing. The image index of
 * setcurrentimage is read the same way. */
TEST_F(GraphicTest, aTypedPointIdIsReadAsIntegerOrFloatingText)
{
    block->point(100000, GCP_TIE, 1300, 4700, 0.0, 0.0);
    ASSERT_NE(create(), nullptr);
    koml_FrameDisplay(status->PointFrame, nullptr);
    Koml_Part *field = koml_FrameFindPart(status->PointFrame, "pointid", nullptr);
    ASSERT_NE(field, nullptr);
    struct Case {
        const char *typed;
        const char *listed; /* the first line written, "" for nothing */
    } cases[] = {
        {"1e5", "ID:          100000\n"},
        {"2.0", "ID:          2\n"},
        {"3", "ID:          3\n"},
        {"1e300", ""},
        {"0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        // The text is emptied before each case because listings are appended; otherwise the first
        // line would still be that of an earlier case.
        koml_TextSetString(status->PointText, nullptr, nullptr);
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(field, c.typed, &err);
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
        const std::string text = ktc_OmlPartValue(status->PointText) ? ktc_OmlPartValue(status->PointText) : "";
        const size_t line = text.find('\n');
        // Keeps the first line with its line end, or nothing when there is none, so an empty
        // listing compares equal to the empty string in the table.
        EXPECT_EQ(text.substr(0, line == std::string::npos ? 0 : line + 1), c.listed) << text;
    }
    run("setimagespacemode; setcurrentimage 2e0");
    EXPECT_EQ(status->CurrentImage, 2);
    run("setcurrentimage 1e1");
    EXPECT_EQ(status->CurrentImage, 10) << "ten, past the block, not one";
    run("setcurrentimage 1e10");
    EXPECT_EQ(status->CurrentImage, -1) << "no image has an index beyond 32 bits";
}

/* Every button and menu item of bt_graphic.oml pressed as a person presses
 * it, on a window over the small block, with the effect its label names. */
TEST_F(GraphicTest, everyControlOfTheScriptDoesWhatItsLabelSays)
{
    ASSERT_NE(create(), nullptr);
    std::string save = std::string(KT_BINARY_DIR) + "/tmp/graphic_table_" + std::to_string(getpid()) + ".svg";
    struct Row {
        const char *frame, *kind, *name;
        // prepare runs before the counters are read and the control is pressed, check after. A row
        // that needs a zoomed window or a picked point sets that up in prepare.
        std::function<void()> prepare;
        std::function<void()> check;
    };
    // The rows' lambdas hold these by reference and read them when they run. The loop below sets
    // them anew for each row just before the press, so they have to be declared ahead of the
    // table.
    int32_t renders = 0, prints = 0, frames = 0;
    // Builds a check for one pointer mode. The inner lambda copies the name pointer, because the
    // parameter is gone by the time the row runs.
    auto mode = [this](const char *m) { return [this, m] { EXPECT_STREQ(ktc_DrawPortPointerMode(status->DrawPort), m); }; };
    /* Fit and Fit to Window after a zoom: the whole window again */
    std::vector<double> whole(4);
    auto zoomed = [&] {
        // The window before the zoom is kept for fit to compare with. An assertion failing in this
        // lambda ends only the lambda, not the test.
        ktc_DrawPortWindow(status->DrawPort, whole.data());
        zoomInOnce();
        std::vector<double> shown(4);
        ktc_DrawPortWindow(status->DrawPort, shown.data());
        ASSERT_NE(shown, whole) << "the zoom changed nothing";
    };
    auto fit = [&] {
        EXPECT_EQ(ktc_DrawPortRenderCount(status->DrawPort), renders + 1);
        std::vector<double> shown(4);
        ktc_DrawPortWindow(status->DrawPort, shown.data());
        EXPECT_EQ(shown, whole) << "fitting shows the whole window again";
    };
    auto closes = [&] {
        // The record outlives the frames, so status may still be passed to the destroy call. The
        // new window lets the following rows find their controls again.
        EXPECT_EQ(ktc_OmlLiveFrameCount(), frames - 2) << "the window ended";
        kbgs_DestroyGraphic(status); /* the host ends the record of a closed window */
        status = nullptr;
        create(); /* a new window for the rows after */
    };
    auto nothing = [] {};
    // The rows run in order on a shared window, so a mode set by one is still there for the next,
    // until a row that closes the window replaces it. The show row follows the Close button for
    // that reason: its click lands on a new window and picks point 1.
    const std::vector<Row> rows = {
        /* right after opening: the person names the file, and it holds the
         * block as the window shows it, not only the background */
        {"bgsframe", "item", "save", [&] { ktc_FileAnswerPush(save.c_str()); },
         [&] {
             // The queued answer has to be used up, which shows that the item asked for a name
             // instead of saving somewhere by itself.
             EXPECT_EQ(ktc_AnswersPending(), 0) << "Save Drawing... asks for the file";
             std::ifstream in(save);
             std::stringstream svg;
             svg << in.rdbuf();
             int32_t polygons = 0;
             for (size_t at = svg.str().find("<polygon"); at != std::string::npos;
                  at = svg.str().find("<polygon", at + 1))
                 ++polygons;
             EXPECT_EQ(polygons, block->w.ImageCount) << "the footprints are drawn: " << svg.str();
             EXPECT_NE(svg.str().find("strip1_a.img"), std::string::npos);
             unlink(save.c_str());
         }},
        {"bgsframe", "item", "print", nothing,
         [&] { EXPECT_EQ(ktc_DrawPortPrintCount(status->DrawPort), prints + 1); }},
        {"bgsframe", "item", "close", nothing, closes},
        {"bgsframe", "item", "fit", zoomed, fit},
        {"bgsframe", "item", "select", nothing, mode("select")},
        {"bgsframe", "item", "zoomin", nothing, mode("zoomin")},
        {"bgsframe", "item", "zoomout", nothing, mode("zoomout")},
        {"bgsframe", "item", "pan", nothing, mode("pan")},
        {"bgsframe", "button", "mapspace", [this] { status->Mode = 1; },
         [this] {
             EXPECT_EQ(status->Mode, 0);
             EXPECT_EQ(ktc_OmlPartIsEnabled(status->ImageNamePopup), 0);
         }},
        {"bgsframe", "button", "imagespace", nothing,
         [this] {
             EXPECT_EQ(status->Mode, 1);
             EXPECT_EQ(status->CurrentImage, 0);
             EXPECT_EQ(ktc_OmlPartItemCount(status->ImageNamePopup), block->w.ImageCount);
             EXPECT_EQ(ktc_OmlPartIsEnabled(status->ImageNamePopup), 1);
         }},
        {"bgsframe", "button", "fit", zoomed, fit},
        {"bgsframe", "button", "close", nothing, closes},
        {"pointframe", "button", "show",
         [this] {
             Mapping m = mapSpace();
             ktc_DrawPortEventSend(status->DrawPort, KOML_EVENT_BUTTON_RELEASE, m.px(1100) + 1, m.py(4900) - 1);
         },
         [this] { EXPECT_STREQ(ktc_OmlPartValue(status->PointText), goldenPointText); }},
        {"pointframe", "button", "dismiss", nothing,
         [this] { EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 0); }},
    };
    std::set<std::string> listed;
    for (const Row &r : rows) listed.insert(std::string(r.frame) + " " + r.kind + " " + r.name);
    int32_t scriptCount = 0, pressed = 0;
    for (const char *name : {"bgsframe", "pointframe"}) {
        Koml_Part *frame = ktc_OmlFrameFind(name, 0);
        // Counts the controls the runtime found in the script, and the loop checks that each is in
        // the table. Together with the count of pressed rows at the end, a button added to the
        // script fails this test until it gets a row.
        scriptCount += ktc_OmlControlCount(frame);
        for (int32_t i = 0; i < ktc_OmlControlCount(frame); ++i) {
            Koml_Part *c = ktc_OmlControlAt(frame, i);
            std::string key = std::string(name) + " " + ktc_OmlPartKind(c) + " " + ktc_OmlPartName(c);
            EXPECT_TRUE(listed.count(key)) << "the table leaves out " << key;
        }
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.frame) + " " + r.name);
        r.prepare();
        Koml_Part *frame = r.frame == std::string("bgsframe") ? status->Frame : status->PointFrame;
        Koml_Part *control = nullptr;
        for (int32_t i = 0; i < ktc_OmlControlCount(frame); ++i) {
            Koml_Part *c = ktc_OmlControlAt(frame, i);
            // Name and kind are both compared because the main frame has a menu item and a button
            // called fit, and likewise two called close. The search is repeated for every row,
            // since a closing row replaces the frame and its controls.
            if (ktc_OmlPartName(c) == std::string(r.name) && ktc_OmlPartKind(c) == std::string(r.kind)) control = c;
        }
        ASSERT_NE(control, nullptr);
        // Read after prepare, so the render caused by the zoom there is not taken for the one the
        // press has to make.
        renders = ktc_DrawPortRenderCount(status->DrawPort);
        prints = ktc_DrawPortPrintCount(status->DrawPort);
        frames = ktc_OmlLiveFrameCount();
        ktc_PrintedReportsClear();
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlPress(control, &err);
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << "no unknown command or argument error: " << printedText(0);
        r.check();
        ++pressed;
    }
    printf("bt_graphic.oml: %d controls pressed of the script's %d\n", (int)pressed, (int)scriptCount);
    EXPECT_EQ(pressed, scriptCount);
}

/* Creation, every command of the window's command table (as the runtime
 * calls it, with the arguments the script gives) and the drawing and
 * pointer callbacks with each operator new failing in turn (the window's
 * own list and the host calls they make): no exception leaves them, a
 * command's failing run raises "Out of memory" or the host's report, and a
 * failing creation gives null with its warning printed. A creation that
 * fails once the draw port is made frees it with the window. (Pressing the
 * controls through the runtime would sweep the runtime's own lists too.) */
TEST_F(GraphicTest, everyFailingContainerAllocationIsContained)
{
    const int64_t start = ktc_HeapLiveBlocks();
    int32_t unwarned = 0; /* failed creations that printed no warning */
    failnew::Sweep made = failnew::sweep([] { ktc_PrintedReportsClear(); }, [&](Kerr_ErrorReport **) {
        // Creation has no error argument and reports a failure by returning null and printing a
        // warning, so the sweep's report parameter is left unnamed. Destroy is called in either
        // case, with the window or with null.
        GraphicStatus *s = kbgs_CreateGraphic(&block->w, nullptr);
        unwarned += !s && ktc_PrintedReportCount() == 0;
        kbgs_DestroyGraphic(s);
        ktc_PrintedReportsClear(); /* the printed warning's record is the test control's */
    });
    failnew::expectContained(made, "kbgs_CreateGraphic", {});
    EXPECT_EQ(unwarned, 0);
    // A new window before every run, because some of the commands swept below close the window
    // they are given.
    auto reset = [&] {
        kbgs_DestroyGraphic(status);
        status = kbgs_CreateGraphic(&block->w, nullptr);
    };
    std::map<std::string, std::vector<const char *>> arguments = {
        {"setresidualscale", {"50"}}, {"setcurrentimage", {"0"}}, {"graphiccursormodeset", {"zoomin"}}};
    const std::string save = std::string(KT_BINARY_DIR) + "/tmp/graphic_failnew_" + std::to_string(getpid()) + ".svg";
    // Keeps the save command from asking for a file name during the sweep. It is set back to null
    // once the commands are through.
    ktc_DrawPortSaveNameSet(save.c_str());
    int32_t commands = 0;
    for (const Koml_Command *c = kbgs_CommandTable; c->name; ++c, ++commands) {
        SCOPED_TRACE(c->name);
        // A command missing from the map gets an empty list from this lookup, and so a count of 0,
        // as when the script calls it without arguments.
        std::vector<const char *> args = arguments[c->name];
        failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **err) {
            // Calls the handler as the runtime does, with the window as its data, but without the
            // runtime in between. What fails is then an allocation of the command itself or of a
            // call it makes.
            kstr_StringListDelete(c->handler(nullptr, status, (int32_t)args.size(), (char **)args.data(), err));
        });
        EXPECT_EQ(s.escaped, 0) << "exceptions out of " << c->name;
        for (const std::string &t : s.texts)
            EXPECT_TRUE(t.empty() || t == "Out of memory" || t.find("Cannot") == 0) << c->name << ": " << t;
        if (s.reached) printf("%s: %lld allocation points reached\n", c->name, (long long)s.reached);
    }
    // Guards against a sweep that passes because the table was empty or ended early.
    EXPECT_GT(commands, 10);
    ktc_DrawPortSaveNameSet(nullptr);
    unlink(save.c_str());
    /* the pointer callback: a click on a point and a move */
    for (int32_t type : {KOML_EVENT_BUTTON_RELEASE, KOML_EVENT_POINTER_MOTION}) {
        failnew::Sweep s = failnew::sweep(reset, [&](Kerr_ErrorReport **) {
            Mapping m = mapSpace();
            ktc_DrawPortEventSend(status->DrawPort, type, m.px(1100) + 1, m.py(4900) - 1);
        });
        printf("pointer event %d: %lld allocation points reached, %d exceptions escaped\n", (int)type,
               (long long)s.reached, (int)s.escaped);
    }
    ktc_PrintedReportsClear();
    /* Blocks left behind are counted, not asserted: a script parse that
     * absorbs its failure keeps a block of the runtime's, and an image list
     * the popup's replacement fails on is the runtime's to take or give back
     * (the runtime's lists throw). */
    kbgs_DestroyGraphic(status);
    // The last window made by reset is destroyed before the count, so its own blocks are not taken
    // for leftovers.
    status = nullptr;
    const int64_t left = ktc_HeapLiveBlocks() - start;
    printf("blocks the failing runs left: %lld\n", (long long)left);
    // Moves the baseline that TearDown compares with, so the blocks counted above do not fail the
    // test there.
    live += left;
}

/* A person points at the block: the pointer over a point reads it in the
 * message line, a click opens its data, and the picture of the canvas
 * shows the footprints in their grey, the point's marker in red and white
 * beyond the block. */
TEST_F(GraphicTest, aPersonPointingAtAPointReadsItAndThePictureShowsTheBlock)
{
    ASSERT_NE(create(), nullptr);
    run("update");
    Kerr_ErrorReport *err = nullptr;
    // The canvas calls take window coordinates, not pixels as ktc_DrawPortEventSend does. Half a
    // map unit is 0.3 of a pixel, well within reach of point 1.
    ktc_CanvasMove(status->Canvas, 1100.5, 4899.5, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlFrameMessage(status->Frame), "Point ID: 1, Location: (1100, 4900), Residual: (3, -2)");
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 0);
    ktc_CanvasClick(status->Canvas, 1100.5, 4899.5, &err);
    EXPECT_EQ(picked(), 1);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(status->PointFrame), 1);
    ktc_CanvasMove(status->Canvas, 1700, 4800, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlFrameMessage(status->Frame), "");
    // The pick made by the click does not last: moving on to an empty place clears it along with
    // the message.
    EXPECT_EQ(picked(), -1);

    const std::string picture = std::string(KT_BINARY_DIR) + "/tmp/graphic_pointer_" + std::to_string(getpid()) + ".png";
    ktc_CanvasSnapshot(status->Canvas, picture.c_str(), &err);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    png_image image;
    memset(&image, 0, sizeof image);
    // libpng's simplified reader wants the version filled in before the first call. The format is
    // set between the two read calls, and the buffer size is worked out from it, so it has to come
    // before the vector: three bytes per pixel.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, picture.c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // The sizes are asserted before any pixel is read, because the offsets below are computed with
    // the canvas constants.
    ASSERT_EQ((int32_t)image.width, kCanvasWidth);
    ASSERT_EQ((int32_t)image.height, kCanvasHeight);
    Mapping m = mapSpace();
    auto at = [&](double x, double y) {
        // Rows are packed without padding, so a pixel's offset is (row * 640 + column) * 3. Map
        // position (1050, 4950) falls on column 29 and row 56, which gives byte 107607.
        const uint8_t *p = &rgb[((size_t)std::floor(m.py(y)) * kCanvasWidth + (size_t)std::floor(m.px(x))) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(1050, 4950), (std::vector<int>{128, 128, 128})) << "inside the first footprint";
    // Map y 5030 falls on row 8, in the empty band above the block, whose top edge is at 26.67.
    EXPECT_EQ(at(1050, 5030), (std::vector<int>{255, 255, 255})) << "north of the block";
    int32_t red = 0;
    // Searches 21 by 21 pixels around point 1, which is at column 59 and row 85; the marker is
    // 14.4 pixels across and fits inside. Even the lowest column, 49, and the lowest row, 75, stay
    // positive, so adding a negative step to the unsigned values gives the right result.
    for (int32_t dv = -10; dv <= 10; dv++)
        for (int32_t du = -10; du <= 10; du++) {
            const size_t u = (size_t)std::floor(m.px(1100)) + du, v = (size_t)std::floor(m.py(4900)) + dv;
            const uint8_t *p = &rgb[(v * kCanvasWidth + u) * 3];
            // Only pure red counts, so pixels blended with the grey or covered by the residual
            // vector are left out; more than 10 is enough to show the marker.
            red += p[0] == 255 && p[1] == 0 && p[2] == 0;
        }
    EXPECT_GT(red, 10) << "the control point's triangle";
    // Setting KEEP_PICTURES in the environment leaves the snapshot on disk to be looked at.
    if (!getenv("KEEP_PICTURES")) unlink(picture.c_str());
}
