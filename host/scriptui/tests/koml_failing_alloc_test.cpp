/*
 * The dialog-script runtime with each operator new inside it failing in
 * turn: parsing a script, showing a frame whose parts fill themselves,
 * pressing, typing, toggling and choosing as a person does, running a
 * command line, copying a frame, the value settings, item sets, callbacks,
 * titles and messages, and look-ups. Every failing run gives "Out of
 * memory" (the parser "Out of memory parsing <script>", never a syntax
 * error; a press the same when its part's enable line finds no room) or,
 * for what a person's action runs, shows it; no exception
 * leaves the runtime, and nothing is left behind: no operator new or
 * toolkit-heap block, no live frame. After the sweep every row works whole.
 * The same for printing and the host editors: each call's report, or,
 * where the call has no report slot, its failure with the report shown;
 * nothing recorded of a call that failed.
 */
#include "host/scriptui/keci.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_editors.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_print.h"
#include "host/scriptui/koml_print_testctl.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/khst.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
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
    "result=\"g:name\" enable=\"echo the-enable-line-answers-a-long-yes\"\n"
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

namespace {

/* The fill lines of the frame below: each run noted in fixed room, and
 * whether the first one ran after a failure was shown. */
int32_t marksRun = 0, firstMarkedAfterShown = 0;
Kstr_StringList *mark(void *, void *, int32_t argc, char **argv, Kerr_ErrorReport **)
{
    ++marksRun;
    if (argc > 0 && strcmp(argv[0], "1") == 0 && ktc_PrintedReportCount() > 0) ++firstMarkedAfterShown;
    return nullptr;
}
const Koml_Command markCommands[] = {{"mark", mark}, {nullptr, nullptr}};

} // namespace

/* Showing a frame whose fill lines cannot all be gathered fills none of
 * its parts: the failure is shown once and no fill line runs after it. */
TEST_F(Runtime, aFrameWhoseFillsCannotBeGatheredFillsNothing)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("frame filled {\n"
          "    label a \"A\" fill=\"mark 1\"\n"
          "    group g {\n"
          "        label b \"B\" fill=\"mark 2\"\n"
          "    }\n"
          "    label c \"C\" fill=\"mark 3\"\n"
          "}\n",
          f);
    fclose(f);
    int32_t runsShowingMore = 0, runsFillingAfterShown = 0;
    failnew::Sweep s = failnew::sweep(
        [] {
            marksRun = 0;
            firstMarkedAfterShown = 0;
            ktc_PrintedReportsClear();
        },
        [&](Kerr_ErrorReport **err) {
            Koml_ParseResult *r =
                koml_ParseVa(nullptr, path.c_str(), nullptr, err, KOML_BIND_COMMANDS, markCommands, KOML_BIND_END);
            Koml_Part *frame = r ? koml_PartFind(r, "filled", err) : nullptr;
            if (frame) koml_FrameDisplay(frame, err);
            koml_ParseResultFree(r);
        },
        [&](const failnew::Run &) {
            runsShowingMore += ktc_PrintedReportCount() > 1;
            runsFillingAfterShown += firstMarkedAfterShown > 0;
            ktc_PrintedReportsClear();
        },
        failnew::kCall);
    failnew::expectContained(s, "koml_FrameDisplay with fill lines", {"Out of memory", "Out of memory parsing " + path});
    EXPECT_EQ(runsFillingAfterShown, 0) << "runs that filled a part after a failure was shown";
    EXPECT_EQ(runsShowingMore, 0) << "runs that showed more than one failure";
    /* the last run was whole: every fill line ran once */
    EXPECT_EQ(marksRun, 3);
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

