// The fiducial table of the frame editor, driven as a person would through
// the cell array's test control: its columns as installed, its refused
// installation, typed and pasted image positions with their markers and
// solves, cell values a row cannot take, the current row from the
// selection and the exclusive column, deletes, and colour edits.
#include "camera/model/tests/support/fiducial_bench.h"
#include "camera/model/tests/support/test_setup.h"

#include "host/hostcore/kerr_testctl.h"

using namespace fidbench;

namespace {

// Drives the table through the cell array's test calls and then checks three results of one edit:
// the model's rows, the markers in the viewer and the status text. Most tests start by letting
// typeAll measure the rows, since a solve needs them. A bench made with false has its views
// closed, which is enough for tests of cells and callbacks; tests of markers or scrolls take the
// default bench with open views. Where a test must know whether a solve ran, it first writes a
// text into the status part and looks whether it was replaced. The constant itself exists for its
// initialiser, which adds the script environment before the tests run.
const ::testing::Environment *const setup = camsetup::scriptEnvironmentAdd(camsetup::modelAndDisplayScripts());

// The expected settings are text, numbers included, because the table hands its column settings
// back as strings.
struct ColumnCase {
    int32_t column;
    const char *title, *type, *format, *defaultFormat, *width, *editable;
};

TEST(FiducialTable, installsEightColumnsOverTheRows)
{
    ViewBench b(false);
    const ColumnCase columns[] = {
        /* unset formats read back as the table's "default" */
        {0, ">", "exclusive", "default", "default", "1", "1"},
        {1, "Color", "color", "default", "default", "3", "1"},
        {2, "Image X", "double", "0.000", "0.000", "7", "1"},
        {3, "Image Y", "double", "0.000", "0.000", "7", "1"},
        {4, "Film X", "double", "0.000", "0.000", "7", "0"},
        {5, "Film Y", "double", "0.000", "0.000", "7", "0"},
        {6, "Residual X", "double", "0.000", "0.000", "6", "0"},
        {7, "Residual Y", "double", "0.000", "0.000", "6", "0"},
    };
    for (const ColumnCase &c : columns) {
        SCOPED_TRACE(c.column);
        // The lambda takes c by reference and so has to stay inside the loop, where it reads the
        // column of the current case.
        auto setting = [&](const char *key) { return Bench::nz(ktc_CAColumnSetting(b.table(), c.column, key)); };
        EXPECT_EQ(setting("title"), c.title);
        EXPECT_EQ(setting("type"), c.type);
        EXPECT_EQ(setting("format"), c.format);
        EXPECT_EQ(setting("defaultformat"), c.defaultFormat);
        EXPECT_EQ(setting("width"), c.width);
        EXPECT_EQ(setting("editable"), c.editable);
    }
    // The -1 start values make a setting that the call leaves unwritten fail the checks below. The
    // name and address pairs end with a null that is cast to a pointer, as a plain 0 would be
    // passed as an int.
    int32_t rows = -1, cols = -1, nextEdit = -1, deleteEnable = -1;
    koml_GetValues(b.table(), nullptr, "rowcount", &rows, "columncount", &cols, "nextedit", &nextEdit, "deleteenable",
                   &deleteEnable, (void *)0);
    EXPECT_EQ(rows, 8);
    EXPECT_EQ(cols, 8);
    EXPECT_EQ(nextEdit, 2);
    EXPECT_EQ(deleteEnable, 1);
    /* cells show the rows: film values, blank image values, zero residuals */
    keui_CAUpdateAll(b.table());
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 0, 4)), "106.004");
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 0, 5)), "-106.008");
    // An unmeasured image cell is blank, while a residual that is zero prints as a number; the two
    // must not be mixed up.
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 0, 2)), "");
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 0, 6)), "0.000");
    // A colour fills one cell as three numbers with spaces between them, the same form a colour
    // edit types.
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 0, 1)), "0 255 0");
}

