/*
 * The fiducial table of the frame editor: the cell array
 * "warppropframe:fiducialcel" installed over the model's fiducial rows
 * (SetUpCellArray), and the table and cell callbacks that keep the rows,
 * the markers of the fiducial views and the interior orientation in step.
 *
 * The table holds no data of its own: every cell is read from and written
 * into the rows. Row indices that the table, its selection or its
 * exclusive column hand over are checked against FiducialCount before a
 * row is touched; the callbacks examine none of their host reports.
 */
#include "camera/model/interior.h"

#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/ksel.h"

#include <cmath>

// The one gate between an index from the table and the row array. With a FiducialCount of 4 it
// passes 0 to 3; -1, 4, a null model or a missing array give null, so a caller has only the result
// to test.
static FiducialRow *rowAt(FrameModelInfo *model, int32_t row)
{
    if (!model || row < 0 || row >= model->FiducialCount || !model->FiducialRows) return nullptr;
    return &model->FiducialRows[row];
}

// Both flags have to be 1. A row with just its X typed in counts as unmeasured and gets no marker
// until Y follows.
static int32_t rowIsMeasured(const FiducialRow *row) { return row->ImageXDefined == 1 && row->ImageYDefined == 1; }

/* The row's marker follows its measurement: made when it has none. */
static void markerFollow(FrameModelInfo *model, FiducialRow *row, int32_t index)
{
    // makeSelector stores the new marker in the row itself, so the next call for the same row
    // takes the move branch. The index goes along because the marker's label and client record are
    // built from it.
    if (!row->Marker) makeSelector(model, row, row->ImageX, row->ImageY, index);
    else moveSelector(model, row);
}

// Solves first and repaints afterwards, since the residual columns are read straight from the
// rows. The whole table is redrawn because a change in one fiducial can alter the residuals of the
// others.
static void solveAndRedraw(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    FiducialSolve(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    keui_CAUpdateAll(model->FrameEditor.fiducialcel);
}

// Makes the first selected row the current one and brings the views to its measurement. An
// unmeasured row becomes current too, but the views stay where they are.
static void selectCallback(Koml_Part *table, Ksel_Selection *selection, void *info)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)info;
        if (!model) return;
        int32_t first = ksel_SelectionFirst(selection);
        FiducialRow *row = rowAt(model, first);
        if (row && rowIsMeasured(row)) viewerToPoint(model, row->ImageX, row->ImageY, "file");
        keui_CASetExclusiveRow(model->FrameEditor.fiducialcel, 0, first, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Kept equal to the table's exclusive row: exclusiveCallback compares against this field
        // to tell a real change from a repeat.
        model->CurrentFiducialRow = first;
    } MEMORY_FAILURE_SHOW("Out of memory")
}

// Follow-up to an edited cell. PutFiducialValue only writes the number into the row; the marker
// and the solution are brought into line here.
static void updateCallback(int32_t row, int32_t column, void *info)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)info;
        // The zeros matter: if the query stores nothing, the range test below turns the row away
        // and no work is done.
        int32_t rowCount = 0, columnCount = 0;
        if (!model) return;
        koml_GetValues(model->FrameEditor.fiducialcel, &lerr, "rowcount", &rowCount, "columncount", &columnCount,
                       (void *)0);
        kerr_DeleteErrorReportEx(&lerr);
        FiducialRow *r = rowAt(model, row);
        // Columns 0 and 1, the current-row mark and the colour, have no part in the solution, so
        // they end here without a solve.
        if (!r || row >= rowCount || column < 2 || column >= columnCount) return;
        // Typing X into an empty row still solves but makes no marker; the Y that completes the
        // pair does.
        if ((column == 2 || column == 3) && rowIsMeasured(r)) markerFollow(model, r, row);
        solveAndRedraw(model);
    } MEMORY_FAILURE_SHOW("Out of memory")
}

static void exclusiveCallback(void *info)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)info;
        if (!model) return;
        int32_t row = keui_CAGetExclusiveRow(model->FrameEditor.fiducialcel, 0, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // A negative index means no current row. A row equal to the stored one is ignored so that
        // the views do not jump back after the user has panned away.
        if (row < 0 || row == model->CurrentFiducialRow) return;
        // Stored before the scroll, because scrollToPosition is handed only the model and not the
        // row.
        model->CurrentFiducialRow = row;
        scrollToPosition(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    } MEMORY_FAILURE_SHOW("Out of memory")
}

