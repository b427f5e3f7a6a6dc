/*
 * The dialog-script runtime core: parsing, look-up by path, bindings and
 * client data, frames, values, callbacks per event, commands run by the
 * person's actions, modal frames, copies of templates, and frees from inside
 * a command.
 */
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_answers_testctl.h"
#include "host/scriptui/koml_dialog_testctl.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The name is part of the path, so scripts with different names can exist together. The same name
// is overwritten by the next call.
std::string writeScript(const std::string &name, const std::string &text)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/koml_test_" + std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// Joins a chain of reports, starting from the one passed in and going back through the earlier
// ones, with a bar after each text. A null report gives an empty string, so it can be used in
// failure messages without a check.
std::string reportText(const Kerr_ErrorReport *r)
{
    std::string all;
    for (; r; r = kerr_ErrorReportPrevious(r)) {
        all += kerr_ErrorReportText(r);
        all += "|";
    }
    return all;
}

/* What the command handlers saw. */
struct Call {
    std::string command;
    void *caller;
    void *clientData;
    // Copied strings, so the record does not depend on argv after the handler has returned.
    std::vector<std::string> args;
};
std::vector<Call> calls;

// Shared by the handlers below: it notes the call and returns null, which stands for a command
// that ran and has no value.
Kstr_StringList *record(const char *name, void *caller, void *data, int32_t argc, char **argv)
{
    Call c{name, caller, data, {}};
    for (int32_t i = 0; i < argc; ++i) c.args.push_back(argv[i]);
    calls.push_back(c);
    return nullptr;
}

Kstr_StringList *cmdApply(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return record("apply", caller, data, argc, argv);
}

// Gets from the calling part to the frame that holds it and takes that frame off the screen. The
// frame itself stays in the parse result and can be displayed again.
Kstr_StringList *cmdClose(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    record("close", caller, data, argc, argv);
    koml_FrameRemove(koml_PartFrameGet(static_cast<Koml_Part *>(caller)), err);
    return nullptr;
}

// Returns a list of one string, "42". Whoever invoked the line gets the list and has to delete it.
Kstr_StringList *cmdAnswer(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    record("answer", caller, data, argc, argv);
    return kstr_LongToStringList(42, err);
}

Kstr_StringList *cmdFail(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Noted before the failure is raised, so a test can tell a command that ran and failed from
    // one that was never reached.
    record("fail", caller, data, argc, argv);
    KERR_RAISE(err, 2, nullptr, "refused on purpose");
    return nullptr;
}

/* Frees the whole parse result held in the client data. */
Kstr_StringList *cmdDestroy(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    // Has to come first: the caller is a part of the result that is about to be freed.
    record("destroy", caller, data, argc, argv);
    // The client data is the address of the test's pointer, not the result itself. That lets the
    // handler set it to null, which the test checks and which would keep a second run from freeing
    // the result twice.
    auto **result = static_cast<Koml_ParseResult **>(data);
    koml_ParseResultFree(*result);
    *result = nullptr;
    return nullptr;
}

// Serves two names in the second table but notes "other" for both, so the record shows which table
// an "apply" was found in.
Kstr_StringList *cmdOther(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return record("other", caller, data, argc, argv);
}

// A table ends with a pair of nulls. It has no "other", although the dialog script names it, and
// the tests use that to get an unknown command.
const Koml_Command firstTable[] = {
    {"apply", cmdApply}, {"close", cmdClose}, {"answer", cmdAnswer}, {"fail", cmdFail}, {nullptr, nullptr}};
const Koml_Command secondTable[] = {{"other", cmdOther}, {"apply", cmdOther}, {nullptr, nullptr}};
const Koml_Command destroyTable[] = {{"destroy", cmdDestroy}, {nullptr, nullptr}};

// The script most tests use. Paths in $(...) start below the frame, as in main:scale. The toggle's
// second command is missing from the first table, and the bad button puts a command behind a
// failing one to show that a line stops there.
const char *dialogScript =
    "# a small dialog\n"
    "frame settings \"Settings\" width=300 height=200 {\n"
    "    group main {\n"
    "        number scale \"Scale\" value=2.5 command=\"apply $value\"\n"
    "        textfield name \"Name\" value=\"first\" command=\"apply 'two words' $value\"\n"
    "        toggle ids \"Show ids\" command=\"apply $value; other\"\n"
    "        optionmenu units \"Units\" items=\"meters|feet|us_survey_feet\" command=\"apply $index $value\"\n"
    "        label note \"A label with \\\"quotes\\\"\"\n"
    "    }\n"
    "    button ok \"OK\" command=\"apply $(main:scale) $(main:name); close\"\n"
    "    button bad \"Bad\" command=\"fail; apply\"\n"
    "    button unknown \"Unknown\" command=\"nosuchcommand\"\n"
    "}\n"
    "frame other \"Other\" {\n"
    "    button go \"Go\" command=\"other 1\"\n"
    "}\n";

// Keeps one parse result per test and checks that all heap blocks taken since SetUp are given
// back. A test that frees the result itself has to set the pointer to null, or TearDown would free
// it a second time.
class KomlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        // Printed reports are gathered across tests, so the list is emptied, and they are kept for
        // the test to read without filling its output.
        ktc_PrintedReportsClear(); ktc_PrintedReportsQuiet(1);
        // A handler left by an earlier test would be called with a pointer to that test's local
        // vector, which no longer exists.
        ktc_OmlModalHandlerSet(nullptr, nullptr);
        // Read after the clean-up above, so that whatever it released is not held against the
        // test.
        live = ktc_HeapLiveBlocks();
    }
    void TearDown() override
    {
        koml_ParseResultFree(result);
        result = nullptr;
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "heap blocks leaked";
    }
    // Overwrites the result without freeing the one before, so a test that parses more than once
    // has to free it in between. The result may be null, which is why callers assert on it.
    Koml_ParseResult *parse(const char *text, void *data = nullptr)
    {
        std::string path = writeScript("dialog.oml", text);
        Kerr_ErrorReport *err = nullptr;
        result = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_COMMANDS, firstTable,
                              KOML_BIND_CLIENTDATA, data, KOML_BIND_END);
        EXPECT_EQ(err, nullptr) << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        return result;
    }
    // A missing part fails the test but is still returned as null; the calls that receive it then
    // report it.
    Koml_Part *find(const char *path)
    {
        Kerr_ErrorReport *err = nullptr;
        Koml_Part *p = koml_PartFind(result, path, &err);
        EXPECT_NE(p, nullptr) << path << ": " << reportText(err);
        kerr_DeleteErrorReportEx(&err);
        return p;
    }
    Koml_ParseResult *result = nullptr;
    int64_t live = 0;
};

// Checks titles, values, items and sizes against the script, then that a path works from inside a
// frame with or without the frame's own name in front.
TEST_F(KomlTest, parsesFramesPartsTitlesAndValues)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *frame = find("settings");
    EXPECT_STREQ(ktc_OmlPartKind(frame), "frame");
    EXPECT_STREQ(ktc_OmlFrameTitle(frame), "Settings");
    Koml_Part *scale = find("settings:main:scale");
    EXPECT_STREQ(ktc_OmlPartKind(scale), "number");
    EXPECT_STREQ(ktc_OmlPartTitle(scale), "Scale");
    EXPECT_DOUBLE_EQ(koml_NumberPartValueGet(scale, nullptr), 2.5);
    // The backslashes that escape the quotes in the script are not part of the title.
    EXPECT_STREQ(ktc_OmlPartTitle(find("settings:main:note")), "A label with \"quotes\"");
    Koml_Part *units = find("settings:main:units");
    ASSERT_EQ(ktc_OmlPartItemCount(units), 3);
    EXPECT_STREQ(ktc_OmlPartItem(units, 2), "us_survey_feet");
    // A toggle without a value in the script starts at "0", not at an empty text.
    EXPECT_STREQ(ktc_OmlPartValue(find("settings:main:ids")), "0");
    int32_t w = 0, h = 0;
    koml_GetFrameSize(frame, &w, &h, nullptr);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
    /* the frame's own name may lead a path below the frame */
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(koml_FrameFindPart(frame, "main:name", &err), find("settings:main:name"));
    EXPECT_EQ(koml_FrameFindPart(frame, "settings:main:name", &err), find("settings:main:name"));
    EXPECT_EQ(err, nullptr);
}

// An option menu without a value starts at its first item. A property sheet works as a list whose
// items are its pages, so it starts at its first page.
TEST_F(KomlTest, listsAndPropertySheetsStartAtTheirValue)
{
    ASSERT_NE(parse("frame f {\n"
                    "  optionmenu units items=\"meters|feet\" value=feet\n"
                    "  optionmenu plain items=\"a|b\"\n"
                    "  propertysheet propsheet {\n"
                    "    page general \"General\" {\n      label l1\n    }\n"
                    "    page fiducials \"Fiducials\" {\n      label l2\n    }\n"
                    "  }\n"
                    "}\n"),
              nullptr);
    EXPECT_EQ(ktc_OmlPartChosen(find("f:units")), 1);
    EXPECT_STREQ(ktc_OmlPartValue(find("f:plain")), "a");
    EXPECT_EQ(ktc_OmlPartChosen(find("f:plain")), 0);
    Koml_Part *sheet = find("f:propsheet");
    ASSERT_EQ(ktc_OmlPartItemCount(sheet), 2);
    EXPECT_STREQ(ktc_OmlPartValue(sheet), "general");
    koml_FrameDisplay(find("f"), nullptr);
    Kerr_ErrorReport *err = nullptr;
    // Choosing an item needs a displayed frame. The sheet's value then is the page's name,
    // "fiducials", and not its title.
    ktc_OmlChoose(sheet, 1, &err);
    EXPECT_EQ(err, nullptr);
    char *page = koml_StringPartValueGet(sheet, &err);
    EXPECT_STREQ(page, "fiducials");
    kmsc_HeapFree(page);
    EXPECT_NE(find("f:propsheet:fiducials:l2"), nullptr);
}

TEST_F(KomlTest, missingPartsAreReportedNotFound)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    // In order: an unknown frame, a path that leaves out the group, a path that goes below a part
    // without children, one that ends in a colon, and an empty one.
    const char *missing[] = {"nosuchframe", "settings:scale", "settings:main:scale:deeper", "settings:main:", ""};
    for (const char *path : missing) {
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(koml_PartFind(result, path, &err), nullptr) << path;
        EXPECT_NE(err, nullptr) << path;
        kerr_DeleteErrorReportEx(&err);
    }
}

