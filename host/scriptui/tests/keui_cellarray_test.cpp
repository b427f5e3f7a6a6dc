/*
 * Cell arrays: cells shown through the get callbacks in their column
 * formats, a person's edit running the put and then the update callback, a
 * paste calling the multi-put start and end callbacks once, selection and
 * delete, the exclusive row, value lists, the virtual matrix mode fetching
 * only visible cells, a new installation that finds no room keeping the
 * table the part had, and histogram parts.
 */
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/keui_histogram.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kerr.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* The system's side: rows of (x, y, defined, colour, status text). */
struct Row {
    // Column 2 of the table shows x and column 3 shows y; getValue and putValue choose between
    // them by the column number they are called with.
    double x, y;
    // Zero marks a row without a value. getValue returns it as its result, which leaves the cell
    // blank, and putValue sets it to 1.
    int32_t defined;
    double colour[3];
    std::string status;
};

// The state that all callbacks share: install() passes its address as the info pointer of the
// table and of the columns. Events are kept in the order the callbacks ran, so a test can compare
// the whole sequence. lastSelected starts at -2 because -1 is what an empty selection gives, which
// keeps "not called yet" apart from "called with nothing selected".
struct Model {
    std::vector<Row> rows;
    std::vector<std::string> events;
    int32_t lastSelected = -2;
};

// Serves columns 2 and 3 from one function. The value is written even for an undefined row, so the
// return value alone decides between a shown number and a blank: row 1 starts with x = 10.5 but
// returns 0 and shows "".
int32_t getValue(void *info, int32_t row, int32_t column, double *out)
{
    Row &r = static_cast<Model *>(info)->rows[(size_t)row];
    *out = column == 2 ? r.x : r.y;
    return r.defined;
}

// Stores the number and marks the row defined, so that an edit of a blank cell makes it show a
// value afterwards. The event text carries the cell, as in "put 1,2", which lets the tests check
// both the target and the order against "update 1,2".
int32_t putValue(void *info, int32_t row, int32_t column, double *in)
{
    auto *m = static_cast<Model *>(info);
    Row &r = m->rows[(size_t)row];
    (column == 2 ? r.x : r.y) = *in;
    r.defined = 1;
    m->events.push_back("put " + std::to_string(row) + "," + std::to_string(column));
    return 1;
}

int32_t getColour(void *info, int32_t row, int32_t column, double *out)
{
    Row &r = static_cast<Model *>(info)->rows[(size_t)row];
    memcpy(out, r.colour, sizeof r.colour);
    // A fourth component is written after the three stored ones, so `out` needs room for four
    // doubles. The cell text lists just the first three, as in "255 0 0".
    out[3] = 1.0;
    return 1;
}

// Reads three doubles, where getColour writes four. It records no event, so a colour edit shows up
// in the model's row and, through onUpdate, as an update event without a put before it.
int32_t putColour(void *info, int32_t row, int32_t column, double *in)
{
    memcpy(static_cast<Model *>(info)->rows[(size_t)row].colour, in, 3 * sizeof(double));
    return 1;
}

int32_t getStatus(void *info, int32_t row, int32_t column, char *buffer)
{
    // The value list's get callback receives no buffer size, so the bound has to be the shared
    // constant; getName, for a text column, is told its size as an argument.
    snprintf(buffer, KEUI_CELL_TEXT_SIZE, "%s", static_cast<Model *>(info)->rows[(size_t)row].status.c_str());
    return 1;
}

int32_t putStatus(void *info, int32_t row, int32_t column, const char *text)
{
    static_cast<Model *>(info)->rows[(size_t)row].status = text;
    return 1;
}

// Supplies the texts a cell of column 4 may take. The put test relies on this: "Fixed" is in the
// list and is stored, "Maybe" is not and is refused before putStatus runs.
Kstr_StringList *statusList(void *info, int32_t row, int32_t column, int32_t *out)
{
    const char *texts[] = {"Initial", "Fixed", "Unknown"};
    *out = 0;
    return kstr_StringToStringList(3, texts, nullptr);
}

int32_t getName(void *info, int32_t row, int32_t column, char *buffer, int32_t size)
{
    snprintf(buffer, (size_t)size, "row-%d", (int)row);
    return 1;
}