// Deleting takes away measurements, not rows: FiducialCount, the film coordinates and the colours
// stay as they are, and a cleared row can be measured again.
static void deleteCallback(void *info)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)info;
        Ksel_Selection *selection = nullptr;
        int32_t currentDeleted = 0;
        if (!model) return;
        koml_GetValues(model->FrameEditor.fiducialcel, &lerr, "selection", &selection, (void *)0);
        kerr_DeleteErrorReportEx(&lerr);
        for (int32_t i = 0; i < model->FiducialCount; i++) {
            if (!ksel_SelectionIsSet(selection, i)) continue;
            FiducialRow *row = &model->FiducialRows[i];
            /* the measurement goes, its values stay for the next edit */
            FiducialMarkerDrop(model, row);
            // With the flags at 0, GetFiducialValue reports both image cells as undefined,
            // whatever numbers are still stored behind them.
            row->ImageXDefined = 0;
            row->ImageYDefined = 0;
            // The residual columns are always reported as defined, so an old residual would stay
            // on show if it were not zeroed.
            row->ResidualX = 0.0;
            row->ResidualY = 0.0;
            if (i == model->CurrentFiducialRow) currentDeleted = 1;
        }
        setAutoMoveCoeffs(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Done after the loop, so that a deletion of many rows scrolls once and with the
        // coefficients set just above.
        if (currentDeleted) {
            scrollToPosition(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        solveAndRedraw(model);
    } MEMORY_FAILURE_SHOW("Out of memory")
}

// Nothing needs preparing: each pasted value goes directly into its row, and multiPutEnd does the
// rest.
static void multiPutStart(Koml_Part *table, void *info) {}

// The callback is not told which cells were pasted, so it goes over the rows and lets the marker
// of each measured one follow.
static void multiPutEnd(Koml_Part *table, void *info)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)info;
        int32_t rowCount = 0;
        if (!model) return;
        koml_GetValues(model->FrameEditor.fiducialcel, &lerr, "rowcount", &rowCount, (void *)0);
        kerr_DeleteErrorReportEx(&lerr);
        // Bounded by both counts: a table of 8 rows over 4 fiducials visits rows 0 to 3.
        for (int32_t i = 0; i < rowCount && i < model->FiducialCount; i++) {
            FiducialRow *row = &model->FiducialRows[i];
            if (rowIsMeasured(row)) markerFollow(model, row, i);
        }
        /* a paste of many cells solves once, at its end */
        solveAndRedraw(model);
    } MEMORY_FAILURE_SHOW("Out of memory")
}

// The result tells whether the cell has a value. An undefined cell or an unknown row leaves 0.0 in
// the output and answers 0.
static int32_t GetFiducialValue(void *info, int32_t row, int32_t column, double *value)
{
    FiducialRow *r = rowAt((FrameModelInfo *)info, row);
    if (!value) return 0;
    *value = 0.0;
    if (!r) return 0;
    switch (column) {
    case 2: if (r->ImageXDefined == 1) *value = r->ImageX; return r->ImageXDefined;
    case 3: if (r->ImageYDefined == 1) *value = r->ImageY; return r->ImageYDefined;
    case 4: if (r->FilmXDefined == 1) *value = r->FilmX; return r->FilmXDefined;
    case 5: if (r->FilmYDefined == 1) *value = r->FilmY; return r->FilmYDefined;
    case 6: *value = r->ResidualX; return 1;
    case 7: *value = r->ResidualY; return 1;
    default: return 0;
    }
}

// Stores image X and Y only. It is installed on columns 4 to 7 as well, where a write falls
// through both branches. The answer is 1 even when the value was dropped.
static int32_t PutFiducialValue(void *info, int32_t row, int32_t column, double *value)
{
    FiducialRow *r = rowAt((FrameModelInfo *)info, row);
    /* a value that is no number is not a measurement */
    if (!r || !value || !std::isfinite(*value)) return 1;
    // The flag is tested besides the number because deletion keeps the number: with 120.5 left
    // over from a deleted measurement, typing 120.5 again must still define the cell.
    if (column == 2 && (r->ImageXDefined == 0 || r->ImageX != *value)) {
        r->ImageX = *value;
        r->ImageXDefined = 1;
    } else if (column == 3 && (r->ImageYDefined == 0 || r->ImageY != *value)) {
        r->ImageY = *value;
        r->ImageYDefined = 1;
    }
    return 1;
}

// Writes four doubles, so the buffer needs room for four. An unknown row gives zeros in the first
// three.
static int32_t GetColor(void *info, int32_t row, int32_t column, double *value)
{
    FiducialRow *r = rowAt((FrameModelInfo *)info, row);
    if (!value) return 1;
    for (int k = 0; k < 3; k++) value[k] = r ? r->Color[k] : 0.0;
    value[3] = 1.0;
    return 1;
}

