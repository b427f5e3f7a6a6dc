/*
 * The image information dialog as a person uses it: every button, menu
 * item and icon of the shipped script pressed through the runtime on a view
 * of an open image (map information, a projection, three layers), questions
 * answered, each checked for no unknown command or argument error and for
 * the effect its label names. A control of the script that the table leaves
 * out fails the test, and so does a command of the view's table that no
 * line of the script invokes. The controls that need an open layer, a
 * writable file or a list of layers follow what the view answers; the
 * option frames open with the layer's skip factors and the map's origin.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfio_testctl.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_print_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool fileThere(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

/* The commands of the view's command table, in its order. */
const char *const viewCommands[] = {
    "ivCreate",          "ivDestroy",         "ivPrint",           "ivPrintToFile",     "ivPrintOptionGet",
    "ivPrintOptionsPut", "ivImageSelected",   "ivViewImage",       "ivLayerNameChange", "ivChangeLayerType",
    "ivDeleteLayer",     "ivComputePyramid",  "ivDeletePyramid",   "ivComputeStats",    "ivChangeMap",
    "ivDeleteMap",       "ivChangePrj",       "ivDeletePrj",       "ivRae",             "ivDisplayHist",
    "ivDisplayPixels",   "ivExit",            "ivfilePermission",  "ivfileOpened",      "ivLayerThematic",
    "getSkipFactorCB",   "ivMapOrientationGet", "ivMapOrientationSet", "ivHistorySearch", "ivHistoryCommentAdd",
    "ivHistoryClear",    "ivHistoryWriteText", "setmapinfo",       "ivNumBands"};

