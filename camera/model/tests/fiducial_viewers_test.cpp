// The fiducial views of the frame editor on the headless viewer: opening
// and closing them (frame growth, displays, layers, transform, links,
// settings), a missing image, the create mode with and without the retain
// toggle, the auto-move scroll after measured clicks, marker drags,
// brightness and contrast, the view layout, the free-standing viewer, the
// failure texts, displays the viewer closes, and the model's end.
#include "camera/model/tests/support/fiducial_bench.h"
#include "camera/model/tests/support/test_setup.h"

#include "host/hostcore/kerr_testctl.h"

using namespace fidbench;

namespace {

// Presses the editor's tools and calls its commands against a headless viewer, then asks the
// viewer which displays, layers, picks and markers it holds. Opening the views makes three
// displays with a layer each; a pick click in create mode measures the current row, puts a marker
// on it, solves and moves on to the next row. The model keeps viewer objects as numbers, with 0
// for none, so tests copy them before a step that clears them. The viewer connection outlives a
// single bench, which is why several tests compare with an earlier count or clean up after
// themselves. Initialising the constant adds the script environment.
const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelAndDisplayScripts());

// The geometry call fills four values at once, of which the tests need the height, the one that
// changes when the views open.
int32_t frameHeight(FrameModelInfo *m)
{
    int32_t x, y, w, h;
    koml_FrameGeometryGet(m->FrameEditor.frame, &x, &y, &w, &h, nullptr);
    return h;
}

// Settings come back as text, and one that was not made on a display reads as (null), which lets a
// test prove that a view was left out.
std::string setting(Kvue_Connection *c, int32_t display, const char *name)
{
    return Bench::nz(ktc_VueDisplaySetting(c, display, name));
}

TEST(FiducialViews, turningThemOnTwiceGrowsTheFrameOnceWithOneLayerPerView)
{
    ViewBench b(false);
    // Taken before the views open, so the checks below are about the growth and do not depend on
    // the frame's own size.
    int32_t height = frameHeight(b.m);
    EXPECT_EQ(ktc_OmlPartIsHidden(b.m->FrameEditor.views), 1);
    EXPECT_EQ(ktc_OmlPartIsEnabled(b.m->FrameEditor.fidcreate), 0);
    b.viewer(true);
    Kvue_Connection *c = b.vc();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(frameHeight(b.m), height + 400);
    EXPECT_EQ(ktc_OmlPartIsHidden(b.m->FrameEditor.views), 0);
    // Displays and layers are copied here because the two later steps treat them differently:
    // turning the views on again keeps the displays and replaces the layers, turning them off
    // removes both.
    const int32_t displays[3] = {b.m->MainDisplay, b.m->OverviewDisplay, b.m->DetailDisplay};
    const int32_t layers[3] = {b.m->MainLayer, b.m->OverviewLayer, b.m->DetailLayer};
    const char *const popups[3] = {"mainviewpopup", "overviewpopup", "detailviewpopup"};
    Koml_Part *const parts[3] = {b.m->FrameEditor.viewmain, b.m->FrameEditor.viewover, b.m->FrameEditor.viewdetail};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(popups[k]);
        ASSERT_TRUE(ktc_VueDisplayExists(c, displays[k]));
        EXPECT_EQ(ktc_VueDisplayPart(c, displays[k]), parts[k]);
        EXPECT_EQ(Bench::nz(ktc_VueDisplayPopup(c, displays[k])), popups[k]);
        ASSERT_TRUE(ktc_VueLayerExists(c, layers[k]));
        EXPECT_EQ(ktc_VueLayerDisplay(c, layers[k]), displays[k]);
        EXPECT_EQ(Bench::nz(ktc_VueLayerFile(c, layers[k])), Bench::nz(b.image->ImageName.string));
        EXPECT_EQ(setting(c, displays[k], "menusetignoremap"), "1");
        EXPECT_EQ(setting(c, displays[k], "kdis_menushowscrollbars"), "0");
        // One close callback per display; a second one would run the closing code twice when the
        // viewer closes the view.
        EXPECT_EQ(ktc_VueCallbackCount(c, displays[k], KVUE_EVENT_CLOSE), 1);
    }
    EXPECT_EQ(setting(c, b.m->MainDisplay, "MenuSetCrossHairLinkBox"), "1");
    EXPECT_EQ(setting(c, b.m->DetailDisplay, "MenuSetCrossHairLinkBox"), "1");
    // The crosshair link is made on the main and detail views, and the overview is left without
    // it.
    EXPECT_EQ(setting(c, b.m->OverviewDisplay, "MenuSetCrossHairLinkBox"), "(null)");
    EXPECT_EQ(ktc_VueDisplayAutoFit(c, b.m->OverviewDisplay), 1);
    EXPECT_GE(ktc_VueDisplayFitCount(c, b.m->OverviewDisplay), 1);
    double affine[6];
    ktc_VueDisplayAffine(c, b.m->DetailDisplay, affine);
    // A plain enlargement by four with no shift or shear: the point (10, 5) lands on (40, 20).
    const double fourfold[6] = {4, 0, 0, 0, 4, 0};
    for (int k = 0; k < 6; k++) EXPECT_EQ(affine[k], fourfold[k]) << k;
    // Links join main with detail and overview with main, so the main view is the one between the
    // other two.
    EXPECT_TRUE(ktc_VueLinked(c, b.m->MainDisplay, b.m->DetailDisplay));
    EXPECT_TRUE(ktc_VueLinked(c, b.m->OverviewDisplay, b.m->MainDisplay));
    for (Koml_Part *tool : {b.m->FrameEditor.fidselect, b.m->FrameEditor.fidcreate, b.m->FrameEditor.retaintool,
                            b.m->FrameEditor.automove, b.m->FrameEditor.contrasttool1})
        EXPECT_EQ(ktc_OmlPartIsEnabled(tool), 1) << ktc_OmlPartName(tool);

    /* the links carry a scroll of the main view to the detail view */
    kvue_ApplicationFunctionCommand(c, b.m->MainLayer, nullptr, "kdis_menuscrolltowithlayer", "file", "321.5", "123.25",
                                    (void *)0);
    double x, y;
    ASSERT_TRUE(b.scrolled(b.m->DetailDisplay, &x, &y));
    EXPECT_EQ(x, 321.5);
    EXPECT_EQ(y, 123.25);

    /* on again: no growth, the old layers go, one new layer per view */
    b.viewer(true);
    // The height is still one step of 400 above the start; growing again would make the later
    // shrink by 400 fall short of the old height.
    EXPECT_EQ(frameHeight(b.m), height + 400);
    for (int k = 0; k < 3; k++) EXPECT_FALSE(ktc_VueLayerExists(c, layers[k])) << k;
    // The display is the same one as before, so its part and settings need no second setup; the
    // layer on it is new.
    EXPECT_EQ(b.m->MainDisplay, displays[0]);
    EXPECT_TRUE(ktc_VueLayerExists(c, b.m->MainLayer));
    EXPECT_TRUE(ktc_VueLayerExists(c, b.m->DetailLayer));

    /* off: back to the old height, displays gone, tools disabled */
    b.viewer(false);
    EXPECT_EQ(frameHeight(b.m), height);
    EXPECT_EQ(ktc_OmlPartIsHidden(b.m->FrameEditor.views), 1);
    for (int k = 0; k < 3; k++) EXPECT_FALSE(ktc_VueDisplayExists(c, displays[k])) << k;
    EXPECT_EQ(b.m->MainDisplay, 0);
    EXPECT_EQ(b.m->MainLayer, 0);
    EXPECT_EQ(ktc_OmlPartIsEnabled(b.m->FrameEditor.fidcreate), 0);
    // Turning the views off keeps the connection, so opening them later can use it again.
    EXPECT_EQ(b.m->ViewerConnection, c) << "the connection stays";
}

