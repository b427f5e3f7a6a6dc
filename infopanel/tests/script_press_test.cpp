/*
 * The image information dialog as a person uses it: every button, menu
 * item and icon of the shipped script pressed through the runtime on a view
 * of an open image (map information, a projection, three layers), questions
 * answered, each checked for no unknown command or argument error and for
 * the effect its label names. A control of the script that the table leaves
 * out fails the test.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_print_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"

#include <gtest/gtest.h>
#include <cstdio>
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

} // namespace