class ScriptPress : public ::testing::Test {
protected:
    void SetUp() override
    {
        panelQuietStart();
        layers = panelThreeLayersForPyramids();
        file = panelTempPath("press.img");
        single = panelTempPath("press_single.img");
        panelWriteFileWithUtm(file, layers, panelMapInfo(26, 3), 32);
        panelWriteFile(single, {layers[0]}, nullptr, {});
        panelInit(panelScriptPath(), 0);
        open();
    }
    void TearDown() override
    {
        ktc_InfoPanelReset();
        ktc_DialogAnswersClear();
    }
    void open()
    {
        view = panelOpenView(file);
        ASSERT_NE(view, nullptr);
    }
    /* The frame of the view or of the script that holds a row's control. */
    Koml_Part *frameNamed(const std::string &name)
    {
        if (name == "infopanel_frame") return view->mainFrame;
        if (name == "hist") return view->histFrame;
        if (name == "image_pixels") return view->pixelFrame;
        if (name == "changemapinfo") return view->changeMapFrame;
        return ktc_OmlFrameFind(name.c_str(), 0);
    }
    Koml_Part *control(Koml_Part *frame, const std::string &kind, const std::string &name)
    {
        for (int32_t i = 0; i < ktc_OmlControlCount(frame); ++i) {
            Koml_Part *c = ktc_OmlControlAt(frame, i);
            if (kind == ktc_OmlPartKind(c) && name == ktc_OmlPartName(c)) return c;
        }
        return nullptr;
    }
    void press(const char *frame, const char *kind, const char *name)
    {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlPress(control(frameNamed(frame), kind, name), &err);
        EXPECT_EQ(err, nullptr) << name << ": " << panelReportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    void type(const char *path, const std::string &text)
    {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(koml_FrameFindPart(view->mainFrame, path, nullptr), text.c_str(), &err);
        EXPECT_EQ(err, nullptr) << path << ": " << panelReportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    void choose(const char *frame, const char *path, int32_t index)
    {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlChoose(koml_FrameFindPart(frameNamed(frame), path, nullptr), index, &err);
        EXPECT_EQ(err, nullptr) << path << ": " << panelReportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    std::string lastShown() { return ktc_DialogShownCount() ? ktc_DialogShownText(ktc_DialogShownCount() - 1) : ""; }
    std::string lastLog() { return ktc_LogCount() ? ktc_LogText(ktc_LogCount() - 1) : ""; }
    int32_t views() { return ktc_InfoPanelClass()->viewCount; }
    std::vector<Ktc_ImageLayer> layers;
    std::string file, single;
    InfoPanelView *view = nullptr;
};

TEST_F(ScriptPress, everyControlOfTheScriptDoesWhatItsLabelSays)
{
    ktc_PreferenceBooleanSet("filepref", "history_save", 1); /* comments may be added */
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string lpFolder = panelTempPath("press_lp");
    const std::string report = panelTempPath("press_report.txt");
    const std::string history = panelTempPath("press_history.txt");
    remove(report.c_str());
    remove(history.c_str());
    struct Row {
        const char *frame, *kind, *name;
        std::function<void()> prepare, check;
    };
    int32_t before = 0, spooled = 0, documents = 0, logs = 0;
    auto nothing = [] {};
    auto shown = [this](const char *name) {
        return [this, name] {
            EXPECT_EQ(ktc_OmlFrameIsDisplayed(frameNamed(name)), 1) << name;
            EXPECT_EQ(ktc_OmlFrameContext(frameNamed(name)), view) << "the frame works on the view";
        };
    };
    auto gone = [this](const char *name) { return [this, name] { EXPECT_EQ(ktc_OmlFrameIsDisplayed(frameNamed(name)), 0) << name; }; };
    auto viewEnds = [&] {
        EXPECT_EQ(views(), before - 1);
        open(); /* a view for the rows after */
    };
    const std::vector<Row> rows = {
        {"infopanel_frame", "item", "fileprintopts", nothing, shown("printoptions")},
        {"printoptions", "button", "ok",
         [&] {
             press("infopanel_frame", "item", "fileprintopts");
             choose("printoptions", "type", 1);   /* PostScript */
             choose("printoptions", "layers", 1); /* All */
             Kerr_ErrorReport *err = nullptr;
             ktc_OmlToggle(koml_FrameFindPart(frameNamed("printoptions"), "projection", nullptr), &err);
             EXPECT_EQ(err, nullptr);
         },
         [&] {
             EXPECT_EQ(view->printType, 1);
             EXPECT_EQ(view->printAllLayers, 1);
             EXPECT_EQ(view->printStats, 1);
             EXPECT_EQ(view->printProjection, 1);
             EXPECT_EQ(view->printMap, 0);
             EXPECT_EQ(ktc_OmlFrameIsDisplayed(frameNamed("printoptions")), 0) << "OK closes the options";
         }},
        {"infopanel_frame", "item", "fileprint",
         [&] {
             /* a spooler that takes the file */
             mkdir(lpFolder.c_str(), 0700);
             {
                 std::ofstream lp(lpFolder + "/lp");
                 lp << "#!/bin/sh\nexit 0\n";
             }
             chmod((lpFolder + "/lp").c_str(), 0755);
             setenv("PATH", (lpFolder + ":" + path).c_str(), 1);
         },
         [&] {
             setenv("PATH", path.c_str(), 1);
             EXPECT_EQ(ktc_PrintSpooledCount(), spooled + 1) << "the PostScript report goes to the spooler";
             ASSERT_NE(view->printFileName, nullptr);
             EXPECT_NE(panelReadFile(view->printFileName).find("%!PS"), std::string::npos);
             remove(view->printFileName);
         }},
        {"infopanel_frame", "item", "fileprinttofile", [&] { ktc_FileAnswerPush(report.c_str()); },
         [&] { EXPECT_TRUE(fileThere(report)) << report; }},
        {"infopanel_frame", "item", "filenew", nothing, [&] { EXPECT_EQ(views(), before + 1); }},
        {"infopanel_frame", "item", "editname",
         [] {
             ktc_TextAnswerPush("Pressed_name"); /* the name typed, when the item asks for one */
             ktc_DialogAnswerPush(KOML_ANSWER_NO);
         },
         [&] {
             EXPECT_EQ(lastShown().rfind("Change the layer name 'ramp' to '", 0), 0u) << lastShown();
             EXPECT_EQ(panelFileLayers(file), (std::vector<std::string>{"ramp", "float", "complex"})) << "answered no";
             ktc_AnswersClear();
         }},
        {"infopanel_frame", "item", "editstats", nothing, shown("statsoptions")},
        {"statsoptions", "button", "ok", [&] { press("infopanel_frame", "item", "editstats"); },
         [&] {
             EXPECT_EQ(view->hasStatistics, 1);
             EXPECT_GT(ktc_LogCount(), logs);
             EXPECT_EQ(ktc_OmlFrameIsDisplayed(frameNamed("statsoptions")), 0);
         }},
        {"infopanel_frame", "item", "editcalcpyr", nothing, shown("pyramidoptions")},
        {"pyramidoptions", "button", "ok", [&] { press("infopanel_frame", "item", "editcalcpyr"); },
         [&] {
             EXPECT_EQ(view->hasReducedLayers, 1);
             EXPECT_EQ(lastLog(), "Created pyramid layers for " + file + "...");
             EXPECT_EQ(ktc_OmlFrameIsDisplayed(frameNamed("pyramidoptions")), 0);
         }},
        {"infopanel_frame", "item", "editdelpl", nothing, [&] { EXPECT_EQ(view->hasReducedLayers, 0); }},
        {"infopanel_frame", "icon", "iconpyr", nothing, [&] { EXPECT_EQ(view->hasReducedLayers, 1); }},
        {"infopanel_frame", "icon", "icondelpyr", nothing, [&] { EXPECT_EQ(view->hasReducedLayers, 0); }},
        {"infopanel_frame", "icon", "iconstats", nothing,
         [&] {
             EXPECT_EQ(view->hasStatistics, 1);
             EXPECT_GT(ktc_LogCount(), logs);
         }},
        {"infopanel_frame", "item", "editmapinfo", nothing, shown("changemapinfo")},
        {"changemapinfo", "button", "cancel", nothing, gone("changemapinfo")},
        {"changemapinfo", "button", "ok",
         [&] {
             press("infopanel_frame", "item", "editmapinfo");
             ktc_DialogAnswerPush(KOML_ANSWER_NO); /* the current layer */
         },
         [&] {
             EXPECT_EQ(lastLog(), "Changed map information for image '" + file + "'");
             EXPECT_EQ(ktc_OmlFrameIsDisplayed(frameNamed("changemapinfo")), 0);
         }},
        {"infopanel_frame", "item", "editmappro", nothing,
         [&] {
             ASSERT_NE(ktc_PrjEditorParameters(), nullptr) << "the projection editor is open";
             ktc_PrjEditorClose(0);
         }},
        {"infopanel_frame", "item", "editprodelete", [] { ktc_DialogAnswerPush(KOML_ANSWER_YES); },
         [&] { EXPECT_EQ(view->hasProjection, 0); }},
        {"infopanel_frame", "item", "editmapdel", [] { ktc_DialogAnswerPush(KOML_ANSWER_YES); },
         [&] { EXPECT_EQ(view->hasMapInfo, 0); }},
        {"infopanel_frame", "item", "editrae", nothing,
         [&] {
             ASSERT_EQ(view->attributeEditorOpen, 1);
             ktc_CedClose(view->attributeEditor);
         }},
        {"infopanel_frame", "item", "viewhisto", nothing, shown("hist")},
        {"hist", "button", "print", nothing,
         [&] {
             EXPECT_EQ(view->printType, 2);
             EXPECT_EQ(view->printHistogram, 1);
             EXPECT_EQ(ktc_PrintDocuments(), documents + 1) << "a Windows print of the histogram";
         }},
        {"hist", "button", "dismiss", nothing, gone("hist")},
        {"infopanel_frame", "icon", "iconhist", nothing, shown("hist")},
        {"infopanel_frame", "button", "print", [&] { view->printType = 0; },
         [&] {
             EXPECT_EQ(view->printType, 2);
             EXPECT_EQ(ktc_PrintDocuments(), documents + 1);
         }},
        {"infopanel_frame", "icon", "iconprint", nothing,
         [&] { EXPECT_EQ(ktc_PrintDocuments(), documents + 1) << "printed in the form last chosen"; }},
        {"infopanel_frame", "item", "viewpixel", nothing, shown("image_pixels")},
        {"image_pixels", "button", "dismiss", nothing, gone("image_pixels")},
        {"infopanel_frame", "button", "add_comment", [&] { type("comment_text", "pressed note"); },
         [&] {
             EXPECT_NE(panelPartValue(view->historyListPart).find("pressed note"), std::string::npos);
             EXPECT_EQ(lastLog(), "Adding Comment 'pressed note' to file " + file + " ...");
         }},
        {"infopanel_frame", "button", "search", [&] { type("search_text", "pressed"); },
         [&] {
             const char *selected = ktc_OmlTextSelection(view->historyListPart);
             EXPECT_EQ(std::string(selected ? selected : ""), "pressed");
         }},
        {"infopanel_frame", "button", "write_history", [&] { type("history_file", history); },
         [&] { EXPECT_TRUE(fileThere(history)) << history; }},
        {"infopanel_frame", "button", "clear_history", [] { ktc_DialogAnswerPush(KOML_ANSWER_YES); },
         [&] { EXPECT_EQ(view->history, nullptr); }},
        {"infopanel_frame", "item", "editdelete", [] { ktc_DialogAnswerPush(KOML_ANSWER_YES); },
         [&] { EXPECT_EQ(panelFileLayers(file), (std::vector<std::string>{"float", "complex"})); }},
        {"infopanel_frame", "item", "fileopen", [&] { ktc_FileAnswerPush(single.c_str()); },
         [&] {
             ASSERT_NE(view->fileName, nullptr);
             EXPECT_EQ(std::string(view->fileName), single);
             EXPECT_EQ(panelPartValue(view->numLayersPart), "1");
         }},
        {"infopanel_frame", "item", "edittype", nothing,
         [&] { EXPECT_EQ(panelPartValue(view->layerTypePart), "Continuous") << "the single layer turned continuous"; }},
        {"infopanel_frame", "item", "fileclose", nothing, viewEnds},
        {"infopanel_frame", "button", "close", nothing, viewEnds},
        {"infopanel_frame", "item", "fileexit", nothing,
         [&] {
             EXPECT_EQ(views(), 0) << "every view ends";
             open();
         }},
    };

    std::set<std::string> listed;
    for (const Row &r : rows) listed.insert(std::string(r.frame) + " " + r.kind + " " + r.name);
    int32_t scriptCount = 0;
    for (const char *name : {"infopanel_frame", "hist", "image_pixels", "changemapinfo", "statsoptions",
                             "pyramidoptions", "printoptions"}) {
        Koml_Part *frame = ktc_OmlFrameFind(name, 0);
        ASSERT_NE(frame, nullptr) << name;
        scriptCount += ktc_OmlControlCount(frame);
        for (int32_t i = 0; i < ktc_OmlControlCount(frame); ++i) {
            Koml_Part *c = ktc_OmlControlAt(frame, i);
            std::string key = std::string(name) + " " + ktc_OmlPartKind(c) + " " + ktc_OmlPartName(c);
            EXPECT_TRUE(listed.count(key)) << "the table leaves out " << key;
        }
    }
    /* the commands the script's lines invoke: commands, fills and enable lines */
    std::set<std::string> invoked;
    for (const char *name : {"infopanel_frame", "hist", "image_pixels", "changemapinfo", "statsoptions",
                             "pyramidoptions", "printoptions"}) {
        Koml_Part *frame = ktc_OmlFrameFind(name, 0);
        for (int32_t i = 0; i < ktc_OmlInvokedCommandCount(frame); ++i) invoked.insert(ktc_OmlInvokedCommandAt(frame, i));
    }
    int32_t commandsInvoked = 0;
    for (const char *command : viewCommands) {
        if (invoked.count(command)) ++commandsInvoked;
        else ADD_FAILURE() << "no line of the script invokes " << command;
    }
    printf("infopanel.oml: %d of the view's %d commands invoked\n", (int)commandsInvoked,
           (int)(sizeof viewCommands / sizeof viewCommands[0]));
    EXPECT_EQ(sizeof viewCommands / sizeof viewCommands[0], 34u);

    int32_t pressed = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.frame) + " " + r.name);
        ktc_DialogShownClear();
        r.prepare();
        Koml_Part *c = control(frameNamed(r.frame), r.kind, r.name);
        ASSERT_NE(c, nullptr);
        before = views();
        spooled = ktc_PrintSpooledCount();
        documents = ktc_PrintDocuments();
        logs = ktc_LogCount();
        ktc_PrintedReportsClear();
        int32_t unexpected = ktc_DialogUnexpectedCount();
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlPress(c, &err);
        EXPECT_EQ(err, nullptr) << panelReportText(err);
        kerr_DeleteErrorReportEx(&err);
        for (int32_t i = 0; i < ktc_PrintedReportCount(); ++i)
            ADD_FAILURE() << "no unknown command or argument error: " << ktc_PrintedReportText(i);
        EXPECT_EQ(ktc_DialogAnswersPending(), 0) << "every answer queued was asked for";
        EXPECT_EQ(ktc_DialogUnexpectedCount(), unexpected) << "no question without an answer";
        r.check();
        EXPECT_EQ(ktc_AnswersPending(), 0) << "every file or text queued was asked for";
        ++pressed;
    }
    printf("infopanel.oml: %d controls pressed of the script's %d\n", (int)pressed, (int)scriptCount);
    EXPECT_EQ(pressed, scriptCount);
    remove(report.c_str());
    remove(history.c_str());
    remove((lpFolder + "/lp").c_str());
    rmdir(lpFolder.c_str());
}