void onUpdate(int32_t row, int32_t column, void *info)
{
    static_cast<Model *>(info)->events.push_back("update " + std::to_string(row) + "," + std::to_string(column));
}
void onExclusive(void *info) { static_cast<Model *>(info)->events.push_back("exclusive"); }
void onDelete(void *info) { static_cast<Model *>(info)->events.push_back("delete"); }
// Takes the lowest index and the count out of the selection during the call and keeps no pointer
// to it, since the selection belongs to the table.
void onSelect(Koml_Part *table, Ksel_Selection *selection, void *info)
{
    auto *m = static_cast<Model *>(info);
    m->lastSelected = ksel_SelectionFirst(selection);
    m->events.push_back("select " + std::to_string(ksel_SelectionCount(selection)));
}
void onStart(Koml_Part *, void *info) { static_cast<Model *>(info)->events.push_back("start"); }
void onEnd(Koml_Part *, void *info) { static_cast<Model *>(info)->events.push_back("end"); }

class CellArrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counted before anything is parsed, so that TearDown can compare like with like once the
        // parse result is gone.
        live = ktc_HeapLiveBlocks();
        const char *dir = getenv("TARVEX_TMPDIR");
        // The process id in the name keeps test processes that run at the same time from writing
        // each other's script.
        std::string path = std::string(dir ? dir : "/tmp") + "/cellarray_" + std::to_string(getpid()) + ".oml";
        FILE *f = fopen(path.c_str(), "w");
        // One script gives the fixture all the parts the tests need: two cell arrays for the two
        // modes, a histogram, and a label that serves as a part which is no cell array.
        fputs("frame f {\n  cellarray table\n  cellarray pixels\n  histogram hist\n  label other\n}\n", f);
        fclose(f);
        result = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
        ASSERT_NE(result, nullptr);
        table = koml_PartFind(result, "f:table", nullptr);
        koml_FrameDisplay(koml_PartFind(result, "f", nullptr), nullptr);
        // Gives x = 0.5, 10.5, 20.5, 30.5 and y = 0, -1.25, -2.5, -3.75. Rows 0 and 2 are defined,
        // rows 1 and 3 are not, so both shown and blank cells can be checked from the start.
        for (int i = 0; i < 4; ++i)
            model.rows.push_back({10.0 * i + 0.5, -1.25 * i, i % 2 == 0 ? 1 : 0, {255, 0, 0}, "Initial"});
    }
    void TearDown() override
    {
        // The parse result has to go before the count: tables installed on its parts are still
        // live until then, and the comparison would fail. A test that parses a second script must
        // free that result itself.
        koml_ParseResultFree(result);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live);
    }
    /* The fiducial-table layout: exclusive, colour, two doubles, a value list,
     * a read-only text. */
    void install()
    {
        // Installation comes before the settings, because a part that is not installed refuses
        // them. Calling install() again starts from a new, empty table.
        keui_CellArrayInstall(table);
        Kerr_ErrorReport *err = nullptr;
        // Keys are read from left to right. "column" selects the column that the keys after it
        // apply to, so the order of the groups matters. Functions are cast to void pointers to
        // pass through the variable arguments, and the closing null is cast to a pointer because a
        // bare null constant need not have a pointer's size there.
        koml_SetParameters(table, &err, "rowcount", 4, "columncount", 6, "rowtitle", "Point #", "nextedit", 2,
                           "deleteenable", 1, "deletecallback", (void *)onDelete, "deleteinfo", &model,
                           "selectcallback", (void *)onSelect, "selectinfo", &model, "updatecallback",
                           (void *)onUpdate, "updateinfo", &model, "exclusivechangecallback", (void *)onExclusive,
                           "exclusivechangeinfo", &model, "multiputstartcallback", (void *)onStart,
                           "multiputendcallback", (void *)onEnd, "multiputinfo", &model,
                           "column", 0, "columntitle", ">", "columnwidth", 1, "columntype", "exclusive",
                           "column", 1, "columntitle", "Color", "columntype", "color", "columnformat", "default",
                           "editflag", 1, "getcellvalue", (void *)getColour, "putcellvalue", (void *)putColour,
                           "cellinfo", &model,
                           "column", 2, "columntitle", "Image X", "columnwidth", 7, "columntype", "double",
                           "defaultcolumnformat", "0.000", "columnformat", "0.000", "editflag", 1,
                           "getcellvalue", (void *)getValue, "putcellvalue", (void *)putValue, "cellinfo", &model,
                           "column", 3, "columntitle", "Image Y", "columntype", "double", "columnformat", "0.0",
                           "editflag", 0, "getcellvalue", (void *)getValue, "putcellvalue", (void *)putValue,
                           "cellinfo", &model,
                           "column", 4, "columntitle", "Status", "columntype", "valuelist", "getcellvalue",
                           (void *)getStatus, "putcellvalue", (void *)putStatus, "getcelllist", (void *)statusList,
                           "cellinfo", &model,
                           "column", 5, "columntitle", "Name", "columntype", "text", "columnjustify", "center",
                           "editflag", 0, "getcellvalue", (void *)getName, "cellinfo", &model, (char *)nullptr);
        // A fatal assertion in a helper leaves just the helper, not the test that called it; the
        // report's text is printed so that the cause is known before later checks fail.
        ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    }
    Model model;
    Koml_ParseResult *result = nullptr;
    Koml_Part *table = nullptr;
    int64_t live = 0;
};

