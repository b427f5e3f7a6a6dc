/*
 * A person's pointer and eyes on the viewers of a dialog: what a display
 * shows (fitted, zoomed, scrolled, auto-fitted) against a mapping worked
 * out here, clicks that reach picks or pick up, carry and put down
 * markers, refusals of what a person cannot point at, popup items by
 * title, and pictures of a known image read back pixel by pixel: grey,
 * colour from three layers, 16-bit stretched by the layer's statistics,
 * and markers drawn where they lie.
 */
#include "host/displaylib/kdis.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_testctl.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kvue.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/hostcore/tests/support/png_read.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the callbacks reported, in order of arrival. The positions are flat, two numbers an event:
// event i lies at 2 * i and 2 * i + 1.
struct Seen {
    std::vector<std::string> events;
    std::vector<double> positions;
};

// Serves picks and markers alike. The client data must be the Seen given at registration, and that
// object has to outlive the pick or marker that holds it.
int32_t recordCallback(Kvue_Connection *, int32_t object, void *callData, int32_t event, void *clientData,
                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    auto *seen = static_cast<Seen *>(clientData);
    const double *at = static_cast<const double *>(callData);
    // Written as "object:event", so that one comparison checks who called, with what event and in
    // which order.
    seen->events.push_back(std::to_string(object) + ":" + std::to_string(event));
    seen->positions.push_back(at[0]);
    seen->positions.push_back(at[1]);
    return 0;
}

// Joins the whole chain of reports, from the outermost to its first cause, so that a test can look
// for the words of an inner report under a wrapper such as "The click on main was not taken". Null
// gives an empty string.
std::string textOf(const Kerr_ErrorReport *r)
{
    std::string s;
    for (; r; r = kerr_ErrorReportPrevious(r)) s += std::string(kerr_ErrorReportText(r)) + " | ";
    return s;
}

// Gives each test freshly written images, its own parsed dialog with the frame on screen, and the
// viewer connection. Tests call display() to put an image into one of the dialog's viewers.
class PointerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Lets the bare name rc_viewer.oml be found, so it has to be set before
        // kdis_InitWithScript runs below.
        setenv("TARVEX_OML_PATH", KT_SOURCE_DIR "/host/displaylib", 1);
        const char *dir = getenv("TARVEX_TMPDIR");
        // The process id keeps test processes that run at the same time out of each other's files.
        base = std::string(dir ? dir : "/tmp") + "/kdis_pointer_" + std::to_string(getpid());
        script = base + ".oml";
        FILE *f = fopen(script.c_str(), "w");
        // The sizes matter to the tests: main has the 2:1 shape of the images and is filled by
        // them, over is square and leaves room above and below, off is disabled, and the label is
        // a part that is no viewer.
        fputs("frame views {\n  viewer main width=200 height=100\n  viewer over width=50 height=50\n"
              "  viewer off width=80 height=80 disabled=1\n  label notaviewer\n}\n",
              f);
        fclose(f);
        /* 100 x 50 pixels: grey 2 x column + row; three layers of it for colour */
        Ktc_ImageLayer layers[3] = {};
        for (int k = 0; k < 3; k++) {
            layers[k].name = k == 0 ? "red" : k == 1 ? "green" : "blue";
            layers[k].width = 100;
            layers[k].height = 50;
            layers[k].pixelType = KPIX_U8;
            layers[k].layerType = 1;
            layers[k].pattern = KTC_IMAGE_RAMP;
            // Layer k holds 60 * k + column + 2 * row. The first one ends at 99 + 98 = 197 and
            // fits 8 bits.
            layers[k].a = 60.0 * k;
            layers[k].b = 1;
            layers[k].c = 2;
        }
        grey = base + "_grey.img";
        colour = base + "_colour.img";
        Kerr_ErrorReport *err = nullptr;
        // Only the first layer goes into the grey file, so its pixels equal the red of the colour
        // file.
        ktc_ImageWrite(grey.c_str(), layers, 1, nullptr, &err);
        ktc_ImageWrite(colour.c_str(), layers, 3, nullptr, &err);
        ASSERT_EQ(err, nullptr) << textOf(err);
        result = koml_ParseVa(nullptr, script.c_str(), nullptr, nullptr, KOML_BIND_END);
        ASSERT_NE(result, nullptr);
        frame = koml_PartFind(result, "views", nullptr);
        main = koml_PartFind(result, "views:main", nullptr);
        connection = kdis_InitWithScript("rc_viewer.oml", &err);
        ASSERT_NE(connection, nullptr) << textOf(err);
        // The clicks, moves and pictures below are refused while the frame is not shown.
        koml_FrameDisplay(frame, nullptr);
    }
    void TearDown() override
    {
        koml_ParseResultFree(result);
        // Not every test takes a picture; unlink on a missing file just fails, and its result is
        // ignored.
        for (const std::string &f : {script, grey, colour, base + ".png"}) unlink(f.c_str());
    }
    // Makes a display in the part and opens the file in it as a raster layer. The display id is
    // returned; the layer id, read from the first string of the answer, goes into the member
    // layer, or 0 when there is no answer.
    int32_t display(Koml_Part *part, const char *popup, const std::string &file)
    {
        Kerr_ErrorReport *err = nullptr;
        int32_t d = kdis_CreateDisplayWithPopupFromPart(connection, part, frame, popup, &err);
        Kstr_StringList *answer = kvue_ApplicationFunctionQuery(connection, d, &err, "kdis_MenuOpenLayer", "raster",
                                                                file.c_str(), (char *)nullptr);
        EXPECT_EQ(err, nullptr) << textOf(err);
        layer = answer && answer->count > 0 ? atoi(answer->strings[0]) : 0;
        kstr_StringListDelete(answer);
        return d;
    }
    std::string base, script, grey, colour;
    Koml_ParseResult *result = nullptr;
    Koml_Part *frame = nullptr, *main = nullptr;
    Kvue_Connection *connection = nullptr;
    // Belongs to the latest call of display(): a test with two displays that needs the first layer
    // again must save it before the second call.
    int32_t layer = 0;
};

} // namespace