TEST(FiducialTable, aRefusedInstallationIsReported)
{
    ViewBench b(false);
    // The real table is kept aside and put back at the end, so that the bench is taken down with
    // the part it was built with.
    Koml_Part *table = b.m->FrameEditor.fiducialcel;
    // Two kinds of wrong part are tried: none at all, and the status part, which exists but is no
    // cell array. The cast gives both list entries one type.
    for (Koml_Part *part : {(Koml_Part *)nullptr, b.m->FrameEditor.fiducialstatus}) {
        b.m->FrameEditor.fiducialcel = part;
        // A fresh null pointer in each round means that a report seen afterwards came from this
        // call and not from the round before.
        Kerr_ErrorReport *err = nullptr;
        SetUpCellArray(b.m, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(kerr_ErrorReportText(err), "Error setting CellArray parameters");
        EXPECT_STREQ(kerr_ErrorReportFunction(err), "SetUpCellArray");
        EXPECT_EQ(kerr_ErrorReportSeverity(err), 2);
        EXPECT_NE(kerr_ErrorReportPrevious(err), nullptr) << "the runtime's report is linked";
        kerr_DeleteErrorReportEx(&err);
    }
    b.m->FrameEditor.fiducialcel = table;
}

/* Measures every row by typing both cells; the positions follow a known
 * affine. */
void typeAll(ViewBench &b)
{
    double truth[6];
    // Six coefficients, three for u and three for v, turn a film position into an image position.
    filmToPixelTruth(500.0, 400.0, truth);
    for (int32_t i = 0; i < b.m->FiducialCount; i++) {
        double u, v;
        // The film values are divided by 60 before the affine is applied, so a film x of 106.004
        // enters as about 1.767.
        affineApply(truth, b.row(i).FilmX / 60.0, b.row(i).FilmY / 60.0, &u, &v);
        char text[64];
        // The offsets take the positions slightly off the affine: u gets 0, 0.1, 0.2, 0 and so on
        // by row, v gets 0, -0.1, 0, -0.1. The solve therefore has something to leave as
        // residuals.
        snprintf(text, sizeof text, "%.6f", u + 0.1 * (i % 3));
        ktc_CAPut(b.table(), i, 2, text, nullptr);
        snprintf(text, sizeof text, "%.6f", v - 0.1 * (i % 2));
        ktc_CAPut(b.table(), i, 3, text, nullptr);
    }
}

TEST(FiducialTable, typedPositionsMakeMarkersAndSolve)
{
    ViewBench b;
    // A marker needs a layer to stand on, so the test stops here if the main view has none.
    ASSERT_NE(b.m->MainLayer, 0);
    /* one cell of an unmeasured row: half measured, no marker, unsolved */
    Kerr_ErrorReport *err = nullptr;
    ktc_CAPut(b.table(), 2, 2, "123.5", &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    EXPECT_EQ(b.row(2).ImageXDefined, 1);
    EXPECT_EQ(b.row(2).ImageYDefined, 0);
    EXPECT_EQ(b.row(2).Marker, 0);
    // The three leading spaces are part of the text and the comparison is exact.
    EXPECT_EQ(b.status(), "   Unsolved");
    // The second cell completes the row, and this put is the one that makes the marker, at the
    // values of both cells.
    ktc_CAPut(b.table(), 2, 3, "77.25", nullptr);
    ASSERT_NE(b.row(2).Marker, 0);
    double x, y;
    ASSERT_TRUE(ktc_VueSelectorPosition(b.vc(), b.row(2).Marker, &x, &y));
    EXPECT_EQ(x, 123.5);
    EXPECT_EQ(y, 77.25);
    // Labels count from one, rows from zero, so row 2 carries #3.
    EXPECT_STREQ(ktc_VueSelectorLabel(b.vc(), b.row(2).Marker), "#3");

    typeAll(b);
    EXPECT_EQ(b.frame->InteriorSolution, TRUE);
    // rfind from position 0 matches at the start of the text alone, so this checks the prefix and
    // leaves the number open.
    EXPECT_EQ(b.status().rfind("RMSE ", 0), 0u) << b.status();
    // Eight and not nine: row 2 already had its marker from the first two puts, and typeAll moved
    // that one.
    EXPECT_EQ(ktc_VueSelectorCount(b.vc()), 8);
    /* a second edit moves the marker, it does not make another */
    int32_t marker = b.row(2).Marker;
    ktc_CAPut(b.table(), 2, 2, "130", nullptr);
    EXPECT_EQ(b.row(2).Marker, marker);
    ASSERT_TRUE(ktc_VueSelectorPosition(b.vc(), marker, &x, &y));
    EXPECT_EQ(x, 130.0);
    EXPECT_EQ(ktc_VueSelectorCount(b.vc()), 8);
    /* the residual cells show the new solve */
    char shown[32];
    // Formatted with three decimals like the column's own format, so the cell text can be compared
    // as a string.
    snprintf(shown, sizeof shown, "%.3f", V(b.row(2).ResidualX));
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 2, 6)), shown);
}

