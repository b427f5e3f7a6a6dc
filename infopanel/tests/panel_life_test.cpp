/*
 * Life of the image information dialog: initialisation and its reports,
 * the "-image" argument, scripts without optional frames or with a required
 * part missing, creating, showing and destroying views, the exit after the
 * last view, destroying all views, the query commands and number trimming.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_timer.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// Drives the information dialog through its entry points and script commands, on a small image
// file that the fixture writes anew before a test. A test loads a script with panelInit, makes
// views with koml_InfoPanelCreate, and then reads the class record, the frames, the heap count and
// the reports to see what happened. The class record, the pending file name and these two counters
// are shared by the whole process, so the fixture resets the panel and the counters around each of
// its tests. The number trimming test needs none of this and runs without the fixture.
int exitCalls = 0;
int exitCode = -1;
// Stands in for the process exit: it counts the call and keeps the code, so a test can go on after
// the last view has closed.
void recordExit(int32_t code)
{
    exitCalls++;
    exitCode = code;
}

class PanelLife : public ::testing::Test {
protected:
    void SetUp() override
    {
        ktc_PrintedReportsQuiet(1);
        // The hook must be in place before a view can close, because the exit timer would
        // otherwise end the test program.
        ktc_ProcessExitHookSet(recordExit);
        exitCalls = 0;
        // An exit reports code 0, so -1 shows that none has been recorded yet.
        exitCode = -1;
        file = panelTempPath("life.img");
        Kprj_MapInfo map = panelMapInfo(26, 3);
        panelWriteFile(file, panelThreeLayers(), &map, {0, 1});
    }
    void TearDown() override
    {
        // The panel is reset first and the timers that are due run afterwards; recordExit is still
        // installed then, so an exit among them is only counted.
        ktc_InfoPanelReset();
        ktc_OmlTimersRun(0);
        ktc_DialogShownClear();
    }
    std::string file;
};

// Runs a script command on the view's main frame and fails the test with the report's text if
// there is one. The view is not read after the call, so a command that destroys it, such as
// ivDestroy, can be run this way. The list may be null, and a caller that uses it must free it, as
// answer does.
Kstr_StringList *invoke(InfoPanelView *view, const char *command)
{
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *value = ktc_OmlInvoke(view->mainFrame, command, &err);
    EXPECT_EQ(err, nullptr) << command << ": " << panelReportText(err);
    kerr_DeleteErrorReportEx(&err);
    return value;
}

// Gives the single string a command answers. A null list, an empty one and one with several
// strings all become "(none)". The text is copied before the list is freed.
std::string answer(InfoPanelView *view, const char *command)
{
    Kstr_StringList *value = invoke(view, command);
    std::string text = value && value->count == 1 ? value->strings[0] : "(none)";
    kstr_StringListDelete(value);
    return text;
}

TEST_F(PanelLife, initialisationReportsEachFailureAndASecondCallOnlyWarns)
{
    Kerr_ErrorReport *err = nullptr;
    char arg0[] = "infotest";
    char *argv[] = {arg0};
    // Starts from no class record, so each refusal below can be checked to leave none behind.
    ktc_InfoPanelReset();
    EXPECT_EQ(koml_InfoPanelInit(nullptr, "app", 1, argv, 0, &err), 0);
    // panelReportText puts a bar after each report of the chain, so this text also proves that
    // there is just one report.
    EXPECT_EQ(panelReportText(err), "No oml script specified!|");
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(koml_InfoPanelInit("x.oml", nullptr, 1, argv, 0, &err), 0);
    EXPECT_EQ(panelReportText(err), "No application name specified!|");
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_InfoPanelClass(), nullptr);

    std::string missing = panelTempPath("none.oml");
    EXPECT_EQ(koml_InfoPanelInit(missing.c_str(), "app", 1, argv, 0, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Unable to parse " + missing);
    kerr_DeleteErrorReportEx(&err);
    /* The record made before the failure goes with it: a later call starts
     * again and parses its script. */
    EXPECT_EQ(ktc_InfoPanelClass(), nullptr);
    EXPECT_EQ(koml_InfoPanelInit(panelScriptPath().c_str(), "app", 1, argv, 0, &err), 1);
    EXPECT_EQ(panelReportText(err), "");
    kerr_DeleteErrorReportEx(&err);
    ASSERT_NE(ktc_InfoPanelClass(), nullptr);
    EXPECT_NE(ktc_InfoPanelClass()->mainTemplate, nullptr);

    panelInit(panelScriptPath(), 0);
    InfoPanelClass *before = ktc_InfoPanelClass();
    Koml_Part *mainTemplate = before->mainTemplate;
    // Passes 1 for the exit flag where panelInit passed 0. The call still returns 1 but gives a
    // report of severity 1, a warning, and the flag read below must still be 0.
    EXPECT_EQ(koml_InfoPanelInit(panelScriptPath().c_str(), "app", 1, argv, 1, &err), 1);
    EXPECT_EQ(kerr_ErrorReportSeverity(err), 1);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_InfoPanelClass(), before);
    EXPECT_EQ(before->mainTemplate, mainTemplate);
    EXPECT_EQ(before->exitWhenLastViewCloses, 0) << "a second call changes nothing";
    EXPECT_NE(before->histTemplate, nullptr);
    EXPECT_NE(before->pixelTemplate, nullptr);
    EXPECT_NE(before->changeMapTemplate, nullptr);
    EXPECT_EQ(before->maintainViewList, 1);
}