TEST_F(KomlTest, parsingRunsNoCommand)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    EXPECT_TRUE(calls.empty());
}

TEST_F(KomlTest, malformedScriptsAreRefusedWithFileAndLine)
{
    struct Case {
        const char *text;
        int line;
    } cases[] = {
        {"frame a {\n  button b\n", 3},                /* unclosed frame */
        {"frame a {\n  widget b\n}\n", 2},             /* unknown kind */
        {"button b\n", 1},                             /* part outside a frame */
        {"frame a {\n  button \"x\"\n}\n", 2},         /* part without a name */
        {"frame a {\n  button b title=\"x\n}\n", 2},   /* unclosed quote */
        {"frame a {\n  button b {\n  }\n}\n", 2},      /* a button holding parts */
        {"frame a {\n}\nframe a {\n}\n", 3},           /* two frames of one name */
        {"frame a {\n frame b {\n }\n}\n", 2},         /* frame inside a frame */
    };
    for (const Case &c : cases) {
        std::string path = writeScript("bad.oml", c.text);
        Kerr_ErrorReport *err = nullptr;
        Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_END);
        EXPECT_EQ(r, nullptr) << c.text;
        ASSERT_NE(err, nullptr) << c.text;
        std::string text = kerr_ErrorReportText(err);
        EXPECT_NE(text.find(path), std::string::npos) << text;
        EXPECT_NE(text.find("line " + std::to_string(c.line) + ":"), std::string::npos) << text;
        kerr_DeleteErrorReportEx(&err);
        koml_ParseResultFree(r);
    }
}

/* Parts nest at most 64 deep (the frame counts): 64 parse, 65 and 100,000
 * are refused with the file and the line of the part too deep, and the
 * parser's stack never runs out. */
TEST_F(KomlTest, nestingPastTheBoundIsRefused)
{
    struct Case {
        // Counts the frame and the button as well. A depth of 64 is one frame, 62 groups and a
        // button.
        int depth;
        bool parsed;
    } cases[] = {{64, true}, {65, false}, {100000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        std::string text = "frame f {\n";
        /* the frame, depth - 2 groups and the button */
        for (int i = 1; i < c.depth - 1; ++i) text += "group g" + std::to_string(i) + " {\n";
        text += "button b\n";
        // The frame and the groups each opened a brace and the button did not, so one brace fewer
        // than the depth is needed.
        for (int i = 0; i < c.depth - 1; ++i) text += "}\n";
        std::string path = writeScript("deep.oml", text);
        Kerr_ErrorReport *err = nullptr;
        Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_END);
        EXPECT_EQ(r != nullptr, c.parsed);
        if (c.parsed) {
            EXPECT_EQ(err, nullptr);
            std::string deepest = "f";
            for (int i = 1; i < c.depth - 1; ++i) deepest += ":g" + std::to_string(i);
            EXPECT_NE(koml_PartFind(r, (deepest + ":b").c_str(), nullptr), nullptr);
        } else {
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(std::string(kerr_ErrorReportText(err)),
                      path + " line 65: parts nested deeper than 64");
        }
        kerr_DeleteErrorReportEx(&err);
        koml_ParseResultFree(r);
    }
}

/* Scripts stitched from the format's own tokens and stray bytes, with a
 * seeded generator: each parses or is refused with a report, never both,
 * and a parsed one frees cleanly. */
TEST_F(KomlTest, stitchedScriptsParseOrAreRefusedCleanly)
{
    // Whole tokens, halves such as an unclosed quote or a lone equals sign, and a control byte.
    // Joined at random, they reach deeper into the parser than random bytes would.
    const char *pieces[] = {"frame", "group", "button", "text", "menubar", "menu", "item", "cellarray", "f", "g",
                            "b:c", "{", "}", "\"title\"", "\"open", "value=1", "command=\"x $value\"",
                            "items=\"a|b\"", "=", "#c\n", "\n", " ", "\"\\\"\"", "\x01", "widget"};
    // The seed is fixed and this generator gives the same numbers everywhere, so each run tries
    // the same 400 scripts and a failure can be repeated.
    std::mt19937 random(20261215);
    int parsed = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text;
        int n = 1 + (int)(random() % 40);
        for (int i = 0; i < n; ++i) {
            text += pieces[random() % (sizeof pieces / sizeof *pieces)];
            text += ' ';
        }
        // Every third text is put inside a frame, so that more of them get past the top level,
        // where a part is refused.
        if (round % 3 == 0) text = "frame r { " + text + " }";
        std::string path = writeScript("stitched.oml", text);
        Kerr_ErrorReport *err = nullptr;
        Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_END);
        // Compares two truth values: exactly one of the result and the report may be null.
        EXPECT_NE(r == nullptr, err == nullptr) << text;
        if (r) ++parsed;
        else ++refused;
        kerr_DeleteErrorReportEx(&err);
        koml_ParseResultFree(r);
    }
    // If all texts went the same way, the loop would have tested just one of the two outcomes.
    EXPECT_GT(parsed, 0);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(KomlTest, scriptsAreFoundThroughTheSearchPath)
{
    std::string path = writeScript("found.oml", "frame f {\n}\n");
    std::string folder = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    // Folders are separated by semicolons and tried in turn. The first does not exist and must be
    // passed over, not end the search.
    setenv("TARVEX_OML_PATH", ("/nonexistent;" + folder).c_str(), 1);
    Kerr_ErrorReport *err = nullptr;
    result = koml_ParseVa(nullptr, name.c_str(), nullptr, &err, KOML_BIND_END);
    EXPECT_NE(result, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // The report has to carry the name that was asked for, as no folder can be blamed.
    EXPECT_EQ(koml_ParseVa(nullptr, "no_such_script.oml", nullptr, &err, KOML_BIND_END), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("no_such_script.oml"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    // The variable belongs to the whole process, so it is removed before other tests look for
    // scripts.
    unsetenv("TARVEX_OML_PATH");
}

TEST_F(KomlTest, anUnknownBindingCodeIsRefused)
{
    std::string path = writeScript("dialog.oml", dialogScript);
    Kerr_ErrorReport *err = nullptr;
    // The script and the table are good, so the unknown code 7 alone makes the parse fail, and no
    // result is returned.
    EXPECT_EQ(koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_COMMANDS, firstTable, 7, nullptr,
                           KOML_BIND_END),
              nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// Each action first changes the part, then runs its command line with the new value in place of
// $value.
TEST_F(KomlTest, actionsFireTheBoundCommandWithSubstitutedArguments)
{
    int data = 0;
    ASSERT_NE(parse(dialogScript, &data), nullptr);
    Koml_Part *frame = find("settings");
    koml_FrameDisplay(frame, nullptr);
    Kerr_ErrorReport *err = nullptr;

    ktc_OmlType(find("settings:main:scale"), "7.25", &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "apply");
    EXPECT_EQ(calls[0].caller, find("settings:main:scale"));
    EXPECT_EQ(calls[0].clientData, &data);
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"7.25"}));

    calls.clear();
    ktc_OmlType(find("settings:main:name"), "block a", &err);
    ASSERT_EQ(calls.size(), 1u);
    // The line is cut into words before the value is put in, so "block a" stays one argument
    // despite its space, just as the quoted words do.
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"two words", "block a"}));

    calls.clear();
    ktc_OmlToggle(find("settings:main:ids"), &err);
    ASSERT_EQ(calls.size(), 1u);
    // The toggle had started at "0", so the command sees the state after the change.
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"1"}));
    /* only the first table is bound: "other" is unknown and shown as a failure */
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("Unknown command other"), std::string::npos);
}

// Each button names $file, $text or both in its line. Some give their own title for the chooser or
// the prompt, the others fall back on the part's title. The command "other" is not bound.
const char *askingScript =
    "frame files \"Files\" {\n"
    "    textfield name \"Name\" value=\"cam\"\n"
    "    button load \"Load...\" filetitle=\"Camera file\" command=\"apply $file\"\n"
    "    button save \"Save...\" command=\"apply $file $(name); other\"\n"
    "    button rename \"Rename...\" prompt=\"New name\" command=\"apply $text '$text'\"\n"
    "    button both \"Both\" command=\"apply $text $file $filename\"\n"
    "}\n";

/* A control whose line names $file or $text asks the chooser or the prompt
 * once before its line runs, and takes the answers in their queues' order;
 * Cancel runs nothing and says nothing; an unanswered question is a report. */
