/*
 * The host's editors as dialogs use them: the modeless projection chooser
 * editing parameters in place and calling back when closed, the ASCII
 * column import feeding each column's callback, the attribute editor and
 * its close callback, and the host's transform editor.
 */
#include "host/scriptui/koml_editors.h"
#include "host/scriptui/koml_editors_testctl.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_testctl.h"
#include "host/hostcore/kfga_poly.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kxfr.h"
#include "host/hostcore/tests/support/fifo_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes with fputs, which stops at a NUL byte, so this suits scripts; data with arbitrary bytes
// goes through scratchBytes. The path holds the process id, which keeps test processes running
// side by side apart.
std::string scratch(const std::string &name, const std::string &text)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/editors_" + std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// What the close callback saw. `parameters` must be set before the chooser is closed, because
// chooserClosed reads the zone through it.
struct Closed {
    std::vector<int32_t> accepted;
    int32_t zoneSeen = -1;
    Kprj_ProParameters *parameters = nullptr;
};

// Reads the zone at the moment of the call, which shows that the edited value is already in the
// caller's record by then. Its return value is what ktc_PrjEditorClose hands back.
int32_t chooserClosed(void *data, int32_t accepted)
{
    auto *c = static_cast<Closed *>(data);
    c->accepted.push_back(accepted);
    c->zoneSeen = c->parameters->proZone;
    return accepted ? 1 : 0;
}

