/*
 * What a view shows of an image file: the fill of every part from a
 * three-layer file (thematic ramp, float ramp, complex constant), the
 * histogram and pixel cells, switching layers with the fall-back to the
 * previous one, the map group's corners from the transform and from the
 * stored map info, the orientation commands, menu states and the history
 * text; and a layer switch with each allocation failing in turn. Expected texts are computed here from the patterns, the stored
 * statistics and the map information written.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfga_poly.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/ktim_testctl.h"
#include "host/hostcore/kxfr.h"
#include "host/scriptui/keui_histogram.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_testctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

// Writes the three-layer file but opens no view, because several tests first change the file, or
// the history beside it, and some use a file of their own. Expected values come from the layer
// patterns, the map information or the statistics read back from the file.
class LayerFill : public ::testing::Test {
protected:
    void SetUp() override
    {
        panelQuietStart();
        layers = panelThreeLayers();
        file = panelTempPath("fill.img");
        map = panelMapInfo(26, 3);
        // Has to come before the file is written, as the layers take their change time from this
        // clock.
        ktc_TimeClockSet(writtenAt);
        panelWriteFile(file, layers, &map, {0, 1});
        // A history left from an earlier run would show up in the history part of the new view.
        remove((file + ".hist").c_str());
        panelInit(panelScriptPath(), 0);
    }
    void TearDown() override
    {
        ktc_InfoPanelReset();
        ktc_TimeClockSet(0);
    }
    /* The host clock while the file is written: its layers' change time. */
    static const int64_t writtenAt = 1700000000;

    InfoPanelView *open(const std::string &name) { return panelOpenView(name); }
    std::vector<Ktc_ImageLayer> layers;
    std::string file;
    Kprj_MapInfo map;
};

std::string formatted(const char *format, double value)
{
    char text[128];
    snprintf(text, sizeof text, format, value);
    return trimNumberText(text);
}

// Rounds the stamp to whole seconds and formats it in local time. ctime_r ends its text with a
// line feed, which is cut off because the parts show none.
std::string timeText(double stamp)
{
    time_t t = (time_t)std::llround(stamp);
    char buffer[64];
    ctime_r(&t, buffer);
    std::string text = buffer;
    return text.substr(0, text.find('\n'));
}

// Reads the statistics through a layer handle of its own, independent of any view. If the layer
// cannot be opened, the failure is recorded and a zeroed record comes back, so the caller never
// compares uninitialised values.
Ksta_Statistics storedStatistics(const std::string &layerName)
{
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen(layerName.c_str(), nullptr, &err, 0);
    Ksta_Statistics s;
    memset(&s, 0, sizeof s);
    EXPECT_NE(layer, nullptr) << panelReportText(err);
    if (layer) {
        kimg_StatisticsRead(layer, &s, &err);
        EXPECT_EQ(err, nullptr) << panelReportText(err);
        kimg_LayerClose(layer, nullptr);
    }
    return s;
}

// strtod gives 0 for a text without a number, such as " " or "N/A". Where that matters, compare
// the part's text instead.
double number(Koml_Part *part) { return strtod(panelPartValue(part).c_str(), nullptr); }

// Does what entering a layer number does: sets the part, then calls its callback by hand. The
// number counts from one while currentLayer counts from zero, so switchTo(view, 2) leads to
// currentLayer 1. A report from setting the value is dropped, since the tests judge by the state
// of the view.
void switchTo(InfoPanelView *view, double n)
{
    Kerr_ErrorReport *err = nullptr;
    koml_NumberPartValueSet(view->currentLayerPart, n, &err);
    kerr_DeleteErrorReportEx(&err);
    layerNumberInputCB(view->currentLayerPart, view);
}