TEST(FiducialViews, theDetailViewRoamsOnWindowsVersionTwo)
{
    // The version is a global that other tests read too. It is changed after the bench is built,
    // just for the opening, and put back before the checks, so a failing check cannot leave it
    // altered.
    int32_t kept = CachedWindowsVersion;
    ViewBench b(false);
    CachedWindowsVersion = 2;
    b.viewer(true);
    CachedWindowsVersion = kept;
    EXPECT_EQ(setting(b.vc(), b.m->DetailDisplay, "kdis_setvirtualroam"), "1");
    EXPECT_EQ(setting(b.vc(), b.m->MainDisplay, "kdis_setvirtualroam"), "(null)");
}

TEST(FiducialViews, aMissingImageTurnsTheToggleOffAndTheImageOffline)
{
    ViewBench b(false, "never_written_fiducial.img");
    // Makes sure that the file is absent, whatever the bench or an earlier run left under this
    // name.
    remove(b.image->ImageName.string);
    // Both flags start at 1, so that finding 0 afterwards proves they were cleared and not just
    // unset from the beginning.
    b.image->ImageIsOnline = 1;
    b.image->PyramidExist = 1;
    // The toggle is set on first, as it would be after a click; the failed opening has to take it
    // back to off.
    koml_NumberPartValueSet(b.m->FrameEditor.viewerselect, 1, nullptr);
    int32_t height = frameHeight(b.m);
    b.viewer(true);
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(b.m->FrameEditor.viewerselect)), "0");
    EXPECT_EQ(b.image->ImageIsOnline, 0);
    EXPECT_EQ(b.image->PyramidExist, 0);
    EXPECT_EQ(b.m->MainDisplay, 0);
    // The frame has its old height, so a failed opening leaves no empty space where the views
    // would have been.
    EXPECT_EQ(frameHeight(b.m), height);
}

TEST(FiducialViews, missingOrBadArgumentsChangeNothing)
{
    ViewBench b(false);
    EXPECT_EQ(setviewer(nullptr, b.w, 0, nullptr, nullptr), nullptr);
    // An argument that is present but null is a different case from no arguments at all, and both
    // have to be survived.
    char *none[] = {nullptr};
    setviewer(nullptr, b.w, 1, none, nullptr);
    EXPECT_EQ(b.m->MainDisplay, 0);
    b.viewer(true);
    int32_t main = b.m->MainDisplay;
    // The same call with the views open: a null argument means neither on nor off, so the open
    // display stays.
    setviewer(nullptr, b.w, 1, none, nullptr);
    EXPECT_EQ(b.m->MainDisplay, main);
    // Writable arrays, since the commands take an argv of plain char pointers and literals cannot
    // be passed as such.
    char bad[] = "bright", also[] = "40";
    char *argv[] = {bad, also};
    leftcontrast(nullptr, b.w, 2, argv, nullptr);
    // Starts at the second entry, so the command receives the valid number 40 but one argument too
    // few.
    leftcontrast(nullptr, b.w, 1, argv + 1, nullptr);
    // The lookup table record is made on the first accepted change, so a null here means that
    // neither call got that far.
    EXPECT_EQ(b.m->FiducialLUT, nullptr);
}