namespace {

/* What the import's columns took, in fixed room: the callbacks allocate
 * nothing, so that every failure a run meets is the import's own. */
struct Taken {
    int32_t numbers = 0, texts = 0;
    double sum = 0;
};
void takeNumber(double v, void *d)
{
    static_cast<Taken *>(d)->numbers++;
    static_cast<Taken *>(d)->sum += v;
}
void takeText(const char *, void *d) { static_cast<Taken *>(d)->texts++; }

int32_t editorClosed(void *, Kerr_ErrorReport **) { return 7; }

/* Everything the print record holds, as one text. */
std::string printRecord()
{
    std::string all = std::to_string(ktc_PrintSpooledCount()) + " spooled, " + std::to_string(ktc_PrintDocuments()) +
                      "/" + std::to_string(ktc_PrintDocumentsEnded()) + " documents, " +
                      std::to_string(ktc_PrintPages()) + " pages, " + std::to_string(ktc_PrintMisuses()) +
                      " misuses, title \"" + ktc_PrintDocumentTitle() + "\"";
    for (int32_t i = 0; i < ktc_PrintTextCount(); ++i)
        all += std::string("; ") + ktc_PrintText(i) + " in " + ktc_PrintTextStyle(i);
    for (int32_t i = 0; i < ktc_PrintHistogramCount(); ++i) all += std::string("; histogram ") + ktc_PrintHistogram(i);
    return all;
}

} // namespace