TEST_F(LayerFill, everyPartShowsTheFirstLayer)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->layer, nullptr);
    std::string base = file.substr(file.rfind('/') + 1);
    // Median, mode, deviation and time stamp are taken from the file, as the test has no simple
    // formula for them.
    Ksta_Statistics s = storedStatistics(file + "(:ramp)");
    // The ramp runs from 0 to 25, which gives the maximum, the minimum and the mean of 12.5. A
    // single blank is the text of a part that has nothing to show.
    struct Case {
        Koml_Part *part;
        std::string text;
    } cases[] = {{view->layerNamePart, "ramp"},
                 {view->currentLayerNamePart, "ramp"},
                 {view->numLayersPart, "3"},
                 {view->lastModPart, timeText((double)writtenAt)},
                 {view->layerWidthPart, "26"},
                 {view->layerHeightPart, "3"},
                 {view->blockWidthPart, "16"},
                 {view->blockHeightPart, "16"},
                 {view->layerTypePart, "Thematic"},
                 {view->pixelDepthPart, "Unsigned 8-bit"},
                 {view->compressPart, "None"},
                 {view->reducedImagesPart, "Present"},
                 {view->layerMaxPart, "25"},
                 {view->layerMinPart, "0"},
                 {view->layerMeanPart, "12.50"},
                 {view->layerMedianPart, formatted("%12.5g", s.median)},
                 {view->layerModePart, formatted("%12.5g", s.mode)},
                 {view->layerStdPart, formatted("%10.3f", s.stddev)},
                 {view->statsLastModPart, timeText(s.timeStamp)},
                 {view->skipXPart, "1"},
                 {view->skipYPart, "1"},
                 {view->sizeXPart, "2.0"},
                 {view->sizeYPart, "3.0"},
                 {view->unitsPart, "meters"},
                 {view->geoModelPart, "Affine (north up) in UTM, meters"},
                 {view->geoInfoPart, "UTM"},
                 {view->spheroidPart, " "},
                 {view->datumPart, " "}};
    for (const Case &k : cases) EXPECT_EQ(panelPartValue(k.part), k.text) << ktc_OmlPartName(k.part);
    EXPECT_STREQ(ktc_OmlFrameTitle(view->mainFrame), ("InfoPanel (" + base + ")").c_str());
    /* Corners from the inverted model: the map info's centres up to rounding,
     * shown with all the digits "%18.17f" gives. */
    const struct {
        Koml_Part *part;
        double value;
    } corners[] = {{view->ulxPart, 1000.5}, {view->ulyPart, 2000.5}, {view->lrxPart, 1050.5}, {view->lryPart, 1994.5}};
    for (const auto &k : corners) {
        EXPECT_NEAR(number(k.part), k.value, 1e-9) << ktc_OmlPartName(k.part);
        // Rounding in the inversion may alter the last digits, so no fixed text can be expected.
        // The number read from the part is formatted again and must give the same text.
        EXPECT_EQ(panelPartValue(k.part), formatted("%18.17f", number(k.part))) << ktc_OmlPartName(k.part);
    }
    EXPECT_EQ(number(view->currentLayerPart), 1.0);
    // The highest number allowed follows the count of layers in the file.
    EXPECT_EQ(ktc_OmlNumberMax(view->currentLayerPart), 3.0);
    EXPECT_EQ(ktc_OmlPartItemCount(view->currentLayerNamePart), 3);
    EXPECT_STREQ(ktc_OmlPartItem(view->currentLayerNamePart, 2), "complex");
    EXPECT_FALSE(ktc_OmlPartIsEnabled(view->spheroidPart));
    EXPECT_TRUE(ktc_OmlPartIsHidden(view->projInfoPart));
    EXPECT_TRUE(ktc_OmlPartIsEnabled(view->currentLayerPart));
    EXPECT_EQ(std::string(view->cellFormat), "0");
    EXPECT_EQ(view->cellWidth, 2) << "width of the maximum's text";

    /* The display histogram is the stored one with integer counts. */
    ASSERT_TRUE(view->hasHistogram);
    Khst_Histogram *shown = view->histDisplay->displayHistogram;
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->binCount, view->histogram->binCount);
    // The stored bins are converted to whole numbers for display, so the comparison makes the same
    // conversion.
    for (int32_t i = 0; i < shown->binCount; i++) ASSERT_EQ(shown->counts[i], (int32_t)view->histogram->bins[i]);
    EXPECT_EQ(shown->firstBinValue, (int32_t)view->histogram->minLimit);
    // With direct bins each bin stands for one value, so the last value is the first plus the bin
    // count less one.
    EXPECT_EQ(shown->lastBinValue, shown->firstBinValue + view->histogram->binCount - 1);
    // Compares pointers: the part must show the view's own display histogram and not some other
    // one with equal contents.
    EXPECT_EQ(ktc_HistogramShown(view->histogramPart), shown);
    EXPECT_EQ(ktc_HistogramStatsShown(view->histogramPart), &view->allStats);
    // 26 columns by 3 rows are 78 pixels.
    EXPECT_EQ(view->allStats.pixelCount, 78.0);
    EXPECT_STREQ(ktc_OmlPartItem(view->binTypePart, 0), "Direct");
    EXPECT_FALSE(ktc_OmlPartIsHidden(view->histGroupPart));

    /* Pixel cells: the pattern's values inside the layer, nothing outside. */
    double value = -1.0;
    // Steps of 5 visit columns 0 to 25, so both edge columns are covered in each row.
    for (int32_t row = 0; row < 3; row++)
        for (int32_t column = 0; column < 26; column += 5) {
            ASSERT_EQ(getCellValueCB(view, row, column, &value), 1);
            EXPECT_EQ(value, ktc_ImagePatternValue(&layers[0], column, row));
        }
    // The ramp holds nothing below 0, so -7 can only still be there if the callback left the value
    // alone. The four cells lie one step beyond each edge.
    value = -7.0;
    const int32_t outside[][2] = {{-1, 0}, {0, -1}, {3, 0}, {0, 26}};
    for (const auto &o : outside) {
        EXPECT_EQ(getCellValueCB(view, o[0], o[1], &value), 0) << o[0] << ", " << o[1];
        EXPECT_EQ(value, -7.0) << "the out value stays untouched";
    }
    // Even for a cell inside the layer the answer is 0: the cells accept no input.
    EXPECT_EQ(putCellValueCB(view, 0, 0, &value), 0);
    EXPECT_FALSE(ktc_OmlPartIsHidden(view->pixelsPart));
}

