/*
 * Edits from a view, checked in the file reopened: renaming (refused
 * characters, empty and overlong names, Cancel, OK on the second of three
 * layers), type changes both ways, deleting layers, and the history
 * commands (comment, clear, search, writing it to a text file) and the
 * attribute editor.
 */
#include "infopanel/tests/support/panelfixture.h"
#include "infopanel/infopanel_testctl.h"
#include "infopanel/internal.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfio_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kpmg_testctl.h"
#include "host/hostcore/ksmg_testctl.h"
#include "host/hostcore/ktim.h"
#include "host/hostcore/ktim_testctl.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds what the edit tests share: a freshly written three-layer file, and a view on it that
// starts at the first layer. A test acts on the view and then compares the names read back through
// the file's path, so an edit that changed the view but not the file is caught.
class LayerEdits : public ::testing::Test {
protected:
    void SetUp() override
    {
        panelQuietStart();
        layers = panelThreeLayers();
        file = panelTempPath("edit.img");
        Kprj_MapInfo map = panelMapInfo(26, 3);
        panelWriteFile(file, layers, &map, {0, 1});
        // The history lives beside the image under its name plus ".hist". A leftover from an
        // earlier run would add lines to texts the tests compare exactly.
        remove((file + ".hist").c_str());
        panelInit(panelScriptPath(), 0);
        view = panelOpenView(file);
        // A fatal failure here makes gtest skip the test body, so the tests may use view without
        // checking it again.
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too. The write denial and the clock are set outside the
        // fixture object and would otherwise carry over into the next test.
        ktc_InfoPanelReset();
        ktc_FileWriteDeny(nullptr, 0);
        ktc_TimeClockSet(0);
    }
    void run(PanelCommand command, std::vector<const char *> args) { panelRun(view, command, args); }
    // The index counts from zero: select(1) opens "float", the second of the three layers.
    void select(int32_t index) { panelSelectLayer(view, index); }
    std::vector<std::string> fileLayers() { return panelFileLayers(file); }
    // Gives "" when no dialog was shown, which keeps the index count - 1 from becoming -1.
    std::string lastShown() { return ktc_DialogShownCount() ? ktc_DialogShownText(ktc_DialogShownCount() - 1) : ""; }
    std::vector<Ktc_ImageLayer> layers;
    std::string file;
    InfoPanelView *view = nullptr;
};

/* The menu's "Change Layer Name..." asks for the new name and renames to
 * what is typed; a cancelled prompt changes nothing and asks nothing. */