/* A 100 x 50 image in a 200 x 100 display fits at two screen pixels an
 * image pixel; the centre of screen pixel (u, v) is image point
 * ((u + 0.5) / 2 - 0.5, (v + 0.5) / 2 - 0.5) about the image's centre. */
TEST_F(PointerTest, theViewFitsTheImageAndFollowsZoomScrollAndAutoFit)
{
    const int32_t d = display(main, "mainviewpopup", grey);
    EXPECT_EQ(ktc_VueDisplayOfPart(connection, main), d);
    // The six numbers map a screen pixel to the image: x = e[0] + e[1] * u + e[2] * v and y = e[3]
    // + e[4] * u + e[5] * v. Each row starts from the view the row before it left, so their order
    // counts.
    struct Case {
        const char *step; /* a viewer command, or "" */
        const char *argument;
        double expected[6];
    } cases[] = {
        {"", "", {-0.25, 0.5, 0, -0.25, 0, 0.5}},
        /* twice the scale about the image's centre (49.5, 24.5) */
        {"kdis_zoomin", nullptr, {49.5 + (0.5 - 100) * 0.25, 0.25, 0, 24.5 + (0.5 - 50) * 0.25, 0, 0.25}},
        /* scrolled to (10, 40): that point at the display's centre (100, 50) */
        {"kdis_menuscrolltowithlayer", "scroll", {10 + (0.5 - 100) * 0.25, 0.25, 0, 40 + (0.5 - 50) * 0.25, 0, 0.25}},
        /* Fit to Frame: the whole image again, centred */
        {"kdis_fit", nullptr, {-0.25, 0.5, 0, -0.25, 0, 0.5}},
    };
    for (const Case &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        // Scrolling is sent to the layer, while the zoom and fit commands go to the display.
        if (std::string(c.step) == "kdis_menuscrolltowithlayer")
            kvue_ApplicationFunctionCommand(connection, layer, &err, c.step, "file", "10", "40", (char *)nullptr);
        else if (*c.step)
            kvue_ApplicationFunctionCommand(connection, d, &err, c.step, (char *)nullptr);
        ASSERT_EQ(err, nullptr) << textOf(err);
        double s[6];
        EXPECT_EQ(ktc_VueDisplayView(connection, d, s, &err), layer);
        // After the scroll, for example, x starts at 10 - 99.5 * 0.25 = -14.875: the view may
        // reach past the image's left edge and is not pushed back.
        for (int k = 0; k < 6; k++) EXPECT_NEAR(s[k], c.expected[k], 1e-12) << c.step << " coefficient " << k;
    }
    /* an auto-fitted display shows the whole image whatever it was told */
    Kerr_ErrorReport *err = nullptr;
    // This call also moves the member layer on to the overview's image, so the scroll that follows
    // acts there and not on main.
    const int32_t o = display(koml_PartFind(result, "views:over", nullptr), "overviewpopup", grey);
    kvue_ApplicationFunctionCommand(connection, layer, &err, "kdis_menuscrolltowithlayer", "file", "90", "5",
                                    (char *)nullptr);
    // Switched on only after the scroll, to show that fitting overrides a position already set.
    kvue_DisplayEnableAutoFit(connection, o, &err);
    double s[6];
    ktc_VueDisplayView(connection, o, s, &err);
    EXPECT_NEAR(s[1], 2.0, 1e-12); /* 100 columns over 50 pixels */
    // The middle of 50 screen pixels is 24.5 and must show the image's middle (49.5, 24.5). That
    // puts s[0] at 0.5 and s[3] at -24.5, so the 50 rows fill only the middle 25 screen rows.
    EXPECT_NEAR(s[0] + s[1] * 24.5, 49.5, 1e-12);
    EXPECT_NEAR(s[3] + s[5] * 24.5, 24.5, 1e-12);
}