TEST_F(LayerFill, floatAndComplexLayersShowTheirCellsAndBlanks)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    switchTo(view, 2);
    ASSERT_EQ(view->currentLayer, 1);
    EXPECT_EQ(panelPartValue(view->layerNamePart), "float");
    EXPECT_EQ(panelPartValue(view->pixelDepthPart), "Float");
    EXPECT_EQ(panelPartValue(view->layerTypePart), "Continuous");
    EXPECT_EQ(std::string(view->cellFormat), "000.000");
    // This layer is 40 wide, so its last centre is 1000.5 + 39 * 2 = 1078.5. The map information
    // written for the 26-wide layer would have given 1050.5.
    EXPECT_EQ(panelPartValue(view->lrxPart), "1078.50") << "the model gives the corners of this layer";
    double value = 0.0;
    ASSERT_EQ(getCellValueCB(view, 29, 39, &value), 1);
    EXPECT_EQ(value, ktc_ImagePatternValue(&layers[1], 39, 29));
    EXPECT_STREQ(ktc_OmlPartItem(view->binTypePart, 0), "Linear");

    switchTo(view, 3);
    ASSERT_EQ(view->currentLayer, 2);
    EXPECT_EQ(panelPartValue(view->pixelDepthPart), "Complex");
    EXPECT_TRUE(view->complexData);
    EXPECT_TRUE(ktc_OmlPartIsHidden(view->pixelsPart));
    // These parts lose their meaning without statistics. They must go blank and be disabled, so
    // that nothing of the float layer shown before remains.
    Koml_Part *stats[] = {view->layerMaxPart, view->layerMinPart, view->layerMeanPart, view->layerMedianPart,
                          view->layerModePart, view->layerStdPart, view->statsLastModPart, view->skipXPart,
                          view->skipYPart};
    for (Koml_Part *part : stats) {
        EXPECT_EQ(panelPartValue(part), " ") << ktc_OmlPartName(part);
        EXPECT_FALSE(ktc_OmlPartIsEnabled(part)) << ktc_OmlPartName(part);
    }
    EXPECT_TRUE(ktc_OmlPartIsHidden(view->histGroupPart));
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "viewhisto"), 0);
    Kerr_ErrorReport *err = nullptr;
    ktc_DialogShownClear();
    // The list a command returns belongs to the caller and is deleted even when the test has no
    // use for it. The refusal comes as a dialog, so err stays null.
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivDisplayPixels", &err));
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_STREQ(ktc_DialogShownText(0), "INFOPANEL: Cannot display complex data!");
    EXPECT_EQ(view->pixelFrameShown, 0);
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivDisplayHist", &err));
    ASSERT_EQ(ktc_DialogShownCount(), 2);
    EXPECT_STREQ(ktc_DialogShownText(1), "INFOPANEL: Histogram info is not available for this layer!");
}

// Opens both extra frames on the first layer and then switches, to see that their titles follow
// the layer and that the histogram frame goes when there is nothing to show in it.
TEST_F(LayerFill, histogramAndPixelFramesFollowTheLayer)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    Kerr_ErrorReport *err = nullptr;
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivDisplayHist", &err));
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    EXPECT_EQ(view->histFrameShown, 1);
    std::string base = file.substr(file.rfind('/') + 1);
    EXPECT_EQ(std::string(ktc_OmlFrameTitle(view->histFrame)), "Histogram for " + base + "(:ramp)");
    // The separate frame and the main view draw the same histogram object.
    EXPECT_EQ(ktc_HistogramShown(view->histFrameHistogramPart), view->histDisplay->displayHistogram);
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivDisplayPixels", &err));
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    EXPECT_EQ(view->pixelFrameShown, 1);
    EXPECT_EQ(std::string(ktc_OmlFrameTitle(view->pixelFrame)), "Pixel data for " + base + "(:ramp)");
    switchTo(view, 2);
    EXPECT_EQ(std::string(ktc_OmlFrameTitle(view->pixelFrame)), "Pixel data for " + base + "(:float)");
    EXPECT_EQ(std::string(ktc_OmlFrameTitle(view->histFrame)), "Histogram for " + base + "(:float)");
    switchTo(view, 3);
    EXPECT_EQ(view->histFrameShown, 0) << "a layer without histogram closes the histogram frame";
    // The flag and the toolkit's own display state are checked one after the other, since they are
    // kept in different places and must agree.
    ktc_OmlPress(view->pixelFrameDismissPart, &err);
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    EXPECT_EQ(view->pixelFrameShown, 0);
    EXPECT_FALSE(ktc_OmlFrameIsDisplayed(view->pixelFrame));
}

// The frame is closed here by the view and not by its button. Asking for it afterwards must
// display it again and leave it in a state where its own button works.
TEST_F(LayerFill, aHistogramFrameALayerClosedComesUpAgainWhenAskedFor)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    Koml_Part *histogramItem = koml_FrameFindPart(view->mainFrame, "menubar:view:viewhisto", nullptr);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(histogramItem, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ASSERT_TRUE(ktc_OmlFrameIsDisplayed(view->histFrame));
    switchTo(view, 3); /* no histogram: the frame goes */
    EXPECT_FALSE(ktc_OmlFrameIsDisplayed(view->histFrame));
    switchTo(view, 1);
    ktc_OmlPress(histogramItem, &err);
    EXPECT_EQ(err, nullptr) << panelReportText(err);
    EXPECT_EQ(view->histFrameShown, 1);
    // The flag alone would not be enough: it could be set while the frame stayed off the screen,
    // so the display state is asked too.
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(view->histFrame)) << "the person sees the histogram again";
    ktc_OmlPress(view->histFrameDismissPart, &err);
    EXPECT_EQ(err, nullptr) << "its Close can be pressed: " << panelReportText(err);
    EXPECT_FALSE(ktc_OmlFrameIsDisplayed(view->histFrame));
}