TEST(FiducialTable, anEqualValueChangesNoRowButStillSolves)
{
    ViewBench b(false);
    typeAll(b);
    ASSERT_EQ(b.frame->InteriorSolution, TRUE);
    FiducialRow before = b.row(4);
    // A solve writes its own text here, so finding anything other than this word afterwards shows
    // that one ran.
    koml_StringPartValueSet(b.m->FrameEditor.fiducialstatus, "stale", nullptr);
    char text[64];
    // Seventeen significant digits bring a double back unchanged from text. With fewer, the typed
    // value could differ from the stored one and the edit would no longer be an equal one.
    snprintf(text, sizeof text, "%.17g", V(before.ImageX));
    ktc_CAPut(b.table(), 4, 2, text, nullptr);
    EXPECT_EQ(V(b.row(4).ImageX), V(before.ImageX));
    EXPECT_EQ(b.row(4).ImageXDefined, 1);
    EXPECT_NE(b.status(), "stale") << "the solve runs after every image cell edit";
}

struct RefusedPut {
    const char *what;
    int32_t row, column;
    double value;
};

TEST(FiducialTable, cellsARowCannotTakeChangeNothing)
{
    ViewBench b(false);
    typeAll(b);
    /* the put callback of each double column, as the table holds it */
    auto putOf = [&](int32_t column) {
        void *put = nullptr;
        koml_SetValues(b.table(), nullptr, "column", column, (void *)0);
        koml_GetValues(b.table(), nullptr, "putcellvalue", &put, (void *)0);
        return reinterpret_cast<Keui_PutDoubleCallback>(put);
    };
    auto getOf = [&](int32_t column) {
        void *get = nullptr;
        koml_SetValues(b.table(), nullptr, "column", column, (void *)0);
        koml_GetValues(b.table(), nullptr, "getcellvalue", &get, (void *)0);
        return reinterpret_cast<Keui_GetDoubleCallback>(get);
    };
    // With eight rows the valid indices are 0 to 7, so row 8 is the first one past the end. The
    // last two cases use a valid row and an editable column, so that the value alone is the reason
    // for the refusal.
    const RefusedPut cases[] = {
        {"film x", 1, 4, 5.0},          {"film y", 1, 5, 5.0},        {"residual x", 1, 6, 5.0},
        {"residual y", 1, 7, 5.0},      {"row past the end", 8, 2, 5.0}, {"negative row", -1, 2, 5.0},
        {"not a number", 1, 2, NAN},   {"infinite", 1, 3, INFINITY},
    };
    for (const RefusedPut &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the whole table, not just the addressed row, so that a write to a neighbouring
        // row is noticed too.
        std::vector<FiducialRow> before(b.m->FiducialRows, b.m->FiducialRows + b.m->FiducialCount);
        Keui_PutDoubleCallback put = putOf(c.column);
        ASSERT_NE(put, nullptr);
        double value = c.value;
        // The callback answers 1 when it refuses a value.
        EXPECT_EQ(put(b.m, c.row, c.column, &value), 1);
        // Comparing bytes covers all the fields of a row, markers and flags as well as positions.
        EXPECT_EQ(memcmp(before.data(), b.m->FiducialRows, sizeof(FiducialRow) * before.size()), 0);
    }
    /* typed as a person would: the film column refuses the edit */
    Kerr_ErrorReport *err = nullptr;
    ktc_CAPut(b.table(), 1, 4, "5", &err);
    EXPECT_NE(err, nullptr);
    kerr_DeleteErrorReportEx(&err);
    // Typed text can spell a value that is not a number; whatever becomes of the edit, the stored
    // position has to stay finite.
    ktc_CAPut(b.table(), 1, 2, "nan", nullptr);
    EXPECT_TRUE(std::isfinite(V(b.row(1).ImageX)));
    /* a row outside the table reads as blank */
    double out = 42;
    EXPECT_EQ(getOf(2)(b.m, 8, 2, &out), 0);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(getOf(2)(b.m, -3, 2, &out), 0);
}