TEST_F(PointerTest, aClickReachesThePicksOrCarriesTheMarkerUnderIt)
{
    const int32_t d = display(main, "mainviewpopup", grey);
    Seen seen;
    Kerr_ErrorReport *err = nullptr;
    const int32_t pick = kvue_PickCreate(connection, d, layer, 0, recordCallback, &seen, &err);
    // Without this the pick takes map coordinates and the click is refused, as the first case of
    // the next test shows.
    kvue_PickSetCoordType(connection, pick, 1, &err);
    EXPECT_EQ(ktc_DisViewerClick(main, 12.25, 30.5, &err), KTC_POINTER_PICK);
    ASSERT_EQ(seen.events, std::vector<std::string>{std::to_string(pick) + ":0"});
    // The point arrives with its fractions, not rounded to a pixel.
    EXPECT_EQ(seen.positions, (std::vector<double>{12.25, 30.5}));
    // With the pick gone, a click beside the marker has nothing left to reach and gives
    // KTC_POINTER_NOTHING.
    kvue_PickDestroy(connection, pick, &err);

    /* a marker at (40, 20): a click two screen pixels off picks it up, a
     * move carries it, a click puts it down */
    const int32_t marker =
        kvue_SelectorCreateAlt(connection, d, layer, "#1", 2, 1, 40, 20, "#1", "gcp_select.icon", 1, &err);
    // As the expected events below show, 0 comes when the marker is picked up, 2 when it moves and
    // 1 when it is put down.
    for (int event : {0, 1, 2}) kvue_AddCallback(connection, marker, event, recordCallback, &seen, &err);
    // Empties the record of the pick's event; the object keeps its address, so the callbacks just
    // registered still write into it.
    seen = Seen();
    // The view shows two screen pixels an image pixel: 3.5 columns off are seven screen pixels and
    // miss, while the next click, one column off, is two and hits.
    EXPECT_EQ(ktc_DisViewerClick(main, 43.5, 20, &err), KTC_POINTER_NOTHING) << "seven screen pixels away";
    EXPECT_EQ(ktc_DisViewerClick(main, 41, 20, &err), KTC_POINTER_GRAB);
    EXPECT_EQ(ktc_VuePointerHeld(connection), marker);
    EXPECT_EQ(ktc_DisViewerMove(main, 45, 22, &err), KTC_POINTER_CARRY);
    EXPECT_EQ(ktc_DisViewerClick(main, 46, 23, &err), KTC_POINTER_RELEASE);
    EXPECT_EQ(ktc_VuePointerHeld(connection), 0);
    const std::string m = std::to_string(marker);
    // The click that puts the marker down first moves it to the clicked point, so it gives two
    // events, 2 and then 1.
    EXPECT_EQ(seen.events, (std::vector<std::string>{m + ":0", m + ":2", m + ":2", m + ":1"}));
    // Picking up reports the marker's own place (40, 20), not the clicked (41, 20): the marker
    // does not jump to the pointer.
    EXPECT_EQ(seen.positions, (std::vector<double>{40, 20, 45, 22, 46, 23, 46, 23}));
    double x, y;
    ktc_VueSelectorPosition(connection, marker, &x, &y);
    EXPECT_EQ(x, 46);
    EXPECT_EQ(y, 23);
    /* a marker destroyed while held is held no more */
    EXPECT_EQ(ktc_DisViewerClick(main, 46, 23, &err), KTC_POINTER_GRAB);
    kvue_SelectorDestroy(connection, marker, &err);
    EXPECT_EQ(ktc_VuePointerHeld(connection), 0);
    // Neither marker nor pick is left at this point, so the same click that grabbed a moment ago
    // now does nothing.
    EXPECT_EQ(ktc_DisViewerClick(main, 46, 23, &err), KTC_POINTER_NOTHING);
    EXPECT_EQ(err, nullptr) << textOf(err);
}

