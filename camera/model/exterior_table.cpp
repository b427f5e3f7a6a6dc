/*
 * The exterior orientation table "exteriorcellay": one row per block image
 * with the six initial exterior values, their standard deviations and
 * statuses, edited in place. Opening the table copies every image's frame
 * record into two process-wide working arrays (making the record where an
 * image has none); OK copies the arrays back, Cancel drops them.
 *
 * The arrays remember the block and the number of rows they were made
 * for: a second opening frees the first arrays, and the cell callbacks and
 * OK touch no row outside them and skip images that have gone since.
 */
#include "camera/model/editors.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/keui_cellarray.h"

#include <cstdio>
#include <cstring>

// Values 0 to 5 of a row are the initial exterior values and 6 to 11 their standard deviations.
// They fill table columns 2 to 13, and the six statuses follow in columns 14 to 19. The literal 14
// in the status code and the column count of 20 depend on these two sizes.
#define VALUES_PER_ROW 12
#define STATUS_PER_ROW 6

extern "C" {
// Both arrays are stored row by row, and the row is the image's index in the block. The Zo
// deviation of row 2 is value 2 * 12 + 6 + 2 = 32.
double *ExteriorTableValues = nullptr;
int32_t *ExteriorTableStatus = nullptr;
}

// OK compares this with its own block, so that values read from one block are not written into
// another.
static Warpinfo *tableBlock = nullptr;
// The number of images when the table was opened. It does not follow later changes of the block's
// ImageCount.
static int32_t tableRows = 0;

// A stored status number is used directly as the index here, so the order must agree with the
// EXTERIOR_STATUS values that PutExtStatus stores.
static const char *const statusTexts[3] = {"Initial", "Fixed", "Unknown"};

extern "C" int32_t ExteriorTableRowCount(void) { return ExteriorTableValues ? tableRows : 0; }

// Setting the pointers to null and the count to 0 also disables the cell callbacks: a table still
// on the screen holds the old array addresses, which no longer match, and its cells then read as
// empty or zero.
static void arraysFree(void)
{
    kmsc_HeapFree(ExteriorTableValues);
    kmsc_HeapFree(ExteriorTableStatus);
    ExteriorTableValues = nullptr;
    ExteriorTableStatus = nullptr;
    tableBlock = nullptr;
    tableRows = 0;
}

/* ---- cell callbacks ---- */

static int32_t GetExtText(void *info, int32_t row, int32_t column, char *buffer, int32_t size)
{
    Warpinfo *block = (Warpinfo *)info;
    if (!buffer || size < 1) return 1;
    // Emptied first, so that each early return below leaves an empty text and not old buffer
    // contents.
    buffer[0] = '\0';
    // The row is tested before the block is used. With no arrays the count is 0, so every row
    // stops here and the block pointer is not followed.
    if (row < 0 || row >= ExteriorTableRowCount()) return 1;
    Image_data *im = kbgm_ImageGet(block, row);
    if (!im) return 1;
    if (column == 0) {
        if (im->ImageName.string) kstr_GetRootPart(im->ImageName.string, buffer, size);
    } else if (column == 1) {
        snprintf(buffer, (size_t)size, "%d", (int)im->id);
    }
    return 1;
}

// Finds the array element behind a value column, or null. The info pointer is the array address
// given to the table at installation; it is compared with the current array before use, so a table
// installed for an earlier array gets null. Row 3, column 9 gives 3 * 12 + 7 = 43, the Yo
// deviation.
static double *valueCell(void *info, int32_t row, int32_t column)
{
    double *values = (double *)info;
    if (!values || values != ExteriorTableValues || row < 0 || row >= tableRows || column < 2 ||
        column >= 2 + VALUES_PER_ROW)
        return nullptr;
    return &values[(size_t)row * VALUES_PER_ROW + (size_t)(column - 2)];
}

// The same test and lookup for columns 14 to 19. Row 3, column 15 gives 3 * 6 + 1 = 19, the status
// of Yo.
static int32_t *statusCell(void *info, int32_t row, int32_t column)
{
    int32_t *status = (int32_t *)info;
    if (!status || status != ExteriorTableStatus || row < 0 || row >= tableRows || column < 14 ||
        column >= 14 + STATUS_PER_ROW)
        return nullptr;
    return &status[(size_t)row * STATUS_PER_ROW + (size_t)(column - 14)];
}

static int32_t GetExtValue(void *info, int32_t row, int32_t column, double *out)
{
    double *cell = valueCell(info, row, column);
    if (out) *out = cell ? *cell : 0.0;
    return 1;
}

