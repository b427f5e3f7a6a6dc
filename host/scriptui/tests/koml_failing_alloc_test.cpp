/*
 * The dialog-script runtime with each operator new inside it failing in
 * turn: parsing a script, showing a frame whose parts fill themselves,
 * pressing, typing, toggling and choosing as a person does, running a
 * command line, copying a frame, the value settings, item sets, callbacks,
 * titles and messages, and look-ups. Every failing run gives "Out of
 * memory" (the parser "Out of memory parsing <script>", never a syntax
 * error) or, for what a person's action runs, shows it; no exception
 * leaves the runtime, and nothing is left behind: no operator new or
 * toolkit-heap block, no live frame. After the sweep every row works whole.
 */
#include "host/scriptui/keci.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* The command the script's lines run: its words joined by blanks. Like
 * every handler of the system it lets no exception out. */
Kstr_StringList *echo(void *, void *, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
        std::string joined;
        for (int32_t i = 0; i < argc; ++i) joined += (i ? " " : "") + std::string(argv[i]);
        return kstr_StringListAppend(nullptr, joined.c_str(), err);
    } catch (const std::bad_alloc &) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
    }
    return nullptr;
}

const Koml_Command commands[] = {{"echo", echo}, {nullptr, nullptr}};

int32_t counted = 0;
int32_t countCallback(Koml_Part *, void *)
{
    ++counted;
    return 1;
}

const char *const kScript =
    "# every kind of line the runtime reads\n"
    "frame f \"A frame with a title longer than a short text\" width=300 height=200 {\n"
    "    group g {\n"
    "        textfield name \"Name\" value=\"a starting value longer than a short text\"\n"
    "        number scale \"Scale\" value=2.5 command=\"echo $value\"\n"
    "        optionmenu units \"Units\" items=\"meters|feet|a unit with a rather long name\" "
    "command=\"echo $index $value\"\n"
    "        toggle ids \"Show ids\" command=\"echo $value\"\n"
    "        label shown \"Shown\" fill=\"echo filled-by-the-fill-line-of-this-label\"\n"
    "    }\n"
    "    button ok \"OK\" command=\"echo $(g:name) 'a quoted word of some length'; echo the second command\" "
    "result=\"g:name\"\n"
    "    button show \"Show\" command=\"display second\"\n"
    "}\n"
    "frame second \"Second\" {\n"
    "    label l \"A label\" extra=\"a setting the runtime keeps for the part's kind\"\n"
    "}\n";

struct Runtime : ::testing::Test {
    std::string path;
    void SetUp() override
    {
        const char *dir = getenv("TARVEX_TMPDIR");
        path = std::string(dir ? dir : "/tmp") + "/koml_failalloc_" + std::to_string(getpid()) + ".oml";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kScript, f);
        fclose(f);
        ktc_PrintedReportsQuiet(1);
    }
    void TearDown() override
    {
        ktc_PrintedReportsClear();
        ktc_PrintedReportsQuiet(0);
        unlink(path.c_str());
    }
    Koml_ParseResult *parse(Kerr_ErrorReport **err)
    {
        return koml_ParseVa(nullptr, path.c_str(), nullptr, err, KOML_BIND_COMMANDS, commands, KOML_BIND_END);
    }
};

/* The part at `path`; null with the look-up's report in *err when it
 * fails, and nothing looked up once *err holds a report. */
Koml_Part *part(Koml_ParseResult *r, const char *path, Kerr_ErrorReport **err)
{
    return *err ? nullptr : koml_PartFind(r, path, err);
}

/* The part at `path` with its frame "f" shown. */
Koml_Part *shown(Koml_ParseResult *r, const char *path, Kerr_ErrorReport **err)
{
    Koml_Part *f = part(r, "f", err);
    if (f) koml_FrameDisplay(f, err);
    return *err ? nullptr : part(r, path, err);
}

/* The sweep's report of a memory failure a row met in a call it expects to
 * fail otherwise. */
void omlSweepOutOfMemory(Kerr_ErrorReport **err) { KERR_RAISE_AS("koml_PartFind", err, 2, nullptr, "Out of memory"); }

} // namespace