TEST(FiducialViews, openingScrollsToThePredictionOfTheCurrentRow)
{
    ViewBench b;
    const double *a = b.m->AutoMoveCoeffs;
    // Row 0 is current when the views open and has no image position yet, so the place comes from
    // its film values through the auto-move coefficients.
    double px = a[0] * b.row(0).FilmX + a[1] * b.row(0).FilmY + a[2];
    double py = a[3] * b.row(0).FilmX + a[4] * b.row(0).FilmY + a[5];
    for (int32_t display : {b.m->MainDisplay, b.m->OverviewDisplay, b.m->DetailDisplay}) {
        double x, y;
        ASSERT_TRUE(b.scrolled(display, &x, &y)) << display;
        EXPECT_NEAR(x, px, 1e-6);
        EXPECT_NEAR(y, py, 1e-6);
    }
    /* row 0 (106, -106) lies near the right bottom corner on a Right film */
    EXPECT_GT(px, 900.0);
    EXPECT_GT(py, 700.0);
}

TEST(FiducialViews, createModeWithoutRetainPlacesOneFiducialAndReturnsToSelect)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(b.m->FrameEditor.fidcreate, &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(b.m->SelectMode, 0);
    EXPECT_EQ(ktc_OmlPartIsArmed(b.m->FrameEditor.fidcreate), 1);
    EXPECT_EQ(ktc_OmlPartIsArmed(b.m->FrameEditor.fidselect), 0);
    ASSERT_TRUE(ktc_VuePickExists(c, b.m->MainPickTool));
    ASSERT_TRUE(ktc_VuePickExists(c, b.m->DetailPick));
    ASSERT_TRUE(ktc_VuePickExists(c, b.m->OverviewPick));
    for (int32_t pick : {b.m->MainPickTool, b.m->DetailPick, b.m->OverviewPick})
        EXPECT_EQ(ktc_VuePickCoordType(c, pick), 1);
    ASSERT_NE(b.m->PickClientData, nullptr);
    // The client data begins with a pointer to the model, which is how a pick callback finds its
    // way back from the viewer; the cast reads that first pointer.
    EXPECT_EQ(*(FrameModelInfo **)b.m->PickClientData, b.m);

    EXPECT_EQ(ktc_VuePickClick(c, b.m->MainPickTool, 950.5, 760.25), 1);
    EXPECT_EQ(b.row(0).ImageXDefined, 1);
    EXPECT_EQ(V(b.row(0).ImageX), 950.5);
    EXPECT_EQ(V(b.row(0).ImageY), 760.25);
    ASSERT_NE(b.row(0).Marker, 0);
    EXPECT_STREQ(ktc_VueSelectorLabel(c, b.row(0).Marker), "#1");
    // Without retain, one click ends create mode: the picks of all three views go, along with the
    // data they shared, and the select button is armed again.
    EXPECT_EQ(b.m->SelectMode, 1);
    EXPECT_EQ(b.m->MainPickTool, 0);
    EXPECT_EQ(b.m->PickClientData, nullptr);
    EXPECT_EQ(ktc_VuePickCount(c), 0);
    EXPECT_EQ(ktc_OmlPartIsArmed(b.m->FrameEditor.fidselect), 1);
    // The click measured row 0 and then made row 1 current, in the table and in the model alike.
    EXPECT_EQ(keui_CAGetExclusiveRow(b.table(), 0, nullptr), 1);
    EXPECT_EQ(b.m->CurrentFiducialRow, 1);
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 0, 2)), "950.500");

    /* on the last row the first becomes current */
    keui_CASetExclusiveRow(b.table(), 0, 7, nullptr);
    // The first click ended create mode, so the tool is pressed again to get new picks.
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    ktc_VuePickClick(c, b.m->OverviewPick, 10.0, 20.0);
    EXPECT_EQ(V(b.row(7).ImageX), 10.0);
    EXPECT_EQ(keui_CAGetExclusiveRow(b.table(), 0, nullptr), 0);
    EXPECT_EQ(b.m->CurrentFiducialRow, 0);
    EXPECT_EQ(b.m->SelectMode, 1);

    /* a click with no current row measures nothing */
    keui_CASetExclusiveRow(b.table(), 0, -1, nullptr);
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    // The whole table is compared, so a write to some other row, such as the first or the last,
    // would be found.
    std::vector<FiducialRow> before(b.m->FiducialRows, b.m->FiducialRows + 8);
    ktc_VuePickClick(c, b.m->DetailPick, 1.0, 2.0);
    EXPECT_EQ(memcmp(before.data(), b.m->FiducialRows, sizeof(FiducialRow) * 8), 0);
    // The click measured nothing but still used up the tool, so the editor is back in select mode.
    EXPECT_EQ(b.m->SelectMode, 1);
}

