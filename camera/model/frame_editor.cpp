/*
 * The frame editor "warppropframe": one block image at a time with its file,
 * camera, interior orientation (fiducial table or pixel size) and initial
 * exterior orientation. Whatever is on screen is written back into the
 * image's Camera_Frame before the editor moves to another image or closes
 * with OK; a number field that holds no number is refused with the
 * runtime's report, and then nothing is written, the editor neither moves
 * nor closes. Other reports of the host calls are not examined: the editor
 * fills what it can.
 */
#include "camera/model/editors.h"
#include "camera/model/entries.h"
#include "camera/model/interior.h"
#include "camera/triangulation/tri_integration.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/framestack.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kfio_search.h"
#include "host/hostcore/kfnp.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/keci.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_timer.h"
#include "host/scriptui/koml.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves frame data between three places: each image's Camera_Frame in the block, the
// FrameModelInfo with its working fiducial rows, and the dialog parts. SetPropertyPartValues
// carries record to model to screen, and GetPropertyPartValues carries screen and rows back to the
// record, so a move to another image must run them as Get, change of CurrentImage, then Set.
// FrameEditorDisplay prepares the dialog once and ends in the same Set. Commands from the dialog
// enter through FrameEditorCommand, which finds the model through the block. Host reports are
// mostly deleted on the spot, while a refusal to apply is handed to the caller.
#define STATUS_FIXED 1
#define STATUS_UNKNOWN 2

// Lets the copy loops treat a missing table as one with zero columns, so one bound check covers
// both the absent and the short table.
static int32_t columnCount(const Kgda_BaseData *a) { return a ? a->columns : 0; }

/* The pixel size in microns of a solved ImageToFilm, (0, 0) without one. */
static void solvedPixelSize(const Camera_Frame *frame, double *x, double *y)
{
    *x = 0.0;
    *y = 0.0;
    // The caller compares against (0, 0) when nothing is solved, so a typed size then counts as a
    // change.
    if (!frame->InteriorSolution || !frame->ImageToFilm || !frame->ImageToFilm->Coefficients) return;
    *x = KGDA_F64(frame->ImageToFilm->Coefficients, 0, 0) * 1000.0;
    *y = KGDA_F64(frame->ImageToFilm->Coefficients, 1, 1) * -1000.0;
}