// The two commands handle the same toolkit failure differently. The pixel command prints its
// report and returns no error, while the histogram command passes the error to its caller. In both
// cases the flag for the frame must stay 0.
TEST_F(LayerFill, framesThatCannotBeShownAreReported)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // Makes the next call of the named toolkit function fail. It is set again before the second
    // command because the first one uses it up.
    ktc_OmlFailNext("koml_FrameDisplayWithContext");
    ktc_PrintedReportsClear();
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivDisplayPixels", &err));
    EXPECT_EQ(err, nullptr) << "the pixel frame's failure is shown, not passed on";
    EXPECT_EQ(view->pixelFrameShown, 0);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_EQ(ktc_PrintedReportMode(0), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("INFOPANEL: Error displaying pixel frame!"), std::string::npos);

    ktc_OmlFailNext("koml_FrameDisplayWithContext");
    kstr_StringListDelete(ktc_OmlInvoke(view->mainFrame, "ivDisplayHist", &err));
    EXPECT_NE(panelReportText(err).find("INFOPANEL: Error displaying histframe!"), std::string::npos)
        << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(view->histFrameShown, 0);
}

TEST_F(LayerFill, aStatisticThatIsNoNumberShowsNotAvailable)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    // The loaded statistics are changed in memory and the dialog is filled again without reopening
    // the layer, which would read the stored values anew. The new maximum of 255 shows that the
    // fill did use the changed record, and the untouched minimum that one bad value does not spoil
    // the others.
    view->statistics->mean = NAN;
    view->statistics->maximum = 255.0;
    disableMenus(view);
    fillDialog(view);
    EXPECT_EQ(panelPartValue(view->layerMeanPart), "N/A");
    EXPECT_EQ(panelPartValue(view->layerMaxPart), "255");
    EXPECT_EQ(panelPartValue(view->layerMinPart), "0");
}

/* Statistics of any size keep every digit: a mean of 1e63, 1e200 and the
 * largest double show as printf gives them, not cut short. */
TEST_F(LayerFill, largeStatisticsKeepEveryDigit)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    for (double v : {1e63, -1e63, 1e200, DBL_MAX}) {
        SCOPED_TRACE(v);
        view->statistics->mean = v;
        view->statistics->stddev = v;
        view->statistics->maximum = v;
        disableMenus(view);
        fillDialog(view);
        /* the fraction's zeros but one go, as for any statistic */
        char expect[400];
        // The largest double takes 309 digits before the point, then the point, three decimals and
        // the terminator, which fits in 400 characters.
        snprintf(expect, sizeof expect, "%.3f", v);
        EXPECT_EQ(panelPartValue(view->layerMeanPart), trimNumberText(expect));
        EXPECT_EQ(panelPartValue(view->layerStdPart), trimNumberText(expect));
        // 1e63 has 64 digits before the point, so a text cut at 63 characters fails here.
        EXPECT_GT(panelPartValue(view->layerMeanPart).size(), 63u);
        snprintf(expect, sizeof expect, "%.5g", v);
        EXPECT_EQ(panelPartValue(view->layerMaxPart), expect);
        // Reading the shown text back must give the value itself, which a lost or added digit
        // would prevent.
        EXPECT_DOUBLE_EQ(strtod(panelPartValue(view->layerMeanPart).c_str(), nullptr), v);
    }
}

TEST_F(LayerFill, layerNumbersAndNamesSwitchLayers)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // Goes through the toolkit as typing does, so the link between the part and its callback is
    // tested as well.
    ktc_OmlType(view->currentLayerPart, "3", &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    EXPECT_EQ(view->currentLayer, 2);
    EXPECT_EQ(view->previousLayer, 0);
    EXPECT_EQ(panelPartValue(view->currentLayerNamePart), "complex");
    // Kept to tell a layer that stayed open from one that was closed and opened again.
    Kimg_Layer *before = view->layer;
    struct Case {
        // 0, 4 and -1 lie outside the numbers 1 to 3, and 3 is the layer already open. None of
        // them may close or reopen anything.
        double n;
    } unchanged[] = {{0}, {4}, {3}, {-1}};
    for (const Case &k : unchanged) {
        switchTo(view, k.n);
        EXPECT_EQ(view->currentLayer, 2) << "number " << k.n;
        EXPECT_EQ(view->layer, before) << "number " << k.n;
    }
    /* By name: a name no layer has opens the first. */
    koml_StringPartValueSet(view->currentLayerNamePart, "float", &err);
    EXPECT_EQ(layerNameInputCB(view->currentLayerNamePart, view), 1);
    EXPECT_EQ(view->currentLayer, 1);
    EXPECT_EQ(number(view->currentLayerPart), 2.0);
    koml_StringPartValueSet(view->currentLayerNamePart, "nosuch", &err);
    EXPECT_EQ(layerNameInputCB(view->currentLayerNamePart, view), 1);
    EXPECT_EQ(view->currentLayer, 0);
    EXPECT_EQ(panelPartValue(view->layerNamePart), "ramp");
    // Without a list of names the answer is index 0, as for a name that is not found.
    EXPECT_EQ(layerIndexByName(nullptr, "ramp"), 0);
    // A null view is accepted too: the callback returns its usual 1.
    EXPECT_EQ(layerNameInputCB(view->currentLayerNamePart, nullptr), 1);
}