TEST(FiducialViews, createModeWithRetainPlacesEveryFiducialInTurn)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
    EXPECT_EQ(b.m->RetainCreateTool, 1);
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(b.m->FrameEditor.retaintool)), "1");
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    // One pick number serves all eight clicks. With retain on, a click must not destroy and remake
    // the picks, or this number would go stale after the first.
    int32_t pick = b.m->DetailPick;
    for (int i = 0; i < 8; i++) {
        // The y values fall as the square, 200, 199, 196 down to 151, which keeps the points off a
        // single line; image points on one line would give a degenerate affine.
        EXPECT_EQ(ktc_VuePickClick(c, pick, 100.0 + i, 200.0 - i * i), 1) << i;
        EXPECT_EQ(b.m->SelectMode, 0) << i;
    }
    for (int i = 0; i < 8; i++) {
        ASSERT_NE(b.row(i).Marker, 0) << i;
        EXPECT_EQ(Bench::nz(ktc_VueSelectorLabel(c, b.row(i).Marker)), "#" + std::to_string(i + 1));
        EXPECT_EQ(V(b.row(i).ImageX), 100.0 + i);
    }
    EXPECT_EQ(ktc_VueSelectorCount(c), 8);
    EXPECT_EQ(b.frame->InteriorSolution, TRUE) << "every click solves";
    /* the tool's end and the select button both return to select mode */
    EXPECT_EQ(ktc_VuePickToolEnd(c, b.m->MainPickTool), 1);
    EXPECT_EQ(b.m->SelectMode, 1);
    EXPECT_EQ(ktc_VuePickCount(c), 0);
    // A second round in create mode, this time ended by the select button, has to leave the same
    // state.
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    ASSERT_EQ(b.m->SelectMode, 0);
    ktc_OmlPress(b.m->FrameEditor.fidselect, nullptr);
    EXPECT_EQ(b.m->SelectMode, 1);
    EXPECT_EQ(ktc_VuePickCount(c), 0);
    EXPECT_EQ(ktc_OmlPartIsArmed(b.m->FrameEditor.fidselect), 1);
    EXPECT_EQ(ktc_OmlPartIsArmed(b.m->FrameEditor.fidcreate), 0);
    /* the toggle off again */
    ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
    EXPECT_EQ(b.m->RetainCreateTool, 0);
}

TEST(FiducialViews, threeClicksAtTruePositionsScrollToTheFourthMark)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    double truth[6];
    filmToPixelTruth(5000.0, 4000.0, truth);
    ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    // Three marks give six equations, two from each, which is just enough for the six coefficients
    // of an affine. The prediction for the fourth mark then rests on the clicks.
    for (int i = 0; i < 3; i++) {
        double u, v;
        affineApply(truth, b.row(i).FilmX, b.row(i).FilmY, &u, &v);
        ktc_VuePickClick(c, b.m->MainPickTool, u, v);
    }
    double u, v;
    // Row 3 was not clicked; its true position serves here as the expected place of the scroll.
    affineApply(truth, b.row(3).FilmX, b.row(3).FilmY, &u, &v);
    for (int32_t display : {b.m->MainDisplay, b.m->OverviewDisplay, b.m->DetailDisplay}) {
        double x, y;
        ASSERT_TRUE(b.scrolled(display, &x, &y));
        EXPECT_NEAR(x, u, 1e-6) << display;
        EXPECT_NEAR(y, v, 1e-6) << display;
    }
    EXPECT_EQ(b.m->CurrentFiducialRow, 3);
}

TEST(FiducialViews, heldMarkersUpdateTwoCellsAndTheReleaseSolves)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    double truth[6];
    filmToPixelTruth(5000.0, 4000.0, truth);
    ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    for (int i = 0; i < 8; i++) {
        double u, v;
        affineApply(truth, b.row(i).FilmX, b.row(i).FilmY, &u, &v);
        // Odd rows are moved by a quarter pixel, so the eight marks do not fit one affine exactly.
        ktc_VuePickClick(c, b.m->MainPickTool, u + 0.25 * (i % 2), v);
    }
    // Back to select mode, so that the first drag below tests the marker alone without a change of
    // mode mixed in.
    ktc_OmlPress(b.m->FrameEditor.fidselect, nullptr);
    ASSERT_EQ(b.frame->InteriorSolution, TRUE);
    koml_StringPartValueSet(b.m->FrameEditor.fiducialstatus, "stale", nullptr);
    int32_t marker = b.row(5).Marker;
    // Read just before the move, so that the difference counts the cells fetched because of it. A
    // redraw of the whole table would fetch far more than two.
    int32_t fetched = ktc_CAFetchCount(b.table());
    // Moves the marker with the button still held. The row follows at once, while the solve waits
    // for the release.
    EXPECT_EQ(ktc_VueSelectorHeldMove(c, marker, 1234.5, 2345.75), 1);
    EXPECT_EQ(V(b.row(5).ImageX), 1234.5);
    EXPECT_EQ(V(b.row(5).ImageY), 2345.75);
    EXPECT_EQ(ktc_CAFetchCount(b.table()) - fetched, 2) << "only the two image cells";
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 5, 2)), "1234.500");
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 5, 3)), "2345.750");
    EXPECT_EQ(b.status(), "stale") << "moving does not solve";
    EXPECT_EQ(ktc_VueSelectorDrag(c, marker, 1300.0, 2400.0), 3);
    EXPECT_EQ(V(b.row(5).ImageX), 1300.0);
    EXPECT_NE(b.status(), "stale") << "the release solves";
    // The row was measured before the drag and stays so; dragging changes the position and not the
    // flags.
    EXPECT_EQ(b.row(5).ImageXDefined, 1);

    /* a release in create mode without retain returns to select mode */
    ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    ASSERT_EQ(b.m->SelectMode, 0);
    ktc_VueSelectorDrag(c, marker, 1301.0, 2401.0);
    EXPECT_EQ(b.m->SelectMode, 1);
    EXPECT_EQ(ktc_VuePickCount(c), 0);
}

