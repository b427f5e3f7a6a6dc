/*
 * Parts beyond the core: text parts (positions counting a line break as
 * two), message boxes and their answer codes, timers, menus and number
 * limits, meters bound to frames.
 */
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_testctl.h"
#include "host/scriptui/koml_text.h"
#include "host/scriptui/koml_timer.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The process id in the path keeps test processes that run side by side apart. Within one process
// each call overwrites the same file, so a script has to be parsed before the next one is written.
std::string writeScript(const std::string &text)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/koml_parts_" + std::to_string(getpid()) + ".oml";
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// The tests depend on this nesting: the text is reached as f:textgroup:pointtext, while the icon
// stands beside the menu bar and not in it, so a search from the bar would not reach it.
const char *script =
    "frame f \"F\" {\n"
    "  menubar bar {\n"
    "    menu file \"File\" {\n"
    "      item save \"Save\"\n"
    "      item print \"Print\"\n"
    "    }\n"
    "  }\n"
    "  icon iconprint\n"
    "  number layer value=1\n"
    "  group textgroup {\n"
    "    text pointtext\n"
    "  }\n"
    "}\n";

// Parses the script anew for each test and checks on the way out that the heap is back where it
// was. The frame and text pointers belong to the parse result and end with it.
class PartsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the parse, so that the blocks of the parse result itself are part of what
        // TearDown expects to be gone.
        live = ktc_HeapLiveBlocks();
        std::string path = writeScript(script);
        // No command table is bound, so the binding list is just its end code.
        result = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
        // A fatal failure here skips the test body but not TearDown, which then frees a null
        // result.
        ASSERT_NE(result, nullptr);
        frame = koml_PartFind(result, "f", nullptr);
        text = koml_PartFind(result, "f:textgroup:pointtext", nullptr);
        ASSERT_NE(text, nullptr);
        // Queued answers and the record of shown boxes live outside the parse result. Left over
        // from another test, they would answer the wrong question or shift the indexes used below.
        ktc_DialogAnswersClear();
        ktc_DialogShownClear();
    }
    void TearDown() override
    {
        // Must come before the count is compared. A string a test got from the runtime and did not
        // free shows up as a difference on the next line.
        koml_ParseResultFree(result);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
    Koml_ParseResult *result = nullptr;
    Koml_Part *frame = nullptr;
    Koml_Part *text = nullptr;
    int64_t live = 0;
};

TEST_F(PartsTest, textPositionsCountALineBreakAsTwo)
{
    Kerr_ErrorReport *err = nullptr;
    koml_TextAppendLine(text, "ab\n", &err);
    koml_TextAppendLine(text, "cd\n", &err);
    koml_TextAppendLine(text, "ef", &err);
    // The stored text "ab\ncd\nef" has 8 characters, and its 2 line feeds count once more each,
    // which makes 10.
    EXPECT_EQ(koml_TextGetLastPosition(text, &err), 10); /* a b \r \n c d \r \n e f */
    // This getter gives line breaks as two characters, so the string's length equals the last
    // position. The general value getter further down gives the same text with bare line feeds.
    // The caller frees both strings.
    char *whole = koml_TextGetString(text, &err);
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(whole, "ab\r\ncd\r\nef");
    EXPECT_EQ((int32_t)strlen(whole), koml_TextGetLastPosition(text, &err));
    kmsc_HeapFree(whole);
    char *value = koml_StringPartValueGet(text, &err);
    EXPECT_STREQ(value, "ab\ncd\nef");
    kmsc_HeapFree(value);

    /* offset k with n line feeds before it is position k + n */
    struct Case {
        // Positions count a break as two, while the expected selection has bare line feeds. For 1
        // to 5, position 1 is offset 1 and position 5 is offset 4, which selects "b\nc". Position
        // 3 falls between the two halves of the first break and moves back to offset 2, so 3 to 6
        // selects "\ncd".
        int32_t start, end;
        const char *selected;
    } cases[] = {
        {0, 2, "ab"}, {4, 6, "cd"}, {8, 10, "ef"}, {1, 5, "b\nc"}, {0, 10, "ab\ncd\nef"},
        {6, 4, "cd"},  /* ends given in reverse */
        {-3, 2, "ab"}, /* below the text */
        {8, 99, "ef"}, /* past the text */
        {3, 6, "\ncd"}, /* inside a line break: from its start */
    };
    for (const Case &c : cases) {
        koml_TextSetSelection(text, c.start, c.end, &err);
        EXPECT_STREQ(ktc_OmlTextSelection(text), c.selected) << c.start << ".." << c.end;
        // Starting from -1 shows that the getter wrote both ends, since no selection has a
        // negative position.
        int32_t start = -1, end = -1;
        koml_TextGetSelection(text, &start, &end, &err);
        EXPECT_EQ(start, ktc_OmlTextSelectionStart(text));
        EXPECT_EQ(end, ktc_OmlTextSelectionEnd(text));
    }
    {
        int32_t start = -1, end = -1;
        // Ends given in reverse are read back in ascending order, not as they were passed.
        koml_TextSetSelection(text, 6, 4, &err);
        koml_TextGetSelection(text, &start, &end, &err);
        EXPECT_EQ(start, 4);
        EXPECT_EQ(end, 6);
        // The variables still hold 4 and 6 here, so the zeros checked below prove that the outputs
        // are written even when the part is null.
        koml_TextGetSelection(nullptr, &start, &end, &err);
        EXPECT_NE(err, nullptr) << "a null part is reported";
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, 0);
        kerr_DeleteErrorReportEx(&err);
    }
    // Position 4 is offset 3, the "c", with one line feed before it.
    koml_TextSetInsertionPosition(text, 4, &err);
    EXPECT_EQ(koml_TextGetInsertionPosition(text, &err), 4);
}