TEST_F(ScriptPress, printOptionsOpenWithTheViewsOptions)
{
    auto shows = [this](const char *path) {
        return std::string(ktc_OmlPartValue(koml_FrameFindPart(frameNamed("printoptions"), path, nullptr)));
    };
    /* the histogram's Print sets a Windows print of the histogram alone */
    press("infopanel_frame", "button", "print");
    ASSERT_EQ(view->printType, 2);
    press("infopanel_frame", "item", "fileprintopts");
    EXPECT_EQ(shows("type"), "Windows");
    EXPECT_EQ(ktc_OmlPartChosen(koml_FrameFindPart(frameNamed("printoptions"), "type", nullptr)), 2);
    EXPECT_EQ(shows("layers"), "Current");
    EXPECT_EQ(shows("stats"), "0");
    EXPECT_EQ(shows("projection"), "0");
    EXPECT_EQ(shows("map"), "0");
    EXPECT_EQ(shows("histogram"), "1");
    press("printoptions", "button", "ok");
    EXPECT_EQ(view->printType, 2) << "OK keeps what the frame showed";
    EXPECT_EQ(view->printStats, 0);
    EXPECT_EQ(view->printHistogram, 1);

    /* another view opens the same frame with its own options */
    InfoPanelView *first = view;
    open();
    ASSERT_NE(view, first);
    press("infopanel_frame", "item", "fileprintopts");
    EXPECT_EQ(ktc_OmlFrameContext(frameNamed("printoptions")), view);
    EXPECT_EQ(shows("type"), "Text");
    EXPECT_EQ(shows("stats"), "1");
    EXPECT_EQ(shows("histogram"), "0");
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
}


/* A File > Open that fails leaves the view without a layer: every control
 * that works on the open layer or changes the file is off, and the layer
 * choosers with it, until a file opens again. */