TEST(FiducialViews, contrastChangesTheMainAndDetailViewsAndResetRestoresThem)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    std::vector<double> ramp(256);
    // In this ramp each entry equals its index, so both an adjusted and a restored table are easy
    // to tell apart from it or match with it.
    for (int i = 0; i < 256; i++) ramp[(size_t)i] = i;
    // The fourth channel has a count of 0 and no table, to check that the adjustment does not
    // invent one.
    const int32_t counts[4] = {256, 256, 256, 0};
    const double *tables[4] = {ramp.data(), ramp.data(), ramp.data(), nullptr};
    // Just the main layer gets a table. The detail layer is expected to show the same adjusted
    // values all the same, so the adjustment starts from the main layer's table for both.
    ktc_VueLayerLUTSet(c, b.m->MainLayer, counts, tables, nullptr);
    char b60[] = "60", c40[] = "40", fifty[] = "50";
    char *argv[] = {b60, c40};
    leftcontrast(nullptr, b.w, 2, argv, nullptr);
    ASSERT_NE(b.m->FiducialLUT, nullptr);
    EXPECT_EQ(b.m->FiducialLUT->Brightness, 60);
    EXPECT_EQ(b.m->FiducialLUT->Contrast, 40);
    // The expected table comes from the same library routine, applied to the untouched ramp. This
    // checks that the command adjusts the original values and hands over 60 and 40 in the right
    // order.
    double *want = kpho_AdjustLut(ramp.data(), 256, 60, 40, 0.0, 255.0, nullptr);
    ASSERT_NE(want, nullptr);
    for (int32_t layer : {b.m->MainLayer, b.m->DetailLayer}) {
        for (int ch = 0; ch < 3; ch++) {
            int32_t n = 0;
            const double *got = ktc_VueLayerLUTGet(c, layer, ch, &n);
            ASSERT_NE(got, nullptr) << layer << " channel " << ch;
            ASSERT_EQ(n, 256);
            for (int i = 0; i < 256; i++) ASSERT_EQ(got[i], want[i]) << i;
        }
        int32_t n = -1;
        EXPECT_EQ(ktc_VueLayerLUTGet(c, layer, 3, &n), nullptr);
    }
    // The routine returned a heap block that the test owns, so it is given back once both layers
    // have been compared.
    kmsc_HeapFree(want);
    int32_t n = 0;
    // The overview has no table at all, neither an adjusted one nor a copy of the ramp.
    EXPECT_EQ(ktc_VueLayerLUTGet(c, b.m->OverviewLayer, 0, &n), nullptr) << "the overview keeps its look";

    leftcontrastreset(nullptr, b.w, 0, nullptr, nullptr);
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(b.m->FrameEditor.brightness1)), "50");
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(b.m->FrameEditor.contrast1)), "50");
    for (int32_t layer : {b.m->MainLayer, b.m->DetailLayer}) {
        const double *got = ktc_VueLayerLUTGet(c, layer, 1, &n);
        ASSERT_NE(got, nullptr);
        // The comparison is exact, so the reset has to put the kept original back; undoing the
        // adjustment by arithmetic could leave rounding errors.
        for (int i = 0; i < 256; i++) ASSERT_EQ(got[i], (double)i) << i;
    }
    EXPECT_EQ(b.m->FiducialLUT->Brightness, 50);

    /* 50 and 50 again leave the tables as they are */
    std::vector<double> other(256, 7.0);
    const double *others[4] = {other.data(), other.data(), other.data(), nullptr};
    ktc_VueLayerLUTSet(c, b.m->MainLayer, counts, others, nullptr);
    char *neutral[] = {fifty, fifty};
    // The record already holds 50 and 50 from the reset, so neither this call nor the next reset
    // has a change to make.
    leftcontrast(nullptr, b.w, 2, neutral, nullptr);
    leftcontrastreset(nullptr, b.w, 0, nullptr, nullptr);
    // Entry 10 would read 10 if the kept ramp had been written back once more.
    EXPECT_EQ(ktc_VueLayerLUTGet(c, b.m->MainLayer, 0, &n)[10], 7.0);

    /* another image shown: the table goes with the old layer */
    displayviewer(b.m, b.image->ImageName.string, nullptr);
    EXPECT_EQ(b.m->FiducialLUT, nullptr);
}