TEST_F(CellArrayTest, cellsShowWhatTheGetCallbacksGiveInTheColumnFormat)
{
    install();
    EXPECT_EQ(ktc_CACellText(table, 0, 2), nullptr) << "nothing is fetched before an update";
    // The exclusive row is chosen by program before the update. The chosen row then shows the
    // column's title, ">", in column 0, and the other rows show a blank there.
    keui_CASetExclusiveRow(table, 0, 2, nullptr);
    keui_CAUpdateAll(table);
    EXPECT_STREQ(ktc_CACellText(table, 0, 2), "0.500");
    EXPECT_STREQ(ktc_CACellText(table, 2, 2), "20.500");
    // The y of row 2 is -1.25 * 2 = -2.5, shown with the single decimal of column 3's "0.0", while
    // column 2 uses three decimals.
    EXPECT_STREQ(ktc_CACellText(table, 2, 3), "-2.5");
    EXPECT_STREQ(ktc_CACellText(table, 1, 2), "") << "an undefined value shows blank";
    EXPECT_STREQ(ktc_CACellText(table, 0, 1), "255 0 0");
    EXPECT_STREQ(ktc_CACellText(table, 3, 4), "Initial");
    EXPECT_STREQ(ktc_CACellText(table, 3, 5), "row-3");
    EXPECT_STREQ(ktc_CACellText(table, 2, 0), ">");
    EXPECT_STREQ(ktc_CACellText(table, 1, 0), "");
    EXPECT_STREQ(ktc_CAColumnSetting(table, 2, "title"), "Image X");
    EXPECT_STREQ(ktc_CAColumnSetting(table, 2, "width"), "7");
    EXPECT_STREQ(ktc_CAColumnSetting(table, 5, "justify"), "center");
    int32_t rows = 0, columns = 0, nextedit = 0;
    char *title = nullptr;
    koml_GetValues(table, nullptr, "rowcount", &rows, "columncount", &columns, "nextedit", &nextedit, "rowtitle",
                   &title, (char *)nullptr);
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(columns, 6);
    EXPECT_EQ(nextedit, 2);
    EXPECT_STREQ(title, "Point #");
    // The title is returned as a heap block that the caller owns. Left alone, it would count as a
    // live block in TearDown.
    kmsc_HeapFree(title);
    /* a row, a column, a cell fetch only their cells */
    model.rows[0].x = 99.0;
    // Row 1 is still undefined here, so its new x does not show until `defined` is set and column
    // 2 is fetched again. Row 0 was defined all along and shows 99.000 after the update of its one
    // cell.
    model.rows[1].x = 98.0;
    keui_CAUpdateCell(table, 0, 2);
    EXPECT_STREQ(ktc_CACellText(table, 0, 2), "99.000");
    EXPECT_STREQ(ktc_CACellText(table, 1, 2), "");
    model.rows[1].defined = 1;
    keui_CAUpdateColumn(table, 2);
    EXPECT_STREQ(ktc_CACellText(table, 1, 2), "98.000");
}