TEST_F(LayerEdits, theMenuItemRenamesToTheTypedName)
{
    select(1);
    Kerr_ErrorReport *err = nullptr;
    Koml_Part *item = koml_FrameFindPart(view->mainFrame, "menubar:edit:editname", &err);
    ASSERT_NE(item, nullptr);
    ktc_DialogShownClear();
    ktc_AnswersClear();
    // A null answer plays Cancel. It differs from an empty string, which counts as a typed name
    // and is refused with a box of its own.
    ktc_TextAnswerPush(nullptr);
    ktc_OmlPress(item, &err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(ktc_DialogShownCount(), 1) << "only the prompt";
    EXPECT_STREQ(ktc_DialogShownKind(0), "text");
    EXPECT_STREQ(ktc_DialogShownText(0), "New layer name");
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    EXPECT_EQ(fileLayers(), (std::vector<std::string>{"ramp", "float", "complex"}));

    ktc_DialogShownClear();
    // One press runs through both dialogs before it returns, so the typed text and the answer to
    // the question must both be queued beforehand.
    ktc_TextAnswerPush("Typed_2");
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    ktc_OmlPress(item, &err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(ktc_DialogShownCount(), 2);
    EXPECT_EQ(std::string(ktc_DialogShownText(1)), "Change the layer name 'float' to 'Typed_2'?");
    // Both queues must be used up, since an answer left behind would be taken by some later
    // dialog.
    EXPECT_EQ(ktc_AnswersPending() + ktc_DialogAnswersPending(), 0);
    EXPECT_EQ(fileLayers(), (std::vector<std::string>{"ramp", "Typed_2", "complex"}));
}

// The rows share one view and run in order. The row that renames has to stay last because the
// expected question names the layer 'float'; after a rename it would name the new one.
TEST_F(LayerEdits, renameTable)
{
    const std::string refused = "INFOPANEL: Following characters are NOT allowed in layer name!\n "
                                "!@#$%^&*-+=|~`'?><.,/; \"(){}[]\\:";
    // A refused name gets one message box and no question, and an accepted one gets the question.
    // The row of 256 letters is one over the limit of 255.
    struct Case {
        std::string name;
        int answer;            /* -1: no question expected */
        std::string message;   /* box shown instead of the question, or "" */
        bool renamed;
    } cases[] = {
        {"with blank", -1, refused, false},
        {"with:colon", -1, refused, false},
        {"", -1, "Layer names cannot be empty", false},
        {std::string(256, 'a'), -1, "Layer names cannot be longer than 255 characters", false},
        {"Cancelled_1", KOML_ANSWER_NO, "", false},
        {"Renamed_2", KOML_ANSWER_YES, "", true},
    };
    select(1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name.substr(0, 20));
        ktc_DialogShownClear();
        // Clearing per row lets the log count below speak for this row alone, and leaves the last
        // row's line as entry 0 after the loop.
        ktc_LogClear();
        // Refused rows queue nothing. In the others the pending count of 0 afterwards shows that
        // the question really was asked.
        if (k.answer >= 0) ktc_DialogAnswerPush(k.answer);
        run(ivLayerNameChange, {k.name.c_str()});
        EXPECT_EQ(ktc_DialogAnswersPending(), 0);
        if (!k.message.empty()) {
            ASSERT_EQ(ktc_DialogShownCount(), 1);
            EXPECT_EQ(std::string(ktc_DialogShownKind(0)), "message");
            EXPECT_EQ(lastShown(), k.message);
        } else {
            ASSERT_GE(ktc_DialogShownCount(), 1);
            EXPECT_EQ(std::string(ktc_DialogShownText(0)), "Change the layer name 'float' to '" + k.name + "'?");
            EXPECT_EQ(std::string(ktc_DialogShownLabels(0)), "Cancel|OK");
        }
        EXPECT_EQ(ktc_LogCount(), k.renamed ? 1 : 0);
        // The flag must be down however the row ended: refused, cancelled or renamed.
        EXPECT_EQ(view->renamePending, 0);
    }
    EXPECT_EQ(std::string(ktc_LogText(0)), "Changing layer name from 'float' to 'Renamed_2'...");
    EXPECT_EQ(fileLayers(), (std::vector<std::string>{"ramp", "Renamed_2", "complex"}));
    /* The second layer stays open under its new name, its pixels intact. */
    EXPECT_EQ(view->currentLayer, 1);
    ASSERT_NE(view->layer, nullptr);
    EXPECT_EQ(shortLayerName(view->currentLayerName), "Renamed_2");
    EXPECT_EQ(panelPartValue(view->currentLayerNamePart), "Renamed_2");
    double value = 0;
    // The callback takes row then column, the pattern function column then row, hence 7, 11 here
    // and 11, 7 below. The pattern's double is narrowed to float because the layer holds float
    // pixels.
    ASSERT_EQ(getCellValueCB(view, 7, 11, &value), 1);
    EXPECT_FLOAT_EQ(value, (float)ktc_ImagePatternValue(&layers[1], 11, 7));
    EXPECT_EQ(view->hasStatistics, 1);
}

TEST_F(LayerEdits, typeChangesBothWaysAndLeavesOtherTypes)
{
    /* The type is offered for change in single-layer files only. */
    run(ivChangeLayerType, {});
    // The file has three layers, so the command leaves the type as it was.
    EXPECT_EQ(view->layer->layerType, KIMG_LAYER_THEMATIC);
    std::string single = panelTempPath("single.img");
    panelWriteFile(single, {layers[0]}, nullptr, {});
    Kerr_ErrorReport *err = nullptr;
    // run() works on the member view, so storing the new view there sends the later commands to
    // the single-layer file.
    view = koml_InfoPanelCreate(single.c_str(), nullptr, &err);
    ASSERT_NE(view, nullptr) << panelReportText(err);
    ktc_LogClear();
    run(ivChangeLayerType, {});
    EXPECT_EQ(view->layer->layerType, KIMG_LAYER_CONTINUOUS);
    EXPECT_EQ(panelPartValue(view->layerTypePart), "Continuous");
    ASSERT_EQ(ktc_LogCount(), 1);
    EXPECT_EQ(std::string(ktc_LogText(0)), "Changed layer type from 'Thematic' to 'Continuous'...");
    // Layer 0 is the only layer, so going back to it opens it afresh. Continuous after this comes
    // from the file and not from the field the command had set in memory.
    view->previousLayer = 0;
    OpenOtherLayer(view, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(view->layer->layerType, KIMG_LAYER_CONTINUOUS);
    run(ivChangeLayerType, {});
    EXPECT_EQ(view->layer->layerType, KIMG_LAYER_THEMATIC);
    EXPECT_EQ(std::string(ktc_LogText(1)), "Changed layer type from 'Continuous' to 'Thematic'...");
    /* An FFT layer is never changed, even when asked. */
    view->layer->layerType = KIMG_LAYER_FFT;
    // The permission is forced on so that the layer's type itself has to be what stops the change.
    view->layerTypeChangeable = 1;
    ktc_LogClear();
    run(ivChangeLayerType, {});
    EXPECT_EQ(view->layer->layerType, KIMG_LAYER_FFT);
    EXPECT_EQ(ktc_LogCount(), 0);
    // Puts back the type the file holds before the view is taken down.
    view->layer->layerType = KIMG_LAYER_THEMATIC;
}

TEST_F(LayerEdits, deleteRefusesTheLastLayerAndLeavesTheNextOneOpen)
{
    // The declined deletion comes first: the file must keep three layers, and the single log line
    // counted later shows that declining logged nothing.
    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    run(ivDeleteLayer, {});
    EXPECT_EQ(lastShown(), "Are you sure you want to delete the layer 'ramp'?");
    EXPECT_EQ(fileLayers().size(), 3u);
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivDeleteLayer, {});
    EXPECT_EQ(fileLayers(), (std::vector<std::string>{"float", "complex"}));
    // With index 0 deleted, the former index 1 moves into its place, so the number stays 0 while
    // the name becomes "float". The width of 40 is that layer's; "ramp" is 26 wide.
    EXPECT_EQ(view->currentLayer, 0);
    EXPECT_EQ(shortLayerName(view->currentLayerName), "float");
    EXPECT_EQ(panelPartValue(view->layerWidthPart), "40");
    ASSERT_EQ(ktc_LogCount(), 1);
    EXPECT_EQ(std::string(ktc_LogText(0)), "Layer " + file + "(:ramp) is deleted from image '" + file + "'");
    EXPECT_EQ(ktc_LogLevel(0), 1);
    // Deletes "float", which leaves "complex" as the last layer for the refusal below.
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivDeleteLayer, {});
    ktc_DialogShownClear();
    // No answer is queued, because the refusal must come as a warning without a question.
    run(ivDeleteLayer, {});
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_EQ(std::string(ktc_DialogShownKind(0)), "warning");
    EXPECT_EQ(lastShown(), "INFOPANEL: You can not delete the last layer !");
    EXPECT_EQ(fileLayers(), (std::vector<std::string>{"complex"}));
}