TEST_F(PanelLife, imageArgumentsNameThePendingFile)
{
    // The last "-image" with a name after it wins, the option is matched in any letter case, and
    // an "-image" at the end of the arguments names no file. With a.img and then b.img the pending
    // name is therefore b.img.
    struct Case {
        std::vector<std::string> args;
        const char *pending;
    } cases[] = {{{"-image"}, nullptr},
                 {{"-image", "a.img", "-image", "b.img"}, "b.img"},
                 {{"-start", "-IMAGE", "c.img", "-new"}, "c.img"},
                 {{"other", "-image"}, nullptr}};
    for (const Case &k : cases) {
        panelInit(panelScriptPath(), 0, k.args);
        const char *pending = ktc_InfoPanelPendingImageName();
        if (k.pending) EXPECT_STREQ(pending, k.pending);
        else EXPECT_EQ(pending, nullptr) << "last argument " << k.args.back();
    }
}

TEST_F(PanelLife, aScriptWithoutOptionalFramesStillMakesViews)
{
    panelInit(panelScriptWithout(panelScriptPath(), "noframes.oml", {"icon iconstats", "history_list"}, true), 0);
    InfoPanelClass *c = ktc_InfoPanelClass();
    EXPECT_EQ(c->histTemplate, nullptr);
    EXPECT_EQ(c->pixelTemplate, nullptr);
    EXPECT_EQ(c->changeMapTemplate, nullptr);
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
    ASSERT_NE(view, nullptr) << panelReportText(err);
    // Each optional frame or part that the script lacks is a null pointer in the view, so code
    // that uses one of these fields has to test it first.
    EXPECT_EQ(view->histFrame, nullptr);
    EXPECT_EQ(view->pixelFrame, nullptr);
    EXPECT_EQ(view->changeMapFrame, nullptr);
    EXPECT_EQ(view->iconStats, nullptr);
    EXPECT_EQ(view->historyListPart, nullptr);
    EXPECT_EQ(view->histFrameDismissPart, nullptr);
    EXPECT_NE(view->layer, nullptr) << "the view still opens its file";
    EXPECT_EQ(panelPartValue(view->layerWidthPart), "26");
}

TEST_F(PanelLife, aMissingRequiredPartFailsCreationAndFreesTheView)
{
    panelInit(panelScriptWithout(panelScriptPath(), "noskipy.oml", {"label skipy"}, false), 0);
    // Counted after the script is loaded, so a difference at the end can come only from the failed
    // view and its reports.
    int64_t live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *view = koml_InfoPanelCreate(nullptr, nullptr, &err);
    EXPECT_EQ(view, nullptr);
    ASSERT_NE(err, nullptr);
    // The chain is read from the newest report to the oldest: the general one from the create
    // call, then ivCreateCB, then findParts, where the search failed. The last two carry the same
    // text and differ in function and number.
    EXPECT_EQ(panelReportText(err), "Unable to create new InfoPanel view|"
                                    "INFOPANEL: Error finding parts in main dialog shell!\n|"
                                    "INFOPANEL: Error finding parts in main dialog shell!\n|");
    const Kerr_ErrorReport *link = kerr_ErrorReportPrevious(err);
    EXPECT_STREQ(kerr_ErrorReportFunction(link), "ivCreateCB");
    EXPECT_EQ(kerr_ErrorReportLine(link), 2);
    EXPECT_STREQ(kerr_ErrorReportFunction(kerr_ErrorReportPrevious(link)), "findParts");
    EXPECT_EQ(kerr_ErrorReportLine(kerr_ErrorReportPrevious(link)), 1);
    kerr_DeleteErrorReportEx(&err);
    InfoPanelClass *c = ktc_InfoPanelClass();
    // The current view, the count and the list are three separate records of a view, and a failed
    // creation must leave no trace in any of them.
    EXPECT_EQ(c->currentView, nullptr) << "a failed view is not left current";
    EXPECT_EQ(c->viewCount, 0);
    EXPECT_EQ(kdlm_Count(c->viewList), 0);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "the half-built view is freed";

    /* Without an out-parameter the report is printed and deleted. */
    ktc_PrintedReportsClear();
    EXPECT_EQ(koml_InfoPanelCreate(nullptr, nullptr, nullptr), nullptr);
    // The whole chain is printed as one entry, although the same failure gave three linked reports
    // above.
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_EQ(ktc_PrintedReportMode(0), 0);
}