// An edit changes the working array alone; the frame record gets it when getnewexterior runs. An
// edit outside the array is dropped, yet 1 is still returned.
static int32_t PutExtValue(void *info, int32_t row, int32_t column, double *in)
{
    double *cell = valueCell(info, row, column);
    if (cell && in) *cell = *in;
    return 1;
}

static int32_t GetExtStatus(void *info, int32_t row, int32_t column, char *out)
{
    int32_t *cell = statusCell(info, row, column);
    if (!out || !cell) return 1;
    // A status outside 0 to 2 has no text, and the output is then left as it came. No size is
    // passed in, so the caller's buffer must hold KEUI_CELL_TEXT_SIZE characters.
    if (*cell >= 0 && *cell < 3) snprintf(out, KEUI_CELL_TEXT_SIZE, "%s", statusTexts[*cell]);
    return 1;
}

// Text that matches neither of the first two choices, including null or empty text, is stored as
// unknown.
static int32_t PutExtStatus(void *info, int32_t row, int32_t column, const char *text)
{
    int32_t *cell = statusCell(info, row, column);
    if (!cell) return 1;
    const char *t = text ? text : "";
    if (t[0] && kstr_Eqnic(t, "Init", 1)) *cell = EXTERIOR_STATUS_INIT;
    else if (t[0] && kstr_Eqnic(t, "Fix", 1)) *cell = EXTERIOR_STATUS_FIXED;
    else *cell = EXTERIOR_STATUS_UNKNOWN;
    return 1;
}