TEST_F(ScriptPress, controlsThatNeedALayerAreOffAfterAFileFailsToOpen)
{
    const std::string garbage = panelTempPath("press_garbage.img");
    {
        std::ofstream out(garbage);
        out << "not an image\n";
    }
    ASSERT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editname"), 1);
    ktc_FileAnswerPush(garbage.c_str());
    press("infopanel_frame", "item", "fileopen");
    EXPECT_EQ(lastShown().rfind("Error opening the file: ", 0), 0u) << lastShown();
    ASSERT_EQ(view->layer, nullptr);

    const char *controls[] = {"fileprintopts", "fileprint", "fileprinttofile", "editname", "edittype", "editdelete",
                              "editstats", "editcalcpyr", "editdelpl", "editmapinfo", "editmapdel", "editmappro",
                              "editprodelete", "viewhisto", "viewpixel", "editrae", "iconstats", "iconprint",
                              "iconhist", "iconpyr", "icondelpyr"};
    for (const char *name : controls) EXPECT_EQ(ktc_OmlMenuItemEnabled(view->mainFrame, name), 0) << name;
    for (const char *path : {"currentlayer", "currentlayername", "mapgroup:mapsource", "print", "search",
                             "add_comment", "write_history", "clear_history"})
        EXPECT_EQ(ktc_OmlPartIsEnabled(koml_FrameFindPart(view->mainFrame, path, nullptr)), 0) << path;

    /* a press on one asks nothing and runs nothing */
    int32_t unexpected = ktc_DialogUnexpectedCount();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(control(view->mainFrame, "item", "editname"), &err);
    EXPECT_NE(err, nullptr) << "Change Layer Name... takes no press";
    kerr_DeleteErrorReportEx(&err);
    ktc_OmlType(view->currentLayerPart, "2", &err);
    EXPECT_NE(err, nullptr) << "no layer number can be typed";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_DialogUnexpectedCount(), unexpected);

    ktc_FileAnswerPush(file.c_str());
    press("infopanel_frame", "item", "fileopen");
    ASSERT_NE(view->layer, nullptr);
    for (const char *name : controls) {
        /* a file of three layers keeps its types; its first layer has no histogram */
        if (!strcmp(name, "edittype") || !strcmp(name, "viewhisto") || !strcmp(name, "iconhist")) continue;
        EXPECT_EQ(ktc_OmlMenuItemEnabled(view->mainFrame, name), 1) << name;
    }
    EXPECT_EQ(ktc_OmlPartIsEnabled(view->currentLayerPart), 1);
    type("currentlayer", "2");
    EXPECT_EQ(view->currentLayer, 1);
    remove(garbage.c_str());
}

/* The same file opened again without write permission: what would change
 * it is off, the option frames left open on it included; what only reads
 * it stays on. */
TEST_F(ScriptPress, aFileOpenedReadOnlyOffersNoChange)
{
    ktc_PreferenceBooleanSet("filepref", "history_save", 1);
    open(); /* a view that may add comments */
    type("comment_text", "a history to clear");
    press("infopanel_frame", "button", "add_comment");
    press("infopanel_frame", "item", "editstats");
    press("infopanel_frame", "item", "editcalcpyr");
    Koml_Part *statsOk = koml_FrameFindPart(frameNamed("statsoptions"), "ok", nullptr);
    Koml_Part *pyramidOk = koml_FrameFindPart(frameNamed("pyramidoptions"), "ok", nullptr);
    ASSERT_EQ(ktc_OmlPartIsEnabled(statsOk), 1);
    ASSERT_EQ(ktc_OmlPartIsEnabled(pyramidOk), 1);
    ASSERT_EQ(ktc_OmlPartIsEnabled(view->clearHistoryPart), 1);

    ktc_FileWriteDeny(file.c_str(), 1);
    ktc_FileAnswerPush(file.c_str());
    press("infopanel_frame", "item", "fileopen");
    ASSERT_NE(view->layer, nullptr);
    ASSERT_EQ(view->fileWritable, 0);
    struct Case {
        Koml_Part *part;
        const char *name;
        int32_t enabled;
    } cases[] = {
        {statsOk, "statsoptions:ok", 0},
        {pyramidOk, "pyramidoptions:ok", 0},
        {view->clearHistoryPart, "clear_history", 0},
        {view->addCommentPart, "add_comment", 0},
        {view->currentLayerPart, "currentlayer", 1},
        {view->writeHistoryPart, "write_history", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(ktc_OmlPartIsEnabled(c.part), c.enabled) << c.name;
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "editname"), 0);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "fileprint"), 1);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(view->menuBar, "viewpixel"), 1);

    ktc_DialogShownClear();
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(statsOk, &err);
    EXPECT_NE(err, nullptr) << "OK of the statistics options takes no press";
    kerr_DeleteErrorReportEx(&err);
    ktc_OmlPress(view->clearHistoryPart, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_DialogShownCount(), 0) << lastShown();
    EXPECT_EQ(view->hasStatistics, 0);
    ktc_FileWriteDeny(file.c_str(), 0);
}

/* The change-map frame stays open while File > Open reads the file again,
 * and the file may have become unwritable meanwhile. An OK whose write
 * fails says so under changeMapOkCB with the write's report, logs no
 * change, keeps the frame open with what the person typed, and leaves the
 * view showing what the file holds; a layer that was written is shown. */
TEST_F(ScriptPress, aChangeMapOkWhoseWriteFailsSaysSoAndKeepsTheFrame)
{
    const double typed = 4321.5, before = panelMapInfo(26, 3).upperLeftCenter.x;
    const double nan = std::nan("");
    std::vector<std::string> three;
    for (const Ktc_ImageLayer &l : layers) three.push_back(l.name);
    struct Case {
        const char *what;
        bool singleFile;    /* the one-layer file without map information */
        bool reopen;        /* File > Open again after the file turned unwritable */
        int32_t answer;     /* the question where to write */
        std::vector<double> fileAfter;
        int32_t failures;   /* reports of failed writes */
        bool currentWritten;
    } cases[] = {
        {"one layer without map information, opened again read-only", true, true, KOML_ANSWER_YES, {nan}, 1, false},
        {"the current layer, opened again read-only", false, true, KOML_ANSWER_NO, {before, before, before}, 1, false},
        {"all layers, the file unwritable since it was opened", false, false, KOML_ANSWER_YES,
         {typed, before, before}, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        const std::string &path = c.singleFile ? single : file;
        std::vector<std::string> names = c.singleFile ? std::vector<std::string>{three[0]} : three;
        if (c.singleFile) {
            ktc_FileAnswerPush(single.c_str());
            press("infopanel_frame", "item", "fileopen");
            ASSERT_EQ(view->hasMapInfo, 0);
        }
        press("infopanel_frame", "item", "editmapinfo");
        ASSERT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
        Kerr_ErrorReport *err = nullptr;
        Koml_Part *ulx = koml_FrameFindPart(view->changeMapFrame, "ulx", nullptr);
        ktc_OmlType(ulx, "4321.5", &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
        ktc_FileWriteDeny(path.c_str(), 1);
        if (c.reopen) {
            ktc_FileAnswerPush(path.c_str());
            press("infopanel_frame", "item", "fileopen");
            ASSERT_NE(view->layer, nullptr);
            ASSERT_EQ(view->fileWritable, 0);
        }
        ASSERT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1) << "the frame stays open over File > Open";
        ktc_LogClear();
        ktc_PrintedReportsClear();
        ktc_DialogAnswerPush(c.answer);
        press("changemapinfo", "button", "ok");
        ktc_FileWriteDeny(path.c_str(), 0);

        for (int32_t i = 0; i < ktc_LogCount(); i++)
            EXPECT_EQ(std::string(ktc_LogText(i)).find("Changed map information"), std::string::npos)
                << "a write that failed is logged as a change";
        EXPECT_EQ(ktc_PrintedReportCount(), c.failures);
        for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) {
            std::string printed = ktc_PrintedReportText(i);
            std::string first = printed.substr(0, printed.find('\n'));
            EXPECT_NE(first.find("changeMapOkCB"), std::string::npos) << printed;
            EXPECT_NE(first.find("kimg_MapInfoWrite failed"), std::string::npos) << printed;
            EXPECT_NE(printed.find("Cannot write the map information"), std::string::npos)
                << "the write's own report is the previous link: " << printed;
        }
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1) << "the typed values are lost";
        EXPECT_EQ(panelPartValue(ulx), "4321.5");
        std::vector<double> now = panelFileUpperLeftX(path, names);
        ASSERT_EQ(now.size(), c.fileAfter.size());
        for (size_t i = 0; i < now.size(); i++) {
            if (std::isnan(c.fileAfter[i])) EXPECT_TRUE(std::isnan(now[i])) << names[i] << " got map information";
            else EXPECT_DOUBLE_EQ(now[i], c.fileAfter[i]) << names[i];
        }
        /* the view holds what the open layer holds */
        EXPECT_EQ(view->hasMapInfo, std::isnan(c.fileAfter[0]) ? 0 : 1);
        if (view->mapInfo) {
            EXPECT_DOUBLE_EQ(view->mapInfo->upperLeftCenter.x, c.currentWritten ? typed : before);
        }
        EXPECT_EQ(view->mapInfo != nullptr, view->hasMapInfo == 1);
    }
}