TEST_F(PanelLife, eachFailedCreationStepGivesItsReport)
{
    panelInit(panelScriptPath(), 0);
    struct Case {
        const char *failing;
        const char *text;
        // A small number for the place in ivCreateCB that reports. It does not tell every cause
        // apart: a missing part and a failed callback both give 2, and only the text differs.
        int32_t line;
    } cases[] = {{"koml_PartDup", "INFOPANEL: Error duplicating OML parts!\n", 1},
                 {"koml_AddCallback", "INFOPANEL: Error adding callbacks for parts in main dialog shell!\n", 2},
                 {"koml_FrameDisplayWithContext", "INFOPANEL: Error displaying imageview frame!", 4}};
    for (const Case &k : cases) {
        // Both counts are taken again for each case, so the cleanup of every step is measured by
        // itself. The later the failing step, the more has been built that must be undone.
        int64_t live = ktc_HeapLiveBlocks();
        int32_t frames = ktc_OmlLiveFrameCount();
        // Makes the named host function fail, so creation stops at a chosen step while the script
        // itself is complete.
        ktc_OmlFailNext(k.failing);
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(koml_InfoPanelCreate(nullptr, nullptr, &err), nullptr) << k.failing;
        // The newest report is the general one from the create call; the report of the failed step
        // is the one behind it.
        const Kerr_ErrorReport *link = err ? kerr_ErrorReportPrevious(err) : nullptr;
        ASSERT_NE(link, nullptr) << k.failing;
        EXPECT_STREQ(kerr_ErrorReportText(link), k.text);
        EXPECT_STREQ(kerr_ErrorReportFunction(link), "ivCreateCB");
        EXPECT_EQ(kerr_ErrorReportLine(link), k.line) << k.failing;
        EXPECT_EQ(kerr_ErrorReportSeverity(link), 2);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_InfoPanelClass()->viewCount, 0);
        EXPECT_EQ(ktc_InfoPanelClass()->currentView, nullptr);
        EXPECT_EQ(ktc_OmlLiveFrameCount(), frames) << k.failing << ": the copies are freed";
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << k.failing;
    }
}

TEST_F(PanelLife, createOpensItsFileAndTheScriptCommandDoesNot)
{
    panelInit(panelScriptPath(), 0);
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *first = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
    ASSERT_NE(first, nullptr) << panelReportText(err);
    EXPECT_STREQ(first->fileName, file.c_str());
    EXPECT_NE(first->layer, nullptr);
    // Create opens the file through the pending name, which must be empty afterwards or a later
    // view would open the same file.
    EXPECT_EQ(ktc_InfoPanelPendingImageName(), nullptr) << "the name is consumed";
    EXPECT_TRUE(ktc_OmlFrameIsDisplayed(first->mainFrame));
    EXPECT_EQ(ktc_OmlFrameContext(first->mainFrame), first);

    /* A pending name stays pending for a view the script makes. */
    panelInit(panelScriptPath(), 0, {"-image", file});
    Koml_Part *source = ktc_InfoPanelClass()->mainTemplate;
    // A main frame part handed in by the caller is used as the source of the view's own frame, and
    // the null file name leaves the pending "-image" file to be opened.
    InfoPanelView *host = koml_InfoPanelCreate(nullptr, source, &err);
    ASSERT_NE(host, nullptr);
    EXPECT_NE(host->layer, nullptr) << "Create opens the pending -image file";
    EXPECT_EQ(ktc_OmlFrameSource(host->mainFrame), source);
    char *name = kstr_Duplicate(file.c_str());
    // The first view has used up the pending name, so a new one is set by hand. The variable owns
    // its heap string: the old one is freed before the duplicate takes its place.
    kmsc_HeapFree(pendingImageName);
    pendingImageName = name;
    invoke(host, "ivCreate");
    InfoPanelClass *c = ktc_InfoPanelClass();
    ASSERT_EQ(c->viewCount, 2);
    // The new view has become the current one, which is how the test gets hold of a view that the
    // script made.
    InfoPanelView *scripted = c->currentView;
    ASSERT_NE(scripted, host);
    EXPECT_EQ(scripted->fileName, nullptr);
    EXPECT_EQ(scripted->layer, nullptr);
    EXPECT_STREQ(ktc_InfoPanelPendingImageName(), file.c_str());
}