TEST_F(PartsTest, cuttingTheWholeSelectionEmptiesTheText)
{
    Kerr_ErrorReport *err = nullptr;
    koml_TextAppendLine(text, "line one\n", &err);
    koml_TextAppendLine(text, "line two\n", &err);
    // The two lines hold 18 characters with 2 line feeds, so the end is 20 and the last line break
    // is selected too. Without it the cut would leave a line feed behind.
    koml_TextSetSelection(text, 0, koml_TextGetLastPosition(text, &err), &err);
    koml_TextCut(text, &err);
    EXPECT_EQ(koml_TextGetLastPosition(text, &err), 0);
    EXPECT_STREQ(ktc_OmlPartValue(text), "");
    koml_TextAppendLine(text, "x\nyz", &err);
    // In "x\nyz" the break takes positions 1 and 2, so 3 to 4 is the "y". After the cut the
    // insertion position stays at 3, where the selection began.
    koml_TextSetSelection(text, 3, 4, &err);
    koml_TextCut(text, &err);
    EXPECT_STREQ(ktc_OmlPartValue(text), "x\nz");
    EXPECT_EQ(koml_TextGetInsertionPosition(text, &err), 3);
    // A null string empties the text and is not an error.
    koml_TextSetString(text, nullptr, &err);
    EXPECT_STREQ(ktc_OmlPartValue(text), "");
    koml_TextFontSet(text, "courier", &err);
    EXPECT_STREQ(ktc_OmlTextFont(text), "courier");
    EXPECT_EQ(err, nullptr);
}

TEST_F(PartsTest, yesNoCancelReturnsZeroOneTwo)
{
    struct Case {
        int32_t answer;
        int32_t code;
    } cases[] = {{KOML_ANSWER_YES, 0}, {KOML_ANSWER_NO, 1}, {KOML_ANSWER_CANCEL, 2}};
    for (const Case &c : cases) {
        ktc_DialogAnswerPush(c.answer);
        EXPECT_EQ(koml_DialogYesNoCancel(nullptr, "Save?", nullptr), c.code);
    }
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    // Yes is 1 here but 0 in the three-way question above, so the two results cannot be tested for
    // truth in the same way.
    EXPECT_EQ(koml_DialogYesNo(nullptr, "Sure?", nullptr), 1);
    ktc_DialogAnswerPush(KOML_ANSWER_YES);
    // The refusing label comes first and the agreeing one second. The result follows the answer, 1
    // for yes and 0 for no, whatever the labels say.
    EXPECT_EQ(koml_QueryYesNo(nullptr, "Delete?", "No", "Yes"), 1);
    ktc_DialogAnswerPush(KOML_ANSWER_NO);
    EXPECT_EQ(koml_QueryYesNo(nullptr, "Delete?", "Cancel", "OK"), 0);
    // Shown boxes are numbered from 0: three three-way questions, one yes/no, then two queries, so
    // the last query is number 5.
    EXPECT_STREQ(ktc_DialogShownLabels(5), "Cancel|OK");
    EXPECT_STREQ(ktc_DialogShownKind(5), "query");
    EXPECT_EQ(ktc_DialogUnexpectedCount(), 0);
}

std::vector<std::string> unexpectedSeen;
// The handler has no data argument, so what it sees has to go into a variable outside the test.
void noteUnexpected(const char *kind, const char *text) { unexpectedSeen.push_back(std::string(kind) + ":" + text); }