TEST(FiducialViews, resizeLaysTheThreeViewsOutInTheGroup)
{
    ViewBench b;
    // The size is chosen so that the layout can be checked by hand: a group 700 wide and 401 high.
    koml_PartGeometrySet(b.m->FrameEditor.views, 0, 640, 700, 401, nullptr);
    resizeviews(nullptr, b.w, 0, nullptr, nullptr);
    struct Want {
        Koml_Part *part;
        // The side views start at 500, which is 700 less 200, and are 199 wide, ending at 699. The
        // main view takes the 499 to their left over a height of 400. Overview and detail split
        // that height at 200, each 199 high, which leaves a gap of one between the views.
        int32_t x, y, w, h;
    } wants[] = {{b.m->FrameEditor.viewmain, 0, 0, 499, 400},
                 {b.m->FrameEditor.viewover, 500, 0, 199, 199},
                 {b.m->FrameEditor.viewdetail, 500, 200, 199, 199}};
    for (const Want &w : wants) {
        int32_t x, y, width, height;
        koml_PartGeometryGet(w.part, &x, &y, &width, &height, nullptr);
        EXPECT_EQ(x, w.x) << ktc_OmlPartName(w.part);
        EXPECT_EQ(y, w.y) << ktc_OmlPartName(w.part);
        EXPECT_EQ(width, w.w) << ktc_OmlPartName(w.part);
        EXPECT_EQ(height, w.h) << ktc_OmlPartName(w.part);
    }
    /* hidden views are left alone */
    b.viewer(false);
    // An odd little size that no layout would produce, so a width of 3 afterwards means the hidden
    // view was not touched.
    koml_PartGeometrySet(b.m->FrameEditor.viewmain, 1, 2, 3, 4, nullptr);
    resizeviews(nullptr, b.w, 0, nullptr, nullptr);
    int32_t x, y, width, height;
    koml_PartGeometryGet(b.m->FrameEditor.viewmain, &x, &y, &width, &height, nullptr);
    EXPECT_EQ(width, 3);
}

TEST(FiducialViews, viewImageOpensOneNewDisplayPerCallAndNoneOffline)
{
    ViewBench b(false);
    // An offline image has to stop the command before it connects, so the viewer field is still
    // null afterwards.
    b.image->ImageIsOnline = 0;
    view_image(nullptr, b.w, 0, nullptr, nullptr);
    EXPECT_EQ(b.m->ImageViewer, nullptr);
    b.image->ImageIsOnline = 1;
    std::vector<int32_t> displays;
    for (int call = 0; call < 2; call++) {
        Kerr_ErrorReport *err = nullptr;
        Kvue_Connection *c = ktc_VueOpened();
        // The connection may already be open from an earlier test, with entries in its log, so the
        // count before the call is the starting point. Without a connection there is nothing
        // logged yet.
        int32_t logged = c ? ktc_VueLogCount(c) : 0;
        view_image(nullptr, b.w, 0, nullptr, &err);
        ASSERT_EQ(err, nullptr) << reportText(err);
        ASSERT_NE(b.m->ImageViewer, nullptr);
        c = b.m->ImageViewer;
        // One entry more per call: the command opens a single layer and sends nothing else that is
        // logged.
        ASSERT_EQ(ktc_VueLogCount(c), logged + 1);
        std::string entry = ktc_VueLogEntry(c, logged);
        // A log entry starts with the display number and a space. atoi stops at the space, and the
        // rest is compared as the command with its file name.
        int32_t display = atoi(entry.c_str());
        EXPECT_EQ(entry.substr(entry.find(' ') + 1), "kdis_MenuOpenLayer raster " + std::string(b.image->ImageName.string));
        int32_t w = 0, h = 0;
        ASSERT_TRUE(ktc_VueDisplaySize(c, display, &w, &h));
        EXPECT_EQ(w, 512);
        EXPECT_EQ(h, 512);
        // No part of the editor's frame is attached to this display, so closing or resizing the
        // frame's views does not concern it.
        EXPECT_EQ(ktc_VueDisplayPart(c, display), nullptr) << "free-standing";
        displays.push_back(display);
    }
    EXPECT_NE(displays[0], displays[1]);
    // The test destroys the displays it caused to be opened, since the connection goes on into
    // later tests.
    for (int32_t d : displays) kvue_DestroyDisplay(b.m->ImageViewer, d, nullptr);
}

// A failed ASSERT in a helper leaves the helper alone and not the calling test, so the caller
// continues with its next step. Text, function and severity are the outer report's; the cause
// hangs behind it.
void expectReport(Kerr_ErrorReport *err, const char *function, const char *text)
{
    ASSERT_NE(err, nullptr) << text;
    EXPECT_STREQ(kerr_ErrorReportText(err), text);
    EXPECT_STREQ(kerr_ErrorReportFunction(err), function);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr) << text << ": the host's report is linked";
}