TEST_F(KomlTest, aLineNamingTheFileOrTheTextAsksThePersonFirst)
{
    ASSERT_NE(parse(askingScript), nullptr);
    koml_FrameDisplay(find("files"), nullptr);
    // The answer queues and the record of questions outlast a test, and the indexes below count
    // from an empty record.
    ktc_AnswersClear();
    ktc_DialogShownClear();
    Kerr_ErrorReport *err = nullptr;

    ktc_FileAnswerPush("/data/one file.cam");
    ktc_OmlPress(find("files:load"), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(calls.size(), 1u);
    // The chosen path has a space in it and still arrives as one argument.
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"/data/one file.cam"}));
    ASSERT_EQ(ktc_DialogShownCount(), 1);
    EXPECT_STREQ(ktc_DialogShownKind(0), "file");
    EXPECT_STREQ(ktc_DialogShownText(0), "Camera file");
    EXPECT_EQ(ktc_AnswersPending(), 0);

    /* Cancel: nothing runs, nothing is shown, no report */
    calls.clear();
    // A null answer is the person pressing Cancel. It differs from an empty queue, which is tested
    // at the end and is an error.
    ktc_FileAnswerPush(nullptr);
    ktc_OmlPress(find("files:save"), &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(calls.empty());
    // The line also holds an unbound command, which would have left a report here if any of it had
    // been run.
    EXPECT_EQ(ktc_PrintedReportCount(), 0);

    /* the text is asked under the part's prompt, or its title */
    ktc_TextAnswerPush("wide angle");
    ktc_OmlPress(find("files:rename"), &err);
    ASSERT_EQ(calls.size(), 1u);
    // The line uses the text twice, but one queued answer is enough, because the question is asked
    // before the line runs. Quotes around $text make no difference.
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"wide angle", "wide angle"}));
    EXPECT_STREQ(ktc_DialogShownText(ktc_DialogShownCount() - 1), "New name");

    /* the chooser first, then the prompt; $filename is not the chosen file */
    calls.clear();
    // The text is queued before the file although the chooser is shown first. Each kind has its
    // own queue, so the order between the two does not matter.
    ktc_TextAnswerPush("t");
    ktc_FileAnswerPush("f");
    ktc_OmlPress(find("files:both"), &err);
    ASSERT_EQ(calls.size(), 1u);
    // The longer word $filename is left as it is, not read as $file followed by "name".
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"t", "f", "$filename"}));
    EXPECT_STREQ(ktc_DialogShownKind(ktc_DialogShownCount() - 2), "file");
    EXPECT_STREQ(ktc_DialogShownKind(ktc_DialogShownCount() - 1), "text");
    // This button has no title for the chooser, so the chooser shows the button's own title.
    EXPECT_STREQ(ktc_DialogShownText(ktc_DialogShownCount() - 2), "Both");

    /* nobody answers: counted, reported, nothing runs, nothing waits */
    calls.clear();
    ktc_DialogShownClear();
    ktc_OmlPress(find("files:load"), &err);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ktc_DialogUnexpectedCount(), 1);
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("No answer was given to the file chooser \"Camera file\""),
              std::string::npos)
        << ktc_PrintedReportText(0);
    /* invoked by program the same holds */
    EXPECT_EQ(ktc_OmlInvoke(find("files:load"), "apply $file", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    ktc_TextAnswerPush("left");
    ktc_AnswersClear();
    EXPECT_EQ(ktc_AnswersPending(), 0);
    ktc_DialogShownClear();
}

TEST_F(KomlTest, choosingAnItemPassesItsIndexAndText)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    koml_FrameDisplay(find("settings"), nullptr);
    Kerr_ErrorReport *err = nullptr;
    // Items count from 0, so 1 is "feet", and the line passes both the index and the text.
    ktc_OmlChoose(find("settings:main:units"), 1, &err);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"1", "feet"}));
    EXPECT_EQ(ktc_OmlPartChosen(find("settings:main:units")), 1);
    // The menu has three items, so 3 is the first index past the end. It is refused before the
    // command runs, and the call count stays at 1.
    ktc_OmlChoose(find("settings:main:units"), 3, &err);
    EXPECT_NE(err, nullptr) << "an item past the list";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(KomlTest, aButtonReadsOtherPartsAndClosesItsFrame)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *frame = find("settings");
    koml_FrameDisplay(frame, nullptr);
    // A value set by program runs no command, so the calls counted below all come from the press.
    koml_StringPartValueSet(find("settings:main:name"), "n", nullptr);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(find("settings:ok"), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    ASSERT_EQ(calls.size(), 2u);
    // The values in $(...) are read at the press: the name has the new "n", while the scale still
    // has its 2.5 from the script.
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"2.5", "n"}));
    EXPECT_EQ(calls[1].command, "close");
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(frame), 0);
    /* a removed frame takes no more presses */
    ktc_OmlPress(find("settings:ok"), &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(KomlTest, aFailingCommandStopsItsLineAndIsShown)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    koml_FrameDisplay(find("settings"), nullptr);
    // No report pointer is passed here. A command's failure goes to the printed reports anyway,
    // and these are what the test reads.
    ktc_OmlPress(find("settings:bad"), nullptr);
    ASSERT_EQ(calls.size(), 1u) << "the command after the failing one ran";
    ASSERT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_NE(std::string(ktc_PrintedReportText(0)).find("refused on purpose"), std::string::npos);
    // An unknown command counts as a failing one, and its report names it. This is the second
    // report, as the first has not been cleared.
    ktc_OmlPress(find("settings:unknown"), nullptr);
    ASSERT_EQ(ktc_PrintedReportCount(), 2);
    EXPECT_NE(std::string(ktc_PrintedReportText(1)).find("nosuchcommand"), std::string::npos);
}

// Invoking runs a line as if the given part had called it, without the frame being displayed, and
// hands back the command's value.
TEST_F(KomlTest, invokeReturnsTheCommandValueAndPassesTheCaller)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *ok = find("settings:ok");
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *value = ktc_OmlInvoke(ok, "answer x y", &err);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->count, 1);
    EXPECT_STREQ(value->strings[0], "42");
    kstr_StringListDelete(value);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caller, ok);
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"x", "y"}));
    // A failing line gives no list, and the command's own message is in the chain of reports, not
    // necessarily at its head. That is why the whole chain is searched.
    EXPECT_EQ(ktc_OmlInvoke(ok, "fail", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(reportText(err).find("refused on purpose"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
}

// Binds two tables that both know "apply", each with its own client data, to show which table wins
// and whose data the handler gets.
TEST_F(KomlTest, clientDataFollowsBindingOrderAndAFrameContextReplacesIt)
{
    int a = 1, b = 2, context = 3;
    std::string path = writeScript("dialog.oml", dialogScript);
    Kerr_ErrorReport *err = nullptr;
    /* the second table comes first: its "apply" wins over the first table's */
    result = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_COMMANDS, secondTable,
                          KOML_BIND_CLIENTDATA, &a, KOML_BIND_COMMANDS, firstTable, KOML_BIND_CLIENTDATA, &b,
                          KOML_BIND_END);
    ASSERT_NE(result, nullptr) << reportText(err);
    Koml_Part *go = find("other:go");
    Koml_Part *ok = find("settings:ok");
    // The three commands stand in one line, so the records 0 to 2 follow its order. The list from
    // "answer" is deleted at once, as its value is not tested here.
    kstr_StringListDelete(ktc_OmlInvoke(go, "other; apply; answer", &err));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].clientData, &a);
    // The handler that ran notes "other" for "apply", which proves that the table bound first was
    // used.
    EXPECT_EQ(calls[1].command, "other") << "tables are searched in binding order";
    EXPECT_EQ(calls[1].clientData, &a);
    EXPECT_EQ(calls[2].command, "answer");
    EXPECT_EQ(calls[2].clientData, &b);

    calls.clear();
    // Set on one frame alone. Lines run from its parts get the context whichever table the command
    // is in, while the other frame goes on with the data from the parse.
    koml_SetContext(find("settings"), &context, &err);
    kstr_StringListDelete(ktc_OmlInvoke(ok, "other; answer", &err));
    kstr_StringListDelete(ktc_OmlInvoke(go, "other", &err));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].clientData, &context) << "the frame's context replaces the table's data";
    EXPECT_EQ(calls[1].clientData, &context);
    EXPECT_EQ(calls[2].clientData, &a) << "another frame keeps the parse's data";
}

TEST_F(KomlTest, aClientDataPointerBelongsToTheTablesBeforeIt)
{
    int a = 1;
    std::string path = writeScript("dialog.oml", dialogScript);
    Kerr_ErrorReport *err = nullptr;
    // The data follows the first table but precedes the second. Nothing comes after the second, so
    // its commands get null, not the pointer given earlier.
    result = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_COMMANDS, firstTable,
                          KOML_BIND_CLIENTDATA, &a, KOML_BIND_COMMANDS, secondTable, KOML_BIND_END);
    ASSERT_NE(result, nullptr);
    kstr_StringListDelete(ktc_OmlInvoke(find("other:go"), "answer; other", &err));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].clientData, &a);
    EXPECT_EQ(calls[1].clientData, nullptr);
}

// Returns 7, where the other callback returns 0. Both are put on the same event, so the test below
// also shows that a value other than 0 does not stop the callbacks after it.
int32_t countingCallback(Koml_Part *part, void *data)
{
    static_cast<std::vector<std::string> *>(data)->push_back(ktc_OmlPartName(part));
    return 7;
}

int32_t otherCallback(Koml_Part *part, void *data)
{
    static_cast<std::vector<std::string> *>(data)->push_back(std::string("other:") + ktc_OmlPartName(part));
    return 0;
}

// Puts callbacks on several events and reads from the vectors which ones ran, and in what order.
TEST_F(KomlTest, callbacksRunPerEventBeforeTheCommand)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    koml_FrameDisplay(find("settings"), nullptr);
    std::vector<std::string> input, changed, down;
    Koml_Part *name = find("settings:main:name");
    Kerr_ErrorReport *err = nullptr;
    koml_AddCallback(name, countingCallback, &input, "input", &err);
    koml_AddCallback(name, countingCallback, &changed, "valuechanged", &err);
    koml_AddCallback(name, otherCallback, &changed, "valuechanged", &err);
    koml_AddCallback(find("settings:ok"), countingCallback, &down, "mousedown", &err);
    ASSERT_EQ(err, nullptr);

    // Typing the value already there is input but no change, so one of the two lists grows and the
    // other stays empty.
    ktc_OmlType(name, "first", &err); /* the value it already has */
    EXPECT_EQ(input.size(), 1u);
    EXPECT_TRUE(changed.empty());
    ktc_OmlType(name, "second", &err);
    EXPECT_EQ(input.size(), 2u);
    // Callbacks of one event run in the order in which they were added.
    EXPECT_EQ(changed, std::vector<std::string>({"name", "other:name"}));
    EXPECT_TRUE(down.empty());
    /* setting a value by program fires nothing */
    koml_StringPartValueSet(name, "third", &err);
    EXPECT_EQ(input.size(), 2u);

    // Takes away this function for this event alone. The same function stays on "input", as the
    // counts below show.
    koml_RemoveCallback(name, countingCallback, "valuechanged", &err);
    changed.clear();
    ktc_OmlType(name, "fourth", &err);
    EXPECT_EQ(changed, std::vector<std::string>({"other:name"}));
    EXPECT_EQ(ktc_OmlPartCallbackCount(name, "valuechanged"), 1);
    EXPECT_EQ(ktc_OmlPartCallbackCount(name, "input"), 1);

    ktc_OmlPress(find("settings:ok"), &err);
    EXPECT_EQ(down, std::vector<std::string>({"ok"}));
}