TEST(FiducialTable, aPasteOfSixteenCellsSolvesOnceAtItsEnd)
{
    ViewBench b;
    /* marks on one line: every solve of the complete rows fails and prints,
     * so the prints count the solves */
    std::vector<double> fx, fy, ix, iy;
    for (int i = 0; i < 8; i++) {
        // The film positions run from (-100, -100) to (75, 75) on the diagonal. Points on one line
        // cannot fix an affine, whatever image positions are pasted beside them.
        fx.push_back(-100.0 + 25.0 * i);
        fy.push_back(-100.0 + 25.0 * i);
        ix.push_back(i);
        iy.push_back(i);
    }
    // The rows are complete before the paste, so even a solve after its first cell would fail and
    // print. Without this, early solves could stay silent and escape the count.
    rowsSet(b.m, fx, fy, ix, iy);
    std::vector<std::string> texts;
    for (int i = 0; i < 8; i++) {
        texts.push_back(std::to_string(100.0 + 10 * i));
        texts.push_back(std::to_string(700.0 - 10 * i));
    }
    std::vector<const char *> cells;
    // The pointers are taken after the last text has been added, because a growing vector moves
    // its strings and would leave earlier pointers dangling.
    for (const std::string &t : texts) cells.push_back(t.c_str());
    ktc_PrintedReportsClear();
    Kerr_ErrorReport *err = nullptr;
    // The block starts at row 0, column 2, and is eight rows by two columns; the texts run row by
    // row, x before y.
    ktc_CAPaste(b.table(), 0, 2, 8, 2, cells.data(), &err);
    ASSERT_EQ(err, nullptr) << reportText(err);
    // A solve after each cell would have printed sixteen reports instead of one.
    EXPECT_EQ(ktc_PrintedReportCount(), 1);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(V(b.row(i).ImageX), 100.0 + 10 * i);
        EXPECT_EQ(V(b.row(i).ImageY), 700.0 - 10 * i);
        ASSERT_NE(b.row(i).Marker, 0) << i;
        double x, y;
        ktc_VueSelectorPosition(b.vc(), b.row(i).Marker, &x, &y);
        EXPECT_EQ(x, 100.0 + 10 * i);
    }
}