TEST(FiducialViews, failuresOfTheViewerAreReportedWithTheirTexts)
{
    {
        ViewBench b(false);
        Kerr_ErrorReport *err = nullptr;
        // Makes the next opening of the connection fail once, so the same bench can go on to a
        // later stage afterwards.
        ktc_VueOpenFailNext();
        SetViewerOn(b.m, b.image->ImageName.string, &err);
        expectReport(err, "SetViewerOn", "Error initializing displaylib");
        // The report is deleted before err is used again, so that each check sees the report of
        // its own call.
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(b.m->ViewerConnection, nullptr);
        EXPECT_EQ(b.m->MainDisplay, 0);

        /* the overview cannot be made: the main view stays, nothing more */
        Koml_Part *over = b.m->FrameEditor.viewover;
        // Without a part the overview cannot be made. The main display comes before it and the
        // detail after it, so the state left behind shows how far the opening got.
        b.m->FrameEditor.viewover = nullptr;
        SetViewerOn(b.m, b.image->ImageName.string, &err);
        expectReport(err, "SetViewerOn", "Error starting viewer");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_NE(b.m->MainDisplay, 0);
        EXPECT_EQ(b.m->OverviewDisplay, 0);
        EXPECT_EQ(b.m->DetailDisplay, 0);
        // Layers are made after the three displays, so a failure among the displays leaves even
        // the main one without a layer.
        EXPECT_EQ(b.m->MainLayer, 0);
        b.m->FrameEditor.viewover = over;
        /* through the toggle the report is dropped and the views open */
        b.viewer(true);
        EXPECT_NE(b.m->OverviewDisplay, 0);
        EXPECT_NE(b.m->MainLayer, 0);
    }
    {
        ViewBench b(false);
        b.image->ImageIsOnline = 1;
        Kerr_ErrorReport *err = nullptr;
        ktc_VueOpenFailNext();
        view_image(nullptr, b.w, 0, nullptr, &err);
        expectReport(err, "view_image", "Error connecting to Viewer");
        kerr_DeleteErrorReportEx(&err);
        // The connection opens this time and the failure moves one stage on, to the making of the
        // display, which has its own text.
        ktc_VueCreateDisplayFailNext();
        view_image(nullptr, b.w, 0, nullptr, &err);
        expectReport(err, "view_image", "Error starting viewer");
        kerr_DeleteErrorReportEx(&err);
    }
    {
        Bench b(0, (std::string(KT_BINARY_DIR) + "/tmp/no_such_fiducial_image.img").c_str());
        // The flag is set although the file does not exist, because an offline image would end the
        // command before the file is ever tried.
        b.image->ImageIsOnline = 1;
        Kerr_ErrorReport *err = nullptr;
        view_image(nullptr, b.w, 0, nullptr, &err);
        expectReport(err, "view_image", "Error displaying image to a viewer");
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST(FiducialViews, aMainViewClosedByTheViewerClosesTheOthersWithoutDoubleDestruction)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    // Retain is on, so the two clicks measure rows 0 and 1 one after the other and leave the picks
    // alive for the closing to deal with.
    ktc_VuePickClick(c, b.m->MainPickTool, 5, 6);
    ktc_VuePickClick(c, b.m->MainPickTool, 7, 8);
    // Set on so that the return to 0 below can be put down to the closing.
    koml_NumberPartValueSet(b.m->FrameEditor.viewerselect, 1, nullptr);
    // The close clears these fields, so the numbers are copied to ask the viewer about them
    // afterwards.
    int32_t main = b.m->MainDisplay, over = b.m->OverviewDisplay, detail = b.m->DetailDisplay;
    int32_t height = frameHeight(b.m);
    // The viewer destroys the main display itself and then tells the model, which has to close the
    // other two without destroying the main one again.
    EXPECT_EQ(ktc_VueDisplayClose(c, main), 1);
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(b.m->FrameEditor.viewerselect)), "0");
    for (int32_t d : {main, over, detail}) EXPECT_FALSE(ktc_VueDisplayExists(c, d)) << d;
    EXPECT_EQ(b.m->MainDisplay, 0);
    EXPECT_EQ(b.m->MainPickTool, 0);
    EXPECT_EQ(b.m->PickClientData, nullptr);
    EXPECT_EQ(b.row(0).Marker, 0);
    EXPECT_EQ(b.row(0).MarkerClientData, nullptr);
    // Markers and picks are gone from the viewer as well as from the model's fields, so no
    // callback can arrive later with freed client data.
    EXPECT_EQ(ktc_VueSelectorCount(c), 0);
    EXPECT_EQ(ktc_VuePickCount(c), 0);
    // The height was read with the views open, so here the shrink counts down from it.
    EXPECT_EQ(frameHeight(b.m), height - 400);
    /* and they open again, with the measured rows' markers */
    b.viewer(true);
    EXPECT_NE(b.row(1).Marker, 0);
    // The rows kept their measurements while the views were closed, and opening makes a marker for
    // each measured row, here two.
    EXPECT_EQ(ktc_VueSelectorCount(c), 2);
}

TEST(FiducialViews, aClosedDetailOrOverviewIsForgotten)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    // In create mode every view has a pick, so the closed detail view has one that must be
    // forgotten with it.
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    EXPECT_EQ(ktc_VueDisplayClose(c, b.m->DetailDisplay), 1);
    EXPECT_EQ(b.m->DetailDisplay, 0);
    EXPECT_EQ(b.m->DetailLayer, 0);
    EXPECT_EQ(b.m->DetailPick, 0);
    EXPECT_EQ(ktc_VueDisplayClose(c, b.m->OverviewDisplay), 1);
    EXPECT_EQ(b.m->OverviewDisplay, 0);
    EXPECT_EQ(b.m->OverviewLayer, 0);
    // Just the main view takes the others down with it; losing one of the side views leaves the
    // rest usable.
    EXPECT_NE(b.m->MainDisplay, 0) << "the main view stays";
    /* scrolls and contrast go to the views that are left */
    viewerToPoint(b.m, 3.0, 4.0, "file");
    double x, y;
    ASSERT_TRUE(b.scrolled(b.m->MainDisplay, &x, &y));
    EXPECT_EQ(x, 3.0);
    b.viewer(false);
    // Create mode was still on when the views were turned off, so this also covers the picks that
    // were left.
    EXPECT_EQ(ktc_VuePickCount(c), 0);
}

