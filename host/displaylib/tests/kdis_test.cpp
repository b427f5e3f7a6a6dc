/*
 * The headless viewer as the fiducial views use it: displays made inside
 * viewer parts with the library's popup menus, commands and queries with
 * their log, layers opened from files, links, the view transform, markers
 * dragged by a person, picks, and a display closed from the viewer.
 */
#include "host/displaylib/kdis.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kvue.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/koml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Shared record the callbacks write to: a test passes its address as client data and compares both
// lists afterwards. Marker and pick callbacks append x and then y, so two events give four numbers
// in positions. The viewer holds a plain pointer, so a Seen must outlive the callbacks registered
// with it.
struct Seen {
    std::vector<std::string> events;
    std::vector<double> positions;
};

int32_t markerCallback(Kvue_Connection *, int32_t object, void *callData, int32_t event, void *clientData,
                       Kerr_ErrorReport **err)
{
    // The report pointer is cleared on entry, as in the other callbacks here, so a leftover report
    // is not taken for a failure of this call.
    KERR_CLEAR(err);
    auto *seen = static_cast<Seen *>(clientData);
    const double *at = static_cast<const double *>(callData);
    // The event number goes into the text so that one function can serve grab, move and release
    // and the test can still tell their order.
    seen->events.push_back("marker " + std::to_string(event));
    seen->positions.push_back(at[0]);
    seen->positions.push_back(at[1]);
    return 0;
}

int32_t closeCallback(Kvue_Connection *, int32_t object, void *callData, int32_t event, void *clientData,
                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The call data is left unread, since a close is recorded by its number alone and adds nothing
    // to positions.
    static_cast<Seen *>(clientData)->events.push_back("close " + std::to_string(event));
    // The marker and pick callbacks return 0, this one 1; the close test expects the display to be
    // gone afterwards.
    return 1;
}

int32_t pickCallback(Kvue_Connection *, int32_t object, void *callData, int32_t event, void *clientData,
                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    auto *seen = static_cast<Seen *>(clientData);
    const double *point = static_cast<const double *>(callData);
    // The event number is left out here, so the expected text is plain "pick" whatever number
    // arrives.
    seen->events.push_back("pick");
    seen->positions.push_back(point[0]);
    seen->positions.push_back(point[1]);
    return 0;
}

// Receives neither connection nor object, so the client data is its one way to tell the test that
// it ran.
int32_t pickDone(void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    static_cast<Seen *>(clientData)->events.push_back("done");
    return 0;
}