/* A field of the change-map frame that holds no number refuses the OK: the
 * read's report is shown under changeMapOkCB and names the field, nothing
 * is asked, written or logged, the frame stays open with the text, and
 * every layer keeps its map information; a number typed in its place is
 * then written where the answer says. The runtime's typing takes only
 * numbers into a number part, so the text is put there as the toolkit
 * holds it (a field of the host's own dialog may hold free text). */
TEST_F(ScriptPress, aChangeMapFieldHoldingNoNumberRefusesTheOkAndWritesNothing)
{
    std::vector<std::string> names;
    for (const Ktc_ImageLayer &l : layers) names.push_back(l.name);
    struct Field {
        const char *name;
        double (*read)(const Kprj_MapInfo *m);
    } fields[] = {
        {"ulx", [](const Kprj_MapInfo *m) { return m->upperLeftCenter.x; }},
        {"uly", [](const Kprj_MapInfo *m) { return m->upperLeftCenter.y; }},
        {"sizex", [](const Kprj_MapInfo *m) { return m->pixelSize.width; }},
        {"sizey", [](const Kprj_MapInfo *m) { return m->pixelSize.height; }},
    };
    struct Answer {
        const char *what;
        int32_t answer;
        bool allLayers;
    } answers[] = {{"the current layer", KOML_ANSWER_NO, false}, {"all layers", KOML_ANSWER_YES, true}};
    /* one row: its assertions end the row, not the table */
    auto row = [&](const Field &f, const Answer &a, const char *text) {
        const std::vector<std::string> before = panelFileMapInfoTexts(file, names);
        ASSERT_EQ(before[0].rfind("'UTM'", 0), 0u) << before[0];
        ASSERT_EQ(before[1], before[0]) << "the layers share the map information";
        press("infopanel_frame", "item", "editmapinfo");
        Koml_Part *field = koml_FrameFindPart(view->changeMapFrame, f.name, nullptr);
        ASSERT_NE(field, nullptr);
        Kerr_ErrorReport *err = nullptr;
        koml_StringPartValueSet(field, text, &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
        ktc_LogClear();
        ktc_PrintedReportsClear();
        ktc_DialogShownClear();
        const int32_t unexpected = ktc_DialogUnexpectedCount();
        ktc_DialogAnswerPush(a.answer);
        press("changemapinfo", "button", "ok");

        EXPECT_EQ(ktc_PrintedReportCount(), 1) << "the field's failure is shown";
        const std::string printed = ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "";
        const std::string head = printed.substr(0, printed.find('\n'));
        EXPECT_NE(head.find("changeMapOkCB"), std::string::npos) << printed;
        EXPECT_NE(head.find("koml_NumberPartValueGet failed"), std::string::npos) << printed;
        const std::string link = printed.substr(printed.find('\n') + 1);
        EXPECT_NE(link.find(std::string(f.name) + " holds no number"), std::string::npos)
            << "the read's report, naming the field, is the previous link: " << printed;
        EXPECT_NE(link.find(text), std::string::npos) << printed;
        EXPECT_EQ(ktc_DialogAnswersPending(), 1) << "nothing is asked about a change that cannot be made";
        EXPECT_EQ(ktc_DialogShownCount(), 0) << lastShown();
        EXPECT_EQ(ktc_DialogUnexpectedCount(), unexpected);
        for (int32_t i = 0; i < ktc_LogCount(); i++)
            EXPECT_EQ(std::string(ktc_LogText(i)).find("Changed map information"), std::string::npos)
                << "a refused change is logged";
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1) << "the frame closed: the text is lost";
        EXPECT_EQ(panelPartValue(field), text);
        EXPECT_EQ(panelFileMapInfoTexts(file, names), before) << "map information written";
        ASSERT_NE(view->mapInfo, nullptr);
        const Kprj_MapInfo map = panelMapInfo(26, 3);
        EXPECT_DOUBLE_EQ(f.read(view->mapInfo), f.read(&map)) << "the view shows what the file holds";

        /* a number in its place: the OK asks, writes and logs */
        ktc_OmlType(field, "1234.5", &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
        ktc_PrintedReportsClear();
        press("changemapinfo", "button", "ok");
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
        EXPECT_EQ(ktc_DialogAnswersPending(), 0) << "the question is asked now";
        EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 0);
        EXPECT_EQ(lastLog(), "Changed map information for image '" + file + "'");
        ASSERT_NE(view->mapInfo, nullptr);
        EXPECT_DOUBLE_EQ(f.read(view->mapInfo), 1234.5);
        const std::vector<std::string> after = panelFileMapInfoTexts(file, names);
        EXPECT_NE(after[0], before[0]);
        for (size_t i = 1; i < names.size(); i++)
            EXPECT_EQ(after[i], a.allLayers ? after[0] : before[i]) << names[i];
    };
    bool first = true;
    for (const Field &f : fields)
        for (const Answer &a : answers)
            for (const char *text : {"abc", "12abc"}) {
                SCOPED_TRACE(std::string(f.name) + " \"" + text + "\", " + a.what);
                if (!first) {
                    TearDown();
                    SetUp();
                }
                first = false;
                row(f, a, text);
            }
}

/* A file whose map information holds no number for its origin (a damaged
 * file: the upper-left x is NaN) fills the change-map frame with "nan". An
 * OK on that frame is refused with the field's report and writes nothing,
 * so the damaged value is not turned into 0 over the layers; a number typed
 * over it is then written. */