TEST_F(PartsTest, aQuestionWithoutAQueuedAnswerIsUnexpected)
{
    ktc_DialogUnexpectedHandlerSet(noteUnexpected);
    // With nothing queued, a question gets its most cautious answer: Cancel (2) from the three-way
    // box, and 0 from the other two.
    EXPECT_EQ(koml_DialogYesNoCancel(nullptr, "Save changes?", nullptr), 2);
    EXPECT_EQ(koml_DialogYesNo(nullptr, "Abort?", nullptr), 0);
    EXPECT_EQ(koml_QueryYesNo(nullptr, "Clear?", "Cancel", "OK"), 0);
    koml_DialogMessage(nullptr, "a plain message is not a question", nullptr);
    EXPECT_EQ(ktc_DialogUnexpectedCount(), 3);
    EXPECT_EQ(unexpectedSeen, std::vector<std::string>({"yesnocancel:Save changes?", "yesno:Abort?", "query:Clear?"}));
    // Detached before the test ends, so that questions in later tests are not noted here.
    ktc_DialogUnexpectedHandlerSet(nullptr);
    ktc_DialogShownClear();
    EXPECT_EQ(ktc_DialogUnexpectedCount(), 0);
    koml_ShowMessage(nullptr, "Please wait...", 1);
    EXPECT_STREQ(ktc_DialogLastingMessage(), "Please wait...");
    koml_RemoveMessage(nullptr);
    EXPECT_EQ(ktc_DialogLastingMessage(), nullptr);
}

std::vector<int> fired;
// The data pointer is read when the timer runs, not when it is added, so the integer must live
// until then.
void timerCallback(void *data) { fired.push_back(*static_cast<int *>(data)); }

TEST_F(PartsTest, timersRunInDueOrderWhenTheClockPasses)
{
    fired.clear();
    int a = 1, b = 2, c = 3;
    // Three timers due at 50, 0 and 10, added out of due order; the one due at 10 is removed
    // before the clock moves.
    int32_t ta = koml_TimerAdd(timerCallback, 50, &a);
    koml_TimerAdd(timerCallback, 0, &b);
    int32_t tc = koml_TimerAdd(timerCallback, 10, &c);
    EXPECT_GT(ta, 0);
    koml_TimerRemove(tc);
    // The clock moves on by 20. The timer due at 0 runs, and the removed one would have been due
    // by now too, so a count of 1 shows the removal held.
    EXPECT_EQ(ktc_OmlTimersRun(20), 1);
    EXPECT_EQ(fired, std::vector<int>({2}));
    // 20 and 29 make 49, one short of the first timer's 50; the next single step reaches it.
    EXPECT_EQ(ktc_OmlTimersRun(29), 0);
    EXPECT_EQ(ktc_OmlTimersRun(1), 1);
    EXPECT_EQ(fired, std::vector<int>({2, 1}));
    EXPECT_EQ(ktc_OmlTimersPending(), 0);
    // A null callback adds no timer and gives 0, which a real timer number, being above 0, cannot
    // be.
    EXPECT_EQ(koml_TimerAdd(nullptr, 0, nullptr), 0);
}

TEST_F(PartsTest, menuItemsAndIconsAreEnabledByName)
{
    Koml_Part *bar = koml_FrameMenuBarGet(frame);
    ASSERT_NE(bar, nullptr);
    Kerr_ErrorReport *err = nullptr;
    // The item is named by its own name, without the menu in between; the search goes down from
    // the part passed in.
    koml_MenuItemDisable(bar, "print", &err);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(bar, "print"), 0);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(bar, "save"), 1);
    koml_MenuItemEnable(bar, "print", &err);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(bar, "print"), 1);
    // The icon is outside the menu bar, so this search has to start at the frame.
    koml_MenuItemDisable(frame, "iconprint", &err);
    EXPECT_EQ(ktc_OmlPartIsEnabled(koml_PartFind(result, "f:iconprint", nullptr)), 0);
    EXPECT_EQ(err, nullptr);
    koml_MenuItemDisable(bar, "nosuchitem", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // An unknown item reads as -1, which keeps it apart from a disabled one, which reads as 0.
    EXPECT_EQ(ktc_OmlMenuItemEnabled(bar, "nosuchitem"), -1);
}