TEST_F(Runtime, printingAndTheHostEditorsFindingNoRoomReportItAndKeepNothing)
{
    const std::string dir = path + ".d";
    mkdir(dir.c_str(), 0700);
    /* a fake lp first on PATH, and the files the calls read and write */
    const std::string lp = dir + "/lp";
    FILE *f = fopen(lp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\nexit 0\n", f);
    fclose(f);
    chmod(lp.c_str(), 0700);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    const std::string spoolFile = dir + "/a report whose name is longer than short.txt";
    const std::string importFile = dir + "/columns of an import with a long name.txt";
    f = fopen(importFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# a comment line that is passed over whatever its length\n"
          "1, a first name longer than a short text, 10.5\n"
          "2, a second name, not a number\n"
          "\n"
          "3, the third name of the file ,-2.25e3\r\n",
          f);
    fclose(f);
    const std::string psFile = dir + "/histogram.ps";
    const std::string layerName = "a layer whose name (with parentheses) is long";

    Khst_Histogram *histogram = khst_HistogramCreate(8, nullptr);
    ASSERT_NE(histogram, nullptr);
    for (int32_t i = 0; i < 8; ++i) histogram->counts[i] = i * i;
    histogram->lastBinValue = 7;
    Koml_WinPrintInfo *info = koml_WinPrintInfoGet("headless", 300, 10, 0);
    ASSERT_NE(info, nullptr);
    kced_Init(nullptr, nullptr);
    Kced_FileRecord record = {nullptr, "an image file with a name longer than short.img", "a layer number text 12"};
    Kced_FileRecord other = {nullptr, "another image file of a longer name.img", "another layer text 3"};
    Taken taken;
    const Koml_ImportColumn columns[] = {{"Id", 1, (void *)takeNumber, &taken},
                                         {"Name", 0, (void *)takeText, &taken},
                                         {"X", 1, (void *)takeNumber, &taken}};
    Kprj_Datum datum = {{6, (char *)"WGS84"}};
    Kprj_Spheroid spheroid = {{0, (char *)"a spheroid of a name longer than short"}, 6378137.0, 0.00669438, &datum};
    Kprj_ProParameters parameters = {};
    parameters.proName.data = (char *)"a projection name longer than a short text";
    parameters.proZone = 32;
    parameters.proSpheroid = &spheroid;
    Kerr_ErrorReport *err = nullptr;
    Koml_ParseResult *result = parse(&err);
    ASSERT_NE(result, nullptr);
    Koml_Part *shown = koml_PartFind(result, "f:g:shown", &err);
    ASSERT_NE(shown, nullptr);
    Kced_Editor *editor = nullptr;

    struct Row {
        const char *name;
        std::function<void()> reset;                       /* the state before the call */
        std::function<void(Kerr_ErrorReport **)> call;     /* a failure without a slot: false into *failed */
        std::function<std::string()> state;                /* what the call may change */
        bool noSlot;                                       /* the call shows its memory failure */
    };
    bool failed = false;
    auto printState = [] { return printRecord(); };
    const std::vector<Row> rows = {
        {"koml_LpPrint", [] { ktc_PrintClear(); },
         [&](Kerr_ErrorReport **e) { koml_LpPrint(spoolFile.c_str(), 0, e); }, printState, false},
        {"koml_WinPrintStartDoc", [] { ktc_PrintClear(); },
         [&](Kerr_ErrorReport **) {
             failed = koml_WinPrintStartDoc(info, "a document title longer than a short text") != 0;
             if (!failed) koml_WinPrintEndDoc(info);
         },
         printState, true},
        {"koml_WinPrintDrawText",
         [&] {
             ktc_PrintClear();
             koml_WinPrintStartDoc(info, "t");
             koml_WinPrintStartPage(info);
         },
         [&](Kerr_ErrorReport **) {
             failed = koml_WinPrintDrawText(info, "a text drawn on the page, longer than short", 72.5, 100, "Times", 12,
                                            400, nullptr, 0.0) != 0;
         },
         printState, true},
        {"koml_HistogramWinPrint",
         [&] {
             ktc_PrintClear();
             koml_WinPrintStartDoc(info, "t");
             koml_WinPrintStartPage(info);
         },
         [&](Kerr_ErrorReport **e) { koml_HistogramWinPrint(info->device, 250, histogram, nullptr, 0, nullptr,
                                                           layerName.c_str(), e); },
         printState, false},
        {"koml_WriteHistogramToFile", [] {},
         [&](Kerr_ErrorReport **e) {
             Kfio_Stream *stream = kfio_Open(psFile.c_str(), "w", e);
             if (!stream) return;
             koml_WriteHistogramToFile(stream, histogram, nullptr, 0, nullptr, layerName.c_str(), e);
             kfio_Close(stream, nullptr);
         },
         [] { return std::string(); }, false},
        {"ktc_PrintPrinterSet", [] { ktc_PrintPrinterSet("headless"); },
         [](Kerr_ErrorReport **) { ktc_PrintPrinterSet("a printer of a name longer than a short text"); },
         [] {
             char *printer = nullptr;
             koml_LpGetItems(nullptr, 7, &printer, 0);
             std::string name = printer ? printer : "(none)";
             kmsc_HeapFree(printer);
             return name;
         },
         true},
        {"koml_ProjectionInfoShow", [&] { koml_StringPartValueSet(shown, "before", nullptr); },
         [&](Kerr_ErrorReport **e) { koml_ProjectionInfoShow(shown, &parameters, e); },
         [&] { return std::string(ktc_OmlPartValue(shown)); }, false},
        {"koml_ImportASCIIDataFromFile",
         [&] {
             taken = Taken();
             const int32_t fields[] = {0, 1, 2};
             ktc_ImportFieldsSet(fields, 3);
             ktc_ImportSeparatorSet(',');
             /* the file asked for last is this one already: a run whose
              * failure the note's print absorbed records it anew */
             ktc_ImportCancelNext();
             koml_ImportASCIIDataFromFile(importFile.c_str(), 3, columns, nullptr);
         },
         [&](Kerr_ErrorReport **e) {
             kmsc_HeapFree(koml_ImportASCIIDataFromFile(importFile.c_str(), 3, columns, e));
         },
         [] { return std::string(); }, false},
        {"ktc_ImportFieldsSet", [] { ktc_ImportFieldsSet(nullptr, 0); },
         [](Kerr_ErrorReport **) {
             const int32_t fields[] = {2, 0, 1, -1};
             ktc_ImportFieldsSet(fields, 4);
         },
         [] { return std::string(); }, true},
        {"kced_NewEditor, ktc_CedClose", [] {},
         [&](Kerr_ErrorReport **) {
             Kced_Editor *e = kced_NewEditor(3, &record);
             failed = e == nullptr;
             if (e) ktc_CedClose(e);
         },
         [] { return std::to_string(ktc_CedOpenCount()); }, false},
        {"kced_OpenNewFile",
         [&] {
             if (!editor) editor = kced_NewEditor(3, &record);
             kced_OpenNewFile(editor, 3, &record, nullptr);
         },
         [&](Kerr_ErrorReport **e) { kced_OpenNewFile(editor, 3, &other, e); },
         [&] { return std::string(ktc_CedFile(editor)) + " " + ktc_CedLayer(editor); }, false},
        {"ktc_CedClose with its callback",
         [&] {},
         [&](Kerr_ErrorReport **) {
             Kced_Editor *e = kced_NewEditor(3, &record);
             if (!e) return;
             kced_SetEditorOptions(e, nullptr, "SetCloseCallBack", (void *)editorClosed, (char *)nullptr);
             failed = ktc_CedClose(e) != 7;
         },
         [] { return std::to_string(ktc_CedOpenCount()); }, false},
    };
    /* the record of shown reports grown once: the reports a run shows are
     * cleared before its blocks are counted, the room they took is not */
    Kerr_ErrorReport *dummy = nullptr;
    KERR_RAISE_AS("warm", &dummy, 2, nullptr, "a report that grows the record of printed reports");
    for (int i = 0; i < 64; ++i) kerr_PrintErrorReport(dummy, 0, nullptr);
    kerr_DeleteErrorReportEx(&dummy);
    ktc_PrintedReportsClear();
    /* FAILNEW_ROWS=name|name|... sweeps those rows alone */
    const char *only = getenv("FAILNEW_ROWS");
    for (const Row &row : rows) {
        if (only && !strstr(only, row.name)) continue;
        SCOPED_TRACE(row.name);
        int32_t otherShown = 0, kept = 0, wrong = 0;
        std::string before;
        failnew::Sweep s = failnew::sweep(
            [&] {
                row.reset();
                before = row.state();
                failed = false;
                ktc_PrintedReportsClear();
            },
            [&](Kerr_ErrorReport **e) { row.call(e); },
            [&](const failnew::Run &run) {
                int32_t memoryShown = 0;
                for (int32_t i = 0; i < ktc_PrintedReportCount(); ++i) {
                    bool memory = strstr(ktc_PrintedReportText(i), "Out of memory") != nullptr;
                    /* the import's notes of the lines it skips are warnings */
                    bool note = strstr(ktc_PrintedReportText(i), "skipped") != nullptr;
                    memoryShown += memory;
                    otherShown += !memory && !note;
                }
                /* a run that failed (its report, its failure or its
                 * memory failure shown) keeps nothing */
                bool failing = run.err || failed || memoryShown > 0;
                if (run.fired && failing && row.state() != before) {
                    ++kept;
                    if (getenv("FAILNEW_TRACE"))
                        fprintf(stderr, "%s: run %lld kept %s\n", row.name, (long long)run.n, row.state().c_str());
                }
                /* a call without a report slot that failed says so */
                if (run.fired && row.noSlot && failed && memoryShown == 0) ++wrong;
                if (!run.fired && (run.err || failed || memoryShown)) ++wrong;
                ktc_PrintedReportsClear();
            },
            failnew::kCall);
        failnew::expectContained(s, row.name, {"Out of memory", "Out of memory writing the histogram to " + psFile});
        EXPECT_EQ(s.leaking, 0) << "runs that kept toolkit-heap blocks";
        EXPECT_EQ(s.leakingNew, 0) << "runs that kept operator new blocks";
        EXPECT_EQ(otherShown, 0) << "reports shown other than the memory failure";
        EXPECT_EQ(kept, 0) << "failing runs that changed what the call keeps";
        EXPECT_EQ(wrong, 0) << "failures not shown, or a whole run that failed";
    }
    /* the whole runs did their work */
    EXPECT_EQ(taken.numbers, 4);
    EXPECT_EQ(taken.texts, 2);
    EXPECT_DOUBLE_EQ(taken.sum, 1 + 10.5 + 3 - 2250);
    EXPECT_NE(std::string(ktc_OmlPartValue(shown)).find("Zone: 32"), std::string::npos);
    EXPECT_STREQ(ktc_CedFile(editor), other.fileName);
    ktc_CedClose(editor);
    ktc_PrintPrinterSet("headless");
    ktc_ImportFieldsSet(nullptr, 0);
    ktc_ImportSeparatorSet(0);
    ktc_PrintClear();
    kmsc_HeapFree(info);
    khst_HistogramDelete(histogram, nullptr);
    koml_ParseResultFree(result);
    setenv("PATH", oldPath.c_str(), 1);
    for (const std::string &file : {lp, spoolFile, importFile, psFile}) unlink(file.c_str());
    rmdir(dir.c_str());
}