TEST(FiducialTable, selectionMakesTheCurrentRowAndScrollsToAMeasuredOne)
{
    ViewBench b;
    typeAll(b);
    int32_t row = 5;
    ktc_CASelectRows(b.table(), &row, 1, nullptr);
    EXPECT_EQ(keui_CAGetExclusiveRow(b.table(), 0, nullptr), 5);
    // The table's exclusive row and the model's current row are two separate states, and a
    // selection has to set both.
    EXPECT_EQ(b.m->CurrentFiducialRow, 5);
    double x, y;
    ASSERT_TRUE(b.scrolled(b.m->MainDisplay, &x, &y));
    EXPECT_NEAR(x, V(b.row(5).ImageX), 1e-6);
    EXPECT_NEAR(y, V(b.row(5).ImageY), 1e-6);
    /* a selection without rows sets the negative row it gives */
    ktc_CASelectRows(b.table(), nullptr, 0, nullptr);
    EXPECT_EQ(keui_CAGetExclusiveRow(b.table(), 0, nullptr), -1);
    EXPECT_EQ(b.m->CurrentFiducialRow, -1);
}

TEST(FiducialTable, theExclusiveColumnScrollsToThePredictionOfAnUnmeasuredRow)
{
    ViewBench b;
    ktc_CAPut(b.table(), 3, 0, ">", nullptr);
    EXPECT_EQ(b.m->CurrentFiducialRow, 3);
    const double *a = b.m->AutoMoveCoeffs;
    // The prediction is an affine of the film position: the first three coefficients give x, the
    // last three give y.
    double px = a[0] * b.row(3).FilmX + a[1] * b.row(3).FilmY + a[2];
    double py = a[3] * b.row(3).FilmX + a[4] * b.row(3).FilmY + a[5];
    double x, y;
    ASSERT_TRUE(b.scrolled(b.m->DetailDisplay, &x, &y));
    EXPECT_NEAR(x, px, 1e-6);
    EXPECT_NEAR(y, py, 1e-6);
    /* the same row again changes nothing */
    viewerToPoint(b.m, 1.0, 2.0, "file");
    ktc_CAPut(b.table(), 3, 0, ">", nullptr);
    ASSERT_TRUE(b.scrolled(b.m->DetailDisplay, &x, &y));
    EXPECT_EQ(x, 1.0);
    /* with auto-move off an unmeasured row is shown at the origin */
    b.m->AutoMove = 0;
    ktc_CAPut(b.table(), 6, 0, ">", nullptr);
    ASSERT_TRUE(b.scrolled(b.m->MainDisplay, &x, &y));
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
}