TEST_F(LayerEdits, aFileRefusedForWritingIsNotEdited)
{
    ktc_DialogShownClear();
    // The view was opened while writing was still allowed. Selecting another layer makes it notice
    // the denial, which fileWritable then shows.
    ktc_FileWriteDeny(file.c_str(), 1);
    select(1);
    EXPECT_EQ(view->fileWritable, 0);
    // This Yes is bait: had a command asked its question, it would have gone through, and the
    // dialog count and the layer names would show it.
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivLayerNameChange, {"Other"});
    run(ivDeleteLayer, {});
    run(ivHistoryCommentAdd, {"note"});
    EXPECT_EQ(ktc_DialogShownCount(), 0);
    EXPECT_EQ(fileLayers(), (std::vector<std::string>{"ramp", "float", "complex"}));
    // The unused Yes must not reach a later test's question.
    ktc_DialogAnswersClear();
}

/* A comment added to a file that has a history joins its lines. (The first
 * comment of a file without one, below, makes the history.) */
TEST_F(LayerEdits, aCommentJoinsAnExistingHistory)
{
    {
        // The inner block closes the stream, so the line is on disk before the view reads it.
        std::ofstream h(file + ".hist");
        h << "earlier line\n";
    }
    // The view was opened before the history file existed; switching layers makes it read the
    // history.
    select(1);
    ktc_TimeClockSet(1000000000);
    char *when = ktim_TimeConvert(1000000000, nullptr);
    // The converted time may end in a line feed, which is cut off here. The text is copied before
    // its toolkit heap block is freed.
    std::string stamp = std::string(when).substr(0, std::string(when).find('\n'));
    kmsc_HeapFree(when);
    run(ivHistoryCommentAdd, {"later note"});
    EXPECT_EQ(panelPartValue(view->historyListPart), "earlier line\n" + stamp + ": later note");
    std::ifstream in(file + ".hist");
    std::stringstream text;
    text << in.rdbuf();
    // The file ends its last line with a line feed, while the list part shows the same text
    // without it.
    EXPECT_EQ(text.str(), "earlier line\n" + stamp + ": later note\n");
    ktc_TimeClockSet(0);
}