/* Each toolkit allocation of a switch by number failed in turn: nothing
 * leaks, and switched back the view shows the first layer again. */
TEST_F(LayerFill, eachFailedAllocationOfALayerSwitchLeaksNothing)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    // One undisturbed switch is counted first, and its number of allocations sets how many rounds
    // the loop needs to fail every one of them.
    int64_t before = ktc_HeapAllocationCount();
    switchTo(view, 2);
    int64_t allocations = ktc_HeapAllocationCount() - before;
    ASSERT_GT(allocations, 0);
    for (int64_t n = 1; n <= allocations; n++) {
        // Each round starts from the first layer, so that it repeats the switch that was counted.
        switchTo(view, 1);
        ASSERT_EQ(view->currentLayer, 0);
        // The baseline is taken with "ramp" open, and the check at the end of the round is made in
        // that state again. Any difference is then a block the failed switch left behind.
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        switchTo(view, 2);
        // Turned off before going back, so that a failure that was not reached cannot hit the
        // switch to the first layer.
        ktc_HeapFailAt(0);
        switchTo(view, 1);
        ASSERT_NE(view->layer, nullptr) << "allocation " << n;
        EXPECT_EQ(panelPartValue(view->currentLayerNamePart), "ramp") << "allocation " << n;
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
}

/* The last change shown is the layer's own: a later write into the float
 * layer moves its time, not the ramp's. */
TEST_F(LayerFill, lastChangeIsThatOfTheLayerShown)
{
    // One hour later than the rest of the file, so a time taken from the wrong layer or from the
    // whole file would show.
    ktc_TimeClockSet(writtenAt + 3600);
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:float)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr) << panelReportText(err);
    Kimg_PixelRect *rect = kimg_PixelRectCreate(2, 2, KPIX_F32, &err);
    // A small 2 by 2 write is enough to move the layer's time; its pixel values play no part.
    kimg_LayerWrite(layer, 4, 4, 2, 2, rect, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    kimg_PixelRectDelete(rect, nullptr);
    kimg_LayerClose(layer, nullptr);
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(panelPartValue(view->lastModPart), timeText((double)writtenAt));
    switchTo(view, 2);
    EXPECT_EQ(panelPartValue(view->lastModPart), timeText((double)writtenAt + 3600));
    EXPECT_EQ(view->layerTime, (double)writtenAt + 3600);
    // "complex" was not written again and still shows the first time, so the float layer's later
    // time does not stick to the view.
    switchTo(view, 3);
    EXPECT_EQ(panelPartValue(view->lastModPart), timeText((double)writtenAt));
}

// Covers both stages of falling back: first the wanted layer fails and the previous one opens,
// then both fail and the view is left without a layer.
TEST_F(LayerFill, aDamagedLayerFallsBackToThePreviousOne)
{
    // The record gives the layer a name but zeros for its numbers. It is therefore listed, making
    // four names, yet cannot be opened.
    Ktc_ImageLayer bad = {"bad", 0, 0, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_CONSTANT, 0, 0, 0, 0, 0};
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageLayerRecordAdd(file.c_str(), &bad, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->layerNames->count, 4);
    // Makes "float" the previous layer, so that going back to it can be told from simply opening
    // the first layer.
    switchTo(view, 2);
    ktc_PrintedReportsClear();
    switchTo(view, 4);
    ASSERT_GE(ktc_PrintedReportCount(), 1);
    std::string printed = ktc_PrintedReportText(0);
    std::string expected = "INFOPANEL: Error opening the layer '" + file + "(:bad)'.\nTrying to open the previous layer '" +
                           file + "(:float)'\n";
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    EXPECT_EQ(ktc_PrintedReportMode(0), 1);
    EXPECT_EQ(view->currentLayer, 1);
    ASSERT_NE(view->layer, nullptr);
    EXPECT_EQ(panelPartValue(view->layerNamePart), "float");
    EXPECT_EQ(number(view->currentLayerPart), 2.0) << "the number part follows through the fill";

    /* Both the wanted and the previous layer gone: no layer, number 0. */
    std::vector<Ktc_ImageLayer> other = panelThreeLayers();
    // New names for all three layers leave neither ':ramp' nor ':float' to be found, while the
    // view still has the old list of names.
    other[0].name = "x";
    other[1].name = "y";
    other[2].name = "z";
    /* a file is replaced whole only while nothing in the process holds it
     * open: the view lets go of its layer as a user's other program would
     * find it gone */
    kimg_LayerClose(view->layer, nullptr);
    // Cleared after the close so that the view does not use or close the layer a second time.
    view->layer = nullptr;
    ktc_ImageWrite(file.c_str(), other.data(), 3, nullptr, &err);
    ASSERT_EQ(err, nullptr);
    ktc_PrintedReportsClear();
    switchTo(view, 1);
    EXPECT_EQ(view->layer, nullptr);
    // -1 marks that no layer is open; the number part, which counts from one, shows it as 0.
    EXPECT_EQ(view->currentLayer, -1);
    EXPECT_EQ(number(view->currentLayerPart), 0.0);
    bool recovered = false;
    // Several reports may be printed on the way, and the test does not fix their order, so it
    // looks through all of them.
    for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
        if (std::string(ktc_PrintedReportText(i)).find("INFOPANEL: Error opening the previous layer '" + file +
                                                       "(:float)'.\nTrying to recover") != std::string::npos)
            recovered = true;
    EXPECT_TRUE(recovered);
    Kstr_StringList *v = ktc_OmlInvoke(view->mainFrame, "ivfileOpened", &err);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->strings[0], "0");
    kstr_StringListDelete(v);
}