TEST_F(KomlTest, hiddenOrDisabledPartsTakeNoAction)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    koml_FrameDisplay(find("settings"), nullptr);
    Koml_Part *group = find("settings:main");
    Koml_Part *scale = find("settings:main:scale");
    // Hides the group, not the number inside it. The number then reads hidden through its parent
    // and takes no input, and showing the group is enough to bring it back.
    koml_PartHide(group, nullptr);
    EXPECT_EQ(koml_IsPartHidden(scale, nullptr), 1) << "a part inside a hidden group is hidden";
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(scale, "3", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_PartShow(group, nullptr);
    EXPECT_EQ(koml_IsPartHidden(scale, nullptr), 0);
    koml_PartDisable(scale, nullptr);
    ktc_OmlType(scale, "3", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_TRUE(calls.empty());
    // Neither refused attempt changed the value, so the check comes before the value is set.
    EXPECT_STREQ(ktc_OmlPartValue(scale), "2.5");
    koml_PartEnable(scale, nullptr);
    ktc_OmlType(scale, "3", &err);
    EXPECT_EQ(calls.size(), 1u);
}

// Called while the modal call is still waiting, in place of a person. It types a name and presses
// OK, whose line closes the frame, and notes the state before and after.
void modalPresses(Koml_Part *frame, void *data)
{
    auto *seen = static_cast<std::vector<std::string> *>(data);
    seen->push_back(ktc_OmlFrameIsModal(frame) ? "modal" : "not modal");
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(koml_FrameFindPart(frame, "main:name", nullptr), "chosen", &err);
    ktc_OmlPress(koml_FrameFindPart(frame, "ok", nullptr), &err);
    // The frame was only removed from display, so it can still be asked after the press.
    seen->push_back(ktc_OmlFrameIsDisplayed(frame) ? "still shown" : "closed");
}

TEST_F(KomlTest, aModalHandlerRunsCommandsBeforeTheModalCallReturns)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    std::vector<std::string> seen;
    ktc_OmlModalHandlerSet(modalPresses, &seen);
    Koml_Part *frame = find("settings");
    Kerr_ErrorReport *err = nullptr;
    koml_FrameDisplayModal(frame, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(seen, std::vector<std::string>({"modal", "closed"}));
    // Three calls: "apply" from the typed name, then "apply" and "close" from the OK button. The
    // second already reads the name typed just before.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].args, std::vector<std::string>({"2.5", "chosen"}));
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(frame), 0);
    // Once the modal call is over the frame must no longer count as modal, or it would go on
    // blocking the other frames.
    EXPECT_EQ(ktc_OmlFrameIsModal(frame), 0);
}

// The button's line frees the result the button belongs to, while the runtime is still working
// through that line. The real release has to wait until the line has ended.
TEST_F(KomlTest, aResultFreedInsideItsOwnCommandIsReleasedAfterIt)
{
    std::string path = writeScript("self.oml",
                                   "frame f {\n  button b command=\"destroy; destroy\"\n}\n"
                                   "frame g {\n}\n");
    Kerr_ErrorReport *err = nullptr;
    // The address of the variable is passed while the variable has no value yet. That works
    // because the handler reads it at the press, after the parse has returned. The fixture's own
    // result stays null.
    Koml_ParseResult *own = koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_COMMANDS, destroyTable,
                                         KOML_BIND_CLIENTDATA, &own, KOML_BIND_END);
    ASSERT_NE(own, nullptr);
    Koml_Part *frame = koml_PartFind(own, "f", &err);
    Koml_Part *button = koml_PartFind(own, "f:b", &err);
    std::vector<std::string> down;
    // The callback on the button is part of what has to be released with the result; the heap
    // count in TearDown checks that.
    koml_AddCallback(button, countingCallback, &down, "mousedown", &err);
    koml_FrameDisplay(frame, &err);
    int32_t frames = ktc_OmlLiveFrameCount();
    ktc_OmlPress(button, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(own, nullptr);
    // The line asks for the free twice. One call shows that the rest of the line was dropped, not
    // run for a part that is gone.
    EXPECT_EQ(calls.size(), 1u) << "nothing of the freed frame runs after the free";
    // Both frames of the script go, including the one that had nothing to do with the press.
    EXPECT_EQ(ktc_OmlLiveFrameCount(), frames - 2);
    /* the handles are gone: calls on them report */
    koml_FrameDisplay(frame, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// Frees the frame of the part it was called for, so the runtime returns from here to a part that
// has been given up.
int32_t freeingCallback(Koml_Part *part, void *data)
{
    koml_PartFree(koml_PartFrameGet(part));
    return 0;
}

TEST_F(KomlTest, aCopyFreedInsideItsOwnCallbackDoesNotCrash)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Kerr_ErrorReport *err = nullptr;
    // A copy is needed, because freeing a frame that belongs to a script has no effect.
    Koml_Part *copy = koml_PartDup(find("settings"), &err);
    ASSERT_NE(copy, nullptr);
    Koml_Part *ok = koml_FrameFindPart(copy, "ok", &err);
    std::vector<std::string> down;
    // The order of these two matters: the one that frees runs first, so the second would run for a
    // freed frame if the runtime did not check in between.
    koml_AddCallback(ok, freeingCallback, nullptr, "mousedown", &err);
    koml_AddCallback(ok, countingCallback, &down, "mousedown", &err);
    koml_FrameDisplay(copy, &err);
    ktc_OmlPress(ok, &err);
    EXPECT_TRUE(down.empty()) << "a callback of a freed frame ran";
    EXPECT_TRUE(calls.empty()) << "the command of a freed frame ran";
    // With 1 the search looks among the copies, with 0 for the script's own frame. Null shows that
    // the copy is gone.
    EXPECT_EQ(ktc_OmlFrameFind("settings", 1), nullptr);
}

// Two copies of one frame each have their own values and their own context, and neither touches
// the frame they were made from.
TEST_F(KomlTest, copiesOfATemplateAreIndependent)
{
    int data = 5, view1 = 1, view2 = 2;
    ASSERT_NE(parse(dialogScript, &data), nullptr);
    Koml_Part *frame = find("settings");
    Kerr_ErrorReport *err = nullptr;
    Koml_Part *c1 = koml_PartDup(frame, &err);
    Koml_Part *c2 = koml_PartDup(frame, &err);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    Koml_Part *n1 = koml_FrameFindPart(c1, "main:name", &err);
    Koml_Part *n2 = koml_FrameFindPart(c2, "main:name", &err);
    ASSERT_NE(n1, n2);
    koml_StringPartValueSet(n1, "one", &err);
    EXPECT_STREQ(ktc_OmlPartValue(n2), "first");
    EXPECT_STREQ(ktc_OmlPartValue(find("settings:main:name")), "first");
    koml_FrameDisplayWithContext(c1, &view1, &err);
    koml_FrameDisplayWithContext(c2, &view2, &err);
    EXPECT_EQ(ktc_OmlFrameDisplayCount(frame), 0);
    // Types into the second copy first, so that the contexts arrive in the opposite order to the
    // one in which the copies were made and displayed.
    ktc_OmlType(n2, "two", &err);
    ktc_OmlType(n1, "uno", &err);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].clientData, &view2);
    EXPECT_EQ(calls[1].clientData, &view1);
    // Of two copies with the same name, the search gives the one made first.
    EXPECT_EQ(ktc_OmlFrameFind("settings", 1), c1);
    koml_PartFree(c1);
    koml_PartFree(c2);
    EXPECT_EQ(ktc_OmlFrameFind("settings", 1), nullptr);
    /* a part of a script is not freed by koml_PartFree */
    koml_PartFree(frame);
    EXPECT_EQ(ktc_OmlFrameFind("settings", 0), frame);
}