// Gives each test its own parsed frame and temporary files. Displays sit in parts that belong to
// the parse result, so test bodies destroy their displays themselves, before TearDown frees that
// result.
class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The last argument makes setenv replace a value inherited from the environment, so the
        // run does not depend on the caller's settings. It comes before the parse and the viewer
        // start, so both run with it in place.
        setenv("TARVEX_OML_PATH", KT_SOURCE_DIR "/host/displaylib", 1);
        const char *dir = getenv("TARVEX_TMPDIR");
        // The process id keeps test processes that run at the same time from writing each other's
        // files. Tests within one process share the names, which works because SetUp rewrites the
        // files and TearDown removes them.
        std::string base = std::string(dir ? dir : "/tmp") + "/kdis_" + std::to_string(getpid());
        script = base + ".oml";
        image = base + ".img";
        FILE *f = fopen(script.c_str(), "w");
        // Part paths follow this nesting, as in warppropframe:views:viewmain. Only viewmain has a
        // size, which the size test expects back as 400 by 300, and the label is there as a part
        // that must be refused as a viewer.
        fputs("frame warppropframe {\n  group views {\n    viewer viewmain width=400 height=300\n"
              "    viewer viewover\n    viewer viewdetail\n  }\n  label notaviewer\n}\n",
              f);
        fclose(f);
        f = fopen(image.c_str(), "w");
        // The tests check the layer's id, path and display, not its pixels, so a few bytes of text
        // do as an image.
        fputs("pixels", f);
        fclose(f);
        result = koml_ParseVa(nullptr, script.c_str(), nullptr, nullptr, KOML_BIND_END);
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
        // the files above are removed. It also stops here before a missing result is searched for
        // the frame.
        ASSERT_NE(result, nullptr);
        frame = koml_PartFind(result, "warppropframe", nullptr);
        Kerr_ErrorReport *err = nullptr;
        connection = kdis_InitWithScript("rc_viewer.oml", &err);
        ASSERT_NE(connection, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        // Entries are later read by index from 0 and counted exactly, so whatever starting the
        // viewer may have logged has to go first.
        ktc_VueLogClear(connection);
    }
    void TearDown() override
    {
        koml_ParseResultFree(result);
        unlink(script.c_str());
        unlink(image.c_str());
    }
    // Returns the new display's id, which the caller must destroy. The checks inside are not
    // fatal, so after a failure the test goes on with whatever id came back; refused creations are
    // expected to give 0.
    int32_t display(const char *path, const char *popup)
    {
        Kerr_ErrorReport *err = nullptr;
        int32_t d = kdis_CreateDisplayWithPopupFromPart(connection, koml_PartFind(result, path, nullptr), frame,
                                                        popup, &err);
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
        return d;
    }
    int32_t openLayer(int32_t d)
    {
        Kerr_ErrorReport *err = nullptr;
        // The arguments are variadic, so the null that ends them is cast to give it the same
        // pointer type as the strings before it.
        Kstr_StringList *answer =
            kvue_ApplicationFunctionQuery(connection, d, &err, "kdis_MenuOpenLayer", "raster", image.c_str(), (char *)nullptr);
        EXPECT_EQ(err, nullptr);
        // The answer's first string is the layer id in decimal. A missing or empty answer gives 0,
        // and so does text that is no number, which callers can tell from a real id because those
        // are above 0.
        int32_t layer = answer && answer->count > 0 ? atoi(answer->strings[0]) : 0;
        kstr_StringListDelete(answer);
        return layer;
    }
    std::string script, image;
    Koml_ParseResult *result = nullptr;
    Koml_Part *frame = nullptr;
    Kvue_Connection *connection = nullptr;
};