TEST_F(PanelLife, showAndDestroyOfNothingDoNothing)
{
    panelInit(panelScriptPath(), 0);
    Kerr_ErrorReport *err = nullptr;
    koml_InfoPanelShow(nullptr, &err);
    EXPECT_EQ(err, nullptr);
    koml_InfoPanelDestroy(nullptr, &err);
    EXPECT_EQ(err, nullptr);
    InfoPanelView *view = koml_InfoPanelCreate(nullptr, nullptr, &err);
    ASSERT_NE(view, nullptr);
    // From here on the pointer no longer leads to a view. The calls below may use it only as a
    // value to look up in the view list.
    koml_InfoPanelDestroy(view, &err);
    EXPECT_EQ(ktc_InfoPanelClass()->viewCount, 0);
    EXPECT_EQ(ktc_InfoPanelClass()->currentView, nullptr);
    /* A destroyed view is no member of the list: nothing reads it again. */
    koml_InfoPanelDestroy(view, &err);
    koml_InfoPanelShow(view, &err);
    koml_InfoPanelShow(nullptr, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ktc_InfoPanelClass()->viewCount, 0);
}

TEST_F(PanelLife, theLastViewEndsTheProcessUnlessANewViewComesFirst)
{
    panelInit(panelScriptPath(), 1);
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *view = koml_InfoPanelCreate(nullptr, nullptr, &err);
    ASSERT_NE(view, nullptr);
    invoke(view, "ivDestroy");
    // The exit is put on a timer instead of being made inside the command, which leaves time for a
    // new view to cancel it.
    EXPECT_NE(ktc_InfoPanelClass()->exitTimer, 0);
    EXPECT_EQ(ktc_OmlTimersPending(), 1);
    view = koml_InfoPanelCreate(nullptr, nullptr, &err);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ktc_InfoPanelClass()->exitTimer, 0);
    // The result is the number of timers that ran: 0 here after the cancel, and 1 below when the
    // last view is gone for good.
    EXPECT_EQ(ktc_OmlTimersRun(10), 0) << "the new view cancelled the exit";
    EXPECT_EQ(exitCalls, 0);

    koml_InfoPanelDestroy(view, &err);
    EXPECT_EQ(ktc_OmlTimersRun(0), 1);
    EXPECT_EQ(exitCalls, 1);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ktc_InfoPanelClass(), nullptr) << "the class record is freed before the end";
}