TEST_F(PointerTest, whatAPersonCannotPointAtIsRefusedAndNothingHappens)
{
    const int32_t d = display(main, "mainviewpopup", grey);
    Seen seen;
    Kerr_ErrorReport *err = nullptr;
    // Left in its first coordinate type on purpose: the first case needs a pick that a click in
    // image coordinates cannot serve.
    const int32_t pick = kvue_PickCreate(connection, d, layer, 0, recordCallback, &seen, &err);
    // Each act makes one refused call; text is a piece of wording that must occur somewhere in its
    // chain of reports.
    struct Case {
        const char *what;
        std::function<int32_t(Kerr_ErrorReport **)> act;
        const char *text;
    } cases[] = {
        {"a pick of map coordinates", [&](Kerr_ErrorReport **e) { return ktc_DisViewerClick(main, 5, 5, e); },
         "takes map coordinates"},
        {"a point beyond the view", [&](Kerr_ErrorReport **e) { return ktc_DisViewerClick(main, 100.5, 5, e); },
         "it shows columns -0.5 to 99.5 and rows -0.5 to 49.5"},
        {"not a number", [&](Kerr_ErrorReport **e) { return ktc_DisViewerMove(main, NAN, 5, e); }, "is not in view"},
        {"a label",
         [&](Kerr_ErrorReport **e) {
             return ktc_DisViewerClick(koml_PartFind(result, "views:notaviewer", nullptr), 5, 5, e);
         },
         "is a label, not a viewer"},
        {"a viewer without a display",
         [&](Kerr_ErrorReport **e) {
             // Only main was given a display in this test, so over is a usable viewer with nothing
             // in it.
             return ktc_DisViewerClick(koml_PartFind(result, "views:over", nullptr), 5, 5, e);
         },
         "shows no display"},
        {"a disabled viewer",
         [&](Kerr_ErrorReport **e) { return ktc_DisViewerClick(koml_PartFind(result, "views:off", nullptr), 5, 5, e); },
         "cannot be used now"},
        {"the frame taken off the screen",
         [&](Kerr_ErrorReport **e) {
             // The frame comes off only for this click and is shown again before the result is
             // returned, because the popup choices after the loop need it on screen.
             koml_FrameRemove(frame, nullptr);
             int32_t r = ktc_DisViewerClick(main, 5, 5, e);
             koml_FrameDisplay(frame, nullptr);
             return r;
         },
         "is not shown"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.act(&err), -1) << c.what;
        EXPECT_NE(textOf(err).find(c.text), std::string::npos) << c.what << ": " << textOf(err);
        // Each case starts without a report, so the text found belongs to its own call.
        kerr_DeleteErrorReportEx(&err);
    }
    // The pick was there during all the cases, so an empty record shows that no refused click got
    // through to it.
    EXPECT_TRUE(seen.events.empty());
    /* the popup's items by their titles, or names; an unknown one refused */
    ktc_DisViewerPopup(main, "Zoom In", &err);
    ktc_DisViewerPopup(main, "zoomin", &err);
    EXPECT_EQ(err, nullptr) << textOf(err);
    double affine[6];
    ktc_VueDisplayAffine(connection, d, affine);
    // One zoom in doubles the scale, so 4 shows that both choices ran, the one by title and the
    // one by name.
    EXPECT_EQ(affine[0], 4);
    ktc_DisViewerPopup(main, "Paint", &err);
    // The unmatched name is passed on as it was given, and the words come from the inner report of
    // ktc_DisPopupChoose, which textOf reaches through the chain.
    EXPECT_NE(textOf(err).find("has no item Paint"), std::string::npos) << textOf(err);
    kerr_DeleteErrorReportEx(&err);
    kvue_PickDestroy(connection, pick, &err);
}