TEST_F(ViewerTest, displaysSitInTheirPartsWithTheirPopups)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t over = display("warppropframe:views:viewover", "overviewpopup");
    int32_t detail = display("warppropframe:views:viewdetail", "detailviewpopup");
    ASSERT_GT(main, 0);
    EXPECT_NE(main, over);
    EXPECT_NE(over, detail);
    // This compares addresses: the viewer must hold the very part that the lookup finds in the
    // parse result, not an equal one.
    EXPECT_EQ(ktc_VueDisplayPart(connection, main), koml_PartFind(result, "warppropframe:views:viewmain", nullptr));
    EXPECT_STREQ(ktc_VueDisplayPopup(connection, detail), "detailviewpopup");
    // Each row breaks one thing only: the first pairs a good popup with a part that is no viewer,
    // the second a good part with an unknown popup. A refusal can so be traced to its cause.
    struct Refused {
        const char *path;
        const char *popup;
    } refused[] = {{"warppropframe:notaviewer", "mainviewpopup"}, {"warppropframe:views:viewmain", "nosuchpopup"}};
    for (const Refused &r : refused) {
        // A new pointer for each row, so a report from the first refusal cannot pass for one from
        // the second.
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(kdis_CreateDisplayWithPopupFromPart(connection, koml_PartFind(result, r.path, nullptr), frame, r.popup,
                                                      &err),
                  0);
        EXPECT_NE(err, nullptr) << r.path << " " << r.popup;
        kerr_DeleteErrorReportEx(&err);
    }
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kdis_CreateDisplayWithPopupFromPart(connection, nullptr, frame, "mainviewpopup", &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kdis_InitWithScript("no_such_viewer_script.oml", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    for (int32_t d : {main, over, detail}) kvue_DestroyDisplay(connection, d, nullptr);
}

TEST_F(ViewerTest, commandsAreLoggedAndLayersOpenFromFiles)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t detail = display("warppropframe:views:viewdetail", "detailviewpopup");
    Kerr_ErrorReport *err = nullptr;
    // Settings go to one display by id: main and detail get different ones, and each is read back
    // from the display it was sent to.
    kvue_ApplicationFunctionCommand(connection, main, &err, "menusetignoremap", "1", (char *)nullptr);
    kvue_ApplicationFunctionCommand(connection, main, &err, "kdis_menushowscrollbars", "0", (char *)nullptr);
    kvue_ApplicationFunctionCommand(connection, detail, &err, "kdis_setvirtualroam", "1", (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_VueDisplaySetting(connection, main, "kdis_menushowscrollbars"), "0");
    EXPECT_STREQ(ktc_VueDisplaySetting(connection, detail, "kdis_setvirtualroam"), "1");
    int32_t layer = openLayer(main);
    ASSERT_GT(layer, 0);
    // Commands take a single id that may name a display or a layer, as the calls above and below
    // show, so an id shared by both would be ambiguous.
    EXPECT_NE(layer, main) << "layer and display ids never collide";
    EXPECT_NE(layer, detail);
    EXPECT_EQ(ktc_VueLayerFile(connection, layer), image);
    EXPECT_EQ(ktc_VueLayerDisplay(connection, layer), main);
    // The command names the layer, but what scrolls is the display that holds it. The numbers
    // travel as text; 123.5 and 77.25 have exact binary forms, so the checks below can compare
    // without a tolerance.
    kvue_ApplicationFunctionCommand(connection, layer, &err, "kdis_menuscrolltowithlayer", "file", "123.500000",
                                    "77.250000", (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    double x = 0, y = 0;
    ASSERT_EQ(ktc_VueDisplayScroll(connection, main, &x, &y), 1);
    EXPECT_EQ(x, 123.5);
    EXPECT_EQ(y, 77.25);
    // Three settings, the query in openLayer and the scroll make five, in that order at indexes 0
    // to 4. Creating the displays adds no entry.
    ASSERT_EQ(ktc_VueLogCount(connection), 5);
    EXPECT_EQ(std::string(ktc_VueLogEntry(connection, 0)), std::to_string(main) + " menusetignoremap 1");
    // An entry is the object's id, the command and its arguments joined by single spaces, with the
    // argument text kept as sent, trailing zeros included.
    EXPECT_EQ(std::string(ktc_VueLogEntry(connection, 4)),
              std::to_string(layer) + " kdis_menuscrolltowithlayer file 123.500000 77.250000");
    /* refused: an unknown command, a scroll on a display, a missing file */
    kvue_ApplicationFunctionCommand(connection, main, &err, "selfdestruct", (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The same command succeeded above with the layer's id; only the kind of object differs, and
    // that is enough for a refusal.
    kvue_ApplicationFunctionCommand(connection, main, &err, "kdis_menuscrolltowithlayer", "file", "1", "2",
                                    (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(kvue_ApplicationFunctionQuery(connection, main, &err, "kdis_MenuOpenLayer", "raster", "/no/such.img",
                                            (char *)nullptr),
              nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kvue_CloseLayerNoSave(connection, layer);
    EXPECT_EQ(ktc_VueLayerExists(connection, layer), 0);
    kvue_DestroyDisplay(connection, main, nullptr);
    kvue_DestroyDisplay(connection, detail, nullptr);
}

TEST_F(ViewerTest, transformLinksAndFitting)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t over = display("warppropframe:views:viewover", "overviewpopup");
    int32_t detail = display("warppropframe:views:viewdetail", "detailviewpopup");
    double identity[6];
    ktc_VueDisplayAffine(connection, detail, identity);
    // A new display starts with scale 1 and no offset. Indexes 0 and 4 hold the scales, 2 and 5
    // the constants.
    EXPECT_EQ(std::vector<double>(identity, identity + 6), std::vector<double>({1, 0, 0, 0, 1, 0}));
    const double fourfold[6] = {4, 0, 0, 0, 4, 0};
    Kerr_ErrorReport *err = nullptr;
    kvue_SetAffineTransform(connection, detail, fourfold, 1, &err);
    double got[6];
    ktc_VueDisplayAffine(connection, detail, got);
    /* rows (coefficient of x, of y, constant): a view point (x, y) = (4 x, 4 y) */
    double x = 10, y = -3;
    // With x = 10 and y = -3 the first row gives 4 * 10 + 0 * -3 + 0 = 40, and the second 0 * 10 +
    // 4 * -3 + 0 = -12. Unequal inputs of opposite sign would show up swapped rows or columns.
    EXPECT_EQ(got[0] * x + got[1] * y + got[2], 40);
    EXPECT_EQ(got[3] * x + got[4] * y + got[5], -12);
    EXPECT_GT(kvue_LinkCreate(connection, main, detail, &err), 0);
    EXPECT_GT(kvue_LinkCreate(connection, over, main, &err), 0);
    EXPECT_EQ(ktc_VueLinked(connection, main, detail), 1);
    // Links have a direction: joining main to detail does not join detail to main.
    EXPECT_EQ(ktc_VueLinked(connection, detail, main), 0);
    kvue_FitToFrame(connection, over, &err);
    kvue_DisplayEnableAutoFit(connection, over, &err);
    // Read after both calls, so a count of 1 shows that switching auto fit on is not itself
    // counted as a fit.
    EXPECT_EQ(ktc_VueDisplayFitCount(connection, over), 1);
    EXPECT_EQ(ktc_VueDisplayAutoFit(connection, over), 1);
    kvue_DisplayDisableAutoFit(connection, over, &err);
    EXPECT_EQ(ktc_VueDisplayAutoFit(connection, over), 0);
    EXPECT_EQ(err, nullptr);
    // Only one end of the link is destroyed; main is still alive, so the link's absence below is
    // due to detail alone.
    kvue_DestroyDisplay(connection, detail, &err);
    EXPECT_EQ(ktc_VueLinked(connection, main, detail), 0) << "a link goes with its display";
    kvue_FitToFrame(connection, detail, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kvue_DestroyDisplay(connection, main, nullptr);
    kvue_DestroyDisplay(connection, over, nullptr);
}

TEST_F(ViewerTest, aDraggedMarkerSendsGrabMoveAndReleaseWithItsPosition)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t layer = openLayer(main);
    Kerr_ErrorReport *err = nullptr;
    int32_t marker = kvue_SelectorCreateAlt(connection, main, layer, "3", 2, 1, 40.5, 60.25, "3", "gcp_select.icon", 1, &err);
    ASSERT_GT(marker, 0);
    kvue_SelectorSetColor(connection, marker, 0, 255, 128, &err);
    double rgb[3];
    ktc_VueSelectorColor(connection, marker, rgb);
    // The second entry is green, on the same 0 to 255 scale that the setter takes.
    EXPECT_EQ(rgb[1], 255.0);
    EXPECT_STREQ(ktc_VueSelectorLabel(connection, marker), "3");
    Seen seen;
    // Registered in another order than the one they are sent in, so the sequence checked below
    // comes from the drag and not from registration.
    for (int32_t event : {KVUE_EVENT_GRAB, KVUE_EVENT_RELEASE, KVUE_EVENT_MOVE})
        kvue_AddCallback(connection, marker, event, markerCallback, &seen, &err);
    ASSERT_EQ(err, nullptr);
    // The result counts the callbacks sent: three here, and two further down once the move
    // callback is removed.
    EXPECT_EQ(ktc_VueSelectorDrag(connection, marker, 100, 200), 3);
    // Grab is 0, move 2 and release 1, so the numbers do not rise in the order of sending. Grab
    // carries the old position, 40.5 and 60.25; move and release both carry the new one, 100 and
    // 200.
    EXPECT_EQ(seen.events, std::vector<std::string>({"marker 0", "marker 2", "marker 1"}));
    EXPECT_EQ(seen.positions, std::vector<double>({40.5, 60.25, 100, 200, 100, 200}));
    double x, y;
    ktc_VueSelectorPosition(connection, marker, &x, &y);
    EXPECT_EQ(x, 100);
    kvue_SelectorMove(connection, marker, 1, 7, 8, &err);
    ktc_VueSelectorPosition(connection, marker, &x, &y);
    EXPECT_EQ(y, 8);
    kvue_RemoveCallback(connection, marker, KVUE_EVENT_MOVE, markerCallback, &seen, &err);
    EXPECT_EQ(ktc_VueSelectorDrag(connection, marker, 1, 1), 2);
    kvue_SelectorDestroy(connection, marker, &err);
    EXPECT_EQ(ktc_VueSelectorExists(connection, marker), 0);
    kvue_SelectorSetColor(connection, marker, 0, 0, 0, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kvue_DestroyDisplay(connection, main, nullptr);
}

TEST_F(ViewerTest, picksReportTheClickedPointAndAToolItsEnd)
{
    int32_t detail = display("warppropframe:views:viewdetail", "detailviewpopup");
    int32_t layer = openLayer(detail);
    Seen seen;
    Kerr_ErrorReport *err = nullptr;
    int32_t pick = kvue_PickCreate(connection, detail, layer, 0, pickCallback, &seen, &err);
    // The tool takes the same arguments as the plain pick plus a function for its end. Both write
    // to one Seen, so the order between them can be checked.
    int32_t tool = kvue_PickToolCreate(connection, detail, layer, 0, pickCallback, &seen, pickDone, &err);
    ASSERT_GT(pick, 0);
    ASSERT_GT(tool, 0);
    kvue_PickSetCoordType(connection, pick, 1, &err);
    EXPECT_EQ(ktc_VuePickCoordType(connection, pick), 1);
    EXPECT_EQ(ktc_VuePickClick(connection, pick, 12.5, 99.0), 1);
    EXPECT_EQ(ktc_VuePickToolEnd(connection, tool), 1);
    EXPECT_EQ(ktc_VuePickToolEnd(connection, pick), 0) << "a plain pick has no end";
    // One click and one tool end give exactly two events. The refused end on the plain pick adds
    // none, and "done" brings no position, so positions holds a single point.
    EXPECT_EQ(seen.events, std::vector<std::string>({"pick", "done"}));
    EXPECT_EQ(seen.positions, std::vector<double>({12.5, 99.0}));
    kvue_PickDestroy(connection, pick, &err);
    EXPECT_EQ(ktc_VuePickExists(connection, pick), 0);
    kvue_PickDestroy(connection, pick, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    /* closing the layer takes its picks */
    kvue_CloseLayerNoSave(connection, layer);
    EXPECT_EQ(ktc_VuePickExists(connection, tool), 0);
    kvue_DestroyDisplay(connection, detail, nullptr);
}

TEST_F(ViewerTest, closingADisplaySendsEventSeventeenThenDestroysIt)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    Seen seen;
    Kerr_ErrorReport *err = nullptr;
    kvue_AddCallback(connection, main, KVUE_EVENT_CLOSE, closeCallback, &seen, &err);
    EXPECT_EQ(ktc_VueCallbackCount(connection, main, KVUE_EVENT_CLOSE), 1);
    EXPECT_EQ(ktc_VueDisplayClose(connection, main), 1);
    EXPECT_EQ(seen.events, std::vector<std::string>({"close 17"}));
    // The close has already destroyed the display, which is why this test ends without destroying
    // it.
    EXPECT_EQ(ktc_VueDisplayExists(connection, main), 0);
    kvue_AddCallback(connection, main, KVUE_EVENT_CLOSE, closeCallback, &seen, &err);
    EXPECT_NE(err, nullptr) << "a destroyed display takes no callbacks";
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(ViewerTest, lookUpTablesSetOnALayerReadBack)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t layer = openLayer(main);
    /* a block that begins with the counts, then the viewer's 16 bytes */
    struct {
        // Entry i is the length of the i-th table passed to the call. Here 3 goes with the one
        // real table, and the zeros go with the three null ones.
        int32_t counts[4];
        // Only the first byte is given a value, 9; the rest are zero by initialization. That byte
        // is what shows the block survives the round trip.
        unsigned char info[16];
    } lut = {{3, 0, 0, 0}, {9}};
    const double table[3] = {0, 127.5, 255};
    Kerr_ErrorReport *err = nullptr;
    kvue_LayerSetLUT(connection, layer, 1, table, nullptr, nullptr, nullptr, &lut, &err);
    ASSERT_EQ(err, nullptr);
    int32_t count = 0;
    const double *back = ktc_VueLayerLUTGet(connection, layer, 0, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(back[1], 127.5);
    double *t[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t counts[4];
    unsigned char info[16];
    // Fills one pointer for each channel; the tables it hands out are the caller's to release with
    // kmsc_HeapFree, as the loop below does.
    kvue_LayerGetLUT(connection, layer, &t[0], &t[1], &t[2], &t[3], counts, info, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(t[0][2], 255.0);
    EXPECT_EQ(info[0], 9);
    for (double *p : t) kmsc_HeapFree(p);
    // Claims two entries for the second channel while its table stays null. Without the refusal
    // the setter would have to read through a null pointer.
    lut.counts[1] = 2;
    kvue_LayerSetLUT(connection, layer, 1, table, nullptr, nullptr, nullptr, &lut, &err);
    EXPECT_NE(err, nullptr) << "a channel with entries and no table";
    kerr_DeleteErrorReportEx(&err);
    kvue_DestroyDisplay(connection, main, nullptr);
}

TEST_F(ViewerTest, aFreeStandingViewerCanFailToConnect)
{
    kvue_ThisIsTheViewer(0);
    // Affects one call: the first kvue_Open below fails with a report, and the same call repeated
    // right after it succeeds.
    ktc_VueOpenFailNext();
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(kvue_Open("viewer", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    Kvue_Connection *viewer = kvue_Open("viewer", &err);
    ASSERT_NE(viewer, nullptr);
    int32_t d = kvue_CreateDisplay(viewer, 0, 0, 512, 512, &err);
    EXPECT_GT(d, 0);
    // A display made directly on the connection sits in no part, so there is none to return.
    EXPECT_EQ(ktc_VueDisplayPart(viewer, d), nullptr);
    EXPECT_EQ(kvue_CreateDisplay(viewer, 0, 0, 0, 512, &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    kvue_DestroyDisplay(viewer, d, nullptr);
    EXPECT_EQ(kvue_CreateDisplay(nullptr, 0, 0, 1, 1, &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(ViewerTest, aScrollCarriesAlongTheLinksToEveryFollowerOnce)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t over = display("warppropframe:views:viewover", "overviewpopup");
    int32_t detail = display("warppropframe:views:viewdetail", "detailviewpopup");
    // Shares detail's part but has an id of its own and no links. If a scroll were spread by part
    // rather than by link, this display would show it.
    int32_t lonely = display("warppropframe:views:viewdetail", "detailviewpopup");
    Kerr_ErrorReport *err = nullptr;
    kvue_LinkCreate(connection, over, main, &err);
    kvue_LinkCreate(connection, main, detail, &err);
    // The links now run from over to main to detail and back to over. A scroll that simply
    // followed them would go round without end, so it has to stop at a display it has already
    // reached.
    kvue_LinkCreate(connection, detail, over, &err); /* a ring ends */
    ASSERT_EQ(err, nullptr);
    int32_t layer = openLayer(over);
    kvue_ApplicationFunctionCommand(connection, layer, &err, "kdis_menuscrolltowithlayer", "file", "12.5", "7.25",
                                    (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    for (int32_t d : {over, main, detail}) {
        double x = 0, y = 0;
        ASSERT_EQ(ktc_VueDisplayScroll(connection, d, &x, &y), 1) << d;
        EXPECT_EQ(x, 12.5);
        EXPECT_EQ(y, 7.25);
    }
    // The result is 0 for a display that has not been scrolled, and null may be passed when the
    // coordinates are not wanted.
    EXPECT_EQ(ktc_VueDisplayScroll(connection, lonely, nullptr, nullptr), 0) << "not linked";
    for (int32_t d : {main, over, detail, lonely}) kvue_DestroyDisplay(connection, d, nullptr);
}

TEST_F(ViewerTest, aMarkerGoesWithItsCallbacksAndAHeldMarkerSendsOnlyItsMoves)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t layer = openLayer(main);
    Kerr_ErrorReport *err = nullptr;
    Seen seen;
    int32_t markers[2];
    // Two markers because they go by different routes: the first is destroyed directly, the second
    // disappears with its layer. Both must lose their callbacks.
    for (int32_t &marker : markers) {
        marker = kvue_SelectorCreateAlt(connection, main, layer, "1", 2, 1, 1, 2, "1", "gcp_select.icon", 1, &err);
        for (int32_t event : {KVUE_EVENT_GRAB, KVUE_EVENT_RELEASE, KVUE_EVENT_MOVE})
            kvue_AddCallback(connection, marker, event, markerCallback, &seen, &err);
    }
    ASSERT_EQ(err, nullptr);
    // Unlike a drag, a held move sends neither grab nor release, so one callback is counted
    // although three are registered. The marker itself still moves to the new point.
    EXPECT_EQ(ktc_VueSelectorHeldMove(connection, markers[0], 30, 40), 1);
    EXPECT_EQ(seen.events, std::vector<std::string>({"marker 2"}));
    EXPECT_EQ(seen.positions, std::vector<double>({30, 40}));
    double x, y;
    ktc_VueSelectorPosition(connection, markers[0], &x, &y);
    EXPECT_EQ(x, 30);
    kvue_SelectorDestroy(connection, markers[0], &err);
    EXPECT_EQ(ktc_VueCallbackCount(connection, markers[0], KVUE_EVENT_MOVE), 0);
    // A missing marker gives -1, which keeps it apart from a marker that exists but has no
    // callback to send, a count of 0.
    EXPECT_EQ(ktc_VueSelectorHeldMove(connection, markers[0], 1, 1), -1);
    kvue_CloseLayerNoSave(connection, layer);
    EXPECT_EQ(ktc_VueCallbackCount(connection, markers[1], KVUE_EVENT_GRAB), 0) << "closing the layer";
    kvue_DestroyDisplay(connection, main, nullptr);
}

TEST_F(ViewerTest, aDisplayKnowsItsSizeAndItsCreationCanBeMadeToFail)
{
    Kerr_ErrorReport *err = nullptr;
    int32_t d = kvue_CreateDisplay(connection, 0, 0, 512, 384, &err);
    int32_t w = 0, h = 0;
    ASSERT_EQ(ktc_VueDisplaySize(connection, d, &w, &h), 1);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 384);
    int32_t inPart = display("warppropframe:views:viewmain", "mainviewpopup");
    ktc_VueDisplaySize(connection, inPart, &w, &h);
    // No size was passed for this display; 400 by 300 comes from the viewer line in the script
    // written by SetUp.
    EXPECT_EQ(w, 400) << "sized to its part";
    EXPECT_EQ(h, 300);
    ktc_VueCreateDisplayFailNext();
    EXPECT_EQ(kvue_CreateDisplay(connection, 0, 0, 512, 512, &err), 0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    int32_t again = kvue_CreateDisplay(connection, 0, 0, 512, 512, &err);
    EXPECT_GT(again, 0) << "only the next one fails";
    EXPECT_EQ(ktc_VueDisplaySize(connection, 99999, &w, &h), 0);
    for (int32_t x : {d, inPart, again}) kvue_DestroyDisplay(connection, x, nullptr);
}

} // namespace

// Choosing the items leaves settings and scales changed on the displays, so the second half starts
// from a fit and compares fit counts by difference.
TEST_F(ViewerTest, everyPopupItemCanBeChosenAndFitAndZoomChangeTheExtent)
{
    int32_t main = display("warppropframe:views:viewmain", "mainviewpopup");
    int32_t over = display("warppropframe:views:viewover", "overviewpopup");
    int32_t detail = display("warppropframe:views:viewdetail", "detailviewpopup");
    /* every item of every popup runs without a report */
    struct Shown {
        int32_t display;
        const char *popup;
    } shown[] = {{main, "mainviewpopup"}, {over, "overviewpopup"}, {detail, "detailviewpopup"}};
    int32_t chosen = 0;
    for (const Shown &s : shown)
        for (int32_t i = 0; i < ktc_DisPopupItemCount(s.popup); ++i) {
            Kerr_ErrorReport *err = nullptr;
            ktc_DisPopupChoose(connection, s.display, ktc_DisPopupItem(s.popup, i), &err);
            EXPECT_EQ(err, nullptr) << s.popup << " " << ktc_DisPopupItem(s.popup, i) << ": "
                                    << (err ? kerr_ErrorReportText(err) : "");
            kerr_DeleteErrorReportEx(&err);
            ++chosen;
        }
    printf("viewer popup items chosen: %d\n", (int)chosen);
    // The loop passes silently if a popup reports no items, so the total is checked as well.
    // Adding or removing a popup item means changing this number.
    EXPECT_EQ(chosen, 8);

    /* zoom in doubles the scale, zoom out halves it, fit starts over */
    double a[6];
    Kerr_ErrorReport *err = nullptr;
    // The items chosen above may have left any scale, and fit brings it back to 1. Two zooms in
    // then give 1, 2, 4, and the zoom out after them gives 2.
    ktc_DisPopupChoose(connection, main, "fit", &err);
    ktc_DisPopupChoose(connection, main, "zoomin", &err);
    ktc_DisPopupChoose(connection, main, "zoomin", &err);
    ktc_VueDisplayAffine(connection, main, a);
    EXPECT_EQ(std::vector<double>(a, a + 6), std::vector<double>({4, 0, 0, 0, 4, 0}));
    ktc_DisPopupChoose(connection, main, "zoomout", &err);
    ktc_VueDisplayAffine(connection, main, a);
    EXPECT_EQ(a[0], 2.0);
    EXPECT_EQ(a[4], 2.0);
    // Fits were already made above, so the count is taken here and only its rise by one is
    // checked.
    int32_t fits = ktc_VueDisplayFitCount(connection, main);
    ktc_DisPopupChoose(connection, main, "fit", &err);
    ktc_VueDisplayAffine(connection, main, a);
    EXPECT_EQ(std::vector<double>(a, a + 6), std::vector<double>({1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(ktc_VueDisplayFitCount(connection, main), fits + 1);
    EXPECT_EQ(err, nullptr);
    // Nothing in this test sends this setting directly; it is left from choosing the detail
    // popup's items in the loop.
    EXPECT_STREQ(ktc_VueDisplaySetting(connection, detail, "MenuSetCrossHairLinkBox"), "1");
    /* an item the display's popup lacks */
    ktc_DisPopupChoose(connection, over, "zoomin", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    for (int32_t d : {main, over, detail}) kvue_DestroyDisplay(connection, d, nullptr);
}