// A view is still created when its first layer or the file itself cannot be read, and the person
// is told why. The layer pointer is null then, so code using such a view has to check it.
TEST_F(LayerFill, anUnreadableFirstLayerLeavesTheDialogUnfilled)
{
    std::string damaged = panelTempPath("damaged.img");
    Ktc_ImageLayer good = layers[0];
    good.name = "good";
    panelWriteFile(damaged, {good}, nullptr, {});
    // Replaces the contents with no layers at all, so the damaged record added next is the first
    // and only one.
    ktc_ImageWrite(damaged.c_str(), nullptr, 0, nullptr, nullptr);
    Ktc_ImageLayer bad = {"bad", 0, 0, KPIX_U8, KIMG_LAYER_CONTINUOUS, 0, 0, KTC_IMAGE_CONSTANT, 0, 0, 0, 0, 0};
    Kerr_ErrorReport *err = nullptr;
    ktc_ImageLayerRecordAdd(damaged.c_str(), &bad, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ktc_PrintedReportsClear();
    InfoPanelView *view = open(damaged);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->layer, nullptr);
    ASSERT_GE(ktc_PrintedReportCount(), 1);
    std::string printed = ktc_PrintedReportText(0);
    EXPECT_NE(printed.find("INFPANEL: Error opening the layer '" + damaged +
                           "(:bad)'.\nThere is no previous layer to move back."),
              std::string::npos)
        << printed;
    // The part is still empty, "", and not the single blank a fill writes into parts without a
    // value: the fill was never run.
    EXPECT_EQ(panelPartValue(view->layerWidthPart), "");
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "fileprint"), 0);

    /* A file that is not an image file. */
    std::string text = panelTempPath("notimage.img");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the view opens it.
    std::ofstream(text) << "plain text";
    ktc_DialogShownClear();
    view = open(text);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(std::string(ktc_DialogShownText(0)), "Error opening the file: " + text + ": check the fileformat");
}

// The same six parts can be filled from the layer's transform or from the stored map information.
// Both ways are read and must agree with each other and with the true values.
TEST_F(LayerFill, cornersFromTheTransformMatchTheStoredMapInfo)
{
    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    Koml_Part *parts[] = {view->ulxPart, view->ulyPart, view->lrxPart, view->lryPart, view->sizeXPart, view->sizeYPart};
    double fromModel[6], stored[6];
    for (int i = 0; i < 6; i++) fromModel[i] = number(parts[i]);
    // Commands take their arguments as char pointers that are not const, so the text sits in an
    // array and not in a literal.
    char one[] = "1";
    char *argv[] = {one};
    setmapinfo(nullptr, view, 1, argv, nullptr);
    EXPECT_EQ(view->setMapInfoMode, 1);
    for (int i = 0; i < 6; i++) stored[i] = number(parts[i]);
    const double truth[6] = {1000.5, 2000.5, 1050.5, 1994.5, 2.0, 3.0};
    for (int i = 0; i < 6; i++) {
        EXPECT_NEAR(fromModel[i], stored[i], 1e-9) << ktc_OmlPartName(parts[i]);
        EXPECT_NEAR(stored[i], truth[i], 1e-9) << ktc_OmlPartName(parts[i]);
    }
    // Only the exact text "0" turns the mode off; "00" and even an empty argument turn it on. The
    // last row checks that it can be turned off again.
    struct Mode {
        const char *argument;
        int32_t mode;
    } modes[] = {{"0", 0}, {"00", 1}, {"", 1}, {"1", 1}, {"0", 0}};
    for (const Mode &m : modes) {
        char buffer[8];
        snprintf(buffer, sizeof buffer, "%s", m.argument);
        char *args[] = {buffer};
        setmapinfo(nullptr, view, 1, args, nullptr);
        EXPECT_EQ(view->setMapInfoMode, m.mode) << "'" << m.argument << "'";
    }
}