TEST(FiducialTable, deleteKeepsValuesDropsMarkersAndScrollsOnlyForTheCurrentRow)
{
    ViewBench b;
    typeAll(b);
    ASSERT_EQ(ktc_VueSelectorCount(b.vc()), 8);
    keui_CASetExclusiveRow(b.table(), 0, 1, nullptr);
    b.m->CurrentFiducialRow = 1;
    int32_t rows[] = {4, 6};
    ktc_CASelectRows(b.table(), rows, 2, nullptr);
    // Selecting rows 4 and 6 also changes the current row, so row 1 is made current again in both
    // the table and the model. Otherwise the delete below would count as one of the current row.
    keui_CASetExclusiveRow(b.table(), 0, 1, nullptr);
    b.m->CurrentFiducialRow = 1;
    // A known place to compare with: if the delete scrolls, the main view no longer stands at 11.
    viewerToPoint(b.m, 11.0, 22.0, "file");
    double keptX = V(b.row(4).ImageX), filmX = V(b.row(4).FilmX);
    double colour[3] = {b.row(4).Color[0], b.row(4).Color[1], b.row(4).Color[2]};
    // The handle is copied because the delete sets the row's field to 0, and the viewer is asked
    // about the old marker afterwards.
    int32_t marker4 = b.row(4).Marker;
    ktc_CADelete(b.table(), nullptr);
    EXPECT_EQ(b.row(4).ImageXDefined, 0);
    EXPECT_EQ(b.row(4).ImageYDefined, 0);
    // Deleting clears the two defined flags and leaves the number behind them, so a reader of the
    // image position has to test the flags first.
    EXPECT_EQ(V(b.row(4).ImageX), keptX);
    EXPECT_EQ(V(b.row(4).FilmX), filmX);
    for (int k = 0; k < 3; k++) EXPECT_EQ(V(b.row(4).Color[k]), colour[k]);
    EXPECT_EQ(V(b.row(4).ResidualX), 0.0);
    EXPECT_EQ(b.row(4).Marker, 0);
    EXPECT_EQ(b.row(4).MarkerClientData, nullptr);
    EXPECT_FALSE(ktc_VueSelectorExists(b.vc(), marker4));
    EXPECT_EQ(b.row(6).Marker, 0);
    EXPECT_EQ(ktc_VueSelectorCount(b.vc()), 6);
    EXPECT_EQ(b.m->FiducialCount, 8);
    // Six rows are still measured here, yet the delete leaves the frame unsolved.
    EXPECT_EQ(b.status(), "   Unsolved");
    double x, y;
    ASSERT_TRUE(b.scrolled(b.m->MainDisplay, &x, &y));
    EXPECT_EQ(x, 11.0) << "a row that is not current does not scroll";

    /* the current row deleted: the views go to its predicted position */
    ktc_CASelectRows(b.table(), rows, 1, nullptr); /* row 4, now current */
    ASSERT_EQ(b.m->CurrentFiducialRow, 4);
    // The first delete left row 4 unmeasured, so its flags are set by hand to give the second
    // delete a measured current row.
    b.row(4).ImageXDefined = b.row(4).ImageYDefined = 1;
    ktc_CADelete(b.table(), nullptr);
    const double *a = b.m->AutoMoveCoeffs;
    ASSERT_TRUE(b.scrolled(b.m->MainDisplay, &x, &y));
    // The views go to the prediction from the film position, not to the image position that the
    // row still holds.
    EXPECT_NEAR(x, a[0] * b.row(4).FilmX + a[1] * b.row(4).FilmY + a[2], 1e-6);
    EXPECT_NEAR(y, a[3] * b.row(4).FilmX + a[4] * b.row(4).FilmY + a[5], 1e-6);
}

TEST(FiducialTable, aColourEditRecoloursTheMarkerWithoutASolve)
{
    ViewBench b;
    typeAll(b);
    // This time the word has to survive: a colour has no part in the solve, so the edit must leave
    // the status text alone.
    koml_StringPartValueSet(b.m->FrameEditor.fiducialstatus, "stale", nullptr);
    ktc_CAPut(b.table(), 3, 1, "10 20 30", nullptr);
    EXPECT_EQ(V(b.row(3).Color[0]), 10.0);
    EXPECT_EQ(V(b.row(3).Color[2]), 30.0);
    double rgb[3];
    // The marker holds its own copy of the colour in the viewer, so the row and the marker are
    // checked separately.
    ASSERT_TRUE(ktc_VueSelectorColor(b.vc(), b.row(3).Marker, rgb));
    EXPECT_EQ(rgb[0], 10.0);
    EXPECT_EQ(rgb[1], 20.0);
    EXPECT_EQ(rgb[2], 30.0);
    EXPECT_EQ(b.status(), "stale");
    EXPECT_EQ(Bench::nz(ktc_CACellText(b.table(), 3, 1)), "10 20 30");
}

TEST(FiducialTable, editingAndDeletingLeakNothing)
{
    { ViewBench warm; }
    // Counted after a first bench has come and gone, so that blocks allocated once and kept are
    // not taken for leaks.
    int64_t live = ktc_HeapLiveBlocks();
    {
        // The inner scope ends the bench before the second count. The deleted rows are typed again
        // so that replaced markers are covered too.
        ViewBench b;
        typeAll(b);
        int32_t rows[] = {0, 1, 2};
        ktc_CASelectRows(b.table(), rows, 3, nullptr);
        ktc_CADelete(b.table(), nullptr);
        typeAll(b);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}

} // namespace