TEST_F(PointerTest, aPictureShowsTheImageGreyOrInColourWithItsMarkers)
{
    const std::string picture = base + ".png";
    Kerr_ErrorReport *err = nullptr;
    double s[6];
    /* grey, two screen pixels an image pixel: pixel (u, v) shows image pixel (u / 2, v / 2) */
    const int32_t d = display(main, "mainviewpopup", grey);
    // Image point (70, 10) lies at screen ((70 + 0.5) * 2 - 0.5, (10 + 0.5) * 2 - 0.5) = (140.5,
    // 20.5), drawn about pixel (141, 21).
    kvue_SelectorCreateAlt(connection, d, layer, "#7", 2, 1, 70, 10, "#7", "gcp_select.icon", 1, &err);
    ktc_DisViewerSnapshot(main, picture.c_str(), s, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(pngRead(picture, &w, &h, &rgb));
    ASSERT_EQ(w, 200);
    ASSERT_EQ(h, 100);
    // Mismatches are counted and asserted once, so that a broken picture gives one failure and not
    // up to 20000.
    int32_t wrong = 0;
    for (int32_t v = 0; v < h; v++)
        for (int32_t u = 0; u < w; u++) {
            const uint8_t *p = &rgb[((size_t)v * w + u) * 3];
            // Two bars, each 23 pixels long and 3 wide. They are left out of the comparison except
            // for their common centre, which must still show the image.
            const bool cross = (std::abs(u - 141) <= 11 && std::abs(v - 21) <= 1) ||
                               (std::abs(v - 21) <= 11 && std::abs(u - 141) <= 1);
            if ((cross && (u != 141 || v != 21)) || (u >= 146 && u <= 160 && v >= 8 && v <= 16))
                continue; /* marker, label */
            // The integer divisions pair the screen pixels: u = 6 and 7 both show column 3. At (7,
            // 4) the grey is 3 + 2 * 2 = 7.
            const int expected = u / 2 + 2 * (v / 2);
            if (p[0] != expected || p[1] != expected || p[2] != expected) wrong++;
        }
    EXPECT_EQ(wrong, 0);
    /* the marker's cross in red about screen (141, 21), open at its centre */
    const uint8_t *arm = &rgb[((size_t)21 * w + 141 + 6) * 3];
    EXPECT_EQ(arm[0], 255);
    EXPECT_EQ(arm[1], 0);

    /* colour, zoomed in about (10, 40): red, green and blue from the three layers */
    koml_ParseResultFree(result);
    result = koml_ParseVa(nullptr, script.c_str(), nullptr, nullptr, KOML_BIND_END);
    frame = koml_PartFind(result, "views", nullptr);
    main = koml_PartFind(result, "views:main", nullptr);
    koml_FrameDisplay(frame, nullptr);
    const int32_t c = display(main, "mainviewpopup", colour);
    kvue_ApplicationFunctionCommand(connection, c, &err, "kdis_zoomin", (char *)nullptr);
    // Uses the layer that display() has just set, the first one of the colour image.
    kvue_ApplicationFunctionCommand(connection, layer, &err, "kdis_menuscrolltowithlayer", "file", "10", "40",
                                    (char *)nullptr);
    ktc_DisViewerSnapshot(main, picture.c_str(), s, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    ASSERT_TRUE(pngRead(picture, &w, &h, &rgb));
    wrong = 0;
    int32_t outside = 0;
    for (int32_t v = 0; v < h; v++)
        for (int32_t u = 0; u < w; u++) {
            const uint8_t *p = &rgb[((size_t)v * w + u) * 3];
            // The mapping comes from the snapshot call itself, so the picture is checked against
            // the view reported along with it.
            const double x = s[0] + s[1] * u + s[2] * v, y = s[3] + s[4] * u + s[5] * v;
            // Pixel centres lie at whole numbers, so rounding gives the pixel. Here x runs from
            // -14.875 in steps of 0.25 and y from 27.625, so neither falls on a half, where
            // rounding would be in doubt.
            const int32_t cx = (int32_t)std::lround(x), cy = (int32_t)std::lround(y);
            // An image pixel reaches half a pixel to each side of its centre, hence the limits
            // -0.5, 99.5 and 49.5. Screen pixels beyond them must show the plain background
            // colour.
            if (x < -0.5 || y < -0.5 || x >= 99.5 || y >= 49.5) {
                outside++;
                if (p[0] != 48 || p[1] != 48 || p[2] != 64) wrong++;
                continue;
            }
            const int base = cx + 2 * cy;
            // The layers are 60 apart, so the three channels differ at every pixel and a swapped
            // pair would be noticed. The highest value in view is 35 + 98 + 120 = 253.
            if (p[0] != base || p[1] != std::min(255, base + 60) || p[2] != std::min(255, base + 120)) wrong++;
        }
    EXPECT_EQ(wrong, 0);
    // Makes sure that the background comparison above has really run.
    EXPECT_GT(outside, 0) << "rows past 49.5 lie below the image";
}

TEST_F(PointerTest, sixteenBitPixelsAreStretchedOverTheLayersStatistics)
{
    // Zeroing leaves c at 0, so the rows are all alike and one row of the picture is enough to
    // check.
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = 100;
    l.height = 50;
    l.pixelType = KPIX_U16;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_RAMP;
    l.a = 1000;
    l.b = 100; /* 1000 .. 10900 across the columns */
    const std::string wide = base + "_wide.img", picture = base + ".png";
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(wide.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *layer16 = kimg_LayerOpen((wide + "(:band)").c_str(), nullptr, &err, 0);
    // Computed, and the layer closed, before the display opens the file, because the lowest and
    // highest values, 1000 and 10900, set the stretch.
    kimg_LayerComputeStatistics(layer16, &err);
    kimg_LayerClose(layer16, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    display(main, "mainviewpopup", wide);
    double s[6];
    ktc_DisViewerSnapshot(main, picture.c_str(), s, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(pngRead(picture, &w, &h, &rgb));
    for (int32_t column : {0, 37, 99}) {
        // The stretch takes 1000 to 0 and 10900 to 255. Column 37 holds 4700, so 3700 / 9900 * 255
        // = 95.3 gives 95.
        const int expected = (int)std::lround(column * 100.0 / 9900.0 * 255.0);
        // A column covers two screen pixels and the left one is read; the first and last columns
        // test both ends of the stretch.
        EXPECT_EQ(rgb[((size_t)10 * w + 2 * column) * 3], expected) << "column " << column;
    }
    // TearDown removes only the fixture's own files, so the extra image goes here.
    unlink(wide.c_str());
}

/* 2000 x 1000 pixels in a 200 x 100 display: each screen pixel covers ten
 * image pixels a side and is read from the stored reduced layer of eight,
 * its grey the ramp's mean over the pixels it covers. */
TEST_F(PointerTest, aCoarseViewReadsAReducedLayerAndShowsTheMeanItCovers)
{
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = 2000;
    l.height = 1000;
    l.pixelType = KPIX_U8;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_RAMP;
    // The largest value is 0.1 * 1999 + 0.05 * 999 = 249.85, so the ramp stays within 8 bits.
    l.b = 0.1; /* 0 .. 200 across */
    l.c = 0.05;
    const std::string large = base + "_large.img", picture = base + ".png";
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(large.c_str(), &l, 1, nullptr, &err);
    Kimg_Layer *full = kimg_LayerOpen((large + "(:band)").c_str(), nullptr, &err, 0);
    kimg_LayerComputeReducedLayers(full, nullptr, 0, 100, &err);
    kimg_LayerClose(full, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    // Taken after the reduced layers are built, since building them reads blocks too; only opening
    // the display and drawing the picture count.
    const int64_t before = ktc_ImageBlocksRead();
    display(main, "mainviewpopup", large);
    double s[6];
    ktc_DisViewerSnapshot(main, picture.c_str(), s, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    /* the reduced layer of 250 x 125 pixels is one block; the full one 32 */
    EXPECT_LE(ktc_ImageBlocksRead() - before, 4);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(pngRead(picture, &w, &h, &rgb));
    double worst = 0;
    // A sparse grid suffices for a smooth ramp; the margin of five keeps the edge pixels out.
    for (int32_t v = 5; v < h - 5; v += 7)
        for (int32_t u = 5; u < w - 5; u += 7) {
            // The terms s[2] and s[4] are left out because the view is not turned, so x depends on
            // u alone and y on v alone.
            const double x = s[0] + s[1] * u, y = s[3] + s[5] * v;
            worst = std::fmax(worst, std::fabs(rgb[((size_t)v * w + u) * 3] - (0.1 * x + 0.05 * y)));
        }
    // The ramp rises by 1 grey over the ten columns of a screen pixel and by 0.5 over its ten
    // rows, so reading about a pixel's width off would already use up the tolerance.
    EXPECT_LT(worst, 1.5);
    unlink(large.c_str());
}

/* 3000 x 1500 pixels with no reduced layers in a 200 x 100 display: each
 * screen pixel covers fifteen image pixels a side; it still shows the
 * ramp's grey there, from samples of the full layer. */
TEST_F(PointerTest, aCoarseViewOfALayerWithoutReducedLayersSamplesIt)
{
    Ktc_ImageLayer l = {};
    l.name = "band";
    l.width = 3000;
    l.height = 1500;
    l.pixelType = KPIX_U8;
    l.layerType = 1;
    l.pattern = KTC_IMAGE_RAMP;
    // The largest value is 0.06 * 2999 + 0.04 * 1499 = 239.9, again within 8 bits.
    l.b = 0.06; /* 0 .. 180 across */
    l.c = 0.04;
    const std::string large = base + "_bare.img", picture = base + ".png";
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageWrite(large.c_str(), &l, 1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    // The file was written without a call to kimg_LayerComputeReducedLayers, unlike in the test
    // above, so the picture has to come from the full layer.
    display(main, "mainviewpopup", large);
    double s[6];
    ktc_DisViewerSnapshot(main, picture.c_str(), s, &err);
    ASSERT_EQ(err, nullptr) << textOf(err);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(pngRead(picture, &w, &h, &rgb));
    double worst = 0;
    for (int32_t v = 3; v < h - 3; v += 5)
        for (int32_t u = 3; u < w - 3; u += 5) {
            const double x = s[0] + s[1] * u, y = s[3] + s[5] * v;
            worst = std::fmax(worst, std::fabs(rgb[((size_t)v * w + u) * 3] - (0.06 * x + 0.04 * y)));
        }
    // A sample from the corner of the area a screen pixel covers is off by 7.5 * 0.06 + 7.5 * 0.04
    // = 0.75 grey; rounding to a whole grey adds up to 0.5, which makes 1.25.
    EXPECT_LT(worst, 1.5);
    unlink(large.c_str());
}