static int32_t PutColor(void *info, int32_t row, int32_t column, double *value)
{
    Kerr_ErrorReport *lerr = nullptr;
    FrameModelInfo *model = (FrameModelInfo *)info;
    FiducialRow *r = rowAt(model, row);
    if (!r || !value) return 1;
    for (int k = 0; k < 3; k++) r->Color[k] = value[k];
    // An existing marker is recoloured at once. A row without one needs nothing more, as
    // makeSelector takes the colour from the row.
    if (r->Marker) {
        kvue_SelectorSetColor(model->ViewerConnection, r->Marker, r->Color[0], r->Color[1], r->Color[2], &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    return 1;
}

// Binds the table to the model. The bare model pointer is the client data of the callbacks and
// cells, so the model has to outlive the table's use of them.
extern "C" void SetUpCellArray(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    Koml_Part *table = model->FrameEditor.fiducialcel;
    void *m = model;
    // The parameter call is variadic and converts nothing, so each function pointer is given its
    // exact callback type first, here by typed variables and below by casts.
    Keui_GetDoubleCallback getValue = GetFiducialValue, getColor = GetColor;
    Keui_PutDoubleCallback putValue = PutFiducialValue, putColor = PutColor;

    keui_CellArrayInstall(table);
    // Names and values come in pairs up to the closing null pointer. Each "column" entry picks the
    // column that the entries after it describe, so their order counts.
    koml_SetParameters(
        table, &lerr, "rowcount", (int)model->FiducialCount, "columncount", 8, "alwaysshowverticalscrollbar", 1,
        "alwaysshowhorizontalscrollbar", 1, "rowtitle", "Point #", "nextedit", 2, "deleteenable", 1,
        "deletecallback", (Keui_InfoCallback)deleteCallback, "deleteinfo", m, "selectcallback",
        (Keui_SelectCallback)selectCallback, "selectinfo", m, "updatecallback", (Keui_UpdateCallback)updateCallback,
        "updateinfo", m, "exclusivechangecallback", (Keui_InfoCallback)exclusiveCallback, "exclusivechangeinfo", m,
        "multiputstartcallback", (Keui_MultiPutCallback)multiPutStart, "multiputendcallback",
        (Keui_MultiPutCallback)multiPutEnd, "multiputinfo", m,
        /* column 0: the exclusive (current) row */
        "column", 0, "columntitle", ">", "columnwidth", 1, "columntype", "exclusive", "editflag", 1, "cellinfo", m,
        /* column 1: the marker colour */
        "column", 1, "columntitle", "Color", "columnwidth", 3, "columntype", "color", "columnformat", "default",
        "editflag", 1, "getcellvalue", getColor, "putcellvalue", putColor, "cellinfo", m,
        /* columns 2 and 3: the measured image position */
        "column", 2, "columntitle", "Image X", "columnwidth", 7, "columntype", "double", "defaultcolumnformat",
        "0.000", "columnformat", "0.000", "editflag", 1, "getcellvalue", getValue, "putcellvalue", putValue,
        "cellinfo", m, "column", 3, "columntitle", "Image Y", "columnwidth", 7, "columntype", "double",
        "defaultcolumnformat", "0.000", "columnformat", "0.000", "editflag", 1, "getcellvalue", getValue,
        "putcellvalue", putValue, "cellinfo", m,
        /* columns 4 and 5: the calibrated film position */
        "column", 4, "columntitle", "Film X", "columnwidth", 7, "columntype", "double", "defaultcolumnformat",
        "0.000", "columnformat", "0.000", "editflag", 0, "getcellvalue", getValue, "putcellvalue", putValue,
        "cellinfo", m, "column", 5, "columntitle", "Film Y", "columnwidth", 7, "columntype", "double",
        "defaultcolumnformat", "0.000", "columnformat", "0.000", "editflag", 0, "getcellvalue", getValue,
        "putcellvalue", putValue, "cellinfo", m,
        /* columns 6 and 7: the residuals of the last solve, pixels */
        "column", 6, "columntitle", "Residual X", "columnwidth", 6, "columntype", "double", "defaultcolumnformat",
        "0.000", "columnformat", "0.000", "editflag", 0, "getcellvalue", getValue, "putcellvalue", putValue,
        "cellinfo", m, "column", 7, "columntitle", "Residual Y", "columnwidth", 6, "columntype", "double",
        "defaultcolumnformat", "0.000", "columnformat", "0.000", "editflag", 0, "getcellvalue", getValue,
        "putcellvalue", putValue, "cellinfo", m, (void *)0);
    if (lerr) KERR_RAISE(err, 2, lerr, "Error setting CellArray parameters");
}