TEST(FiducialViews, anotherImageInTheOpenViewsKeepsTheMeasuredRowsMarked)
{
    ViewBench b;
    Kvue_Connection *c = b.vc();
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    // Retain is off, so this click measures row 0 and ends create mode before the image is
    // changed.
    ktc_VuePickClick(c, b.m->MainPickTool, 50, 60);
    // The layer and its marker are replaced by the new image, so their old numbers are needed to
    // show that they are gone.
    int32_t oldLayer = b.m->MainLayer, oldMarker = b.row(0).Marker;
    std::string other = viewImageFile("fiducial_view_other.img");
    displayviewer(b.m, other.c_str(), nullptr);
    EXPECT_FALSE(ktc_VueLayerExists(c, oldLayer));
    EXPECT_EQ(Bench::nz(ktc_VueLayerFile(c, b.m->MainLayer)), other);
    EXPECT_EQ(Bench::nz(ktc_VueLayerFile(c, b.m->DetailLayer)), other);
    EXPECT_EQ(Bench::nz(ktc_VueLayerFile(c, b.m->OverviewLayer)), other);
    EXPECT_FALSE(ktc_VueSelectorExists(c, oldMarker));
    // The marker is a new one on the new layer, made from the position the row still holds.
    ASSERT_NE(b.row(0).Marker, 0);
    EXPECT_EQ(ktc_VueSelectorCount(c), 1);
    EXPECT_EQ(b.m->SelectMode, 1);
}

TEST(FiducialViews, afterTheModelsEndNoMarkerPickDisplayOrHeapBlockRemains)
{
    { ViewBench warm; }
    // The first bench has ended but left the connection open, so it can be asked both during and
    // after the second bench.
    Kvue_Connection *c = ktc_VueOpened();
    ASSERT_NE(c, nullptr);
    // Counted after the first bench, so that what the connection allocates once is already
    // included.
    int64_t live = ktc_HeapLiveBlocks();
    std::vector<int32_t> displays;
    {
        ViewBench b;
        ktc_OmlToggle(b.m->FrameEditor.retaintool, nullptr);
        ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
        for (int i = 0; i < 8; i++) ktc_VuePickClick(c, b.m->DetailPick, 10.0 * i, 20.0 * i);
        char b60[] = "60", c40[] = "40";
        char *argv[] = {b60, c40};
        // One channel with four entries is enough to make the contrast command keep a copy, which
        // then has to be freed with the model.
        const int32_t counts[4] = {4, 0, 0, 0};
        const double ramp[4] = {0, 1, 2, 3};
        const double *tables[4] = {ramp, nullptr, nullptr, nullptr};
        ktc_VueLayerLUTSet(c, b.m->MainLayer, counts, tables, nullptr);
        leftcontrast(nullptr, b.w, 2, argv, nullptr);
        ASSERT_NE(b.m->FiducialLUT, nullptr);
        EXPECT_EQ(ktc_VueSelectorCount(c), 8);
        // Retain kept create mode on through the eight clicks, so the model ends with one pick in
        // each view still live.
        EXPECT_EQ(ktc_VuePickCount(c), 3);
        // Copied to a vector outside the scope, because the model is gone when the displays are
        // looked up.
        displays = {b.m->MainDisplay, b.m->OverviewDisplay, b.m->DetailDisplay};
    }
    EXPECT_EQ(ktc_VueSelectorCount(c), 0);
    EXPECT_EQ(ktc_VuePickCount(c), 0);
    // The displays are looked up one by one, as the connection itself stays open and could still
    // be holding them.
    for (int32_t d : displays) EXPECT_FALSE(ktc_VueDisplayExists(c, d)) << d;
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

TEST(FiducialViews, cleaningUpClosesTheViewsAndTakesTheToolCallbacks)
{
    ViewBench b;
    ktc_OmlPress(b.m->FrameEditor.fidcreate, nullptr);
    ktc_VuePickClick(b.vc(), b.m->MainPickTool, 5, 6);
    // Set on by hand, so that the off value further down shows the cleanup's work.
    koml_NumberPartValueSet(b.m->FrameEditor.viewerselect, 1, nullptr);
    for (Koml_Part *p : {b.m->FrameEditor.retaintool, b.m->FrameEditor.fidselect, b.m->FrameEditor.fidcreate})
        ASSERT_EQ(ktc_OmlPartCallbackCount(p, "mousedown"), 1);
    // The pointer starts with a value that is not null, here its own address, which is never read
    // through. Finding null afterwards proves that the cleanup sets it and does not merely leave
    // it alone.
    Kerr_ErrorReport *err = (Kerr_ErrorReport *)&err;
    CleanFiducials(b.m, &err);
    EXPECT_EQ(err, nullptr);
    for (Koml_Part *p : {b.m->FrameEditor.retaintool, b.m->FrameEditor.fidselect, b.m->FrameEditor.fidcreate})
        EXPECT_EQ(ktc_OmlPartCallbackCount(p, "mousedown"), 0) << ktc_OmlPartName(p);
    EXPECT_EQ(Bench::nz(ktc_OmlPartValue(b.m->FrameEditor.viewerselect)), "0");
    EXPECT_EQ(b.m->MainDisplay, 0);
    EXPECT_EQ(b.row(0).Marker, 0);
    // Cleaning up takes the marker, which belongs to the views, and leaves the row's data, which
    // belongs to the model.
    EXPECT_EQ(b.row(0).ImageXDefined, 1) << "the measurement stays";
    EXPECT_EQ(ktc_VueSelectorCount(b.vc()), 0);
}

} // namespace