TEST_F(PanelLife, destroyAllEndsEveryViewAndLeavesAnEmptyList)
{
    panelInit(panelScriptPath(), 0);
    Kerr_ErrorReport *err = nullptr;
    /* A first filled view readies process-wide host records that stay. */
    koml_InfoPanelDestroy(koml_InfoPanelCreate(file.c_str(), nullptr, &err), nullptr);
    // The baseline for the leak check is taken after the warm-up view is gone, so it already
    // includes the host records that stay.
    int64_t live = ktc_HeapLiveBlocks();
    InfoPanelView *views[3];
    for (InfoPanelView *&v : views) {
        v = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
        ASSERT_NE(v, nullptr) << panelReportText(err);
        ASSERT_NE(v->layer, nullptr);
    }
    InfoPanelClass *c = ktc_InfoPanelClass();
    EXPECT_EQ(c->viewCount, 3);
    EXPECT_EQ(kdlm_Count(c->viewList), 3);
    // The list stores view pointers, so kdlm_GetAddr gives the address of a pointer and one
    // dereference yields the view.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(*(InfoPanelView **)kdlm_GetAddr(c->viewList, i, nullptr), views[i]) << "oldest first";
    // The command runs on the frame of the middle view, so it must be able to destroy the view it
    // was called from along with the two others.
    invoke(views[1], "ivExit");
    EXPECT_EQ(c->viewCount, 0);
    EXPECT_EQ(kdlm_Count(c->viewList), 0);
    EXPECT_EQ(c->maintainViewList, 1);
    EXPECT_EQ(c->currentView, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "three filled views leave nothing behind";
}

TEST_F(PanelLife, queryCommandsAnswerForTheOpenLayer)
{
    panelInit(panelScriptPath(), 0);
    Kerr_ErrorReport *err = nullptr;
    InfoPanelView *empty = koml_InfoPanelCreate(nullptr, nullptr, &err);
    ASSERT_NE(empty, nullptr);
    // A view without a file still answers: the yes or no questions give 0 and the skip factor is
    // 1, while the number of bands has no single answer.
    EXPECT_EQ(answer(empty, "ivfilePermission"), "0");
    EXPECT_EQ(answer(empty, "ivfileOpened"), "0");
    EXPECT_EQ(answer(empty, "ivLayerThematic"), "0");
    EXPECT_EQ(answer(empty, "getSkipFactorCB y"), "1");
    EXPECT_EQ(answer(empty, "ivNumBands"), "(none)");

    InfoPanelView *view = koml_InfoPanelCreate(file.c_str(), nullptr, &err);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(answer(view, "ivfilePermission"), "1");
    EXPECT_EQ(answer(view, "ivfileOpened"), "1");
    EXPECT_EQ(answer(view, "ivLayerThematic"), "1");
    EXPECT_EQ(answer(view, "ivNumBands"), "3");
    /* Stored skip factors, then ones the host chooses for a layer without. */
    view->skipX = 3;
    view->skipY = 5;
    struct Case {
        const char *command, *value;
    } cases[] = {{"getSkipFactorCB Y", "5"}, {"getSkipFactorCB y", "5"}, {"getSkipFactorCB z", "3"},
                 {"getSkipFactorCB x", "3"}, {"getSkipFactorCB", "1"}};
    // "y" in either case reads skipY, any other argument such as "z" reads skipX, and a call
    // without an argument answers 1 whatever is stored.
    for (const Case &k : cases) EXPECT_EQ(answer(view, k.command), k.value) << k.command;
    // Clearing the flag makes the command choose the factors again. Asking for x also replaces
    // skipY, which falls from 5 to 1.
    view->skipStored = 0;
    EXPECT_EQ(answer(view, "getSkipFactorCB x"), "1") << "a small layer is counted whole";
    EXPECT_EQ(view->skipY, 1);
}

// Zeros are cut only at the end of a fraction, and one of them stays: 12.30000 gives 12.30 and
// 2.000 gives 2.0. A fraction ending in one zero or none keeps its digits, whole numbers such as
// 100 keep their zeros, and so do exponents such as e+100. Blanks go at both ends, so a text of
// blanks becomes empty.
TEST(TrimNumberText, cutsBlanksAndRepeatedTrailingZerosOnly)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"     12.30000", "12.30"}, {"  1e+010", "1e+010"}, {"   42", "42"},  {"  2.000", "2.0"},
                 {"1.500", "1.50"},         {"2.5e+100", "2.5e+100"}, {"0.00000000000000000", "0.0"},
                 {"100 ", "100"},           {"1000.50000000000000000", "1000.50"}, {"       ", ""},
                 {"12.5", "12.5"}};
    for (const Case &k : cases) {
        char buffer[64];
        // The input is a literal and trimNumberText takes a writable buffer, so each case works on
        // a copy. The pointer it returns is compared, not the start of the buffer.
        snprintf(buffer, sizeof buffer, "%s", k.in);
        EXPECT_STREQ(trimNumberText(buffer), k.out) << "'" << k.in << "'";
    }
    /* The formats the dialog uses. */
    char text[64];
    snprintf(text, sizeof text, "%11.5g", 255.0);
    EXPECT_STREQ(trimNumberText(text), "255");
    // Prints 12.500 with blanks before it; of the two zeros at the end one is cut.
    snprintf(text, sizeof text, "%10.3f", 12.5);
    EXPECT_STREQ(trimNumberText(text), "12.50");
    snprintf(text, sizeof text, "%18.17f", 0.1);
    EXPECT_STREQ(trimNumberText(text), "0.10000000000000001") << "binary noise is kept";
}

} // namespace