TEST(ProjectionChooser, editsInPlaceAndCallsBackWhenClosedLater)
{
    Kprj_ProParameters p;
    memset(&p, 0, sizeof p);
    p.proZone = 10;
    Closed closed;
    closed.parameters = &p;
    // Its address stands for a root; the test needs it to be non-null and nothing more.
    int root = 0;
    Kerr_ErrorReport *err = nullptr;
    koml_PrjEditor(&root, nullptr, &p, 0, chooserClosed, &closed, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(closed.accepted.empty()) << "the chooser does not block";
    // The chooser works on the caller's record itself, not on a copy, so the record has to stay
    // alive until the chooser is closed.
    EXPECT_EQ(ktc_PrjEditorParameters(), &p);
    EXPECT_EQ(ktc_PrjEditorIsOld(), 0);
    // The refused second chooser must leave the first one open and its arguments as they were; the
    // edit and close that follow still go to the first.
    koml_PrjEditor(&root, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_NE(err, nullptr) << "one chooser at a time";
    kerr_DeleteErrorReportEx(&err);
    ktc_PrjEditorParameters()->proZone = 33; /* the person's choice */
    EXPECT_EQ(ktc_PrjEditorClose(1), 1);
    EXPECT_EQ(closed.accepted, std::vector<int32_t>({1}));
    EXPECT_EQ(closed.zoneSeen, 33);
    EXPECT_EQ(ktc_PrjEditorParameters(), nullptr);
    // Minus one keeps "nothing was open" apart from 0, which is what the callback returns when the
    // person cancels.
    EXPECT_EQ(ktc_PrjEditorClose(0), -1) << "nothing open";
    // Closing frees the place for another chooser. This one is cancelled, so the callback runs
    // again with 0 and the list becomes 1, 0.
    koml_PrjEditor(&root, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_EQ(ktc_PrjEditorClose(0), 0);
    EXPECT_EQ(closed.accepted, std::vector<int32_t>({1, 0}));
    // The failure is meant for the next opening alone; afterwards no chooser is open, so no
    // callback is owed.
    ktc_PrjEditorFailNext();
    koml_PrjEditor(&root, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_PrjEditorParameters(), nullptr);
    koml_PrjEditor(nullptr, nullptr, &p, 1, chooserClosed, &closed, &err);
    EXPECT_NE(err, nullptr) << "a failed parse leaves no root";
    kerr_DeleteErrorReportEx(&err);
}

/* UTM zone 32 on the WGS84 datum and a spheroid of the given name (a =
 * 6378137 m, e2 as given), in records the caller holds. */
void utmZone32(Kprj_ProParameters &p, Kprj_Spheroid &sph, Kprj_Datum &datum, char *spheroidName, double e2)
{
    // The records point at each other: p at the spheroid, the spheroid at the datum, and the
    // spheroid at the caller's name. All must outlive p's use, which is why the caller supplies
    // them. String sizes count the closing NUL: 6 for "WGS84", 4 for "UTM".
    datum = {{6, const_cast<char *>("WGS84")}};
    sph = {{(int32_t)strlen(spheroidName) + 1, spheroidName}, 6378137.0, e2, &datum};
    // Clears the fields that are not set below, before the name, zone and spheroid go in; in the
    // other order it would wipe them.
    memset(&p, 0, sizeof p);
    p.proName = {4, const_cast<char *>("UTM")};
    p.proZone = 32;
    p.proSpheroid = &sph;
}

TEST(ProjectionChooser, infoShowDescribesTheParameters)
{
    std::string path = scratch("info.oml", "frame f {\n  text info\n}\n");
    Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    Koml_Part *info = koml_PartFind(r, "f:info", nullptr);
    Kprj_Datum datum;
    Kprj_Spheroid sph;
    Kprj_ProParameters p;
    utmZone32(p, sph, datum, const_cast<char *>("WGS 84"), 0.00669437999014);
    Kerr_ErrorReport *err = nullptr;
    koml_ProjectionInfoShow(info, &p, &err);
    ASSERT_EQ(err, nullptr);
    // Copied, because the next call replaces the text of the same part.
    std::string text = ktc_OmlPartValue(info);
    EXPECT_NE(text.find("Projection: UTM\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Zone: 32\n"), std::string::npos);
    EXPECT_NE(text.find("Spheroid: WGS 84 (a = 6378137.000 m"), std::string::npos);
    EXPECT_NE(text.find("Datum: WGS84\n"), std::string::npos);
    // Null parameters are a valid request with a text of their own, whereas a null part, tried
    // next, has nowhere to show it and gives a report.
    koml_ProjectionInfoShow(info, nullptr, &err);
    EXPECT_STREQ(ktc_OmlPartValue(info), "No projection");
    koml_ProjectionInfoShow(nullptr, &p, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_ParseResultFree(r);
}

/* A spheroid of a long name is shown whole, its numbers after it. */
TEST(ProjectionChooser, infoShowKeepsALongSpheroidNameWhole)
{
    std::string path = scratch("longinfo.oml", "frame f {\n  text info\n}\n");
    Koml_ParseResult *r = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    Koml_Part *info = koml_PartFind(r, "f:info", nullptr);
    ASSERT_NE(info, nullptr);
    std::string name;
    while (name.size() < 400) name += "a spheroid of a long local name " + std::to_string(name.size()) + ", ";
    Kprj_Datum datum;
    Kprj_Spheroid sph;
    Kprj_ProParameters p;
    // The record points straight into `name`, so the string must not change until the text has
    // been shown.
    utmZone32(p, sph, datum, &name[0], 0.00669438);
    Kerr_ErrorReport *err = nullptr;
    koml_ProjectionInfoShow(info, &p, &err);
    EXPECT_EQ(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The whole text is compared, so a cut anywhere would show. It also fixes the number formats:
    // three decimals for a and ten for e2, where 0.00669438 becomes 0.0066943800.
    EXPECT_EQ(std::string(ktc_OmlPartValue(info)), "Projection: UTM\nZone: 32\nSpheroid: " + name +
                                                       " (a = 6378137.000 m, e2 = 0.0066943800)\nDatum: WGS84\n");
    koml_ParseResultFree(r);
    unlink(path.c_str());
}

/* The import's receiving side: rows of an id, a name and two numbers, and
 * the order in which the callbacks came. */
struct Imported {
    std::vector<double> ids, xs;
    std::vector<std::string> names;
    // One letter for each call: i, n or x. A complete row adds "inx", so the string shows both the
    // order within a row and that no row was given in part.
    std::string order;
};
void takeId(double v, void *d)
{
    static_cast<Imported *>(d)->ids.push_back(v);
    static_cast<Imported *>(d)->order += "i";
}
// The text is copied into the list, so the test does not depend on how long the import keeps it.
void takeName(const char *t, void *d)
{
    static_cast<Imported *>(d)->names.push_back(t);
    static_cast<Imported *>(d)->order += "n";
}
void takeX(double v, void *d)
{
    static_cast<Imported *>(d)->xs.push_back(v);
    static_cast<Imported *>(d)->order += "x";
}

// Writes in binary and by length, so that NUL bytes and CR LF line ends reach the import
// unchanged.
std::string scratchBytes(const std::string &name, const std::string &bytes)
{
    const char *dir = getenv("TARVEX_TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/editors_" + std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

/* Runs the three-column import on `bytes`; the result freed, its presence
 * returned. */
bool importBytes(const std::string &bytes, Imported &got, Kerr_ErrorReport **err)
{
    std::string file = scratchBytes("rows.txt", bytes);
    // The second field gives the kind of the column, and the callback must match it: 1 goes with a
    // callback that takes a double, 0 with one that takes text. The compiler cannot check this, as
    // the callback is passed as a void pointer.
    Koml_ImportColumn columns[3] = {{"Image ID", 1, (void *)takeId, &got},
                                    {"Image Name", 0, (void *)takeName, &got},
                                    {"X", 1, (void *)takeX, &got}};
    char *result = koml_ImportASCIIDataFromFile(file.c_str(), 3, columns, err);
    bool given = result != nullptr;
    if (result) {
        // The result is the path of the file that was read, in a heap block that the caller frees.
        EXPECT_EQ(std::string(result), file);
    }
    kmsc_HeapFree(result);
    unlink(file.c_str());
    return given;
}

TEST(AsciiImport, goodRowsFeedTheColumnsInDescriptorOrderAndBadRowsAreSkippedWhole)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<double> ids, xs;
        std::vector<std::string> names;
        int32_t logged; /* rows skipped and logged */
    } cases[] = {
        {"plain rows", "1 a.img 1000.5\n2\tb.img\t-3e2\n", {1, 2}, {1000.5, -300}, {"a.img", "b.img"}, 0},
        {"commas, CRLF, blank and comment lines", "1, a.img, 5\r\n\r\n   \n# note\n2,b.img,6\r\n", {1, 2}, {5, 6},
         {"a.img", "b.img"}, 0},
        {"no final line break", "7 a.img 8", {7}, {8}, {"a.img"}, 0},
        {"a field missing", "1 a.img\n2 b.img 6\n", {2}, {6}, {"b.img"}, 1},
        {"a word for a number", "1 a.img abc\n2 b.img 6\n", {2}, {6}, {"b.img"}, 1},
        {"nan and an overflow", "1 a.img nan\n2 b.img 1e999\n3 c.img -inf\n4 d.img 4\n", {4}, {4}, {"d.img"}, 3},
        {"a number with trailing text", "1 a.img 5m\n", {}, {}, {}, 1},
        {"a NUL byte", std::string("1 a.img 5\n2 b") + '\0' + ".img 6\n3 c.img 7\n", {1, 3}, {5, 7}, {"a.img", "c.img"},
         1},
        {"an id with a fraction is given as it is", "12.7 a.img 1\n", {12.7}, {1}, {"a.img"}, 0},
        {"extra fields are ignored", "1 a.img 5 9 9 9\n", {1}, {5}, {"a.img"}, 0},
    };
    // Spaces, tabs and commas all separate fields, and blank or # lines are passed over without
    // being logged. A bad row gives nothing at all: in "1 a.img abc" the id and the name are good,
    // yet neither callback is called for it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The printed reports pile up across imports, so each case starts counting from none.
        ktc_PrintedReportsClear();
        Imported got;
        Kerr_ErrorReport *err = nullptr;
        bool given = importBytes(c.bytes, got, &err);
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
        // A result is given exactly when at least one row was taken; a file whose rows were all
        // skipped gives null without a report.
        EXPECT_EQ(given, !c.ids.empty());
        EXPECT_EQ(got.ids, c.ids);
        EXPECT_EQ(got.xs, c.xs);
        EXPECT_EQ(got.names, c.names);
        std::string order;
        for (size_t i = 0; i < c.ids.size(); i++) order += "inx";
        EXPECT_EQ(got.order, order);
        int32_t logged = 0;
        for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
            if (strstr(ktc_PrintedReportText(i), "skipped") && ktc_PrintedReportMode(i) == 1) logged++;
        EXPECT_EQ(logged, c.logged);
    }
}

/* A line is taken up to 65,536 bytes, its end aside; a longer one is
 * skipped and logged like any failing line, whatever its length (a file of
 * no line feed at all included), and the lines after it are taken. */
TEST(AsciiImport, aLineOverTheBoundIsSkippedAndTheNextTaken)
{
    const size_t bound = 65536;
    // Builds a row of exactly `length` bytes by stretching its name. The head and the tail take 2
    // bytes each, so at the bound the name has 65,536 - 4 = 65,532 letters, which is the size
    // checked below.
    auto lineOf = [](size_t length) {
        std::string head = "1 ", tail = " 5";
        return head + std::string(length - head.size() - tail.size(), 'n') + tail;
    };
    // A good row after the long one. It is taken only if the import finds the true end of the
    // skipped line; a remainder read as a row of its own would add a log entry or disturb the
    // values.
    const std::string next = "2 b.img 6\n";
    struct Case {
        const char *what;
        std::string bytes;
        int32_t skip;
        std::vector<double> xs;
        int32_t logged;
    } cases[] = {
        {"a line at the bound", lineOf(bound) + "\n" + next, 0, {5, 6}, 0},
        {"a line at the bound ending in CR LF", lineOf(bound) + "\r\n" + next, 0, {5, 6}, 0},
        {"a line one byte over", lineOf(bound + 1) + "\n" + next, 0, {6}, 1},
        {"a line one byte over ending in CR LF", lineOf(bound + 1) + "\r\n" + next, 0, {6}, 1},
        {"a line of a megabyte", lineOf(1 << 20) + "\n" + next, 0, {6}, 1},
        {"a file of 8 MB without a line feed", lineOf(8 << 20), 0, {}, 1},
        {"a long head line is passed over unlogged", lineOf(1 << 20) + "\n" + next, 1, {6}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ktc_PrintedReportsClear();
        // The setting belongs to the process, not to one import, so it is set for each case and
        // put back to 0 right after the call.
        ktc_ImportSkipLinesSet(c.skip);
        Imported got;
        Kerr_ErrorReport *err = nullptr;
        bool given = importBytes(c.bytes, got, &err);
        ktc_ImportSkipLinesSet(0);
        EXPECT_EQ(err, nullptr) << (err ? kerr_ErrorReportText(err) : "");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(given, !c.xs.empty());
        EXPECT_EQ(got.xs, c.xs);
        if (c.xs.size() == 2) {
            EXPECT_EQ(got.names[0].size(), bound - 4);
        }
        int32_t logged = 0;
        // The number in the message must be 1, which ties the report to the long line and not to
        // the row after it.
        for (int32_t i = 0; i < ktc_PrintedReportCount(); i++)
            if (strstr(ktc_PrintedReportText(i), "line 1 skipped: it is longer than 65536 bytes")) logged++;
        EXPECT_EQ(logged, c.logged) << (ktc_PrintedReportCount() ? ktc_PrintedReportText(0) : "");
    }
}

/* A file that is no regular file is refused naming it: a named pipe with
 * nobody writing (never opened: the call does not wait for a writer), a
 * folder, a device. No column is called. */
TEST(AsciiImport, aFileThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    // Made as ordinary files first to obtain unique paths; the second is then removed so that a
    // folder can take its name.
    const std::string fifo = scratchBytes("rows.pipe", ""), folder = scratchBytes("rows.folder", "");
    unlink(folder.c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &file : {fifo, folder, std::string("/dev/zero")}) {
        SCOPED_TRACE(file);
        // Set up again for each file, so the check that the pipe stayed unopened covers every
        // round, including those that import the folder or the device.
        FifoPeer peer(fifo, true, "1 a.img 5\n");
        ASSERT_TRUE(peer.made);
        Imported got;
        Koml_ImportColumn columns[3] = {{"Image ID", 1, (void *)takeId, &got},
                                        {"Image Name", 0, (void *)takeName, &got},
                                        {"X", 1, (void *)takeX, &got}};
        Kerr_ErrorReport *err = nullptr;
        EXPECT_EQ(koml_ImportASCIIDataFromFile(file.c_str(), 3, columns, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(kerr_ErrorReportText(err)), "Cannot open " + file + ": it is not a regular file");
        kerr_DeleteErrorReportEx(&err);
        EXPECT_EQ(got.order, "");
        // The file was named to the import and is remembered as such, although it was refused.
        EXPECT_EQ(std::string(ktc_ImportLastFile()), file);
        EXPECT_FALSE(peer.opened()) << "the pipe was opened";
    }
    rmdir(folder.c_str());
}

TEST(AsciiImport, thePersonsHeadLinesSeparatorAndFieldsAreFollowed)
{
    /* two head lines, ';' separates (an empty field counts), the name
     * comes before the id in the file and X is not taken at all */
    Imported got;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImportSkipLinesSet(2);
    ktc_ImportSeparatorSet(';');
    // Indexed by descriptor: the id is read from field 2, the name from field 0, and -1 leaves X
    // out, so its callback is not called.
    const int32_t fields[3] = {2, 0, -1};
    ktc_ImportFieldsSet(fields, 3);
    // The second head line, "abc;;x", would fail as a row because x is no number, so it must
    // really be passed over. In " a b.img ; ; 4 " the outer spaces go and the inner one stays, as
    // just ';' separates now.
    EXPECT_TRUE(importBytes("Name;Note;Id\nabc;;x\n a b.img ; ; 4 \nc.img;;5\n", got, &err));
    ktc_ImportFieldsSet(nullptr, 0);
    ktc_ImportSeparatorSet(0);
    ktc_ImportSkipLinesSet(0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(got.ids, std::vector<double>({4, 5}));
    EXPECT_EQ(got.names, std::vector<std::string>({"a b.img", "c.img"}));
    EXPECT_TRUE(got.xs.empty());
    // The id comes before the name although the file has them the other way round: callbacks
    // follow the descriptors, not the fields.
    EXPECT_EQ(got.order, "inin");
}

TEST(AsciiImport, cancelEmptyAndUnreadableFilesGiveNoResult)
{
    Imported got;
    Kerr_ErrorReport *err = nullptr;
    ktc_ImportCancelNext();
    // The file holds a good row, so the null result comes from the cancel. Cancelling is no error
    // and leaves no report.
    EXPECT_FALSE(importBytes("1 a.img 5\n", got, &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(got.order.empty());

    EXPECT_FALSE(importBytes("", got, &err));
    EXPECT_EQ(err, nullptr);
    // A comment, a blank line and one bad row leave nothing to take. As with an empty file, that
    // is a null result without a report.
    EXPECT_FALSE(importBytes("# only a comment\n\n1 a.img oops\n", got, &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(got.order.empty());

    Koml_ImportColumn one = {"X", 1, (void *)takeX, &got};
    EXPECT_EQ(koml_ImportASCIIDataFromFile("/no/such/file.txt", 1, &one, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(kerr_ErrorReportText(err)).find("/no/such/file.txt"), std::string::npos);
    kerr_DeleteErrorReportEx(&err);
    const char *dir = getenv("TARVEX_TMPDIR");
    EXPECT_EQ(koml_ImportASCIIDataFromFile(dir ? dir : "/tmp", 1, &one, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    Koml_ImportColumn bad = {"X", 5, (void *)takeX, nullptr};
    EXPECT_EQ(koml_ImportASCIIDataFromFile("/no/such/file.txt", 1, &bad, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

/* A callback that tries to run a command while the file is read. */
struct CommandTry {
    Koml_Part *caller = nullptr;
    int32_t refused = 0;
};
// Runs once for each row, from inside the import. A try counts as refused only if the report
// mentions the import, so a failure of the command for another reason would leave the count short.
void tryCommand(double, void *d)
{
    auto *t = static_cast<CommandTry *>(d);
    Kerr_ErrorReport *err = nullptr;
    Kstr_StringList *value = koml_CommandRun(t->caller, "anything", &err);
    kstr_StringListDelete(value);
    if (err && strstr(kerr_ErrorReportText(err), "imported")) t->refused++;
    kerr_DeleteErrorReportEx(&err);
}

TEST(AsciiImport, noCommandRunsWhileTheFileIsRead)
{
    std::string script = scratch("cmd.oml", "frame f \"F\" { button b \"B\" }\n");
    Kerr_ErrorReport *err = nullptr;
    Koml_ParseResult *r = koml_ParseVa(0, script.c_str(), nullptr, &err, KOML_BIND_END);
    ASSERT_NE(r, nullptr);
    CommandTry t;
    t.caller = koml_PartFind(r, "f:b", &err);
    Koml_ImportColumn one = {"X", 1, (void *)tryCommand, &t};
    std::string file = scratchBytes("one.txt", "1\n2\n");
    char *result = koml_ImportASCIIDataFromFile(file.c_str(), 1, &one, &err);
    EXPECT_NE(result, nullptr);
    kmsc_HeapFree(result);
    // One refusal for each of the two rows. The import itself went on and gave its result, so a
    // refused command does not disturb it.
    EXPECT_EQ(t.refused, 2);
    koml_ParseResultFree(r);
    unlink(file.c_str());
}

// Counts its calls through the data pointer and returns 7, a value the test can recognise when
// ktc_CedClose passes it on.
int32_t editorClosed(void *data, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    ++*static_cast<int *>(data);
    return 7;
}

TEST(AttributeEditor, opensShowsAnotherFileAndClosesThroughItsCallback)
{
    Kced_FileRecord record = {nullptr, "/data/a.img", "1"};
    // Has to come before any kced_Init in the process, since the check is about the state before
    // it.
    EXPECT_EQ(kced_NewEditor(3, &record), nullptr) << "before kced_Init";
    ktc_CedInitFailNext();
    Kerr_ErrorReport *err = nullptr;
    kced_Init(nullptr, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // A failed initialisation leaves nothing in the way of a second try.
    kced_Init(nullptr, &err);
    ASSERT_EQ(err, nullptr);
    Kced_Editor *editor = kced_NewEditor(3, &record);
    ASSERT_NE(editor, nullptr);
    int closes = 0;
    kced_SetEditorOptions(editor, &err, "SetCloseCallBack", (void *)editorClosed, "SetCloseData", &closes,
                          (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    Kced_FileRecord other = {nullptr, "/data/b.img", "3"};
    // The same editor moves on to the other file and layer. No new one is opened, which the count
    // of 1 below confirms.
    kced_OpenNewFile(editor, 3, &other, &err);
    EXPECT_STREQ(ktc_CedFile(editor), "/data/b.img");
    EXPECT_STREQ(ktc_CedLayer(editor), "3");
    // An option name that is not known is refused with a report, and the editor stays open.
    kced_SetEditorOptions(editor, &err, "SetColour", nullptr, (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_EQ(ktc_CedOpenCount(), 1);
    EXPECT_EQ(ktc_CedClose(editor), 7);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ktc_CedOpenCount(), 0);
    kced_OpenNewFile(editor, 3, &other, &err);
    EXPECT_NE(err, nullptr) << "a closed editor";
    kerr_DeleteErrorReportEx(&err);
}

/* An affine transform x' = shift + x, y' = y. */
Kxfr_XForm *shiftTransform(double shift)
{
    // The coefficients form a 2 by 2 matrix stored as four doubles; entries 0 and 3 are its
    // diagonal, and the shift goes into the first constant. With shift 25, the point (1, 2)
    // becomes (26, 2).
    Kfga_Polynomial *poly = kfga_BasePolynomialCreate(1, 2, 2, KPIX_F64, nullptr);
    double *c = reinterpret_cast<double *>(poly->Coefficients->data);
    c[0] = 1.0;
    c[3] = 1.0;
    reinterpret_cast<double *>(poly->Constants->data)[0] = shift;
    Kxfr_XForm *x = kxfr_XFormCreateFromAffinePoly(poly, nullptr);
    // The polynomial can go at once, since the returned transform is used without it from here on.
    kfga_PolynomialPrivateDelete(poly, nullptr);
    return x;
}

TEST(TransformEditor, editableBlocksAreHeapAndEditsGiveCopies)
{
    Kxfr_XForm *original = shiftTransform(0.0);
    Kxfr_XForm *edited = shiftTransform(25.0);
    ASSERT_NE(original, nullptr);
    // Counted after both transforms exist, so that the difference covers just the editor block and
    // whatever the edits leave behind.
    int64_t live = ktc_HeapLiveBlocks();
    EXPECT_EQ(kmod_XFormIsEditable(original), nullptr) << "the host edits nothing by default";
    ktc_XFormEditableSet(1);
    void *editors = kmod_XFormIsEditable(original);
    ASSERT_NE(editors, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live + 1) << "a toolkit-heap block";
    ktc_XFormEditResultSet(edited, 0);
    Kerr_ErrorReport *err = nullptr;
    Kxfr_XForm *result = kmod_XFormEdit(original, editors, &err);
    ASSERT_NE(result, nullptr);
    // A copy, not the transform given to the test control. The caller therefore frees the result,
    // while `edited` stays valid for the comparison and is freed separately at the end.
    EXPECT_NE(result, edited);
    EXPECT_NE(kxfr_XFormIsSame(result, edited, nullptr), 0) << "the edit gives the person's transform";
    EXPECT_EQ(kxfr_XFormIsSame(result, original, nullptr), 0);
    kxfr_XFormFree(&result, nullptr);
    // The two arguments choose the outcome. Null with 0 is a cancel: no transform and no report.
    // Null with 1 is a failure: no transform, but a report. A caller needs the report to tell them
    // apart.
    ktc_XFormEditResultSet(nullptr, 0);
    EXPECT_EQ(kmod_XFormEdit(original, editors, &err), nullptr) << "cancelled";
    EXPECT_EQ(err, nullptr);
    ktc_XFormEditResultSet(nullptr, 1);
    EXPECT_EQ(kmod_XFormEdit(original, editors, &err), nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Every call counts, the cancelled and the failed one included.
    EXPECT_EQ(ktc_XFormEditCount(), 3);
    // Both controls go back to their defaults, because they outlast this test and the default
    // state is checked at its start.
    ktc_XFormEditResultSet(nullptr, 0);
    ktc_XFormEditableSet(0);
    kmsc_HeapFree(editors);
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    kxfr_XFormFree(&original, nullptr);
    kxfr_XFormFree(&edited, nullptr);
}

TEST(WindowsVersion, isOneUnlessTestControlSaysOtherwise)
{
    EXPECT_EQ(koml_WindowsVersionGet(), 1);
    ktc_WindowsVersionSet(2);
    EXPECT_EQ(koml_WindowsVersionGet(), 2);
    // The version is kept for the whole process, so it is put back to 1 for whatever runs next.
    ktc_WindowsVersionSet(1);
}

} // namespace