TEST_F(LayerFill, aRotatedModelGivesTheMapPointsOfTheCornerPixels)
{
    /* Pixel centres to map: x = 100 + 0.8 c + 0.6 r, y = 200 + 0.6 c - 0.8 r. */
    const double c[6] = {100.0, 0.8, 0.6, 200.0, 0.6, -0.8};
    Kerr_ErrorReport *err = nullptr;
    Kimg_Layer *layer = kimg_LayerOpen((file + "(:ramp)").c_str(), nullptr, &err, 0);
    ASSERT_NE(layer, nullptr);
    Kxfr_XForm *toMap = panelAffine(c);
    // The layer stores the transform from map to pixels, the opposite of the one written above.
    // The view has to invert it again to find the corners.
    Kxfr_XForm *toPixels = kxfr_XFormInvert(toMap, nullptr, &err);
    kimg_LayerMapInformationWrite(layer, "UTM", "meters", toPixels, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    kimg_LayerClose(layer, nullptr);
    // Both transforms belong to the test and are freed once the layer has been written and closed.
    kxfr_XFormFree(&toMap, nullptr);
    kxfr_XFormFree(&toPixels, nullptr);

    InfoPanelView *view = open(file);
    ASSERT_NE(view, nullptr);
    // Column and row of the last pixel in a layer 26 wide and 3 high. The lower right corner is
    // then x = 100 + 20 + 1.2 = 121.2 and y = 200 + 15 - 1.6 = 213.4.
    const double w = 25.0, h = 2.0;
    EXPECT_NEAR(number(view->ulxPart), 100.0, 1e-9);
    EXPECT_NEAR(number(view->ulyPart), 200.0, 1e-9);
    EXPECT_NEAR(number(view->lrxPart), 100.0 + 0.8 * w + 0.6 * h, 1e-9);
    EXPECT_NEAR(number(view->lryPart), 200.0 + 0.6 * w - 0.8 * h, 1e-9);
    EXPECT_EQ(panelPartValue(view->sizeXPart), "N/A") << "no stored map info gives no pixel size";
    EXPECT_EQ(panelPartValue(view->geoModelPart), "Affine (rotated) in UTM, meters");
    EXPECT_EQ(view->mapModelNotPlain, 1);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editmapinfo"), 0) << "no editor for a rotated model";
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editmappro"), 0);
    // Deleting the map model stays possible, although editing it is not offered.
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editmapdel"), 1);
}

TEST_F(LayerFill, withoutMapInformationTheCornersAreNotAvailableOrPixelCentres)
{
    std::string bare = panelTempPath("bare.img");
    panelWriteFile(bare, {layers[0]}, nullptr, {});
    InfoPanelView *view = open(bare);
    ASSERT_NE(view, nullptr);
    Koml_Part *parts[] = {view->ulxPart, view->ulyPart, view->lrxPart, view->lryPart, view->sizeXPart, view->sizeYPart};
    for (Koml_Part *part : parts) EXPECT_EQ(panelPartValue(part), "N/A") << ktc_OmlPartName(part);
    EXPECT_EQ(panelPartValue(view->geoModelPart), "N/A");
    char one[] = "1";
    char *argv[] = {one};
    setmapinfo(nullptr, view, 1, argv, nullptr);
    // Without map information the pixel centres serve as coordinates, with y counted upwards: the
    // upper left is 0, 2 and the lower right 25, 0 for 26 columns and 3 rows, and a pixel measures
    // 1 by 1.
    const char *expected[] = {"0.0", "2.0", "25.0", "0.0", "1.0", "1.0"};
    for (int i = 0; i < 6; i++) EXPECT_EQ(panelPartValue(parts[i]), expected[i]) << ktc_OmlPartName(parts[i]);
    EXPECT_EQ(panelPartValue(view->unitsPart), kprj_UnitsNameOther());
    Kerr_ErrorReport *err = nullptr;
    // No map information means no orientation: the command returns no list, and this is not an
    // error.
    EXPECT_EQ(ktc_OmlInvoke(view->mainFrame, "ivMapOrientationGet", &err), nullptr);
    EXPECT_EQ(err, nullptr);
}

TEST_F(LayerFill, negativeZeroShowsAsZeroAndOrientationCodesFollowTheCorners)
{
    std::string zero = panelTempPath("zero.img");
    Kprj_MapInfo m = panelMapInfo(26, 3);
    // printf would write the sign of a negative zero, so the part must show "0.0" and not "-0.0".
    m.upperLeftCenter.x = -0.0;
    // Moved along with the left edge, so that 25 steps of 2 still fit between the corners.
    m.lowerRightCenter.x = 50.0;
    panelWriteFile(zero, {layers[0]}, &m, {});
    InfoPanelView *view = open(zero);
    ASSERT_NE(view, nullptr);
    char one[] = "1";
    char *argv[] = {one};
    setmapinfo(nullptr, view, 1, argv, nullptr);
    EXPECT_EQ(panelPartValue(view->ulxPart), "0.0");

    // The code follows from comparing the corners: "l" at the end when the left x is smaller than
    // the right, otherwise "r", and "u" in the middle when the upper y is smaller, otherwise "l".
    // Equal x values count as "r": corners 5, 10 and 5, 0 give "olr".
    struct Case {
        double ulx, uly, lrx, lry;
        const char *code;
    } cases[] = {{0, 0, 10, 10, "oul"}, {0, 10, 10, 0, "oll"}, {10, 0, 0, 10, "our"},
                 {10, 10, 0, 0, "olr"}, {5, 10, 5, 0, "olr"},  {5, 0, 5, 10, "our"}};
    Kerr_ErrorReport *err = nullptr;
    for (const Case &k : cases) {
        // The corners are changed in the view's own record, which the command reads, so the file
        // need not be written for each case.
        view->mapInfo->upperLeftCenter.x = k.ulx;
        view->mapInfo->upperLeftCenter.y = k.uly;
        view->mapInfo->lowerRightCenter.x = k.lrx;
        view->mapInfo->lowerRightCenter.y = k.lry;
        Kstr_StringList *v = ktc_OmlInvoke(view->mainFrame, "ivMapOrientationGet", &err);
        ASSERT_NE(v, nullptr) << panelReportText(err);
        EXPECT_STREQ(v->strings[0], k.code) << k.ulx << " " << k.uly << " " << k.lrx << " " << k.lry;
        kstr_StringListDelete(v);
    }
    // Codes are matched exactly. "OUL" in capitals and the unknown "north" both end as "oll", so a
    // wrong argument replaces the previous orientation instead of keeping it.
    struct Set {
        const char *argument, *stored;
    } sets[] = {{"olr", "olr"}, {"OUL", "oll"}, {"our", "our"}, {"north", "oll"}, {"oul", "oul"}};
    for (const Set &k : sets) {
        char buffer[16];
        snprintf(buffer, sizeof buffer, "%s", k.argument);
        char *args[] = {buffer};
        ivMapOrientationSet(nullptr, view, 1, args, nullptr);
        EXPECT_STREQ(view->mapOrientation, k.stored) << k.argument;
    }
    ivMapOrientationSet(nullptr, view, 0, nullptr, nullptr);
    EXPECT_STREQ(view->mapOrientation, "oul") << "no argument changes nothing";
    // Layer 1 is already open, so the orientation set by hand survives.
    switchTo(view, 1);
    EXPECT_STREQ(view->mapOrientation, "oul") << "the same layer is not reopened";
}

// The two files differ in their units alone, and the menu item "editmappro" is the one whose state
// follows them: enabled for "meters", disabled for "other".
TEST_F(LayerFill, menuStatesFollowTheLayer)
{
    struct Case {
        const char *units;
        int32_t mapPro;
    } cases[] = {{"meters", 1}, {"other", 0}};
    for (const Case &k : cases) {
        std::string name = panelTempPath(std::string("menus_") + k.units + ".img");
        Kprj_MapInfo m = panelMapInfo(26, 3);
        // The record borrows the literal's storage, so it must not be freed or written through m.
        // The count includes the terminator: 7 for "meters".
        m.units.data = (char *)k.units;
        m.units.count = (int32_t)strlen(k.units) + 1;
        panelWriteFile(name, {layers[0]}, &m, {0});
        InfoPanelView *view = open(name);
        ASSERT_NE(view, nullptr);
        struct Item {
            const char *name;
            int32_t enabled;
        } items[] = {{"fileprint", 1},   {"editname", 1},      {"edittype", 1},    {"editmapinfo", 1},
                     {"editmappro", k.mapPro}, {"editprodelete", 0}, {"viewhisto", 1}, {"editrae", 1}};
        for (const Item &i : items)
            EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, i.name), i.enabled) << k.units << " " << i.name;
        EXPECT_TRUE(ktc_OmlPartIsEnabled(view->iconStats));
        EXPECT_TRUE(ktc_OmlPartIsEnabled(view->iconHist));
    }
}