TEST_F(Runtime, everyFailingAllocationIsOutOfMemoryAndLeavesNothingBehind)
{
    struct Row {
        const char *name;
        /* the call on a fresh parse of the script; its report goes to err */
        std::function<void(Koml_ParseResult *, Kerr_ErrorReport **)> call;
    };
    /* a failing look-up or call stops the row with its report */
    const std::vector<Row> rows = {
        {"koml_ParseVa, koml_ParseResultFree", [](Koml_ParseResult *, Kerr_ErrorReport **) {}},
        {"koml_FrameDisplay with fill lines",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *f = part(r, "f", err)) koml_FrameDisplay(f, err);
         }},
        {"ktc_OmlPress with a result",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *p = shown(r, "f:ok", err)) ktc_OmlPress(p, err);
         }},
        {"ktc_OmlPress of display",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *p = shown(r, "f:show", err)) ktc_OmlPress(p, err);
         }},
        {"ktc_OmlType",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *p = shown(r, "f:g:scale", err)) ktc_OmlType(p, "12.75", err);
             if (Koml_Part *p = part(r, "f:g:name", err)) ktc_OmlType(p, "a typed name longer than a short text", err);
         }},
        {"ktc_OmlToggle",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *p = shown(r, "f:g:ids", err)) ktc_OmlToggle(p, err);
         }},
        {"ktc_OmlChoose",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *p = shown(r, "f:g:units", err)) ktc_OmlChoose(p, 2, err);
         }},
        {"koml_CommandRun",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *p = part(r, "f:ok", err))
                 kstr_StringListDelete(koml_CommandRun(p, "echo $(g:name) 'quoted words'; echo $value $index", err));
         }},
        {"koml_PartDup, koml_PartFree",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             if (Koml_Part *f = part(r, "f", err)) koml_PartFree(koml_PartDup(f, err));
         }},
        {"koml_SetValues, koml_GetValues and the value calls",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             Koml_Part *name = part(r, "f:g:name", err);
             Koml_Part *scale = part(r, "f:g:scale", err);
             if (!scale) return;
             koml_SetValues(name, err, "value", "a value set by program, longer than short", "title",
                            "a title set by program, longer than short", (char *)nullptr);
             char *value = nullptr;
             if (!*err) koml_GetValues(name, err, "value", &value, (char *)nullptr);
             kmsc_HeapFree(value);
             if (!*err) koml_StringPartValueSet(name, "another value longer than a short text", err);
             if (!*err) koml_NumberPartValueSet(scale, 1234567.25, err);
         }},
        {"koml_SetValue with an item set",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             Koml_Part *units = part(r, "f:g:units", err);
             if (!units) return;
             Keci_ItemSet *set = keci_NewSet(0, 0);
             for (const char *t : {"first item of a longer kind", "second item of a longer kind"}) {
                 char *text = kstr_Duplicate(t);
                 keci_AddMember(set, keci_NewMember(KECI_MEMBER_TEXT, &text));
             }
             double number = 2.5;
             keci_AddMember(set, keci_NewMember(KECI_MEMBER_NUMBER, &number));
             koml_SetValue(units, set, err);
         }},
        {"koml_AddCallback, koml_RemoveCallback",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             Koml_Part *ok = shown(r, "f:ok", err);
             if (!ok) return;
             koml_AddCallback(ok, countCallback, nullptr, "mousedown", err);
             if (!*err) ktc_OmlPress(ok, err);
             if (!*err) koml_RemoveCallback(ok, countCallback, "mousedown", err);
         }},
        {"koml_FrameTitleSet, koml_FrameMessageDisplay",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             Koml_Part *f = part(r, "f", err);
             if (f) koml_FrameTitleSet(f, "a new title of the frame, longer than short", err);
             if (f && !*err) koml_FrameMessageDisplay(f, "a message on the frame's line, longer than short", err);
         }},
        {"koml_PartFind, koml_FrameFindPart",
         [](Koml_ParseResult *r, Kerr_ErrorReport **err) {
             Kerr_ErrorReport *missing = nullptr;
             koml_PartFind(r, "f:g:a-part-name-longer-than-a-short-text", &missing);
             bool memory = missing && strcmp(kerr_ErrorReportText(missing), "Out of memory") == 0;
             kerr_DeleteErrorReportEx(&missing);
             if (memory) omlSweepOutOfMemory(err);
             else if (Koml_Part *f = part(r, "f", err)) koml_FrameFindPart(f, "f:g:units", err);
         }},
    };
    const std::string parseReport = "Out of memory parsing " + path;
    int32_t frames = ktc_OmlLiveFrameCount();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int32_t strayFrames = 0, otherShown = 0, shownFailures = 0;
        /* the runtime's and the report record's own lists grown once, so
         * that a run that fails finds them as large as a whole run left
         * them */
        auto warm = [&] {
            Kerr_ErrorReport *err = nullptr;
            Koml_ParseResult *r = parse(&err);
            if (r) row.call(r, &err);
            kerr_DeleteErrorReportEx(&err);
            koml_ParseResultFree(r);
            Kerr_ErrorReport *dummy = nullptr;
            KERR_RAISE_AS("warm", &dummy, 2, nullptr, "a report that grows the record of printed reports");
            for (int i = 0; i < 8; ++i) kerr_PrintErrorReport(dummy, 0, nullptr);
            kerr_DeleteErrorReportEx(&dummy);
            ktc_PrintedReportsClear();
        };
        failnew::Sweep s = failnew::sweep(warm, [&](Kerr_ErrorReport **err) {
            Koml_ParseResult *r = parse(err);
            if (r) row.call(r, err);
            koml_ParseResultFree(r);
            failnew::Paused paused;
            strayFrames += ktc_OmlLiveFrameCount() != frames;
            for (int32_t i = 0; i < ktc_PrintedReportCount(); ++i) {
                bool memory = strstr(ktc_PrintedReportText(i), "Out of memory") != nullptr;
                shownFailures += memory;
                otherShown += !memory;
            }
            ktc_PrintedReportsClear();
        });
        /* (a handler's own memory failure is passed on as the command's) */
        failnew::expectContained(s, row.name, {"Out of memory", parseReport, "Command echo failed"});
        EXPECT_EQ(s.leaking, 0) << "runs that kept toolkit-heap blocks";
        EXPECT_EQ(s.leakingNew, 0) << "runs that kept operator new blocks";
        EXPECT_EQ(strayFrames, 0) << "runs that left live frames";
        EXPECT_EQ(otherShown, 0) << "reports shown other than the memory failure";
        /* and the row works whole */
        Kerr_ErrorReport *err = nullptr;
        Koml_ParseResult *r = parse(&err);
        ASSERT_NE(r, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        row.call(r, &err);
        EXPECT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(ktc_PrintedReportCount(), 0);
        koml_ParseResultFree(r);
    }
}

/* What a whole press shows after the sweep: the line's value in the part
 * its setting `result` names, and a fill line's value in its part. */
TEST_F(Runtime, aPressAfterFailedOnesShowsItsValue)
{
    Kerr_ErrorReport *err = nullptr;
    for (int64_t n = 1; n < 40; ++n) {
        Koml_ParseResult *r = parse(&err);
        Koml_Part *ok = r ? shown(r, "f:ok", &err) : nullptr;
        if (ok) {
            failnew::failAt(n);
            ktc_OmlPress(ok, &err);
            failnew::failAt(0);
        }
        kerr_DeleteErrorReportEx(&err);
        koml_ParseResultFree(r);
    }
    ktc_PrintedReportsClear();
    Koml_ParseResult *r = parse(&err);
    ASSERT_NE(r, nullptr);
    Koml_Part *ok = shown(r, "f:ok", &err);
    ASSERT_NE(ok, nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(part(r, "f:g:shown", &err)), "filled-by-the-fill-line-of-this-label");
    ktc_OmlPress(ok, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_STREQ(ktc_OmlPartValue(part(r, "f:g:name", &err)), "the second command");
    EXPECT_EQ(ktc_PrintedReportCount(), 0);
    koml_ParseResultFree(r);
}