// Shows text as far as possible: a part the dialog does not have is skipped, and a report from the
// host is dropped so that the remaining fields still get filled.
static void textShow(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (part) koml_StringPartValueSet(part, text, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* The items of the option parts, in script order: a choice made in the
 * dialog gives the item's text as the value, the editor writes the number. */
static const char *const kFiducialTypeItems[] = {"Right", "Down", "Left", "Up", nullptr};
// The position of each text is the number kept in Camera_Frame::Status, so the order must agree
// with STATUS_FIXED (1) and STATUS_UNKNOWN (2).
static const char *const kStatusItems[] = {"Initial", "Fixed", "Unknown", nullptr};

/* Shows the item `index` of an option part (items as `items`); an index
 * outside the items is shown as its number. */
static void itemShow(Koml_Part *part, const char *const *items, int32_t index)
{
    int32_t count = 0;
    while (items[count]) count++;
    char text[32];
    snprintf(text, sizeof text, "%d", (int)index);
    // Status 1 is shown as "Fixed", but 7 is shown as "7". Since optionRead reads digits back as a
    // number, a value outside the items survives being shown and written back unchanged.
    textShow(part, index >= 0 && index < count ? items[index] : text);
}

/* The integer value of an option part: its text read as a number, else the
 * position of the text among `items`; 0 when it is neither. */
static int32_t optionRead(Koml_Part *part, const char *const *items)
{
    Kerr_ErrorReport *lerr = nullptr;
    // The text belongs to this function once it is returned and is released below, after the
    // comparison with the items.
    char *text = part ? koml_StringPartValueGet(part, &lerr) : nullptr;
    kerr_DeleteErrorReportEx(&lerr);
    int32_t v = 0;
    if (text) {
        char *end = nullptr;
        long number = strtol(text, &end, 10);
        // strtol leaves end at the start of the text when it finds no number. "2" therefore gives
        // 2 directly, while "Unknown" falls through to the search and also gives 2.
        if (end != text) v = (int32_t)number;
        else
            for (int32_t k = 0; items[k]; k++)
                if (strcmp(text, items[k]) == 0) v = k;
    }
    kmsc_HeapFree(text);
    return v;
}

// Turns a part on or off; parts missing from the dialog are skipped, so callers need not test
// them.
static void enableSet(Koml_Part *part, int32_t on)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!part) return;
    if (on) koml_PartEnable(part, &lerr);
    else koml_PartDisable(part, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Fits the fiducial table to FiducialCount, selects its first row and redraws it. Call it after
// the rows and their count are in place, because the count is read here.
static void tableRestart(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    Koml_Part *table = model->FrameEditor.fiducialcel;
    if (table) {
        koml_SetValues(table, &lerr, "rowcount", (int)model->FiducialCount, (void *)0);
        kerr_DeleteErrorReportEx(&lerr);
        keui_CASetExclusiveRow(table, 0, 0, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        keui_CAUpdateAll(table);
    }
    // Reset even when there is no table part, so that the current row does not keep an index from
    // a longer fiducial list.
    model->CurrentFiducialRow = 0;
}

// Fills the dialog from the current image's record and brings the model along: current camera,
// fiducial rows or pixel size. An image without a record gets a new one, which is handed to the
// block at the end. Unless there is a block, at least one image and an image at the current index,
// nothing is touched.
extern "C" void SetPropertyPartValues(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model || !model->Block || model->ImageCount < 1) return;
    FrameEditorParts *p = &model->FrameEditor;
    int32_t current = model->CurrentImage;
    Image_data *im = kbgm_ImageGet(model->Block, current);
    if (!im) return;
    char name[128] = "";
    char title[160];

    // The arrows follow the position in the block. With three images, index 0 allows only next,
    // index 1 both and index 2 only previous; a single image allows neither.
    if (model->ImageCount < 2) {
        enableSet(p->previmg, 0);
        enableSet(p->nextimg, 0);
    } else if (current == 0) {
        enableSet(p->previmg, 0);
        enableSet(p->nextimg, 1);
    } else if (current < model->ImageCount - 1) {
        enableSet(p->previmg, 1);
        enableSet(p->nextimg, 1);
    } else {
        enableSet(p->previmg, 1);
        enableSet(p->nextimg, 0);
    }

    if (im->ImageName.string) kstr_GetNamePart(im->ImageName.string, name, (int32_t)sizeof name);
    snprintf(title, sizeof title, "Frame Editor (%s)", name);
    if (p->frame) keui_FrameSetTitle(p->frame, title, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    textShow(p->sourcefilename, name);

    // The file is looked up each time the image is shown, so ImageIsOnline follows the disk and
    // not an earlier state. The views below and the search for offline images in attachImage both
    // rely on this flag.
    int32_t exists = im->ImageName.string ? kfio_FileExists(im->ImageName.string, &lerr) : 0;
    kerr_DeleteErrorReportEx(&lerr);
    if (!exists) {
        // Attaching is offered only while the file cannot be found.
        enableSet(p->attachb, 1);
        im->ImageIsOnline = FALSE;
        im->PyramidExist = FALSE;
    } else {
        enableSet(p->attachb, 0);
        im->ImageIsOnline = TRUE;
    }
    textShow(p->sensortypename, kbgm_ModelnameGet(model->Block));

    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(model->Block, current);
    Camera_Frame *made = nullptr;
    if (!frame) {
        // The new record starts from the camera used last. It stays local in `made` until the
        // fields are filled; if it cannot be made, the remaining fields are left as they are.
        made = FrameRecordMake(model, current, model->CurrentCamera, 0, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (!made) return;
        frame = made;
    } else if (frame->CameraIndex == -1) {
        // An index of -1 marks a record without a camera. It takes the current one, and the
        // fiducials are set up for that camera before the record's parameters are reset.
        frame->CameraIndex = model->CurrentCamera;
        InitFiducials(model, model->CurrentCamera, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        resetInitializeParameters(frame, model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    } else {
        // Here the record decides: its camera becomes the model's current one, so moving through
        // the block changes the camera along with the image.
        model->CurrentCamera = frame->CameraIndex;
        InitFiducials(model, model->CurrentCamera, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    if (model->CurrentCamera >= 0 && model->CurrentCamera < model->CameraCount)
        textShow(p->cameraoption, model->Cameras[model->CurrentCamera].CameraName.string);

    if (model->CameraType == 0) {
        int32_t n = model->FiducialCount;
        // The rows and the record's tables may differ in length. Only columns present in
        // ImageFiducials are copied, and the other tables are checked one by one because each may
        // be shorter still.
        if (n > columnCount(frame->ImageFiducials)) n = columnCount(frame->ImageFiducials);
        int32_t nf = columnCount(frame->FilmFiducials), nc = columnCount(frame->FiducialColors),
                nd = columnCount(frame->FiducialDefined);
        for (int32_t i = 0; i < n; i++) {
            FiducialRow *row = &model->FiducialRows[i];
            row->ImageX = KGDA_F64(frame->ImageFiducials, 0, i);
            row->ImageY = KGDA_F64(frame->ImageFiducials, 1, i);
            if (i < nf) {
                row->FilmX = KGDA_F64(frame->FilmFiducials, 0, i);
                row->FilmY = KGDA_F64(frame->FilmFiducials, 1, i);
            }
            if (i < nc)
                for (int c = 0; c < 3; c++) row->Color[c] = KGDA_F64(frame->FiducialColors, c, i);
            if (i < nd) {
                // The flags are bytes in four runs of nd columns: image x, image y, film x, film
                // y. With nd = 8, fiducial 2 has its flags at 2, 10, 18 and 26.
                const uint8_t *flags = (const uint8_t *)frame->FiducialDefined->data;
                row->ImageXDefined = flags[0 * nd + i];
                row->ImageYDefined = flags[1 * nd + i];
                row->FilmXDefined = flags[2 * nd + i];
                row->FilmYDefined = flags[3 * nd + i];
            }
            // Residuals are not read from the record, so they are cleared to keep those of the
            // image shown before from standing beside this one's coordinates.
            row->ResidualX = row->ResidualY = 0.0;
        }
        tableRestart(model);
        itemShow(p->fiducialtype, kFiducialTypeItems, frame->FiducialOrientation);
        if (frame->InteriorSolution) {
            // Only the effect of the call is wanted here; the string list it returns is released
            // at once.
            kstr_StringListDelete(setmanualsolve(nullptr, model->Block, 0, nullptr, &lerr));
            kerr_DeleteErrorReportEx(&lerr);
        } else {
            // The unsolved texts go up before FiducialSolve is tried, so that they cannot
            // overwrite anything it shows.
            textShow(p->fiducialstatus, "   Unsolved");
            textShow(p->fiducialerror, " ");
            FiducialSolve(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
    } else {
        // Without a solution the model's pixel size stays as it was, so the size used for the
        // previous image is offered again for this one.
        if (frame->InteriorSolution) solvedPixelSize(frame, &model->PixelSizeX, &model->PixelSizeY);
        PartNumberShow(p->cellsizex, model->PixelSizeX);
        PartNumberShow(p->cellsizey, model->PixelSizeY);
    }

    /* the switch of the views is a toggle: anything but 1 is off */
    const double views = PartNumberRead(p->viewerselect, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (p->viewerselect && views == 1.0) {
        if (im->ImageIsOnline) {
            displayviewer(model, im->ImageName.string, &lerr);
        } else {
            // An offline image has nothing to display, so the switch itself is set back to 0 and
            // the views are closed.
            PartNumberShow(p->viewerselect, 0.0);
            SetViewerOff(model, &lerr);
        }
        kerr_DeleteErrorReportEx(&lerr);
    } else {
        // With the views off, the tools for picking and moving fiducials are disabled too.
        enableSet(p->fidselect, 0);
        enableSet(p->fidcreate, 0);
        enableSet(p->retaintool, 0);
        enableSet(p->automove, 0);
        enableSet(p->contrasttool1, 0);
    }

    // The three arrays share one order, x0, y0, z0, omega, phi, kappa, which is also the order of
    // InitExterior, StandardDeviation and Status in the record. GetPropertyPartValues uses the
    // same order when it writes back.
    Koml_Part *initial[6] = {p->initialx0, p->initialy0, p->initialz0, p->initialomega, p->initialphi, p->initialkappa};
    Koml_Part *weight[6] = {p->weightx0, p->weighty0, p->weightz0, p->weightomega, p->weightphi, p->weightkappa};
    Koml_Part *status[6] = {p->statusx0, p->statusy0, p->statusz0, p->statusomega, p->statusphi, p->statuskappa};
    for (int k = 0; k < 6; k++) {
        PartNumberShow(initial[k], frame->InitExterior[k]);
        PartNumberShow(weight[k], frame->StandardDeviation[k]);
        itemShow(status[k], kStatusItems, frame->Status[k]);
    }
    // The common status part starts at "Initial" for each image, whatever the six statuses are. It
    // is a means of setting them and not a summary.
    itemShow(p->statusall, kStatusItems, 0);

    // The block gets the new record only now, when it has been shown in full.
    // GetPropertyPartValues looks the record up in the block and returns early when there is none,
    // so without this step the typed values would be lost.
    if (made) kbgm_ModelSet(model->Block, current, made);
}

/* Overwrites the first three (four with four or more rows) fiducial rows
 * with the image corners at pixel size px x py microns and solves. */
static void pixelSizeApply(FrameModelInfo *model, Camera_Frame *frame, const Image_data *im, double px, double py)
{
    Kerr_ErrorReport *lerr = nullptr;
    // Fewer than three rows cannot hold enough corners, so the array is replaced by one of four.
    // With 2 rows before, those two are copied and the others start as zeros. Failing memory
    // leaves the old array and count in force.
    if (model->FiducialCount < 3) {
        FiducialRow *rows = (FiducialRow *)kmsc_HeapMalloc(4 * sizeof *rows);
        if (!rows) return;
        memset(rows, 0, 4 * sizeof *rows);
        if (model->FiducialRows && model->FiducialCount > 0)
            memcpy(rows, model->FiducialRows, (size_t)model->FiducialCount * sizeof *rows);
        // Released only after its rows were copied and the new array exists, so FiducialRows stays
        // valid throughout.
        kmsc_HeapFree(model->FiducialRows);
        model->FiducialRows = rows;
        model->FiducialCount = 4;
    }
    double w = im->ImageColumns, h = im->ImageRows;
    // Half the image extent in millimetres: 0.0005 is one half times 0.001 mm per micron. For 1001
    // columns at 10 microns, hx = 1000 * 0.0005 * 10 = 5 mm, so the film runs from -5 to 5 mm
    // across 1000 pixel steps.
    double hx = (w - 1) * 0.0005 * px, hy = (h - 1) * 0.0005 * py;
    // Each row holds image x, image y, film x, film y. Image rows count downwards while film y
    // points up, so the top corners get +hy and the bottom ones -hy. This is also why
    // solvedPixelSize negates the y coefficient.
    const double corners[4][4] = {
        {0, 0, -hx, hy}, {w - 1, 0, hx, hy}, {w - 1, h - 1, hx, -hy}, {0, h - 1, -hx, -hy}};
    // Three corners do not lie on one line and are enough to fix an affine mapping; the fourth is
    // used when a row exists for it. Fiducials after these keep their values.
    int32_t n = model->FiducialCount >= 4 ? 4 : 3;
    int32_t ni = columnCount(frame->ImageFiducials), nf = columnCount(frame->FilmFiducials),
            nd = columnCount(frame->FiducialDefined);
    for (int32_t i = 0; i < n; i++) {
        FiducialRow *row = &model->FiducialRows[i];
        row->ImageX = corners[i][0];
        row->ImageY = corners[i][1];
        row->FilmX = corners[i][2];
        row->FilmY = corners[i][3];
        row->ImageXDefined = row->ImageYDefined = row->FilmXDefined = row->FilmYDefined = 1;
        // Model row and record are kept equal, but a record table may have fewer columns than
        // there are rows, so each write is bounded by its own table.
        if (i < ni) {
            KGDA_F64(frame->ImageFiducials, 0, i) = row->ImageX;
            KGDA_F64(frame->ImageFiducials, 1, i) = row->ImageY;
        }
        if (i < nf) {
            KGDA_F64(frame->FilmFiducials, 0, i) = row->FilmX;
            KGDA_F64(frame->FilmFiducials, 1, i) = row->FilmY;
        }
        if (i < nd) {
            uint8_t *flags = (uint8_t *)frame->FiducialDefined->data;
            for (int c = 0; c < 4; c++) flags[c * nd + i] = 1;
        }
    }
    // Runs after the corners stand in both the rows and the record, so the solution is asked for
    // with the new coordinates in place.
    kstr_StringListDelete(setmanualsolve(nullptr, model->Block, 0, nullptr, &lerr));
    kerr_DeleteErrorReportEx(&lerr);
    model->PixelSizeX = px;
    model->PixelSizeY = py;
}

// Writes the dialog back into the current image's record in two phases: first the numbers are
// read, then the record is changed. A report in *err means that the record is untouched. A missing
// image or record is no error; the function then returns quietly.
extern "C" void GetPropertyPartValues(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model || !model->Block) return;
    FrameEditorParts *p = &model->FrameEditor;
    int32_t current = model->CurrentImage;
    // An index outside the block falls back to the first image.
    if (current < 0 || current >= model->ImageCount) current = 0;
    Image_data *im = kbgm_ImageGet(model->Block, current);
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(model->Block, current);
    if (!im || !frame) return;

    /* Every number is read before anything is written: a field that holds
     * no number leaves the record, its fiducials and statuses as they
     * were. The twelve exterior values first, then the pixel size. */
    Koml_Part *const numbers[14] = {p->initialx0,    p->initialy0,   p->initialz0, p->initialomega, p->initialphi,
                                    p->initialkappa, p->weightx0,    p->weighty0,  p->weightz0,     p->weightomega,
                                    p->weightphi,    p->weightkappa, p->cellsizex, p->cellsizey};
    double read[14] = {0.0};
    // For camera type 0 the two pixel size fields take no part, so whatever they hold cannot block
    // the write.
    const int32_t count = model->CameraType == 0 ? 12 : 14;
    for (int32_t k = 0; k < count; k++) {
        read[k] = PartNumberRead(numbers[k], &lerr);
        if (lerr) {
            // The cause is passed on inside the new report, so it is not deleted here.
            KERR_RAISE(err, 2, lerr, "Nothing was applied");
            return;
        }
    }

    if (model->CameraType == 0) {
        int32_t n = model->FiducialCount;
        int32_t ni = columnCount(frame->ImageFiducials), nf = columnCount(frame->FilmFiducials),
                nc = columnCount(frame->FiducialColors), nd = columnCount(frame->FiducialDefined);
        for (int32_t i = 0; i < n; i++) {
            const FiducialRow *row = &model->FiducialRows[i];
            // The loop runs over the rows of the table on screen; those beyond a record table's
            // columns have no place there and are passed over.
            if (i < ni) {
                KGDA_F64(frame->ImageFiducials, 0, i) = row->ImageX;
                KGDA_F64(frame->ImageFiducials, 1, i) = row->ImageY;
            }
            if (i < nf) {
                KGDA_F64(frame->FilmFiducials, 0, i) = row->FilmX;
                KGDA_F64(frame->FilmFiducials, 1, i) = row->FilmY;
            }
            if (i < nc)
                for (int c = 0; c < 3; c++) KGDA_F64(frame->FiducialColors, c, i) = row->Color[c];
            if (i < nd) {
                uint8_t *flags = (uint8_t *)frame->FiducialDefined->data;
                flags[0 * nd + i] = (uint8_t)row->ImageXDefined;
                flags[1 * nd + i] = (uint8_t)row->ImageYDefined;
                flags[2 * nd + i] = (uint8_t)row->FilmXDefined;
                flags[3 * nd + i] = (uint8_t)row->FilmYDefined;
            }
        }
        frame->FiducialOrientation = optionRead(p->fiducialtype, kFiducialTypeItems);
    } else {
        double px = read[12], py = read[13], cx, cy;
        solvedPixelSize(frame, &cx, &cy);
        // Both sizes must differ from zero, and at least one must differ from the solved size by
        // more than 1e-6 microns. An unchanged 15 by 15 thus causes no new solution, and real
        // fiducials are not replaced by corners merely because OK was pressed.
        if (fabs(px) > 1e-5 && fabs(py) > 1e-5 && (fabs(px - cx) > 1e-6 || fabs(py - cy) > 1e-6))
            pixelSizeApply(model, frame, im, px, py);
    }

    Koml_Part *status[6] = {p->statusx0, p->statusy0, p->statusz0, p->statusomega, p->statusphi, p->statuskappa};
    // allFixed describes the statuses before this write and anyUnknown those after it, so the old
    // status has to be tested before it is overwritten in the loop.
    int32_t allFixed = 1, anyUnknown = 0;
    for (int k = 0; k < 6; k++) {
        // A part missing from the dialog was never typed into, so its record value is kept and the
        // placeholder read for it is ignored.
        if (numbers[k]) frame->InitExterior[k] = read[k];
        if (numbers[6 + k]) frame->StandardDeviation[k] = read[6 + k];
        if (frame->Status[k] != STATUS_FIXED) allFixed = 0;
        if (status[k]) frame->Status[k] = optionRead(status[k], kStatusItems);
        if (frame->Status[k] == STATUS_UNKNOWN) anyUnknown = 1;
    }
    // Six fixed values of which one is now unknown no longer describe a known exterior, so the
    // solution is withdrawn. Going from all "Fixed" to kappa "Unknown" clears it; going from
    // "Initial" to "Unknown" does not.
    if (allFixed && anyUnknown) frame->ExteriorSolution = FALSE;
    // Comes last, so the block receives the flags as they are after the changes above.
    kbgm_OrientationStatusSet(model->Block, current, frame->InteriorSolution, frame->ExteriorSolution);
}

/* ---- entry point and dialog commands ---- */

/* "Set Status": the status a person chooses there is shown in all six
 * status parts at once; OK or a move to another image applies them as if
 * each had been chosen. Choosing the status it already shows counts too. */
static int32_t statusAllChosen(Koml_Part *, void *clientData)
{
    try {
        FrameEditorParts *p = &((FrameModelInfo *)clientData)->FrameEditor;
        // Only the six parts on screen change here. The record takes the statuses later, when
        // GetPropertyPartValues reads those parts.
        const int32_t status = optionRead(p->statusall, kStatusItems);
        Koml_Part *parts[6] = {p->statusx0, p->statusy0, p->statusz0, p->statusomega, p->statusphi, p->statuskappa};
        for (Koml_Part *part : parts) itemShow(part, kStatusItems, status);
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

/* The title of a part that is no frame. */
static void titleSet(Koml_Part *part, const char *title)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (part) koml_SetValues(part, &lerr, "title", title, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
}

// Opens the editor on the block's current image. The first call also sets titles, callback, number
// formats and camera list; later calls only set up the table, show the frame and return to the
// remembered page. Both ways end with filling in the values.
extern "C" void FrameEditorDisplay(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!model || !model->Block) return;
    Warpinfo *block = model->Block;
    FrameEditorParts *p = &model->FrameEditor;
    // Count and position are taken afresh from the block at each opening, since
    // SetPropertyPartValues and the next and previous commands work from these copies.
    model->ImageCount = block->ImageCount;
    model->CurrentImage = block->CurrentImage;
    if (!model->FrameEditorPrepared) {
        char text[256];
        // For rotation types 1 and 2 only the titles change: the first angle field is then a phi
        // and the second an omega. The parts keep their places in the arrays that link them to
        // InitExterior.
        if (model->RotationType == 1) {
            titleSet(p->initialomega, "Phi+");
            titleSet(p->initialphi, "Omega");
        } else if (model->RotationType == 2) {
            titleSet(p->initialomega, "Phi-");
            titleSet(p->initialphi, "Omega");
        }
        snprintf(text, sizeof text, "(%s)", block->AngUnits ? block->AngUnits : "");
        titleSet(p->angleunitlabel, text);
        const char *xy = block->RefUnits ? block->RefUnits : "", *z = block->RefZunits ? block->RefZunits : "";
        // Equal pointers include the case where both units are missing. Equal texts give one label
        // such as "(meters)"; different ones give "(Xo,Yo:degrees, Zo:meters)".
        if (block->RefUnits == block->RefZunits || strcmp(xy, z) == 0) snprintf(text, sizeof text, "(%s)", xy);
        else snprintf(text, sizeof text, "(Xo,Yo:%s, Zo:%s)", xy, z);
        titleSet(p->centerunitlabel, text);
        Koml_Part *source = (Koml_Part *)kpho_FrameStackGet(&lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (p->frame && source) koml_FrameSourceSet(p->frame, source, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // The model is registered as client data, which is what statusAllChosen casts it back to.
        if (p->statusall) koml_AddCallback(p->statusall, statusAllChosen, model, "input", &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        SetUpCellArray(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (p->frame) koml_FrameDisplay(p->frame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        model->FrameEditorPrepared = 1;
        model->FrameEditorShown = 1;
        if (block->ProParameters && block->ProParameters->proType == 0 && block->ProParameters->proNumber == 0) {
            /* geographic centres: degrees need six decimals */
            Koml_Part *centre[4] = {p->initialx0, p->initialy0, p->weightx0, p->weighty0};
            for (Koml_Part *part : centre) {
                if (!part) continue;
                // The format is changed while the part is unrealized, and the part is realized
                // again afterwards. One unit of the sixth decimal of a degree is about 0.11 m on
                // the ground.
                koml_PartUnrealize(part, &lerr);
                kerr_DeleteErrorReportEx(&lerr);
                koml_SetValues(part, &lerr, "format", "0.000000", (const char *)nullptr);
                kerr_DeleteErrorReportEx(&lerr);
                koml_PartRealize(part, &lerr);
                kerr_DeleteErrorReportEx(&lerr);
            }
        }
        Keci_ItemSet *set = keci_NewSet(0, 0);
        if (set && p->cameraoption) {
            for (int32_t i = 0; i < model->CameraCount; i++) {
                char *name = kstr_Duplicate(model->Cameras[i].CameraName.string ? model->Cameras[i].CameraName.string : "");
                Keci_Member *item = name ? keci_NewMember(2, &name) : nullptr;
                // A name for which no item could be made is left out of the list. This shifts
                // nothing, because changecamera looks cameras up by name and not by position in
                // the list.
                if (item) keci_AddMember(set, item);
                else kmsc_HeapFree(name);
            }
            koml_PopupListReplaceSet(p->cameraoption, set, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            koml_PopupListReplace(p->cameraoption, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        } else {
            keci_FreeSet(set);
        }
    } else {
        SetUpCellArray(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (p->frame) koml_FrameDisplay(p->frame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        model->FrameEditorShown = 1;
        // Returns to the page that was open at the last close, as saved by editorClose.
        if (model->FramePageName) textShow(p->propsheet, model->FramePageName);
    }
    SetPropertyPartValues(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* Gives image `index` the file `name`; its record, when it has one, takes a
 * copy as FrameName. 1 when the block took the name. */
static int32_t imageReattach(Warpinfo *block, int32_t index, const char *name)
{
    // The block is asked first. When it refuses the name, the record keeps its FrameName and the
    // two stay in agreement.
    if (!kbgm_InputfilenameSet(block, index, name)) return 0;
    Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(block, index);
    char *copy = kstr_Duplicate(name);
    if (frame && copy) {
        kmsc_HeapFree(frame->FrameName.string);
        frame->FrameName.string = copy;
        // The count includes the terminating zero: "a.img" gives 6.
        frame->FrameName.count = (int32_t)strlen(copy) + 1;
    } else {
        kmsc_HeapFree(copy);
    }
    return 1;
}

/* Re-attaches the current image to argv[0]; with "plus" and a filter also
 * the block's offline images whose root names match files of that folder. */
static void attachImage(FrameModelInfo *model, Warpinfo *block, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    Kerr_ErrorReport *lerr = nullptr;
    // Everything released at cleanup starts as null, so a jump from any point below finds each
    // pointer either null or owned by this function.
    char *name = nullptr, *folder = nullptr;
    Kstr_StringList *files = nullptr;
    char (*roots)[32] = nullptr;
    int32_t *done = nullptr;
    Kmet_MeterInfo *meter = nullptr;
    int32_t count = block->ImageCount, current = model->CurrentImage;

    if (argc < 1 || !argv || !argv[0]) return;
    name = kfnp_FileNameExternalToInternal(argv[0], &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!name) return;
    // A refused name only brings a warning; the search of its folder for other images can still
    // follow.
    if (!imageReattach(block, current, name)) {
        koml_DialogWarning(model->FrameEditor.frame, "Re-attached file should be unique!", &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    } else {
        enableSet(model->FrameEditor.attachb, 0);
    }
    // The wider search needs three arguments: the file, the word "plus" and the filter for file
    // names.
    if (argc < 3 || !argv[1] || !argv[2] || strcmp(argv[1], "plus") != 0) goto cleanup;

    folder = kfnp_FileNameGet(name, KFNP_FOLDER, -1, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!folder) goto cleanup;
    {
        char *slash = strrchr(folder, '/');
        // Cuts the folder at its last slash unless that is its only one: "/data/img/" becomes
        // "/data/img", while "/" stays, as it would otherwise become an empty name.
        if (slash && slash != strchr(folder, '/')) *slash = '\0';
    }
    /* the folder is searched as it is: a name that the search list would
     * split or expand is not searched */
    if (strchr(folder, ';') || strchr(folder, '$')) goto cleanup;
    files = kfio_SearchListGenerateAndIdentifyFiles(folder, argv[2], &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!files || files->count < 1 || count < 1) goto cleanup;

    roots = (char (*)[32])kmsc_HeapMalloc((size_t)count * sizeof *roots);
    done = (int32_t *)kmsc_HeapMalloc((size_t)count * sizeof *done);
    if (!roots || !done) goto cleanup;
    for (int32_t i = 0; i < count; i++) {
        Image_data *im = kbgm_ImageGet(block, i);
        roots[i][0] = '\0';
        if (im && im->ImageName.string) kstr_GetRootPart(im->ImageName.string, roots[i], 32);
        // Marks the images that must not be given a file: the current one, handled above, those
        // already online and those the block does not return.
        done[i] = (i == current || !im || im->ImageIsOnline) ? 1 : 0;
    }
    // The progress meter appears only for two or more files.
    if (files->count > 1) {
        koml_ProgressMeterSourceSet(model->FrameEditor.frame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        meter = kmet_MeterInfoCreate(nullptr, nullptr, 0, &lerr);
        if (!meter) {
            KERR_RAISE(err, 2, lerr, "Error with kmet_MeterInfoCreate");
            // The report now belongs to *err. Clearing the pointer keeps the cleanup below from
            // deleting it a second time.
            lerr = nullptr;
            goto cleanup;
        }
        kmet_MeterInfoChangeTaskName(meter, "Re-attach images", &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kmet_MeterInfoPrint(meter, 0.0, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    for (int32_t f = 0; f < files->count; f++) {
        char root[32] = "";
        if (files->strings[f]) kstr_GetRootPart(files->strings[f], root, (int32_t)sizeof root);
        // A file goes to the first open image with the same root name and to no other. If the
        // block refuses it, the image stays open, and a later file with that root, for instance
        // one with another extension, may still be taken.
        for (int32_t i = 0; i < count; i++) {
            if (done[i] || strcmp(roots[i], root) != 0) continue;
            if (imageReattach(block, i, files->strings[f])) done[i] = 1;
            break;
        }
        if (meter) {
            // Counts files looked at, whether or not they matched: with four files the meter shows
            // 25, 50, 75 and 100.
            kmet_MeterInfoPrint(meter, 100.0 * (f + 1) / files->count, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
    }

cleanup:
    if (meter) kmet_MeterInfoDestroy(meter, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kstr_StringListDelete(files);
    kmsc_HeapFree(roots);
    kmsc_HeapFree(done);
    kmsc_HeapFree(folder);
    kmsc_HeapFree(name);
}

// The dialog passes the block as client data, and the model is the one attached to that block;
// without a block there is none.
static FrameModelInfo *commandModel(void *clientData)
{
    return clientData ? (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData) : nullptr;
}

/* OK applies the values; Cancel does not. Both close the views, keep the
 * page and remove the frame. Values that cannot be applied are refused
 * before anything closes: the editor stays as it is, showing what was
 * typed, with the report in *err. */
static void editorClose(FrameModelInfo *model, int32_t apply, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FrameEditorParts *p = &model->FrameEditor;
    /* applying touches neither the views nor the page: it may come first */
    if (apply) {
        GetPropertyPartValues(model, &lerr);
        if (lerr) {
            *err = lerr;
            // Ownership of the report has passed to the caller, so it is not deleted on this path.
            return;
        }
    }
    // SetPropertyPartValues reads this switch when the editor opens again. Left at 1, it would
    // bring the views up by itself.
    PartNumberShow(p->viewerselect, 0.0);
    // The two fiducial tools go back to their starting state, select pressed and create released.
    if (p->fidselect) koml_ButtonArm(p->fidselect, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (p->fidcreate) koml_ButtonDisarm(p->fidcreate, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    SetViewerOff(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (p->propsheet) {
        // The page name has to be read before the frame is removed. The model takes over the
        // returned string and releases the one it held before.
        char *page = koml_StringPartValueGet(p->propsheet, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        if (page) {
            kmsc_HeapFree(model->FramePageName);
            model->FramePageName = page;
        }
    }
    if (p->frame) koml_FrameRemove(p->frame, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    model->FrameEditorShown = 0;
    // Runs only after OK, when the record holds the applied values; after Cancel there is nothing
    // new to convert.
    if (apply) ConvertExt2Internal(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Carries out one dialog command by name for the model attached to the block. Unknown names, a
// block without a model and missing arguments do nothing. *err is set when values are refused,
// when attaching reports an error, or when memory runs out.
extern "C" void FrameEditorCommand(const char *command, Warpinfo *block, int32_t argc, char **argv,
                                   Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FrameModelInfo *model = commandModel(block);
    if (!model || !command) return;
    try {
        if (strcmp(command, "okpropframe") == 0) {
            editorClose(model, 1, err);
        } else if (strcmp(command, "closepropframe") == 0) {
            editorClose(model, 0, err);
        } else if (strcmp(command, "nextpropframe") == 0 || strcmp(command, "prevpropframe") == 0) {
            int32_t step = command[0] == 'n' ? 1 : -1;
            int32_t next = model->CurrentImage + step;
            // At either end of the block the command does nothing, and the values on screen are
            // not applied.
            if (next < 0 || next >= model->ImageCount) return;
            /* values that cannot be applied keep the editor on this image */
            GetPropertyPartValues(model, &lerr);
            if (lerr) {
                *err = lerr;
                return;
            }
            // The index changes only after the values were written, because GetPropertyPartValues
            // writes to the image at CurrentImage. The other way round, this image's values would
            // land in its neighbour's record.
            model->CurrentImage = next;
            SetPropertyPartValues(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        } else if (strcmp(command, "attach_image") == 0) {
            attachImage(model, block, argc, argv, err);
        } else if (strcmp(command, "setautomove") == 0) {
            if (argc >= 1 && argv && argv[0]) model->AutoMove = kstr_StringToBoolean(argv[0]);
        } else if (strcmp(command, "setfiducialtype") == 0) {
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(block, model->CurrentImage);
            if (!frame) return;
            // The choice goes into the record at once and not only with OK, so it is in place
            // before the coefficients and the view position are worked out again.
            frame->FiducialOrientation = optionRead(model->FrameEditor.fiducialtype, kFiducialTypeItems);
            setAutoMoveCoeffs(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            scrollToPosition(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        } else if (strcmp(command, "changecamera") == 0) {
            if (argc < 1 || !argv || !argv[0]) return;
            int32_t found = -1;
            for (int32_t i = 0; i < model->CameraCount && found < 0; i++) {
                const char *n = model->Cameras[i].CameraName.string;
                // The first camera of that name wins. Equal pointers are tested first, which
                // settles the match without comparing text.
                if (n == argv[0] || (n && strcmp(n, argv[0]) == 0)) found = i;
            }
            // Choosing the camera already in use changes nothing, so fiducials measured so far are
            // not reset.
            if (found < 0 || found == model->CurrentCamera) return;
            Camera_Frame *frame = (Camera_Frame *)kbgm_ModelGet(block, model->CurrentImage);
            // Model and record both name the new camera before the fiducials are set up and the
            // record is reset from it.
            model->CurrentCamera = found;
            if (frame) frame->CameraIndex = found;
            InitFiducials(model, found, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            if (frame) resetInitializeParameters(frame, model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            // Follows InitFiducials because the table takes its row count from the model. The
            // status texts change as well, since a result shown for the old camera does not apply
            // to the new one.
            tableRestart(model);
            textShow(model->FrameEditor.fiducialstatus, "   Unsolved");
            textShow(model->FrameEditor.fiducialerror, " ");
            setAutoMoveCoeffs(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            scrollToPosition(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
    } MEMORY_FAILURE_CATCH_AS(command, err, "Out of memory")
}