// A missing history file and an empty one are different: the first gives the fixed sentence and
// disabled buttons, the second an empty text with the buttons enabled.
TEST_F(LayerFill, historyTextShowsTheFileHistory)
{
    struct Case {
        const char *content; /* null: no history file */
        const char *text;
        bool present;
    } cases[] = {{nullptr, "No history for this file.", false},
                 {"", "", true},
                 {"created\nstatistics computed\n", "created\nstatistics computed", true}};
    for (const Case &k : cases) {
        remove((file + ".hist").c_str());
        if (k.content) std::ofstream(file + ".hist") << k.content;
        // The preference decides whether comments can be added, whatever the file holds;
        // searching, clearing and writing out depend on the history being there.
        for (int preference = 0; preference < 2; preference++) {
            ktc_PreferenceBooleanSet("filepref", "history_save", preference);
            InfoPanelView *view = open(file);
            ASSERT_NE(view, nullptr);
            // The line feed that ends the last line in the file is not shown.
            EXPECT_EQ(panelPartValue(view->historyListPart), k.text);
            EXPECT_EQ(ktc_OmlPartIsEnabled(view->searchPart), k.present);
            EXPECT_EQ(ktc_OmlPartIsEnabled(view->clearHistoryPart), k.present);
            EXPECT_EQ(ktc_OmlPartIsEnabled(view->writeHistoryPart), k.present);
            EXPECT_EQ(ktc_OmlPartIsEnabled(view->addCommentPart), preference == 1);
            // Each round opens a new view, so the old one is closed before the preference or the
            // history file changes.
            koml_InfoPanelDestroy(view, nullptr);
        }
    }
    remove((file + ".hist").c_str());
}

} // namespace