TEST_F(CellArrayTest, aPutRunsThePutThenTheUpdateCallback)
{
    install();
    keui_CAUpdateAll(table);
    Kerr_ErrorReport *err = nullptr;
    ktc_CAPut(table, 1, 2, "12.25", &err);
    ASSERT_EQ(err, nullptr);
    // The order is part of the contract: the model already holds the new value when the update
    // callback runs, so a callback may read it.
    EXPECT_EQ(model.events, std::vector<std::string>({"put 1,2", "update 1,2"}));
    EXPECT_EQ(model.rows[1].x, 12.25);
    // The shown text is "12.250" though "12.25" was typed, which shows that the cell was filled
    // from getValue in the column's format and not from the typed text. Row 1 was undefined
    // before, so putValue's setting of `defined` matters too.
    EXPECT_STREQ(ktc_CACellText(table, 1, 2), "12.250") << "the cell is fetched again after the edit";
    /* refused edits: read-only column, not a number (nor a non-finite
     * one), outside the table */
    struct Case {
        int32_t row, column;
        const char *text;
    } refused[] = {{1, 3, "4"},   {1, 2, "abc"},  {1, 2, "nan"}, {1, 2, "inf"},          {1, 2, "-inf"},
                   {1, 2, "1e999"}, {4, 2, "1"}, {0, 6, "1"},   {0, 1, "1 2"},          {0, 1, "0 nan 255"},
                   {0, 4, "Maybe"}};
    // The limits behind the cases: column 3 has editflag 0; row 4 and column 6 are one past a
    // table of 4 by 6; 1e999 overflows a double to infinity; a colour needs three finite numbers,
    // so "1 2" and "0 nan 255" fail; "Maybe" is not in the value list.
    for (const Case &c : refused) {
        ktc_CAPut(table, c.row, c.column, c.text, &err);
        EXPECT_NE(err, nullptr) << c.row << "," << c.column << " " << c.text;
        kerr_DeleteErrorReportEx(&err);
    }
    // Still the two events of the accepted edit. The text is checked before any callback runs, so
    // the model does not see a refused value.
    EXPECT_EQ(model.events.size(), 2u) << "a refused edit called back";
    ktc_CAPut(table, 0, 1, "0 128 255", &err);
    EXPECT_EQ(model.rows[0].colour[1], 128.0);
    ktc_CAPut(table, 0, 4, "Fixed", &err);
    EXPECT_EQ(model.rows[0].status, "Fixed");
    EXPECT_STREQ(ktc_CACellText(table, 0, 4), "Fixed");
}

/* What a person tries on the table while another frame is up modally. */
struct ModalTry {
    Koml_Part *table;
    std::string report;
};