TEST_F(LayerEdits, commentsClearAndTextFile)
{
    ktc_TimeClockSet(1000000000);
    char *when = ktim_TimeConvert(1000000000, nullptr);
    std::string stamp = std::string(when).substr(0, std::string(when).find('\n'));
    kmsc_HeapFree(when);
    // An empty comment is refused and not logged: the first log entry checked below belongs to
    // 'first note'.
    run(ivHistoryCommentAdd, {""});
    EXPECT_EQ(lastShown(), "Comment cannot be empty. Please try again.");
    run(ivHistoryCommentAdd, {"first note"});
    run(ivHistoryCommentAdd, {"second note"});
    EXPECT_EQ(panelPartValue(view->historyListPart), stamp + ": first note\n" + stamp + ": second note");
    EXPECT_EQ(std::string(ktc_LogText(0)), "Adding Comment 'first note' to file " + file + " ...");
    /* Reopened, the file's history holds both lines. */
    select(1);
    ASSERT_NE(view->history, nullptr);
    EXPECT_EQ(view->history->count, 2);

    std::string out = panelTempPath("history.txt");
    // The command refuses an existing file, so one from an earlier run has to go first.
    remove(out.c_str());
    run(ivHistoryWriteText, {out.c_str()});
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "History for file " + file + "\n\n" + stamp + ": first note\n" + stamp + ": second note\n");
    /* An existing file is left untouched and reported. */
    Kerr_ErrorReport *err = nullptr;
    const char *args[] = {out.c_str()};
    // Called directly rather than through run() so that the test holds the error report and can
    // read its text.
    ivHistoryWriteText(nullptr, view, 1, (char **)args, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "File " + out + " already exists");
    kerr_DeleteErrorReportEx(&err);
    std::ifstream again(out);
    std::stringstream same;
    same << again.rdbuf();
    EXPECT_EQ(same.str(), text.str());

    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    run(ivHistoryClear, {});
    EXPECT_EQ(lastShown(), "Clear history from file " + file + " ?");
    EXPECT_NE(view->history, nullptr);
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    run(ivHistoryClear, {});
    EXPECT_EQ(view->history, nullptr);
    EXPECT_EQ(panelPartValue(view->historyListPart), "No history for this file.");
    // Clearing the history must leave the image itself, with its three layers, in place.
    std::ifstream image(file);
    EXPECT_TRUE(image.good());
    EXPECT_EQ(fileLayers().size(), 3u);
}