TEST_F(PartsTest, aNumberPartRefusesTypingPastItsMaximum)
{
    Koml_Part *layer = koml_PartFind(result, "f:layer", nullptr);
    Kerr_ErrorReport *err = nullptr;
    // The settings are pairs of a name and a value of the type that name expects, so the maximum
    // must be written 3.0, not 3. The end mark is a typed null pointer because a plain 0 in a
    // variable argument list need not have a pointer's width.
    keui_UpdateNumberInfo(layer, &err, "max", 3.0, "notimer", 1, (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ktc_OmlNumberMax(layer), 3.0);
    EXPECT_EQ(ktc_OmlNumberNoTimer(layer), 1);
    // Typing works only in a displayed frame; without this the refusal below could have another
    // cause.
    koml_FrameDisplay(frame, &err);
    ktc_OmlType(layer, "4", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_STREQ(ktc_OmlPartValue(layer), "1");
    // The maximum itself is allowed: 3 is taken where 4 was refused and left the value at 1.
    ktc_OmlType(layer, "3", &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(layer), "3");
    keui_UpdateNumberInfo(layer, &err, "bogus", 1, (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(PartsTest, aMeterIsBoundToAFrame)
{
    Kerr_ErrorReport *err = nullptr;
    koml_ProgressMeterSourceSet(frame, &err);
    EXPECT_EQ(ktc_OmlMeterSource(), frame);
    kmet_DisableMeterDoneButton();
    // Reading this flag also resets it, so the first read gives 1 and the second 0.
    EXPECT_EQ(ktc_OmlMeterDoneButtonDisabled(), 1);
    EXPECT_EQ(ktc_OmlMeterDoneButtonDisabled(), 0);
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("task", "title", 0, &err);
    ASSERT_NE(meter, nullptr);
    kmet_MeterInfoDelete(meter, &err);
    EXPECT_EQ(err, nullptr);
    // Null unbinds the meter before TearDown frees the frame it was bound to.
    koml_ProgressMeterSourceSet(nullptr, &err);
    EXPECT_EQ(ktc_OmlMeterSource(), nullptr);
}

} // namespace

namespace {

/* A number part takes a format only while unrealized; the format then
 * shows every value it is given, and typed ones, with that many decimals. */
TEST_F(PartsTest, aNumberFormatIsSetWhileUnrealizedAndShapesTheShownValue)
{
    Koml_Part *layer = koml_PartFind(result, "f:layer", nullptr);
    ASSERT_NE(layer, nullptr);
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(ktc_OmlPartIsRealized(layer), 1);
    koml_SetValues(layer, &err, "format", "0.000000", (const char *)nullptr);
    EXPECT_NE(err, nullptr) << "a realized part refuses a new format";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_STREQ(ktc_OmlPartFormat(layer), "");

    koml_PartUnrealize(layer, &err);
    EXPECT_EQ(ktc_OmlPartIsRealized(layer), 0);
    // The frame is displayed first, so the refusal to type can come only from the part being
    // unrealized.
    koml_FrameDisplay(frame, &err);
    ktc_OmlType(layer, "3", &err);
    EXPECT_NE(err, nullptr) << "an unrealized part cannot be used";
    kerr_DeleteErrorReportEx(&err);
    // Refused are text after the zeros, a point with no digit behind it, and a leading digit other
    // than 0. The plain "0" used further down is accepted.
    struct Case {
        const char *format;
        bool accepted;
    } cases[] = {{"0.000x", false}, {"0.", false}, {"1.00", false}, {"0.000000", true}};
    for (const Case &c : cases) {
        koml_SetValues(layer, &err, "format", c.format, (const char *)nullptr);
        EXPECT_EQ(err == nullptr, c.accepted) << c.format;
        kerr_DeleteErrorReportEx(&err);
    }
    // The value "1" takes the new shape as soon as the format is accepted, before the part is
    // realized again.
    EXPECT_STREQ(ktc_OmlPartValue(layer), "1.000000");
    koml_PartRealize(layer, &err);
    EXPECT_EQ(ktc_OmlPartIsRealized(layer), 1);
    EXPECT_STREQ(ktc_OmlPartFormat(layer), "0.000000");

    koml_NumberPartValueSet(layer, 12.3456789, &err);
    EXPECT_STREQ(ktc_OmlPartValue(layer), "12.345679");
    // The getter reads the shown text, so digits the format rounded away are lost: 12.3456789
    // comes back as 12.345679.
    EXPECT_DOUBLE_EQ(koml_NumberPartValueGet(layer, &err), 12.345679);
    ktc_OmlType(layer, "-2.5", &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(layer), "-2.500000");

    koml_PartUnrealize(layer, &err);
    koml_SetValues(layer, &err, "format", "0", (const char *)nullptr);
    EXPECT_EQ(err, nullptr);
    koml_PartRealize(layer, &err);
    // With no decimals -2.5 shows as -2, not -3. Formatting rounds, as 12.345679 above shows, so
    // this is how a tie falls and not a cut.
    EXPECT_STREQ(ktc_OmlPartValue(layer), "-2");
    Koml_Part *text = koml_PartFind(result, "f:textgroup:pointtext", nullptr);
    // Unrealized first, so the format is refused for the kind of part and not for its being
    // realized.
    koml_PartUnrealize(text, &err);
    koml_SetValues(text, &err, "format", "0.00", (const char *)nullptr);
    EXPECT_NE(err, nullptr) << "only number parts have a format";
    kerr_DeleteErrorReportEx(&err);
    koml_PartRealize(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

} // namespace