// Plays the person's part from inside the modal display. The report is turned into text here
// because it is deleted before the handler returns; the test then reads the text from the shared
// struct.
void editWhileModal(Koml_Part *, void *data)
{
    auto *t = static_cast<ModalTry *>(data);
    Kerr_ErrorReport *err = nullptr;
    ktc_CAPut(t->table, 1, 2, "12.25", &err);
    t->report = err ? kerr_ErrorReportText(err) : "";
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(CellArrayTest, aTableTakesNoEditWhileAnotherFrameIsModal)
{
    install();
    keui_CAUpdateAll(table);
    const char *dir = getenv("TARVEX_TMPDIR");
    // Named apart from the fixture's script, which is in use in the same process under the same
    // id.
    std::string path = std::string(dir ? dir : "/tmp") + "/cellarray_modal_" + std::to_string(getpid()) + ".oml";
    FILE *f = fopen(path.c_str(), "w");
    fputs("frame question {\n  label q\n}\n", f);
    fclose(f);
    Koml_ParseResult *other = koml_ParseVa(nullptr, path.c_str(), nullptr, nullptr, KOML_BIND_END);
    ASSERT_NE(other, nullptr);
    ModalTry tried{table, ""};
    // The handler must be in place before the modal display, which calls it while the frame is up.
    // It is taken out afterwards because it holds the address of `tried`, a local of this test.
    ktc_OmlModalHandlerSet(editWhileModal, &tried);
    koml_FrameDisplayModal(koml_PartFind(other, "question", nullptr), nullptr);
    ktc_OmlModalHandlerSet(nullptr, nullptr);
    EXPECT_NE(tried.report.find("waits"), std::string::npos) << tried.report;
    EXPECT_TRUE(model.events.empty()) << "the refused edit called back";
    /* the modal frame closed: the table takes the edit */
    Kerr_ErrorReport *err = nullptr;
    // The same edit that was refused a moment ago, so the modal frame is the one difference
    // between the two attempts.
    ktc_CAPut(table, 1, 2, "12.25", &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(model.rows[1].x, 12.25);
    // Freed here, not in TearDown, which knows just the fixture's own result and would count these
    // blocks as left over.
    koml_ParseResultFree(other);
    remove(path.c_str());
}

TEST_F(CellArrayTest, aPasteCallsStartAndEndOnceAndNoUpdates)
{
    install();
    const char *texts[] = {"1", "2", "3", "4", "5", "6"};
    Kerr_ErrorReport *err = nullptr;
    // The block starts at row 1, column 2 and is 3 rows by 1 column, so three of the six texts are
    // used: "1", "2" and "3" go to rows 1, 2 and 3.
    ktc_CAPaste(table, 1, 2, 3, 1, texts, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(model.events, std::vector<std::string>({"start", "put 1,2", "put 2,2", "put 3,2", "end"}));
    EXPECT_EQ(model.rows[3].x, 3.0);
    /* a paste that runs past the table or into a read-only column: nothing */
    model.events.clear();
    // Starting at row 2, three rows would reach row 4, one past the end. The second paste fits the
    // rows, but its two columns, 2 and 3, include the read-only one.
    ktc_CAPaste(table, 2, 2, 3, 1, texts, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    ktc_CAPaste(table, 0, 2, 2, 2, texts, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // The whole block is checked before the start callback. Both pastes contained cells that could
    // be written, yet no put ran, so a refused paste does not leave part of itself in the model.
    EXPECT_TRUE(model.events.empty());
}

TEST_F(CellArrayTest, selectionDeleteAndTheExclusiveRow)
{
    install();
    Kerr_ErrorReport *err = nullptr;
    // Given in descending order on purpose: the first selected index is the lowest one, 1, and not
    // the one named first.
    const int32_t rows[] = {3, 1};
    ktc_CASelectRows(table, rows, 2, &err);
    EXPECT_EQ(model.lastSelected, 1);
    // The table lends its selection; the pointer is read and not freed.
    void *selection = nullptr;
    koml_GetValues(table, &err, "selection", &selection, (char *)nullptr);
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(ksel_SelectionIsSet(static_cast<Ksel_Selection *>(selection), 3), 1);
    EXPECT_EQ(ksel_SelectionIsSet(static_cast<Ksel_Selection *>(selection), 2), 0);
    // The delete reaches the system as a callback alone. onDelete removes nothing, and the
    // selection stays the table's, to be read through the callback's part.
    ktc_CADelete(table, &err);
    EXPECT_EQ(model.events, std::vector<std::string>({"select 2", "delete"}));
    // Clearing the selection calls the select callback as well, with a count of 0 and a first
    // index of -1.
    ktc_CASelectRows(table, nullptr, 0, &err);
    EXPECT_EQ(model.lastSelected, -1);

    model.events.clear();
    EXPECT_EQ(keui_CAGetExclusiveRow(table, 0, &err), -1);
    // Putting to a cell of the exclusive column chooses its row, whatever the text. The only event
    // is "exclusive": neither a put nor an update is reported for such a column.
    ktc_CAPut(table, 2, 0, "", &err);
    EXPECT_EQ(keui_CAGetExclusiveRow(table, 0, &err), 2);
    ktc_CAPut(table, 2, 0, "", &err); /* the same row again: no change */
    EXPECT_EQ(model.events, std::vector<std::string>({"exclusive"}));
    keui_CASetExclusiveRow(table, 0, 0, &err); /* by program: no callback */
    EXPECT_EQ(keui_CAGetExclusiveRow(table, 0, &err), 0);
    EXPECT_EQ(model.events.size(), 1u);
    // Rows are 0 to 3 here, so 4 is the first row that does not exist.
    keui_CASetExclusiveRow(table, 0, 4, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    /* a table without delete enabled refuses the key */
    koml_SetValues(table, &err, "deleteenable", 0, (char *)nullptr);
    ktc_CADelete(table, &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
}

TEST_F(CellArrayTest, settingsBeforeInstallAndBadValuesAreRefused)
{
    Kerr_ErrorReport *err = nullptr;
    koml_SetParameters(table, &err, "rowcount", 3, (char *)nullptr);
    EXPECT_NE(err, nullptr) << "a table that is not installed";
    kerr_DeleteErrorReportEx(&err);
    // The label is not a cell array, so the installation leaves it as it was. The call has no
    // report to give, and the test asks the part itself.
    keui_CellArrayInstall(koml_PartFind(result, "f:other", nullptr));
    EXPECT_EQ(ktc_CAInstalled(koml_PartFind(result, "f:other", nullptr)), 0);
    keui_CellArrayInstall(table);
    const char *types[] = {"double", "color", "text", "valuelist", "exclusive"};
    for (const char *t : types) {
        // Column 0 takes a type although no column count has been set on the new table yet.
        koml_SetParameters(table, &err, "column", 0, "columntype", t, (char *)nullptr);
        EXPECT_EQ(err, nullptr) << t;
    }
    koml_SetParameters(table, &err, "columntype", "spreadsheet", (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_SetParameters(table, &err, "rowcount", -1, (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    koml_SetParameters(table, &err, "mode", "pivot", (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    /* one call may set the row count to 0 and then to n */
    koml_SetValues(table, &err, "rowcount", 0, "rowcount", 7, (char *)nullptr);
    int32_t rows = 0;
    koml_GetValues(table, &err, "rowcount", &rows, (char *)nullptr);
    EXPECT_EQ(rows, 7);
}

/* Installing again makes the new table before the old one goes: with each
 * allocation of the installation failing in turn, the part holds either the
 * new empty table or the old one whole, which still shows its cells. */
TEST_F(CellArrayTest, aReinstallationThatFindsNoRoomKeepsTheOldTable)
{
    int32_t kept = 0, fresh = 0;
    // The first function puts a full table in place for the runs; the second holds the step under
    // test and its checks.
    failnew::Sweep s = failnew::sweep([&] { install(); }, [&](Kerr_ErrorReport **) {
        keui_CellArrayInstall(table);
        // Lifts the failures for the rest of the run: the checks allocate too, and a failure there
        // would say nothing about the installation.
        failnew::Paused paused;
        int32_t rows = -1;
        Kerr_ErrorReport *err = nullptr;
        koml_GetValues(table, &err, "rowcount", &rows, (char *)nullptr);
        EXPECT_EQ(err, nullptr) << kerr_ErrorReportText(err);
        kerr_DeleteErrorReportEx(&err);
        // Four rows can come only from install(). The cell must still read 20.500, which needs the
        // old column formats, callbacks and info pointers as well as the count.
        if (rows == 4) {
            ++kept;
            keui_CAUpdateAll(table);
            EXPECT_STREQ(ktc_CACellText(table, 2, 2), "20.500");
        } else {
            EXPECT_EQ(rows, 0);
            ++fresh;
        }
    });
    // Shows that the sweep really met allocations; otherwise the checks above would have passed
    // without testing anything.
    EXPECT_GT(s.reached, 0);
    EXPECT_EQ(s.escaped, 0);
    EXPECT_GT(kept, 0) << "no failing run kept the old table";
    keui_CellArrayInstall(table);
    int32_t rows = -1;
    koml_GetValues(table, nullptr, "rowcount", &rows, (char *)nullptr);
    EXPECT_EQ(rows, 0) << "a later installation starts again";
}

/* A column format is checked against the column's type when set: a printf
 * format only on a double column and showing exactly one double; a refused
 * format is a report and leaves the column's format as it was, and the
 * cells keep showing in it. */
TEST_F(CellArrayTest, columnFormatsAreCheckedAgainstTheColumnsType)
{
    install();
    struct Case {
        int32_t column;
        const char *format;
        bool fits;
        // Null for a refused format, where the cell is compared with the old format's text
        // instead.
        const char *shown; /* cell (2, column) after an update when it fits */
    } cases[] = {
        {2, "%.2f", true, "20.50"},
        {2, "%+08.3e", true, "+2.050e+01"},
        {2, "x = %g mm (100%%)", true, "x = 20.5 mm (100%)"},
        {2, "%G", true, "20.5"},
        {2, "0.0000", true, "20.5000"},
        {2, "%s %s", false, nullptr},
        {2, "%s", false, nullptr},
        {2, "%d", false, nullptr},
        {2, "%n", false, nullptr},
        {2, "%f %f", false, nullptr},
        {2, "%*f", false, nullptr},
        {2, "%Lf", false, nullptr},
        {2, "%lf", false, nullptr},
        {2, "%1000f", false, nullptr},
        {2, "%.1000f", false, nullptr},
        {2, "100%", false, nullptr},
        {2, "plain text", true, "20.5"},
        {5, "%s", false, nullptr},
        {5, "%.2f", false, nullptr},
        {1, "%g", false, nullptr},
        {5, "default", true, "row-2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        for (const char *key : {"columnformat", "defaultcolumnformat"}) {
            Kerr_ErrorReport *err = nullptr;
            // Both formats of column 2 are put back before each round. A format accepted in one
            // round would otherwise carry over, and the checks for "0.000" after a refusal would
            // compare with the wrong one.
            koml_SetParameters(table, &err, "column", 2, "columnformat", "0.000", "defaultcolumnformat", "0.000",
                               (char *)nullptr);
            ASSERT_EQ(err, nullptr);
            koml_SetParameters(table, &err, "column", c.column, key, c.format, (char *)nullptr);
            EXPECT_EQ(err == nullptr, c.fits) << key;
            if (err) {
                /* the setting's refusal over the cell array's report */
                const Kerr_ErrorReport *why = kerr_ErrorReportPrevious(err);
                // Fatal, because the next line reads the text of this report.
                ASSERT_NE(why, nullptr);
                EXPECT_NE(std::string(kerr_ErrorReportText(why)).find(std::string("\"") + c.format + "\" does not fit"),
                          std::string::npos)
                    << kerr_ErrorReportText(why);
            }
            kerr_DeleteErrorReportEx(&err);
            keui_CAUpdateAll(table);
            // The text is compared just in the columnformat round. In the other round column 2
            // still has its own format, "0.000", beside the new default.
            if (c.fits && strcmp(key, "columnformat") == 0) {
                EXPECT_STREQ(ktc_CACellText(table, 2, c.column), c.shown);
            }
            if (!c.fits && c.column == 2) {
                EXPECT_STREQ(ktc_CAColumnSetting(table, 2, strcmp(key, "columnformat") == 0 ? "format"
                                                                                           : "defaultformat"),
                             "0.000");
                EXPECT_STREQ(ktc_CACellText(table, 2, 2), "20.500");
            }
        }
    }
    /* a text column holding a printf format cannot become a double column
     * with a format that does not fit, nor the other way round */
    Kerr_ErrorReport *err = nullptr;
    koml_SetParameters(table, &err, "column", 2, "columnformat", "%.1f", (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    // A change of type is checked against the format already set: "%.1f" fits a double column but
    // not a text column, so the type is refused and the column stays a double one.
    koml_SetParameters(table, &err, "column", 2, "columntype", "text", (char *)nullptr);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    EXPECT_STREQ(ktc_CAColumnSetting(table, 2, "type"), "double");
}

/* A layer of 1000 x 800 pixels whose value is row * 1000 + column. */
int32_t fetches = 0;
// Each value names its cell: row 505 and column 703 give 505703. The counter lives outside the
// model, and the test sets it to 0 before each step it measures.
int32_t getPixel(void *info, int32_t row, int32_t column, double *out)
{
    ++fetches;
    *out = row * 1000.0 + column;
    return 1;
}

TEST_F(CellArrayTest, matrixModeFetchesOnlyTheVisibleCells)
{
    Koml_Part *pixels = koml_PartFind(result, "f:pixels", nullptr);
    keui_CellArrayInstall(pixels);
    Kerr_ErrorReport *err = nullptr;
    // No "column" key comes first, so the column settings hold for every column. They are given
    // while the table is 5 by 5; the check on column 999 below shows that columns added later have
    // them too.
    koml_SetParameters(pixels, &err, "mode", "matrix", "rowstartlabel", 0, "deleteenable", 0, "showrowcolumn", 1,
                       "rowcount", 5, "columncount", 5, "rowtitle", "Row", "nextedit", 1, "rowselectflag", 1,
                       "alwaysshowverticalscrollbar", 1, "alwaysshowhorizontalscrollbar", 1, "columnwidth", 3,
                       "columnformat", "%.1f", "columntype", "double", "editflag", 0, "selectflag", 1,
                       "criteriaflag", 0, "usecriteria", 0, "getcellvalue", (void *)getPixel, "cellinfo", &model,
                       (char *)nullptr);
    ASSERT_EQ(err, nullptr) << kerr_ErrorReportText(err);
    koml_SetParameters(pixels, &err, "column", 0, "rowcount", 800, "columncount", 1000, "visiblerows", 6,
                       "visiblecolumns", 4, (char *)nullptr);
    ASSERT_EQ(err, nullptr);
    fetches = 0;
    // The window then covers rows 500 to 505 and columns 700 to 703. Cell (505, 703) is its last
    // one, and row 506 just below has no text because it was not fetched.
    keui_CAPositionToCell(pixels, 500, 700);
    EXPECT_EQ(fetches, 6 * 4) << "only the visible window is fetched";
    int32_t row = -1, column = -1;
    keui_CATopLeftCellPositionGet(pixels, &row, &column);
    EXPECT_EQ(row, 500);
    EXPECT_EQ(column, 700);
    EXPECT_STREQ(ktc_CACellText(pixels, 505, 703), "505703.0");
    EXPECT_EQ(ktc_CACellText(pixels, 506, 703), nullptr);
    EXPECT_EQ(ktc_CACellText(pixels, 0, 0), nullptr);
    EXPECT_STREQ(ktc_CAColumnSetting(pixels, 999, "format"), "%.1f") << "every column shares the setting";
    fetches = 0;
    // Even a full update stays within the window: 24 cells out of 800,000.
    keui_CAUpdateAll(pixels);
    EXPECT_EQ(fetches, 24);
    /* near the end the window is cut by the table */
    fetches = 0;
    // Column 5000 is beyond the table and is brought back to the last one, 999. From row 798 just
    // two of the six visible rows exist, so the window is 2 by 1 and two cells are fetched.
    keui_CAPositionToCell(pixels, 798, 5000);
    keui_CATopLeftCellPositionGet(pixels, &row, &column);
    EXPECT_EQ(row, 798);
    EXPECT_EQ(column, 999);
    EXPECT_EQ(fetches, 2);
    EXPECT_STREQ(ktc_CACellText(pixels, 799, 999), "799999.0");
    Kerr_ErrorReport *put = nullptr;
    ktc_CAPut(pixels, 799, 999, "1", &put);
    EXPECT_NE(put, nullptr) << "the pixel column is read-only";
    kerr_DeleteErrorReportEx(&put);
}

TEST_F(CellArrayTest, aHistogramPartHoldsWhatItIsGiven)
{
    Koml_Part *hist = koml_PartFind(result, "f:hist", nullptr);
    // Plain integers are enough, since the test compares just the addresses that the part gives
    // back.
    int histogram = 0, stats = 0;
    Kerr_ErrorReport *err = nullptr;
    koml_SetValues(hist, &err, "in_hist", &histogram, (char *)nullptr);
    EXPECT_NE(err, nullptr) << "not installed yet";
    kerr_DeleteErrorReportEx(&err);
    keui_HistogramInstall(hist);
    // Null is an accepted value for both pointers. The casts matter because the values pass
    // through variable arguments, where the callee reads a pointer.
    koml_SetValues(hist, &err, "in_hist", (void *)nullptr, "all_stats", (void *)nullptr, "readonly", 0,
                   (char *)nullptr);
    EXPECT_EQ(err, nullptr);
    koml_SetValues(hist, &err, "in_hist", &histogram, "all_stats", &stats, "readonly", 1, (char *)nullptr);
    EXPECT_EQ(ktc_HistogramShown(hist), &histogram);
    EXPECT_EQ(ktc_HistogramStatsShown(hist), &stats);
    EXPECT_EQ(ktc_HistogramReadOnly(hist), 1);
    void *back = nullptr;
    koml_GetValues(hist, &err, "in_hist", &back, (char *)nullptr);
    EXPECT_EQ(back, &histogram);
}

} // namespace