// The rows depend on their order, since a search with "0" goes on from the selection the row
// before left, while "1" starts from the top.
TEST_F(LayerEdits, searchTable)
{
    {
        std::ofstream h(file + ".hist");
        h << "alpha beta\nbeta gamma\nalpha again\n";
    }
    select(1);
    // Each of the first two lines is 10 characters plus a line feed, so the lines start at 0, 11
    // and 22. After the match at 22 a further "alpha" is not found, as the search does not wrap
    // round.
    const std::string text = "alpha beta\nbeta gamma\nalpha again";
    ASSERT_EQ(panelPartValue(view->historyListPart), text);
    struct Case {
        const char *pattern;
        const char *fromStart;
        int32_t offset; /* character offset in the text, -1 not found */
    } cases[] = {
        {"alpha", "0", 0},  /* a fresh history: the place at the insertion point */
        {"alpha", "0", 22}, /* find next: past the selected place */
        {"beta gamma", "1", 11},
        {"alpha", "1", 0},
        {"alpha", "0", 22}, /* find next: after the current match */
        {"alpha", "0", -1},
        {"missing", "1", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.pattern) + " " + k.fromStart);
        run(ivHistorySearch, {k.pattern, k.fromStart});
        Kerr_ErrorReport *err = nullptr;
        if (k.offset < 0) {
            EXPECT_EQ(std::string(ktc_OmlFrameMessage(view->mainFrame)), "Pattern not found.");
            continue;
        }
        // The text part counts a line feed as two positions: offset 11 has one before it and is
        // expected at 12, offset 22 has two and is expected at 24.
        int32_t lineFeeds = 0;
        for (int32_t i = 0; i < k.offset; i++) lineFeeds += text[(size_t)i] == '\n';
        EXPECT_EQ(koml_TextGetInsertionPosition(view->historyListPart, &err), k.offset + lineFeeds);
        const char *selected = ktc_OmlTextSelection(view->historyListPart);
        EXPECT_EQ(std::string(selected ? selected : ""), k.pattern);
        kerr_DeleteErrorReportEx(&err);
    }
    run(ivHistorySearch, {"", "1"});
    EXPECT_EQ(std::string(ktc_OmlFrameMessage(view->mainFrame)), "Not search string specified.");
    /* One argument does nothing. */
    run(ivHistorySearch, {"beta"});
    EXPECT_EQ(std::string(ktc_OmlFrameMessage(view->mainFrame)), "Not search string specified.");
}

TEST_F(LayerEdits, attributeEditorOpensOnceUntilClosed)
{
    // The count may include editors opened earlier, so the test compares against its value at the
    // start.
    int32_t before = ktc_CedOpenCount();
    run(ivRae, {});
    ASSERT_EQ(view->attributeEditorOpen, 1);
    Kced_Editor *editor = view->attributeEditor;
    EXPECT_EQ(std::string(ktc_CedFile(editor)), file);
    // The editor is given the layer number counted from one, so the view's index 0 arrives as "1".
    EXPECT_EQ(std::string(ktc_CedLayer(editor)), "1");
    run(ivRae, {});
    EXPECT_EQ(ktc_CedOpenCount(), before + 1);
    EXPECT_EQ(view->attributeEditor, editor);
    // Closing the editor from its own side must clear the view's flag and pointer, or the next
    // command would take the closed editor for an open one.
    ktc_CedClose(editor);
    EXPECT_EQ(view->attributeEditorOpen, 0);
    EXPECT_EQ(view->attributeEditor, nullptr);
    run(ivRae, {});
    EXPECT_EQ(view->attributeEditorOpen, 1);
    ktc_CedClose(view->attributeEditor);
}

} // namespace