TEST_F(ScriptPress, aDamagedOriginShownInTheChangeMapFrameIsRefusedNotWrittenAsZero)
{
    std::vector<std::string> names;
    for (const Ktc_ImageLayer &l : layers) names.push_back(l.name);
    ktc_InfoPanelReset();
    Kprj_MapInfo damaged = panelMapInfo(26, 3);
    damaged.upperLeftCenter.x = std::nan("");
    const std::string nanFile = panelTempPath("press_nan_origin.img");
    panelWriteFileWithUtm(nanFile, layers, damaged, 32);
    panelInit(panelScriptPath(), 0);
    view = panelOpenView(nanFile);
    ASSERT_NE(view, nullptr);
    const std::vector<std::string> before = panelFileMapInfoTexts(nanFile, names);
    press("infopanel_frame", "item", "editmapinfo");
    Koml_Part *ulx = koml_FrameFindPart(view->changeMapFrame, "ulx", nullptr);
    ASSERT_NE(ulx, nullptr);
    ASSERT_EQ(panelPartValue(ulx), "nan") << "the frame shows what the file holds";
    ktc_LogClear();
    ktc_PrintedReportsClear();
    ktc_DialogShownClear();
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    press("changemapinfo", "button", "ok");
    ASSERT_EQ(ktc_PrintedReportCount(), 1) << "the field's failure is shown";
    const std::string printed = ktc_PrintedReportText(0);
    EXPECT_NE(printed.find("changeMapOkCB"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ulx holds no number (\"nan\")"), std::string::npos) << printed;
    EXPECT_EQ(ktc_DialogAnswersPending(), 1) << "nothing is asked about a change that cannot be made";
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
    for (int32_t i = 0; i < ktc_LogCount(); i++)
        EXPECT_EQ(std::string(ktc_LogText(i)).find("Changed map information"), std::string::npos) << ktc_LogText(i);
    EXPECT_EQ(panelFileMapInfoTexts(nanFile, names), before) << "map information written";

    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(ulx, "1234.5", &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ktc_PrintedReportsClear();
    press("changemapinfo", "button", "ok");
    EXPECT_EQ(ktc_PrintedReportCount(), 0) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
    EXPECT_EQ(ktc_DialogAnswersPending(), 0);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 0);
    ASSERT_NE(view->mapInfo, nullptr);
    const double stored = view->mapInfo->upperLeftCenter.x; /* a packed record's field, copied */
    EXPECT_EQ(stored, 1234.5);
    const std::vector<std::string> after = panelFileMapInfoTexts(nanFile, names);
    for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(after[i], after[0]) << names[i];
    EXPECT_NE(after[0], before[0]);
    ktc_InfoPanelReset();
    unlink(nanFile.c_str());
}

/* A layer renamed by another program while the view shows the file: the
 * change-map OK for all layers cannot open it by the name the view listed,
 * says so, logs no change and keeps the frame open; the layers it could
 * write hold the new map information. */
TEST_F(ScriptPress, aChangeMapOkOfAllLayersSaysWhichLayerItCouldNotOpen)
{
    const double before = panelMapInfo(26, 3).upperLeftCenter.x;
    press("infopanel_frame", "item", "editmapinfo");
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(koml_FrameFindPart(view->changeMapFrame, "ulx", nullptr), "4321.5", &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    const std::string old = file + "(:" + layers[1].name + ")";
    kimg_LayerChangeName(old.c_str(), ":renamed", nullptr, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ktc_LogClear();
    ktc_PrintedReportsClear();
    ktc_DialogAnswerPush(KOML_ANSWER_YES); /* all layers */
    press("changemapinfo", "button", "ok");
    for (int32_t i = 0; i < ktc_LogCount(); i++)
        EXPECT_EQ(std::string(ktc_LogText(i)).find("Changed map information"), std::string::npos)
            << "a layer that was not written is logged as changed";
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    std::string printed = ktc_PrintedReportText(0);
    EXPECT_NE(printed.substr(0, printed.find('\n')).find("changeMapOkCB"), std::string::npos) << printed;
    EXPECT_NE(printed.find("kimg_LayerOpen failed"), std::string::npos) << printed;
    EXPECT_NE(printed.find(layers[1].name), std::string::npos) << "the open's report names the layer: " << printed;
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
    EXPECT_EQ(panelFileUpperLeftX(file, {layers[0].name, "renamed", layers[2].name}),
              (std::vector<double>{4321.5, before, 4321.5}));
    ASSERT_NE(view->mapInfo, nullptr);
    EXPECT_DOUBLE_EQ(view->mapInfo->upperLeftCenter.x, 4321.5) << "the open layer holds it: shown";
}

/* The same for the projection editor's close: a layer renamed meanwhile is
 * not written, and the person is told which. */
TEST_F(ScriptPress, aProjectionWrittenToAllLayersSaysWhichLayerItCouldNotOpen)
{
    press("infopanel_frame", "item", "editmappro");
    Kprj_ProParameters *edited = ktc_PrjEditorParameters();
    ASSERT_NE(edited, nullptr);
    edited->proZone = 40;
    Kerr_ErrorReport *err = nullptr;
    const std::string old = file + "(:" + layers[1].name + ")";
    kimg_LayerChangeName(old.c_str(), ":renamed", nullptr, &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    ktc_PrintedReportsClear();
    ktc_DialogAnswerPush(KOML_ANSWER_YES); /* all layers */
    ktc_PrjEditorClose(1);
    ASSERT_EQ(ktc_PrintedReportCount(), 1) << "the layer that did not open is not said";
    std::string printed = ktc_PrintedReportText(0);
    EXPECT_NE(printed.substr(0, printed.find('\n')).find("prjActionCB"), std::string::npos) << printed;
    EXPECT_NE(printed.find("kimg_LayerOpen failed"), std::string::npos) << printed;
    EXPECT_NE(printed.find(layers[1].name), std::string::npos) << printed;
    EXPECT_EQ(panelFileZones(file, {layers[0].name, "renamed", layers[2].name}), (std::vector<int>{40, 32, 40}));
}

/* Statistics of all layers, pyramid layers and their removal walk the
 * layers the view listed: one renamed by another program meanwhile is
 * skipped with a report that names it under the walking function, not
 * passed over in silence before the run is logged. */
TEST_F(ScriptPress, aLayerRenamedMeanwhileIsSaidByEveryRunOverAllLayers)
{
    struct Case {
        const char *what, *function, *text;
        std::function<void()> before, run;
    } cases[] = {
        {"statistics of all layers", "RebuildStatistics", "kimg_LayerOpen failed", [] {},
         [this] {
             press("infopanel_frame", "item", "editstats");
             Kerr_ErrorReport *err = nullptr;
             ktc_OmlToggle(koml_FrameFindPart(frameNamed("statsoptions"), "alllayers", nullptr), &err);
             EXPECT_EQ(err, nullptr) << panelReportText(err);
             kerr_DeleteErrorReportEx(&err);
             press("statsoptions", "button", "ok");
         }},
        {"pyramid layers", "computeReducedLayers", "kimg_LayerOpen failed", [] {},
         [this] {
             press("infopanel_frame", "item", "editcalcpyr");
             press("pyramidoptions", "button", "ok");
         }},
        {"pyramid layers removed", "ivDeletePyramid", "kimg_SSLayerRemove failed",
         [this] { press("infopanel_frame", "icon", "iconpyr"); },
         [this] { press("infopanel_frame", "item", "editdelpl"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        c.before();
        Kerr_ErrorReport *err = nullptr;
        const std::string old = file + "(:" + layers[1].name + ")";
        kimg_LayerChangeName(old.c_str(), ":renamed", nullptr, &err);
        ASSERT_EQ(err, nullptr) << panelReportText(err);
        ktc_PrintedReportsClear();
        c.run();
        bool said = false;
        for (int32_t i = 0; i < ktc_PrintedReportCount(); i++) {
            std::string printed = ktc_PrintedReportText(i);
            std::string first = printed.substr(0, printed.find('\n'));
            said = said || (first.find(c.function) != std::string::npos && first.find(c.text) != std::string::npos &&
                            printed.find(layers[1].name) != std::string::npos);
        }
        EXPECT_TRUE(said) << "the renamed layer is passed over in silence (" << ktc_PrintedReportCount()
                          << " reports printed; last log: " << lastLog() << "; shown: " << lastShown() << ")";
    }
}

/* The smallest factor s for which ceil(w / s) * ceil(h / s) pixels are at
 * most `coverage` (at most the smaller side). */
int32_t coverageSkip(int32_t width, int32_t height, int64_t coverage)
{
    int32_t s = 1;
    while (s < std::min(width, height) &&
           (int64_t)((width + s - 1) / s) * (int64_t)((height + s - 1) / s) > coverage)
        ++s;
    return s;
}

/* Compute Statistics... opens with the skip factors of the layer's
 * statistics, or the host's default for the layer when they have none;
 * OK untouched computes with those. */
TEST_F(ScriptPress, statisticsOptionsOpenWithTheLayersSkipFactors)
{
    ktc_PreferenceSet("image", "statistics_coverage", "1000");
    const int32_t expected = coverageSkip(layers[1].width, layers[1].height, 1000);
    ASSERT_GT(expected, 1) << "the layer is larger than the coverage";
    auto shows = [this](const char *path) {
        return panelPartValue(koml_FrameFindPart(frameNamed("statsoptions"), path, nullptr));
    };
    struct Case {
        const char *layer;
        std::string skip;
    } cases[] = {{"1", "1"}, {"2", std::to_string(expected)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("layer ") + c.layer);
        type("currentlayer", c.layer);
        press("infopanel_frame", "item", "editstats");
        EXPECT_EQ(shows("skipx"), c.skip);
        EXPECT_EQ(shows("skipy"), c.skip);
        press("infopanel_frame", "item", "editstats"); /* shown again: filled anew */
        EXPECT_EQ(shows("skipx"), c.skip);
    }
    /* OK as it opened: the statistics carry the factors, and the frame
     * shows those from then on */
    press("statsoptions", "button", "ok");
    ASSERT_EQ(view->hasStatistics, 1);
    EXPECT_EQ(view->skipStored, 1);
    EXPECT_EQ(view->skipX, expected);
    EXPECT_EQ(view->skipY, expected);
    EXPECT_EQ(panelPartValue(view->skipXPart), std::to_string(expected));
    ktc_PreferenceSet("image", "statistics_coverage", "100000000");
    press("infopanel_frame", "item", "editstats");
    EXPECT_EQ(shows("skipx"), std::to_string(expected)) << "the stored factors, not the default";
}

/* Change Map Model... opens with the map's own origin, and OK with the
 * origin as it opened keeps the map's orientation. */
TEST_F(ScriptPress, changeMapOpensWithTheMapsOriginAndKeepsIt)
{
    Kprj_MapInfo map = panelMapInfo(26, 3);
    Koml_Part *origin = koml_FrameFindPart(view->changeMapFrame, "orientation", nullptr);
    press("infopanel_frame", "item", "editmapinfo");
    EXPECT_EQ(panelPartValue(origin), "oll") << "x grows and y falls from the upper left";
    EXPECT_EQ(ktc_OmlPartChosen(origin), 1);
    ASSERT_NE(view->mapOrientation, nullptr);
    EXPECT_STREQ(view->mapOrientation, "oll");

    ktc_DialogAnswerPush(KOML_ANSWER_NO); /* the current layer */
    press("changemapinfo", "button", "ok");
    ASSERT_NE(view->mapInfo, nullptr);
    const int32_t w = layers[0].width, h = layers[0].height;
    EXPECT_DOUBLE_EQ(view->mapInfo->upperLeftCenter.x, map.upperLeftCenter.x);
    EXPECT_DOUBLE_EQ(view->mapInfo->upperLeftCenter.y, map.upperLeftCenter.y);
    EXPECT_DOUBLE_EQ(view->mapInfo->lowerRightCenter.x, map.upperLeftCenter.x + (w - 1) * map.pixelSize.width);
    EXPECT_DOUBLE_EQ(view->mapInfo->lowerRightCenter.y, map.upperLeftCenter.y - (h - 1) * map.pixelSize.height)
        << "the lower right stays below the upper left";

    /* the person's choice holds; the next opening shows the map's again */
    press("infopanel_frame", "item", "editmapinfo");
    choose("changemapinfo", "orientation", 3);
    EXPECT_STREQ(view->mapOrientation, "olr");
    press("changemapinfo", "button", "cancel");
    press("infopanel_frame", "item", "editmapinfo");
    EXPECT_EQ(panelPartValue(origin), "oll");
    EXPECT_STREQ(view->mapOrientation, "oll");
}


/* A thematic layer's statistics take no bin function: the statistics
 * options offer the bin function and count only while the open layer is
 * not thematic, following layer switches while the frame stays open. */
TEST_F(ScriptPress, statisticsOptionsOfferABinFunctionOnlyForALayerThatIsNotThematic)
{
    ASSERT_EQ(layers[0].layerType, KIMG_LAYER_THEMATIC);
    ASSERT_EQ(layers[1].layerType, KIMG_LAYER_CONTINUOUS);
    press("infopanel_frame", "item", "editstats");
    Koml_Part *bins = koml_FrameFindPart(frameNamed("statsoptions"), "binfunction", nullptr);
    Koml_Part *count = koml_FrameFindPart(frameNamed("statsoptions"), "bincount", nullptr);
    struct Case {
        const char *layer;
        int32_t offered;
    } cases[] = {{"1", 0}, {"2", 1}, {"1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("layer ") + c.layer);
        type("currentlayer", c.layer);
        EXPECT_EQ(ktc_OmlPartIsEnabled(bins), c.offered);
        EXPECT_EQ(ktc_OmlPartIsEnabled(count), c.offered);
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlChoose(bins, 2, &err); /* Linear */
        EXPECT_EQ(err == nullptr, c.offered == 1) << panelReportText(err);
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_OmlPartIsEnabled(koml_FrameFindPart(frameNamed("statsoptions"), "alllayers", nullptr)), 1);
}

/* The layer name chooser switches the view to the layer chosen, and the
 * Corners choice shows the corners from the transform or from the map
 * information as chosen; after a failed open neither takes a choice. */
TEST_F(ScriptPress, theLayerNameAndCornersChoicesShowWhatIsChosen)
{
    choose("infopanel_frame", "currentlayername", 2);
    EXPECT_EQ(view->currentLayer, 2);
    EXPECT_EQ(panelPartValue(view->currentLayerPart), "3");
    EXPECT_EQ(panelPartValue(view->currentLayerNamePart), "complex");

    /* a file without map information: no corners from a transform, the
     * pixel centres from the map information */
    ktc_FileAnswerPush(single.c_str());
    press("infopanel_frame", "item", "fileopen");
    ASSERT_NE(view->layer, nullptr);
    Koml_Part *parts[] = {view->ulxPart, view->ulyPart, view->lrxPart, view->lryPart};
    char uly[32], lrx[32];
    snprintf(uly, sizeof uly, "%.1f", (double)(layers[0].height - 1));
    snprintf(lrx, sizeof lrx, "%.1f", (double)(layers[0].width - 1));
    struct Case {
        int32_t index;
        int32_t mode;
        const char *shown[4];
    } cases[] = {{1, 1, {"0.0", uly, lrx, "0.0"}}, {0, 0, {"N/A", "N/A", "N/A", "N/A"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        choose("infopanel_frame", "mapgroup:mapsource", c.index);
        EXPECT_EQ(view->setMapInfoMode, c.mode);
        for (int i = 0; i < 4; i++) EXPECT_EQ(panelPartValue(parts[i]), c.shown[i]) << ktc_OmlPartName(parts[i]);
    }

    const std::string garbage = panelTempPath("press_choices.img");
    std::ofstream(garbage) << "not an image\n";
    ktc_FileAnswerPush(garbage.c_str());
    press("infopanel_frame", "item", "fileopen");
    ASSERT_EQ(view->layer, nullptr);
    for (const char *path : {"currentlayername", "mapgroup:mapsource"}) {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlChoose(koml_FrameFindPart(view->mainFrame, path, nullptr), 1, &err);
        EXPECT_NE(err, nullptr) << path << " takes no choice";
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(view->setMapInfoMode, 0);
    remove(garbage.c_str());
}

/* Find goes on from the place it last selected: pressed again and again it
 * selects each place of the pattern in the history in turn, then says it
 * found no more. */
TEST_F(ScriptPress, findSelectsTheNextPlaceEachTimeItIsPressed)
{
    ktc_PreferenceBooleanSet("filepref", "history_save", 1); /* comments may be added */
    panelSelectLayer(view, 0);                               /* the history part refilled */
    for (const char *note : {"pressed once", "pressed twice", "not this", "pressed thrice"}) {
        type("comment_text", note);
        press("infopanel_frame", "button", "add_comment");
    }
    const std::string history = panelPartValue(view->historyListPart);
    /* the places of the pattern in the part's positions (a line break
     * counts as two) */
    std::vector<int32_t> places;
    for (size_t k = history.find("pressed"); k != std::string::npos; k = history.find("pressed", k + 1))
        places.push_back((int32_t)(k + std::count(history.begin(), history.begin() + (long)k, '\n')));
    ASSERT_GE(places.size(), 3u) << history;
    type("search_text", "pressed");
    for (int32_t place : places) {
        SCOPED_TRACE(place);
        press("infopanel_frame", "button", "search");
        int32_t start = -1, end = -1;
        koml_TextGetSelection(view->historyListPart, &start, &end, nullptr);
        EXPECT_EQ(start, place);
        EXPECT_EQ(end, place + 7);
        EXPECT_STREQ(ktc_OmlFrameMessage(view->mainFrame), "");
    }
    press("infopanel_frame", "button", "search");
    EXPECT_STREQ(ktc_OmlFrameMessage(view->mainFrame), "Pattern not found.");
}

/* The change-map frame of a layer given a geographic projection offers the
 * units of angles, chosen "dd" at first; the units the person chooses are
 * the ones OK writes. */
TEST_F(ScriptPress, aGeographicMapIsWrittenInTheAngleUnitsChosen)
{
    ktc_FileAnswerPush(single.c_str());
    press("infopanel_frame", "item", "fileopen");
    ASSERT_NE(view->layer, nullptr);
    ASSERT_EQ(view->hasMapInfo, 0);
    press("infopanel_frame", "item", "editmapinfo");
    ASSERT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 1);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(view->cmPrjNamePart, "Geographic (Lat/Lon)", &err);
    ASSERT_EQ(err, nullptr) << panelReportText(err);
    Koml_Part *units = view->cmUnitDropPart;
    EXPECT_EQ(ktc_OmlPartIsHidden(units), 0);
    EXPECT_EQ(ktc_OmlPartIsHidden(view->cmUnitsPart), 1);
    std::vector<std::string> offered;
    for (int32_t i = 0; i < ktc_OmlPartItemCount(units); i++) offered.push_back(ktc_OmlPartItem(units, i));
    EXPECT_EQ(offered, (std::vector<std::string>{"dd", "degrees", "radians"}));
    EXPECT_EQ(panelPartValue(units), "dd");
    EXPECT_EQ(ktc_OmlPartChosen(units), 0) << "the units set are among those offered";
    choose("changemapinfo", "unitdd", 1);
    ktc_DialogAnswerPush(KOML_ANSWER_YES); /* this layer */
    press("changemapinfo", "button", "ok");
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(view->changeMapFrame), 0);
    const std::string name = single + "(:" + layers[0].name + ")";
    Kimg_Layer *layer = kimg_LayerOpen(name.c_str(), nullptr, &err, 0);
    Kprj_MapInfo *m = kimg_LayerMapInfoGet(layer, &err);
    ASSERT_NE(m, nullptr) << panelReportText(err);
    EXPECT_EQ(std::string(m->units.data ? m->units.data : ""), "degrees");
    EXPECT_EQ(std::string(m->proName.data ? m->proName.data : ""), "Geographic (Lat/Lon)");
    kprj_MapInfoFree(&m);
    kimg_LayerClose(layer, nullptr);
}

} // namespace