TEST_F(KomlTest, injectedFailuresReport)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Kerr_ErrorReport *err = nullptr;
    const char *names[] = {"koml_PartDup", "koml_AddCallback", "koml_FrameDisplayWithContext"};
    // All three are set up together, and each waits for the first call of its own function without
    // disturbing the others.
    for (const char *n : names) ktc_OmlFailNext(n);
    EXPECT_EQ(koml_PartDup(find("settings"), &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_AddCallback(find("settings:ok"), countingCallback, nullptr, "mousedown", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // A null event counts the callbacks of all events, so 0 means the failed call left nothing
    // behind.
    EXPECT_EQ(ktc_OmlPartCallbackCount(find("settings:ok"), nullptr), 0);
    koml_FrameDisplayWithContext(find("settings"), nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // A failed display must not leave the frame half shown.
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(find("settings")), 0);
    /* each fails once */
    Koml_Part *copy = koml_PartDup(find("settings"), &err);
    EXPECT_NE(copy, nullptr);
    koml_PartFree(copy);
}

// Passes null for the part, frame or result to a range of calls. Those that take a report pointer
// must report it, and the plain free calls must accept it.
TEST_F(KomlTest, nullHandlesAreReportedNotFollowed)
{
    Kerr_ErrorReport *err = nullptr;
    EXPECT_EQ(koml_PartFind(nullptr, "a", &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_FrameDisplay(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_StringPartValueSet(nullptr, "x", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(koml_StringPartValueGet(nullptr, &err), nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_AddCallback(nullptr, countingCallback, nullptr, "input", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_SetValues(nullptr, &err, "value", "x", (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(koml_FrameFindPart(nullptr, "x", &err), nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(koml_PartDup(nullptr, &err), nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_PartFree(nullptr);
    koml_ParseResultFree(nullptr);
    // The set is made inside the call and no one here frees it. The heap count in TearDown
    // therefore requires the function to release it even when it refuses the part.
    koml_PopupListReplaceSet(nullptr, keci_NewSet(0, 0), &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(KomlTest, rootIsMadeOnceAndItsFirstFieldIsTheHandle)
{
    // An earlier test may have made the root. It is freed first and the heap is counted again,
    // since otherwise the loss of its blocks would upset the comparison in TearDown.
    ktc_OmlRootFree();
    live = ktc_HeapLiveBlocks();
    Kerr_ErrorReport *err = nullptr;
    // The failure must leave no root behind, or the next call would hand out that one and not make
    // a new one.
    ktc_OmlFailNext("koml_Init");
    EXPECT_EQ(koml_Init(nullptr, "Camera DLL", 0, nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(koml_GetTheRoot(), nullptr);
    Koml_Root *root = koml_Init(nullptr, "Camera DLL", 0, nullptr, &err);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(koml_GetTheRoot(), root);
    // A second call gives back the same root, and its arguments are not used: the application name
    // checked below is still the first one.
    EXPECT_EQ(koml_Init(nullptr, "other", 0, nullptr, &err), root);
    // Reads the root's first bytes as a handle pointer. Code that treats a pointer to the root as
    // a pointer to the handle depends on that field staying first.
    EXPECT_EQ(*reinterpret_cast<Koml_Handle **>(root), root->handle);
    EXPECT_STREQ(root->application, "Camera DLL");
    std::string path = writeScript("dialog.oml", dialogScript);
    result = koml_ParseVa(nullptr, path.c_str(), root->handle, &err, KOML_BIND_END);
    EXPECT_NE(result, nullptr);
    // The result was parsed with the root's handle, so it is freed before the root. The pointer is
    // then cleared so that TearDown does not free it again.
    koml_ParseResultFree(result);
    result = nullptr;
    ktc_OmlRootFree();
    EXPECT_EQ(koml_GetTheRoot(), nullptr);
}

TEST_F(KomlTest, namedSettingsSetAndReadBack)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *name = find("settings:main:name");
    Kerr_ErrorReport *err = nullptr;
    // Names and values alternate and the types are not checked by the compiler, so "hidden" needs
    // an int and the texts need char pointers. The typed null pointer ends the list.
    koml_SetValues(name, &err, "value", "set", "title", "New title", "hidden", 1, (char *)nullptr);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_STREQ(ktc_OmlPartValue(name), "set");
    EXPECT_STREQ(ktc_OmlPartTitle(name), "New title");
    EXPECT_EQ(ktc_OmlPartIsHidden(name), 1);
    int32_t hidden = 0;
    char *value = nullptr;
    // Reading takes the address of a variable for each name. The text comes back as a string of
    // the caller's own, freed below.
    koml_GetValues(name, &err, "hidden", &hidden, "value", &value, (char *)nullptr);
    EXPECT_EQ(hidden, 1);
    EXPECT_STREQ(value, "set");
    kmsc_HeapFree(value);
    /* an unknown setting stops the list, the ones before it stay */
    koml_SetParameters(name, &err, "value", "kept", "nosuchsetting", 1, "title", "not reached", (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_STREQ(ktc_OmlPartValue(name), "kept");
    EXPECT_STREQ(ktc_OmlPartTitle(name), "New title");
}

TEST_F(KomlTest, numberPartsReadAndWriteNumbers)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *scale = find("settings:main:scale");
    Kerr_ErrorReport *err = nullptr;
    // Zero, a negative, a very small number, one with decimals and one too large for a 64-bit
    // integer. Each must come back as the same double after being kept as text.
    const double values[] = {0.0, -3.0, 1e-7, 123456.789, 4e20};
    for (double v : values) {
        koml_NumberPartValueSet(scale, v, &err);
        EXPECT_DOUBLE_EQ(koml_NumberPartValueGet(scale, &err), v);
        EXPECT_EQ(err, nullptr);
    }
    // Setting the text by program is not checked, even on a number part. The trouble is found on
    // reading, which gives 0 and a report, so a 0 alone does not tell the two cases apart.
    koml_StringPartValueSet(scale, "abc", &err);
    EXPECT_EQ(koml_NumberPartValueGet(scale, &err), 0.0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

// Replacing the list takes two steps: the new set is handed over first, and the shown items follow
// at the refresh.
TEST_F(KomlTest, popupListsShowTheirItemSets)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *units = find("settings:main:units");
    Keci_ItemSet *set = keci_NewSet(0, 0);
    const char *names[] = {"a.img", "b.img"};
    for (const char *n : names) {
        char *copy = kstr_Duplicate(n);
        // The member is given the address of the string pointer. The test does not free the
        // copies, so with the heap count at the end the set must take care of them.
        EXPECT_GE(keci_AddMember(set, keci_NewMember(KECI_MEMBER_TEXT, &copy)), 0);
    }
    double number = 2.5;
    keci_AddMember(set, keci_NewMember(KECI_MEMBER_NUMBER, &number));
    Kerr_ErrorReport *err = nullptr;
    koml_PopupListReplaceSet(units, set, &err);
    // The old list and the new set both have three members, so this count alone cannot tell them
    // apart. The texts read after the refresh do.
    EXPECT_EQ(ktc_OmlPartItemCount(units), 3) << "the shown items change only at the refresh";
    koml_PopupListReplace(units, &err);
    ASSERT_EQ(ktc_OmlPartItemCount(units), 3);
    EXPECT_STREQ(ktc_OmlPartItem(units, 0), "a.img");
    EXPECT_STREQ(ktc_OmlPartItem(units, 2), "2.5");
    // The old value is not among the new items, and the menu moves to the first one.
    EXPECT_STREQ(ktc_OmlPartValue(units), "a.img");
    /* a one-member set as the value */
    Keci_ItemSet *one = keci_NewSet(0, 0);
    char *copy = kstr_Duplicate("only");
    keci_AddMember(one, keci_NewMember(KECI_MEMBER_TEXT, &copy));
    // Sets the list and the value in one step, without a separate refresh: the menu is left with
    // this one item, and it is chosen.
    koml_SetValue(units, one, &err);
    EXPECT_STREQ(ktc_OmlPartValue(units), "only");
    EXPECT_EQ(ktc_OmlPartItemCount(units), 1);
    EXPECT_EQ(keci_NewMember(9, &number), nullptr);
    // The member is made in the call and the set is null, so the function has to release the
    // member itself as well as return -1.
    EXPECT_EQ(keci_AddMember(nullptr, keci_NewMember(KECI_MEMBER_NUMBER, &number)), -1);
}

} // namespace

// Lists what a person can press, read from the whole frame in script order. Menu items, icons and
// buttons count; the toggle, the number and the label do not. Being disabled or inside a hidden
// group does not remove a control from the list.
TEST_F(KomlTest, aFramesControlsAreListedInScriptOrder)
{
    ASSERT_NE(parse("frame f {\n"
                    "  menubar bar {\n"
                    "    menu file \"File\" {\n"
                    "      item open \"Open\" command=\"apply\"\n"
                    "      item quit \"Quit\" command=\"close\" disabled=1\n"
                    "    }\n"
                    "  }\n"
                    "  icon stats \"Statistics\" command=\"apply\"\n"
                    "  group g hidden=1 {\n"
                    "    button inner \"Inner\"\n"
                    "    toggle t \"T\"\n"
                    "    number n \"N\"\n"
                    "  }\n"
                    "  label l \"L\"\n"
                    "  button ok \"OK\" command=\"close\"\n"
                    "}\n"
                    "frame other {\n"
                    "  button go\n"
                    "}\n"),
              nullptr);
    Koml_Part *frame = find("f");
    std::vector<std::string> names;
    for (int32_t i = 0; i < ktc_OmlControlCount(frame); ++i) names.push_back(ktc_OmlPartName(ktc_OmlControlAt(frame, i)));
    EXPECT_EQ(names, std::vector<std::string>({"open", "quit", "stats", "inner", "ok"}));
    /* a part stands for its frame */
    EXPECT_EQ(ktc_OmlControlCount(find("f:g:t")), 5);
    // Indexes count over the whole frame even when a group is passed in, so 4 is the OK button,
    // which stands outside that group.
    EXPECT_EQ(ktc_OmlControlAt(find("f:g"), 4), find("f:ok"));
    // There are five controls, so 5 is just past the end. An index outside the list gives null at
    // either end.
    EXPECT_EQ(ktc_OmlControlAt(frame, 5), nullptr);
    EXPECT_EQ(ktc_OmlControlAt(frame, -1), nullptr);
    EXPECT_EQ(ktc_OmlControlCount(find("other")), 1);
    EXPECT_EQ(ktc_OmlControlCount(nullptr), 0);
    EXPECT_EQ(ktc_OmlControlAt(nullptr, 0), nullptr);
}

// Collects the command names from the lines of a part and the parts inside it. None of these
// commands is bound, so the list comes from reading the script, not from running it.
TEST_F(KomlTest, testControlListsTheCommandsAPartsLinesInvoke)
{
    ASSERT_NE(parse("frame f {\n"
                    "  button a \"A\" command=\"one x; two 'y z'\"\n"
                    "  group g {\n"
                    "    optionmenu o items=\"p|q\" fill=\"three\" enable=\"!four; one\" command=\"two\"\n"
                    "  }\n"
                    "  label l \"L\" result=\"a\"\n"
                    "}\n"),
              nullptr);
    // Reads the list by count and index, the way the test-control calls offer it.
    auto invoked = [](Koml_Part *part) {
        std::vector<std::string> names;
        for (int32_t i = 0; i < ktc_OmlInvokedCommandCount(part); ++i) names.push_back(ktc_OmlInvokedCommandAt(part, i));
        return names;
    };
    // A name is listed once, where it is first met. The button gives one and two. The menu repeats
    // two, adds three and four, and its last one is already there.
    EXPECT_EQ(invoked(find("f")), std::vector<std::string>({"one", "two", "three", "four"}));
    // Here the button's line is outside the group, so the order starts anew with two. The
    // exclamation mark before four is not part of the name.
    EXPECT_EQ(invoked(find("f:g")), std::vector<std::string>({"two", "three", "four", "one"}))
        << "a part's own command, then its fill and enable lines";
    EXPECT_TRUE(invoked(find("f:l")).empty()) << "result names a part, not a command";
    EXPECT_EQ(ktc_OmlInvokedCommandAt(find("f"), 4), nullptr);
    EXPECT_EQ(ktc_OmlInvokedCommandCount(nullptr), 0);
}

/* The list of invoked commands reads a line as the runtime runs it: a
 * quoted ";" belongs to its word, a quoted first word names its command,
 * and a line the runtime cannot read invokes nothing. Each line is pressed
 * and the list compared with the commands the press ran. */
TEST_F(KomlTest, theInvokedCommandsAreTheCommandsALineRuns)
{
    const struct {
        const char *line;
        // Each name once, in the order of its first run. In the fourth line the empty command
        // between the two semicolons is passed over and the second "apply" adds nothing. The last
        // line has an open quote, so nothing of it runs, not even "apply" before the quote.
        std::vector<std::string> commands;
    } rows[] = {
        {"apply 'a; b'; answer", {"apply", "answer"}},
        {"apply 'x;y;z'", {"apply"}},
        {"'apply' one; 'answer'", {"apply", "answer"}},
        {"apply x;;answer; apply", {"apply", "answer"}},
        {"apply 'unclosed; answer", {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        const std::string script = std::string("frame f {\n  button b \"B\" command=\"") + row.line + "\"\n}\n";
        // Each round parses into the same result pointer, which is why the loop frees it and sets
        // it to null at its end.
        ASSERT_NE(parse(script.c_str()), nullptr);
        Koml_Part *b = find("f:b");
        std::vector<std::string> listed;
        for (int32_t i = 0; i < ktc_OmlInvokedCommandCount(b); ++i) listed.push_back(ktc_OmlInvokedCommandAt(b, i));
        EXPECT_EQ(listed, row.commands);
        // The list was read before the frame was shown. The press below does need the display.
        koml_FrameDisplay(find("f"), nullptr);
        calls.clear();
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlPress(b, &err);
        kerr_DeleteErrorReportEx(&err);
        std::vector<std::string> ran;
        // The press notes "apply" twice for the fourth line, while the list names it once, so
        // repeats are dropped before comparing.
        for (const Call &c : calls)
            if (std::find(ran.begin(), ran.end(), c.command) == ran.end()) ran.push_back(c.command);
        EXPECT_EQ(ran, row.commands) << "what the press ran";
        // The line with the open quote may leave a report, which is not to be carried into the
        // next round.
        ktc_PrintedReportsClear();
        koml_ParseResultFree(result);
        result = nullptr;
    }
}

// Hiding a frame takes it off the screen together with its parts, and showing it brings it back
// without another display call.
TEST_F(KomlTest, aHiddenFrameIsNotShownAndTakesNoAction)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *frame = find("settings");
    koml_FrameDisplay(frame, nullptr);
    koml_PartHide(frame, nullptr);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(frame), 0);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(find("settings:main:name"), "typed", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    ktc_OmlPress(find("settings:ok"), &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_TRUE(calls.empty());
    // The refused typing must leave the value from the script, and not just fail to run the
    // command.
    EXPECT_STREQ(ktc_OmlPartValue(find("settings:main:name")), "first");
    koml_PartShow(frame, nullptr);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(frame), 1);
    ktc_OmlPress(find("settings:ok"), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    // The OK button's line has two commands, and both run again once the frame is shown.
    EXPECT_EQ(calls.size(), 2u);
}

// Runs during the modal call. It tries a button in the other frame, then types in the modal one,
// and notes for each whether a report came back.
void pressOtherWhileModal(Koml_Part *frame, void *data)
{
    auto *seen = static_cast<std::vector<std::string> *>(data);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(ktc_OmlFrameFind("other", 0) ? koml_FrameFindPart(ktc_OmlFrameFind("other", 0), "go", nullptr) : nullptr,
                 &err);
    seen->push_back(err ? "refused" : "taken");
    kerr_DeleteErrorReportEx(&err);
    ktc_OmlType(koml_FrameFindPart(frame, "main:name", nullptr), "in the modal frame", &err);
    seen->push_back(err ? "refused" : "taken");
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(KomlTest, aModalFrameBlocksTheOthersUntilItCloses)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    // The other frame is displayed first, so the refusal noted by the handler comes from the modal
    // frame and not from its being off the screen.
    koml_FrameDisplay(find("other"), nullptr);
    std::vector<std::string> seen;
    ktc_OmlModalHandlerSet(pressOtherWhileModal, &seen);
    // The handler leaves without pressing OK, yet the modal state ends with this call, as the
    // press at the end shows.
    koml_FrameDisplayModal(find("settings"), nullptr);
    EXPECT_EQ(seen, std::vector<std::string>({"refused", "taken"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "apply");
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(find("other:go"), &err);
    // The command behind this button is not bound, but that failure goes to the printed reports. A
    // null err here means that the press itself was taken.
    EXPECT_EQ(err, nullptr) << "the modal frame closed: " << reportText(err);
}

// Tries an option menu, a toggle, a button and a label, all in a displayed frame, so that only
// their kind can be the reason for the refusal.
TEST_F(KomlTest, typingGoesOnlyIntoTextAndNumberParts)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    koml_FrameDisplay(find("settings"), nullptr);
    const char *refused[] = {"settings:main:units", "settings:main:ids", "settings:ok", "settings:main:note"};
    for (const char *path : refused) {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(find(path), "1", &err);
        EXPECT_NE(err, nullptr) << path;
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_STREQ(ktc_OmlPartValue(find("settings:main:units")), "meters");
    EXPECT_STREQ(ktc_OmlPartValue(find("settings:main:ids")), "0");
}

TEST_F(KomlTest, anOptionMenusChosenItemFollowsAValueSetByProgram)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *units = find("settings:main:units");
    // The index is worked out from the text: "us_survey_feet" is the third item, so 2 is chosen
    // although no index was given.
    koml_StringPartValueSet(units, "us_survey_feet", nullptr);
    EXPECT_EQ(ktc_OmlPartChosen(units), 2);
    koml_SetValues(units, nullptr, "value", "feet", (void *)0);
    EXPECT_EQ(ktc_OmlPartChosen(units), 1);
    // A text that matches no item is not refused. The menu then has no chosen item, which reads as
    // -1.
    koml_StringPartValueSet(units, "cubits", nullptr);
    EXPECT_EQ(ktc_OmlPartChosen(units), -1) << "a text that is none of the items chooses none";
}

/* A program sets an enumeration as its number: a decimal text that is
 * none of the items chooses the item at that position, whose text is then
 * shown; an item's own text wins over a position, and anything else
 * chooses none and is shown as it is. */
TEST_F(KomlTest, anOptionMenuGivenANumberShowsTheItemAtThatPosition)
{
    ASSERT_NE(parse("frame f {\n  optionmenu status items=\"Initial|Fixed|Unknown\"\n"
                    "  optionmenu codes items=\"5|7|1\"\n}\n"),
              nullptr);
    struct Case {
        // The second menu's items are numbers themselves. Its "1" is the text of the third item,
        // so 2 is chosen and not position 1, which holds "7". Its "0" is no item's text, so it
        // counts as a position and shows "5". In the first menu "02" is still position 2, while a
        // space, a sign or a decimal point keeps a text from being a position.
        const char *part, *set;
        int32_t chosen;
        const char *shown;
    } cases[] = {
        {"f:status", "1", 1, "Fixed"},  {"f:status", "0", 0, "Initial"}, {"f:status", "2", 2, "Unknown"},
        {"f:status", "02", 2, "Unknown"}, {"f:status", "3", -1, "3"},    {"f:status", "-1", -1, "-1"},
        {"f:status", " 1", -1, " 1"},   {"f:status", "1.0", -1, "1.0"}, {"f:status", "", -1, ""},
        {"f:codes", "1", 2, "1"},       {"f:codes", "0", 0, "5"},        {"f:codes", "7", 1, "7"},
        {"f:codes", "4", -1, "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " set to \"" + c.set + "\"");
        Koml_Part *menu = find(c.part);
        Kerr_ErrorReport *err = nullptr;
        koml_StringPartValueSet(menu, c.set, &err);
        // A text that chooses nothing is no error either; the last case of each menu shows it
        // unchanged.
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(ktc_OmlPartChosen(menu), c.chosen);
        EXPECT_STREQ(ktc_OmlPartValue(menu), c.shown);
        // After "1" was set on the first menu this gives "Fixed". A program that wants its number
        // back has to read the chosen index.
        char *read = koml_StringPartValueGet(menu, &err);
        EXPECT_STREQ(read, c.shown) << "the program reads what is shown";
        kmsc_HeapFree(read);
    }
    /* the generic setting takes the same way */
    koml_SetValues(find("f:status"), nullptr, "value", "1", (void *)0);
    EXPECT_EQ(ktc_OmlPartChosen(find("f:status")), 1);
}

TEST_F(KomlTest, numberPartsKeepTheirLimitsAndTakeOnlyFiniteNumbers)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    koml_FrameDisplay(find("settings"), nullptr);
    Koml_Part *scale = find("settings:main:scale");
    // Limits this small would become 0 if they passed through a text with six decimals. Comparing
    // them exactly shows that the doubles themselves are kept.
    keui_UpdateNumberInfo(scale, nullptr, "max", 4e-7, "min", -1e-9, (char *)0);
    EXPECT_EQ(ktc_OmlNumberMax(scale), 4e-7);
    EXPECT_EQ(ktc_OmlNumberMin(scale), -1e-9);
    // Both limits stay in force: 4e-7 itself is allowed, a little more is not, and -2e-9 lies
    // below the minimum. Spaces around a number are accepted, but letters after it, an empty text
    // and a number too large for a double are not.
    struct {
        const char *text;
        bool taken;
    } cases[] = {{"3e-7", true},  {"4e-7", true},   {"4.0000001e-7", false}, {"-2e-9", false}, {"nan", false},
                 {"inf", false},  {"-inf", false},  {"12abc", false},        {"", false},      {" 1e-7 ", true},
                 {"1e999", false}};
    for (const auto &c : cases) {
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(scale, c.text, &err);
        EXPECT_EQ(err == nullptr, c.taken) << "\"" << c.text << "\"";
        if (err) {
            EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("refuses"), std::string::npos);
        }
        kerr_DeleteErrorReportEx(&err);
    }
    // Changes the maximum alone. Any comparison with nan is false, so a limit check by itself
    // could let it through whatever the maximum.
    keui_UpdateNumberInfo(scale, nullptr, "max", 100.0, (char *)0);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(scale, "nan", &err);
    EXPECT_NE(err, nullptr) << "nan is no number, under any maximum";
    kerr_DeleteErrorReportEx(&err);
    /* a value that is a number followed by other text reads as no number */
    koml_StringPartValueSet(scale, "12abc", nullptr);
    EXPECT_EQ(koml_NumberPartValueGet(scale, &err), 0.0);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // A trailing space is no trailing text: this reads as 12.5, where "12abc" gave 0 and a report.
    koml_StringPartValueSet(scale, "12.5 ", nullptr);
    EXPECT_EQ(koml_NumberPartValueGet(scale, &err), 12.5);
    EXPECT_EQ(err, nullptr);
}

/* A field a person types into holds a finite number or no number: "nan",
 * the infinities and texts beyond the range of a double read as "abc"
 * does, 0 and a report; "" is 0 without one. */
TEST_F(KomlTest, aFieldReadAsANumberHoldsAFiniteNumber)
{
    ASSERT_NE(parse("frame f {\n  textfield x \"X\"\n}\n"), nullptr);
    koml_FrameDisplay(find("f"), nullptr);
    Koml_Part *x = find("f:x");
    // Overflow and underflow are treated differently: 1e999 is no number, while 1e-400 is so small
    // that it reads as 0 without a report. Hexadecimal is read too, so 0x1A is 26.
    const struct {
        const char *text;
        bool number;
        double value;
    } rows[] = {
        {"abc", false, 0},       {"nan", false, 0},       {"NaN", false, 0},        {"-nan", false, 0},
        {"nan(0x1)", false, 0},  {"inf", false, 0},       {"-inf", false, 0},       {"infinity", false, 0},
        {"-Infinity", false, 0}, {"1e999", false, 0},     {"-1e999", false, 0},     {"12abc", false, 0},
        {"", true, 0},           {"12.5", true, 12.5},    {" 3 ", true, 3},         {"0x1A", true, 26},
        {"-1e308", true, -1e308}, {"1e-400", true, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        Kerr_ErrorReport *err = nullptr;
        ktc_OmlType(x, row.text, &err);
        // A text field takes whatever is typed. The judgement comes when a program reads it as a
        // number.
        ASSERT_EQ(err, nullptr) << reportText(err);
        EXPECT_EQ(koml_NumberPartValueGet(x, &err), row.value);
        if (row.number) {
            EXPECT_EQ(err, nullptr) << reportText(err);
        } else {
            // The report quotes the text as typed and names the part. It is the single one in its
            // chain, hence the one bar at the end.
            EXPECT_EQ(reportText(err), std::string("x holds no number (\"") + row.text + "\")|");
        }
        kerr_DeleteErrorReportEx(&err);
    }
}

// The lines use "display" and "remove", which are in no table bound here: the runtime provides
// them. The frame to show is looked up in the script the calling part came from.
TEST_F(KomlTest, theRuntimeShowsAndRemovesFramesOfTheCallersScript)
{
    ASSERT_NE(parse("frame main {\n"
                    "  button opts \"Options...\" command=\"display options\"\n"
                    "  button bad command=\"display nosuchframe\"\n"
                    "}\n"
                    "frame options {\n"
                    "  number n value=3\n"
                    "  button ok \"OK\" command=\"apply $(n); remove\"\n"
                    "}\n"),
              nullptr);
    int context = 0;
    // The press comes from a copy, so this also checks that a copy still finds the other frames of
    // the script it was made from.
    Koml_Part *copy = koml_PartDup(find("main"), nullptr);
    koml_FrameDisplayWithContext(copy, &context, nullptr);
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlPress(koml_FrameFindPart(copy, "opts", nullptr), &err);
    EXPECT_EQ(err, nullptr);
    Koml_Part *options = find("options");
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(options), 1);
    // The context was given to the main copy alone, and showing the options from its button hands
    // it on.
    EXPECT_EQ(ktc_OmlFrameContext(options), &context) << "the options work on the caller's context";
    ktc_OmlPress(find("options:ok"), &err);
    // One call, not two, because "remove" is the runtime's own and leaves no record. That it ran
    // shows in the frame being off the screen.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].clientData, &context);
    EXPECT_EQ(calls[0].args, std::vector<std::string>({"3"}));
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(options), 0);
    ktc_PrintedReportsClear();
    ktc_OmlPress(koml_FrameFindPart(copy, "bad", nullptr), &err);
    EXPECT_EQ(ktc_PrintedReportCount(), 1) << "a missing frame is shown as a failing command";
    // The test made this copy, so the test frees it.
    koml_PartFree(copy);
}

// A part counts as hidden when its frame is, and stops doing so as soon as the frame is shown. Its
// own flag is not touched by either step.
TEST_F(KomlTest, aPartOfAHiddenFrameReadsHidden)
{
    ASSERT_NE(parse(dialogScript), nullptr);
    Koml_Part *frame = find("settings");
    Koml_Part *scale = find("settings:main:scale");
    koml_FrameDisplay(frame, nullptr);
    EXPECT_EQ(koml_IsPartHidden(scale, nullptr), 0);
    koml_PartHide(frame, nullptr);
    EXPECT_EQ(koml_IsPartHidden(frame, nullptr), 1);
    EXPECT_EQ(koml_IsPartHidden(scale, nullptr), 1) << "the frame's own flag hides its parts";
    EXPECT_EQ(ktc_OmlPartIsHidden(find("settings:ok")), 1);
    koml_PartShow(frame, nullptr);
    EXPECT_EQ(koml_IsPartHidden(scale, nullptr), 0);
    /* a display call shows a hidden frame again */
    koml_PartHide(frame, nullptr);
    // Displaying clears the hidden flag as well, so the parts can be used again without a separate
    // call to show the frame.
    koml_FrameDisplay(frame, nullptr);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(frame), 1);
    EXPECT_EQ(koml_IsPartHidden(scale, nullptr), 0);
}

/* Answers the value named by its first argument. */
std::string fillAnswer = "feet";
Kstr_StringList *cmdTell(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    record("tell", caller, data, argc, argv);
    // For "units" the answer is the variable above, for any other argument the argument itself,
    // and without one an empty text. A script can thus choose the value its line returns.
    std::string answer = argc > 0 && std::string(argv[0]) == "units" ? fillAnswer : argc > 0 ? argv[0] : "";
    const char *items[1] = {answer.c_str()};
    return kstr_StringToStringList(1, items, err);
}
// Succeeds without a value. The tests need this case beside "fail", because a line that returns
// nothing and one that fails are treated differently.
Kstr_StringList *cmdNothing(void *caller, void *data, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return record("nothing", caller, data, argc, argv);
}
// Has neither "display" nor "apply": the first comes from the runtime, the second is not used by
// these scripts.
const Koml_Command valueTable[] = {{"tell", cmdTell}, {"nothing", cmdNothing}, {"fail", cmdFail}, {nullptr, nullptr}};

/* The script `text`, written as `file`, parsed with the commands above. */
Koml_ParseResult *parseWithValues(const char *file, const char *text)
{
    std::string path = writeScript(file, text);
    Kerr_ErrorReport *err = nullptr;
    // No client data is bound, so a pointer seen by a handler can only come from a frame's
    // context.
    Koml_ParseResult *parsed =
        koml_ParseVa(nullptr, path.c_str(), nullptr, &err, KOML_BIND_COMMANDS, valueTable, KOML_BIND_END);
    EXPECT_EQ(err, nullptr) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // The caller has to store this in the fixture's result, or TearDown would not free it.
    return parsed;
}

// The first frame tests "result", with buttons that return a value, none, a failure, or a value
// for a part that does not exist. The second tests "fill", with one line that fails and one part
// without a line. The third is there to open the second through a command.
const char *valueScript = "frame ask {\n"
                          "  textfield shown \"Shown\" value=\"before\"\n"
                          "  button current \"Current\" command=\"tell now\" result=\"shown\"\n"
                          "  button none \"None\" command=\"nothing\" result=\"shown\"\n"
                          "  button bad \"Bad\" command=\"fail\" result=\"shown\"\n"
                          "  button lost \"Lost\" command=\"tell x\" result=\"nosuch\"\n"
                          "  button plain \"Plain\" command=\"tell y\"\n"
                          "}\n"
                          "frame opts {\n"
                          "  optionmenu units \"Units\" items=\"meters|feet\" fill=\"tell units\"\n"
                          "  toggle on \"On\" value=0 fill=\"tell 1\"\n"
                          "  number n value=3 fill=\"fail\"\n"
                          "  label keep \"Keep\" value=\"kept\"\n"
                          "}\n"
                          "frame main {\n"
                          "  button open \"Options...\" command=\"display opts\"\n"
                          "}\n";

TEST_F(KomlTest, aPartsResultSettingShowsTheValueItsLineReturns)
{
    result = parseWithValues("value.oml", valueScript);
    ASSERT_NE(result, nullptr);
    Kerr_ErrorReport *err = nullptr;
    Koml_Part *shown = find("ask:shown");
    koml_FrameDisplay(find("ask"), nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(shown), "before");
    // The line returns "now" from its own argument, and "result" names the part the value goes to,
    // looked up in the button's frame.
    ktc_OmlPress(find("ask:current"), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_STREQ(ktc_OmlPartValue(shown), "now") << "the pressed button's value goes into the part it names";
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    /* no value, or a failing line, leaves the part as it was */
    ktc_OmlPress(find("ask:none"), &err);
    EXPECT_STREQ(ktc_OmlPartValue(shown), "now");
    ktc_OmlPress(find("ask:bad"), &err);
    EXPECT_STREQ(ktc_OmlPartValue(shown), "now");
    EXPECT_EQ(ktc_PrintedReportCount(), 1) << "the failing command is shown";
    /* a part the script lacks is a report, not a crash */
    ktc_PrintedReportsClear();
    ktc_OmlPress(find("ask:lost"), &err);
    // The command itself succeeds; the report is about its value, which has nowhere to go.
    EXPECT_EQ(ktc_PrintedReportCount(), 1);
    /* without the setting the value is dropped; a program's call keeps
     * getting it and sets nothing */
    ktc_OmlPress(find("ask:plain"), &err);
    // The same button has a "result" setting, but an invoked line gives its value to the caller
    // instead, and the shown part keeps "now".
    Kstr_StringList *value = ktc_OmlInvoke(find("ask:current"), "tell later", &err);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value->strings[0], "later");
    kstr_StringListDelete(value);
    EXPECT_STREQ(ktc_OmlPartValue(shown), "now");
}

// The fill lines run when a frame is displayed, not when it is parsed. The test counts the calls
// to see that they run once for each display.
TEST_F(KomlTest, aPartsFillSettingGivesItsValueEachTimeTheFrameIsShown)
{
    result = parseWithValues("value.oml", valueScript);
    ASSERT_NE(result, nullptr);
    Kerr_ErrorReport *err = nullptr;
    int context = 0;
    Koml_Part *units = find("opts:units");
    EXPECT_STREQ(ktc_OmlPartValue(units), "meters") << "parsing runs nothing";
    EXPECT_TRUE(calls.empty());
    // The context is given to the main frame and reaches the fill lines through the command that
    // opens the options.
    koml_FrameDisplayWithContext(find("main"), &context, nullptr);
    fillAnswer = "feet";
    ktc_OmlPress(find("main:open"), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(ktc_OmlFrameIsDisplayed(find("opts")), 1);
    EXPECT_STREQ(ktc_OmlPartValue(units), "feet");
    // The filled text goes the same way as one set by program, so the chosen index moves to "feet"
    // too.
    EXPECT_EQ(ktc_OmlPartChosen(units), 1);
    EXPECT_STREQ(ktc_OmlPartValue(find("opts:on")), "1");
    EXPECT_STREQ(ktc_OmlPartValue(find("opts:n")), "3") << "a failing line leaves the value";
    EXPECT_STREQ(ktc_OmlPartValue(find("opts:keep")), "kept");
    EXPECT_EQ(ktc_PrintedReportCount(), 1) << "and is shown";
    // Three lines ran, for the menu, the toggle and the number. The failing one did not keep the
    // frame from being shown, and the label has no line.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].clientData, &context) << "the fill runs with the frame's context";
    EXPECT_EQ(calls[0].caller, units);
    /* the person changes it; showing the frame again fills it anew */
    ktc_OmlChoose(units, 0, &err);
    // The menu has no command of its own, so this choice adds no call to the count.
    EXPECT_STREQ(ktc_OmlPartValue(units), "meters");
    koml_FrameRemove(find("opts"), nullptr);
    koml_FrameDisplay(find("opts"), nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(units), "feet");
    // Three more calls. The person's choice is overwritten, because the fill takes its value
    // afresh at each display.
    EXPECT_EQ(calls.size(), 6u);
}

// Most of the enable lines read the state field, so typing there changes which parts can be used.
// The others fail, return nothing, or are turned round by an exclamation mark, and two stand on a
// group so as to rule the parts inside it.
const char *enableScript = "frame gate {\n"
                           "  textfield state \"State\" value=\"1\"\n"
                           "  button act \"Act\" enable=\"tell $(state)\" command=\"tell pressed\"\n"
                           "  button bad \"Bad\" enable=\"fail\" command=\"tell bad\"\n"
                           "  button none \"None\" enable=\"nothing\" command=\"tell none\"\n"
                           "  button off \"Off\" disabled=1 enable=\"tell 1\" command=\"tell off\"\n"
                           "  button other \"Other\" enable=\"!tell $(state)\" command=\"tell other\"\n"
                           "  button otherbad \"Other bad\" enable=\"!fail\" command=\"tell otherbad\"\n"
                           "  group box \"Box\" enable=\"tell $(state)\" {\n"
                           "    button inner \"Inner\" command=\"tell inner\"\n"
                           "  }\n"
                           "  group badbox \"Bad box\" enable=\"fail\" {\n"
                           "    toggle badinner \"Bad inner\" command=\"tell badinner\"\n"
                           "  }\n"
                           "  menubar bar {\n"
                           "    menu m \"M\" {\n"
                           "      item it \"It\" enable=\"tell $(state)\" command=\"tell item\"\n"
                           "    }\n"
                           "  }\n"
                           "}\n";

/* The commands the presses ran, without the answers of the `enable` lines. */
std::vector<std::string> pressedCommands()
{
    // Enable lines use the same "tell" command as the buttons, so their calls land in the same
    // record. They are told apart by the argument: "0", "1" and "yes" are the states these tests
    // use, so no button's command may pass one of those words.
    std::vector<std::string> out;
    for (const Call &c : calls)
        if (c.command == "tell" && !c.args.empty() && c.args[0] != "0" && c.args[0] != "1" && c.args[0] != "yes")
            out.push_back(c.args[0]);
    return out;
}

// Types different states and checks each time what can be used. The test-control query and a
// person's action both ask the line, so neither depends on an earlier answer.
TEST_F(KomlTest, aPartsEnableSettingLetsAPersonUseItOnlyWhileItsLineAnswers)
{
    result = parseWithValues("enable.oml", enableScript);
    ASSERT_NE(result, nullptr);
    Kerr_ErrorReport *err = nullptr;
    int context = 0;
    EXPECT_TRUE(calls.empty()) << "parsing runs no line";
    Koml_Part *frame = find("gate"), *act = find("gate:act"), *state = find("gate:state");
    koml_FrameDisplayWithContext(frame, &context, nullptr);
    EXPECT_TRUE(calls.empty()) << "showing the frame asks nothing";

    EXPECT_EQ(ktc_OmlPartIsEnabled(act), 1);
    // The record was empty before the query, so this one call is the enable line itself.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caller, act) << "the line runs as the part";
    EXPECT_EQ(calls[0].clientData, &context) << "with the frame's context";
    ktc_OmlPress(act, &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(pressedCommands(), (std::vector<std::string>{"pressed"}));

    /* the answer changes with the state it reads: asked again each time */
    ktc_OmlType(state, "0", &err);
    // Nothing told the part that the state had changed; the new answer comes from running the line
    // again.
    EXPECT_EQ(ktc_OmlPartIsEnabled(act), 0);
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:other")), 1) << "a line after ! counts the other way";
    ktc_OmlPress(act, &err);
    EXPECT_NE(err, nullptr) << "a part its line refuses takes no press";
    EXPECT_NE(reportText(err).find("cannot be used now"), std::string::npos) << reportText(err);
    kerr_DeleteErrorReportEx(&err);
    // The button has no enable line of its own. The refusal comes from the group around it, whose
    // line reads the state "0".
    ktc_OmlPress(find("gate:box:inner"), &err);
    EXPECT_NE(err, nullptr) << "nor does a part inside a group its line refuses";
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(frame, "it"), 0);
    ktc_OmlPress(find("gate:bar:m:it"), &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(pressedCommands(), (std::vector<std::string>{"pressed"}));
    int32_t flag = -1;
    koml_GetValues(act, &err, "enabled", &flag, (void *)0);
    // The setting holds what the program last said and does not run the line, so it reads 1 while
    // the line refuses the part.
    EXPECT_EQ(flag, 1) << "the program reads its own flag";

    // An answer need not be "1" to allow a part: "yes" does so as well.
    ktc_OmlType(state, "yes", &err);
    EXPECT_EQ(ktc_OmlMenuItemEnabled(frame, "it"), 1);
    ktc_OmlPress(find("gate:bar:m:it"), &err);
    ktc_OmlPress(find("gate:box:inner"), &err);
    EXPECT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(pressedCommands(), (std::vector<std::string>{"pressed", "item", "inner"}));

    /* a failing line, or one that answers nothing, refuses; the failure is shown */
    ktc_PrintedReportsClear();
    // A mere query has no report pointer to fill, so the failure of the line goes to the printed
    // reports.
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:bad")), 0);
    EXPECT_EQ(ktc_PrintedReportCount(), 1);
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:none")), 0);
    // The exclamation mark turns an answer round, not a failure. Otherwise a broken line would
    // switch the part on.
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:otherbad")), 0) << "also after !";
    // The state is "yes" at this point, and turned round that is a refusal.
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:other")), 0);
    /* a line never gives back what the program took away */
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:off")), 0);
    // Both conditions must hold. The line had allowed this part all along, so lifting the
    // program's own flag is enough.
    koml_PartEnable(find("gate:off"), nullptr);
    EXPECT_EQ(ktc_OmlPartIsEnabled(find("gate:off")), 1);
    // The state still allows this part, so the refusal comes from the program's flag alone.
    koml_PartDisable(act, nullptr);
    EXPECT_EQ(ktc_OmlPartIsEnabled(act), 0);
}

/* A line that fails to answer refuses the action with its own failure,
 * not as a part that cannot be used now, and nothing of the part runs. */
TEST_F(KomlTest, anActionOnAPartWhoseEnableLineFailsIsRefusedWithTheLinesFailure)
{
    result = parseWithValues("enable.oml", enableScript);
    ASSERT_NE(result, nullptr);
    int context = 0;
    koml_FrameDisplayWithContext(find("gate"), &context, nullptr);
    struct Case {
        const char *path;
        bool toggle;
    };
    // The first two have a failing line of their own, one of them behind an exclamation mark. The
    // third is a toggle whose own settings are fine and whose group has the failing line.
    for (const Case &c : {Case{"gate:bad", false}, Case{"gate:otherbad", false}, Case{"gate:badbox:badinner", true}}) {
        SCOPED_TRACE(c.path);
        ktc_PrintedReportsClear();
        calls.clear();
        Kerr_ErrorReport *err = nullptr;
        if (c.toggle)
            ktc_OmlToggle(find(c.path), &err);
        else
            ktc_OmlPress(find(c.path), &err);
        ASSERT_NE(err, nullptr);
        // Read from the newest back: the action's report repeats the cause, then comes the failed
        // command, then the command's own message.
        EXPECT_EQ(reportText(err), "refused on purpose|Command fail failed|refused on purpose|");
        // The newest report names the action the person took, so the failure can be traced to it.
        EXPECT_STREQ(kerr_ErrorReportFunction(err), c.toggle ? "ktc_OmlToggle" : "ktc_OmlPress");
        EXPECT_EQ(ktc_PrintedReportCount(), 0) << "the failure is the action's report, not shown besides";
        EXPECT_TRUE(pressedCommands().empty()) << "the part's command did not run";
        // The toggle must not have flipped before its group was asked. In the other two rounds it
        // is not touched and stays at "0" as well.
        EXPECT_STREQ(ktc_OmlPartValue(find("gate:badbox:badinner")), "0");
        kerr_DeleteErrorReportEx(&err);
    }
    /* a line that answers, "0" included, still decides as before */
    Kerr_ErrorReport *err = nullptr;
    ktc_OmlType(find("gate:state"), "0", &err);
    ktc_OmlPress(find("gate:act"), &err);
    EXPECT_EQ(reportText(err), "Part act cannot be used now (hidden or disabled)|");
    kerr_DeleteErrorReportEx(&err);
    // This line runs without an error but returns nothing. It counts as a refusal, so the report
    // is the ordinary one and not a failure of the line.
    ktc_OmlPress(find("gate:none"), &err);
    EXPECT_EQ(reportText(err), "Part none cannot be used now (hidden or disabled)|");
    kerr_DeleteErrorReportEx(&err);
}