// The choices come from the same statusTexts that GetExtStatus displays, so a chosen entry is a
// text PutExtStatus can read back.
static Kstr_StringList *GetExtStatusList(void *info, int32_t row, int32_t column, int32_t *out)
{
    Kerr_ErrorReport *lerr = nullptr;
    Kstr_StringList *list = kstr_StringToStringList(3, statusTexts, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (out) *out = 0;
    return list;
}

/* ---- the table ---- */

struct RotationTitles {
    // These titles belong to the two angle columns whose meaning depends on the rotation type:
    // columns 5 and 6, their deviations in 11 and 12, and their statuses in 17 and 18.
    const char *first, *second, *firstStd, *secondStd, *firstStatus, *secondStatus;
};

// Indexed by RotationType. For types 1 and 2 phi comes first, which matches the import, where
// rowAdd stores phi in slot 3 and omega in slot 4 for a nonzero type.
static const RotationTitles rotationTitles[3] = {
    {"Omega", "Phi", "Std. Om", "Std. Ph", "Sta. Om", "Sta. Ph"},
    {"Phi+", "Omega", "Std. Ph", "Std. Om", "Sta. Ph", "Sta. Om"},
    {"Phi-", "Omega", "Std. Ph", "Std. Om", "Sta. Ph", "Sta. Om"},
};

static void tableInstall(FrameModelInfo *model, Warpinfo *block, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Koml_Part *table = model->ExteriorTable.extparamcell;
    // A rotation type outside 0 to 2 takes the titles of type 0 and does not index past the array.
    int32_t r = model->RotationType >= 0 && model->RotationType < 3 ? model->RotationType : 0;
    const RotationTitles &t = rotationTitles[r];
    const char *doubleTitles[12] = {"Xo",      "Yo",      "Zo",        "",           "",          "Kappa",
                                    "Std. Xo", "Std. Yo", "Std. Zo",   t.firstStd,   t.secondStd, "Std. Ka"};
    doubleTitles[3] = t.first;
    doubleTitles[4] = t.second;
    static const int32_t doubleWidths[12] = {7, 7, 6, 5, 5, 5, 4, 4, 4, 4, 4, 4};
    const char *statusTitles[6] = {"Sta. Xo", "Sta. Yo", "Sta. Zo", t.firstStatus, t.secondStatus, "Sta. Ka"};
    // The parameter list below mixes types, so the callbacks are first assigned to typed
    // variables, where the compiler checks their signatures.
    Keui_GetTextCallback getText = GetExtText;
    Keui_GetDoubleCallback getValue = GetExtValue;
    Keui_PutDoubleCallback putValue = PutExtValue;
    Keui_GetListTextCallback getStatus = GetExtStatus;
    Keui_PutTextCallback putStatus = PutExtStatus;
    Keui_ValueListCallback statusList = GetExtStatusList;

    keui_CellArrayInstall(table);
    /* One setting of the whole table: values and deviations to three
     * decimals for positions and four for angles, then the statuses. */
#define VALUE_COLUMN(k) \
    "column", (int)(2 + (k)), "columntitle", doubleTitles[k], "columnwidth", doubleWidths[k], "columntype", \
        "double", "defaultcolumnformat", (k) % 6 < 3 ? "0.000" : "0.0000", "columnformat", \
        (k) % 6 < 3 ? "0.000" : "0.0000", "editflag", 1, "getcellvalue", getValue, "putcellvalue", putValue, \
        "cellinfo", (void *)ExteriorTableValues
// The cellinfo is the array's address at this moment, so the arrays must be allocated before the
// table is installed. STATUS_COLUMN(4) describes column 18.
#define STATUS_COLUMN(k) \
    "column", (int)(14 + (k)), "columntitle", statusTitles[k], "columnwidth", 4, "columntype", "valuelist", \
        "editflag", 1, "getcellvalue", getStatus, "putcellvalue", putStatus, "getcelllist", statusList, "cellinfo", \
        (void *)ExteriorTableStatus
    // Each "column" entry selects the column that the settings after it describe, so the order of
    // the pairs matters. The list ends with a null pointer, cast because a plain 0 would be passed
    // as an int.
    koml_SetParameters(
        table, err, "rowcount", (int)block->ImageCount, "columncount", 20, "rowtitle", "Row #", "nextedit", 1,
        "deleteenable", 0, "alwaysshowhorizontalscrollbar", 1, "alwaysshowverticalscrollbar", 1,
        /* name and id of the image */
        "column", 0, "columntitle", "Image Name", "columnwidth", 8, "columntype", "text", "columnjustify", "center",
        "editflag", 0, "getcellvalue", getText, "cellinfo", (void *)block,
        "column", 1, "columntitle", "Image ID", "columnwidth", 4, "columntype", "text", "columnjustify", "center",
        "editflag", 0, "getcellvalue", getText, "cellinfo", (void *)block,
        VALUE_COLUMN(0), VALUE_COLUMN(1), VALUE_COLUMN(2), VALUE_COLUMN(3), VALUE_COLUMN(4), VALUE_COLUMN(5),
        VALUE_COLUMN(6), VALUE_COLUMN(7), VALUE_COLUMN(8), VALUE_COLUMN(9), VALUE_COLUMN(10), VALUE_COLUMN(11),
        STATUS_COLUMN(0), STATUS_COLUMN(1), STATUS_COLUMN(2), STATUS_COLUMN(3), STATUS_COLUMN(4), STATUS_COLUMN(5),
        (void *)0);
#undef VALUE_COLUMN
#undef STATUS_COLUMN
}

/* ---- commands ---- */

extern "C" Kstr_StringList *editexterwithcellay(void *caller, void *clientData, int32_t argc, char **argv,
                                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        Warpinfo *block = (Warpinfo *)clientData;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet(block);
        if (!model || !block) return nullptr;
        int32_t n = block->ImageCount > 0 ? block->ImageCount : 0;

        /* a table opened again starts from the records, not from the last one */
        arraysFree();
        // An empty block still allocates one row, so that a null result means lack of memory;
        // tableRows stays 0 and no cell can reach that spare row.
        size_t values = sizeof(double) * VALUES_PER_ROW * (size_t)(n > 0 ? n : 1);
        size_t status = sizeof(int32_t) * STATUS_PER_ROW * (size_t)(n > 0 ? n : 1);
        ExteriorTableValues = (double *)kmsc_HeapMalloc(values);
        ExteriorTableStatus = (int32_t *)kmsc_HeapMalloc(status);
        // When just one allocation succeeded, arraysFree releases it too, leaving no half-open
        // table.
        if (!ExteriorTableValues || !ExteriorTableStatus) {
            arraysFree();
            KERR_RAISE(err, 2, nullptr, "Not enough memory for editing exterior parameters !");
            return nullptr;
        }
        // An image without a frame record keeps this zeroed row: zero values and status 0, shown
        // as "Initial".
        memset(ExteriorTableValues, 0, values);
        memset(ExteriorTableStatus, 0, status);
        tableBlock = block;
        tableRows = n;

        for (int32_t i = 0; i < n; i++) {
            Image_data *im = kbgm_ImageGet(block, i);
            // Skipping leaves the row in place, so row i stays image i for the callbacks and for
            // OK.
            if (!im) continue;
            Camera_Frame *frame = (Camera_Frame *)im->FrameInfo;
            if (!frame) {
                // The new record takes the model's current camera and is attached to the block at
                // once. Cancel drops only the working arrays, so the record remains.
                frame = FrameRecordMake(model, i, model->CurrentCamera, 1, &lerr);
                kerr_DeleteErrorReportEx(&lerr);
                if (!frame) continue;
                kbgm_ModelSet(block, i, frame);
            }
            for (int k = 0; k < 6; k++) {
                ExteriorTableValues[(size_t)i * VALUES_PER_ROW + k] = frame->InitExterior[k];
                ExteriorTableValues[(size_t)i * VALUES_PER_ROW + 6 + k] = frame->StandardDeviation[k];
                ExteriorTableStatus[(size_t)i * STATUS_PER_ROW + k] = frame->Status[k];
            }
        }

        // Reports from the unit fields and the display calls are dropped, so a failure there does
        // not stop the table from opening.
        koml_StringPartValueSet(model->ExteriorTable.extxy_units, block->RefUnits, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_StringPartValueSet(model->ExteriorTable.extz_units, block->RefZunits, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_StringPartValueSet(model->ExteriorTable.exta_units, block->AngUnits, &lerr);
        kerr_DeleteErrorReportEx(&lerr);

        tableInstall(model, block, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_DisplayFrame(model->ExteriorTable.frame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        keui_CAUpdateAll(model->ExteriorTable.extparamcell);
    } MEMORY_FAILURE_CATCH(err, "Not enough memory for editing exterior parameters !")
    return nullptr;
}

/* The frame editor's exterior parts show the image's record again. */
static void frameEditorExteriorRefresh(FrameModelInfo *model, Warpinfo *block)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (model->CurrentImage < 0 || model->CurrentImage >= block->ImageCount) return;
    Image_data *im = kbgm_ImageGet(block, model->CurrentImage);
    Camera_Frame *frame = im ? (Camera_Frame *)im->FrameInfo : nullptr;
    if (!frame) return;
    const FrameEditorParts &p = model->FrameEditor;
    Koml_Part *initial[6] = {p.initialx0, p.initialy0, p.initialz0, p.initialomega, p.initialphi, p.initialkappa};
    Koml_Part *weight[6] = {p.weightx0, p.weighty0, p.weightz0, p.weightomega, p.weightphi, p.weightkappa};
    Koml_Part *status[6] = {p.statusx0, p.statusy0, p.statusz0, p.statusomega, p.statusphi, p.statuskappa};
    for (int k = 0; k < 6; k++) {
        // Sixteen characters hold any 32-bit number: at most eleven with the sign, plus the
        // terminator.
        char text[16];
        koml_NumberPartValueSet(initial[k], frame->InitExterior[k], &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_NumberPartValueSet(weight[k], frame->StandardDeviation[k], &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        snprintf(text, sizeof text, "%d", (int)frame->Status[k]);
        koml_StringPartValueSet(status[k], text, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

extern "C" Kstr_StringList *getnewexterior(void *caller, void *clientData, int32_t argc, char **argv,
                                           Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Warpinfo *block = (Warpinfo *)clientData;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet(block);
        if (!model || !block) return nullptr;

        if (ExteriorTableValues && ExteriorTableStatus && tableBlock == block) {
            // The loop runs over the rows made at opening, so images added since then are left
            // alone.
            for (int32_t i = 0; i < tableRows; i++) {
                Image_data *im = kbgm_ImageGet(block, i);
                Camera_Frame *frame = im ? (Camera_Frame *)im->FrameInfo : nullptr;
                if (!frame) continue;
                // The old statuses must be examined before the next loop overwrites them. The
                // exterior solution is withdrawn only when all six were fixed and at least one is
                // now unknown. Changing Kappa from fixed to unknown does so; changing it to
                // initial does not, nor does a new unknown where another status was already not
                // fixed.
                int32_t allFixed = 1, anyUnknown = 0;
                for (int k = 0; k < 6; k++)
                    if (frame->Status[k] != EXTERIOR_STATUS_FIXED) allFixed = 0;
                for (int k = 0; k < 6; k++) {
                    frame->InitExterior[k] = ExteriorTableValues[(size_t)i * VALUES_PER_ROW + k];
                    frame->StandardDeviation[k] = ExteriorTableValues[(size_t)i * VALUES_PER_ROW + 6 + k];
                    frame->Status[k] = ExteriorTableStatus[(size_t)i * STATUS_PER_ROW + k];
                    if (frame->Status[k] == EXTERIOR_STATUS_UNKNOWN) anyUnknown = 1;
                }
                if (allFixed && anyUnknown) {
                    frame->ExteriorSolution = FALSE;
                    // The interior flag is passed on as it stands; only the exterior one is
                    // cleared.
                    kbgm_OrientationStatusSet(block, i, frame->InteriorSolution, FALSE);
                }
            }
        }
        // The arrays are freed even when they belong to another block and nothing was copied. A
        // second OK then finds no arrays and changes no record.
        arraysFree();
        // The editor reads the frame records, so this has to follow the copy.
        frameEditorExteriorRefresh(model, block);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Discards the edits by freeing the arrays without copying; the frame records are not touched.
extern "C" Kstr_StringList *freetmpextmemery(void *caller, void *clientData, int32_t argc, char **argv,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    arraysFree();
    return nullptr;
}
