/*
 * The camera editor: the dialog frame camerainfoframe edits one camera of
 * the model's camera list on a working copy (slot 0 of EditCameras; slot 1
 * holds the defaults of a new camera). The field and table commands change
 * the working copy alone; OK and Save store it into the camera list, as a
 * new camera or as a change of an existing one, and carry the change to the
 * images that use that camera. A number of fiducials that is no number, or
 * one below 0 or above what a camera holds, is refused with a report by the
 * count's command, OK and Save, and OK and Save refuse a camera whose focal
 * length is not above 0 or whose distortion table is keyed by neither
 * radial distance nor field angle: the working copy with its marks, the
 * cameras and the images stay as they were.
 */
#include "camera/model/camera_editor.h"
#include "camera/model/camera_file.h"
#include "camera/model/editors.h"
#include "camera/model/interior.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/keci.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_items.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Raised for most failing steps below whatever their cause; where the step left its own report,
// that report is passed to KERR_RAISE along with this text.
static const char *const kSetupFailed = "Not enough memory for camera info setup";
static const char *const kListFailed = "Not enough memory for setting camera infomation.";

// Turns a field angle given in degrees into radians in GetDistResidual.
static const double kPi = 3.14159265358979323846;

// Gives null for a null block; CameraEditorCommand then returns without doing anything.
static FrameModelInfo *modelOf(Warpinfo *block)
{
    return block ? (FrameModelInfo *)kbgm_ModelInfoGet(block) : nullptr;
}

// Points into EditCameras itself, so the result is dead once InitialCameraInfoStruct or
// editorClose has freed the list; fetch it again after either of them. Null means there is no
// working list.
static Camera_Info *workingOf(FrameModelInfo *model)
{
    return model && model->EditCameras && model->EditCameraCount > 0 ? &model->EditCameras[0] : nullptr;
}

/* Resizes a counted array to count values, new values 0.0. */
static int32_t doublesResize(Camera_DoubleArray *a, int32_t count)
{
    // A count of 0 or below leaves a null pointer with count 0, so the bounds tests in the cell
    // callbacks refuse every cell.
    if (count <= 0) {
        kmsc_HeapFree(a->values);
        a->values = nullptr;
        a->count = 0;
        return 1;
    }
    // The result goes to v first: when the allocation fails, the array still has its old pointer
    // and count.
    double *v = (double *)kmsc_HeapRealloc(a->values, sizeof(double) * (size_t)count);
    if (!v) return 0;
    // Only the grown part is cleared. Going from 8 to 12 values clears 8 to 11; going from 8 to 4
    // clears nothing. A null array counts as holding no values, whatever its count says.
    for (int32_t i = a->values ? a->count : 0; i < count; i++) v[i] = 0.0;
    a->values = v;
    a->count = count;
    return 1;
}

// Replaces the string and its count, which includes the closing zero: "abc" gives 4. A null text
// is stored as an empty string.
static int32_t countedSet(Kpho_CountedString *s, const char *text)
{
    // The copy is made before the old string is freed, so a failure changes nothing and text may
    // even be the string being replaced.
    char *copy = kstr_Duplicate(text ? text : "");
    if (!copy) return 0;
    kmsc_HeapFree(s->string);
    s->string = copy;
    s->count = (int32_t)strlen(copy) + 1;
    return 1;
}

// Two null texts are equal, because the pointers are compared first; a null and a non-null text,
// even an empty one, are not.
static int32_t textsEqual(const char *a, const char *b)
{
    if (a == b) return 1;
    return a && b && ktxt_Text_strcmp(a, b) == 0;
}

/* The camera of that name, or -1. */
static int32_t cameraFind(const FrameModelInfo *model, const char *name)
{
    // With duplicate names the lowest index wins.
    for (int32_t i = 0; i < model->CameraCount; i++)
        if (textsEqual(model->Cameras[i].CameraName.string, name)) return i;
    return -1;
}

// Null, empty and all-space names are blank. Only the space character is skipped, so a name
// holding just a tab is not blank.
static int32_t nameIsBlank(const char *name)
{
    if (!name) return 1;
    for (const char *p = name; *p; p++)
        if (*p != ' ') return 0;
    return 1;
}

/* The distortion table's kind: the position of the chosen text among the
 * option's items (0 radial distance, 1 field angle), else its number. */
static const char *const kDistItems[] = {"Radial Distance", "Field Angle", nullptr};

static int32_t distKindOf(Koml_Part *part)
{
    Kerr_ErrorReport *lerr = nullptr;
    // The text is this function's to free, which it does once the comparisons are done.
    char *text = koml_StringPartValueGet(part, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The number is taken first and an item text then overrides it: "Field Angle" parses as 0 and
    // becomes 1 in the loop, while "2" matches no item and stays 2. Text that is neither gives 0.
    int32_t v = text ? (int32_t)strtol(text, nullptr, 10) : 0;
    for (int32_t k = 0; text && kDistItems[k]; k++)
        if (strcmp(text, kDistItems[k]) == 0) v = k;
    kmsc_HeapFree(text);
    return v;
}

// Gives 0 when the table does not deliver a count, since rows starts at 0 and the report is
// dropped.
static int32_t rowCountOf(Koml_Part *table)
{
    Kerr_ErrorReport *lerr = nullptr;
    int32_t rows = 0;
    koml_GetValues(table, &lerr, "rowcount", &rows, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
    return rows;
}

static void rowCountSet(Koml_Part *table, int32_t rows)
{
    Kerr_ErrorReport *lerr = nullptr;
    // The argument list is variadic, so the value is passed as an int and the list is closed by a
    // null pointer, not by a plain 0 that could be narrower than a pointer.
    koml_SetValues(table, &lerr, "rowcount", (int)rows, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
}

/* ---- working list ---- */

static void defaultsSet(Camera_Info *c, int32_t cameraType)
{
    // Both tables hold X, Y pairs, one mark after the other: the third frame mark is (0.014,
    // 113.023). The frame values are floats widened to double, so the first is about 113.01399994
    // and not exactly 113.014.
    static const float frameMarks[8] = {113.014f, 0.023f, -112.986f, 0.023f, 0.014f, 113.023f, 0.014f, -112.984f};
    static const double otherMarks[8] = {30.0, 0.0, -30.0, 0.0, 0.0, 30.0, 0.0, -30.0};
    // The arrays must already hold 8 fiducial values and 2 distortion values; nothing is allocated
    // here.
    c->CameraIndex = 0;
    c->FocalLength = cameraType == CAMERA_TYPE_FRAME ? (double)152.704f : 35.0;
    c->XPrincipal = c->YPrincipal = 0.0;
    for (int32_t i = 0; i < 8; i++)
        c->Fiducials.values[i] = cameraType == CAMERA_TYPE_FRAME ? (double)frameMarks[i] : otherMarks[i];
    c->UseFieldAngle = 0;
    // One pair of zeros, so the distortion table of a new camera opens with one row.
    c->Distortions.values[0] = c->Distortions.values[1] = 0.0;
    c->k0 = c->k1 = c->k2 = 0.0;
}

// Makes the working list anew. Slot 1 is filled with the defaults for the model's camera type and
// then copied into slot 0, so that the working camera starts as a new camera. The list is built in
// a local variable and handed to the model only when complete; on failure the half-made list is
// freed and a report is raised.
extern "C" void InitialCameraInfoStruct(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *list = nullptr;
    int32_t count = 2;
    if (!model) return;
    // Frees what an earlier opening of the editor left; edits that were not stored are lost here.
    CameraInfoListFree(&model->EditCameraCount, &model->EditCameras);
    list = (Camera_Info *)kmsc_HeapMalloc(2 * sizeof(Camera_Info));
    if (!list) {
        KERR_RAISE(err, 2, nullptr, "%s", kSetupFailed);
        return;
    }
    // The zeroed records let doublesResize allocate from null pointers, and let the failure path
    // free a list of which only part was made.
    memset(list, 0, 2 * sizeof(Camera_Info));
    if (!doublesResize(&list[1].Fiducials, 8) || !doublesResize(&list[1].Distortions, 2)) {
        KERR_RAISE(err, 2, nullptr, "%s", kSetupFailed);
        goto failed;
    }
    defaultsSet(&list[1], model->CameraType);
    // Source and target are the same list: slot 1 is the source and slot 0 the target, each copied
    // array being slot 0's own, so that editing slot 0 leaves the defaults alone.
    CameraInfoCopy(&count, &list, 0, count, list, 1, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "%s", kSetupFailed);
        goto failed;
    }
    // From here the model owns the list; editorClose or the next opening frees it.
    model->EditCameras = list;
    model->EditCameraCount = 2;
    return;
failed:
    CameraInfoListFree(&count, &list);
}

/* ---- cell callbacks ---- */

static int32_t GetFidValue(void *info, int32_t row, int32_t column, double *value)
{
    // The cell info is the start of EditCameras, which is slot 0, the working camera. Values lie
    // in pairs, so row 2, column 1 is value 5, the Y of the third mark.
    Camera_Info *c = (Camera_Info *)info;
    int32_t k = 2 * row + column;
    // Columns above 1 are refused because they would run into the next mark: row 0, column 2 has
    // the same index as row 1, column 0. A refused cell returns 0 and *value is not written.
    if (!c || !value || row < 0 || column < 0 || column > 1 || k >= c->Fiducials.count) return 0;
    *value = c->Fiducials.values[k];
    return 1;
}

static int32_t PutFidValue(void *info, int32_t row, int32_t column, double *value)
{
    // Writes an edited cell straight into the working camera. The array is never grown here, so a
    // row must have been given its marks by setNewFiducialCellRow first.
    Camera_Info *c = (Camera_Info *)info;
    int32_t k = 2 * row + column;
    if (!c || !value || row < 0 || column < 0 || column > 1 || k >= c->Fiducials.count) return 0;
    c->Fiducials.values[k] = *value;
    return 1;
}

/* The distortion table's row count is the array's, so every cell it asks
 * for exists; a stray row or column is answered with 0. */
static int32_t GetDistValue(void *info, int32_t row, int32_t column, double *value)
{
    Camera_Info *c = (Camera_Info *)info;
    int32_t k = 2 * row + column;
    if (!value) return 1;
    *value = 0.0;
    if (c && row >= 0 && column >= 0 && column <= 1 && k < c->Distortions.count) *value = c->Distortions.values[k];
    return 1;
}

static int32_t PutDistValue(void *info, int32_t row, int32_t column, double *value)
{
    Camera_Info *c = (Camera_Info *)info;
    int32_t k = 2 * row + column;
    // A cell outside the array is dropped and still answered with 1, unlike PutFidValue, which
    // answers 0.
    if (c && value && row >= 0 && column >= 0 && column <= 1 && k < c->Distortions.count)
        c->Distortions.values[k] = *value;
    return 1;
}

static int32_t GetDistResidual(void *info, int32_t row, int32_t column, double *value)
{
    // The residual is computed at each request from the working camera's coefficients and the
    // row's pair; it is stored nowhere, so the column must be redrawn when any of these change.
    Camera_Info *c = (Camera_Info *)info;
    if (!value) return 1;
    *value = 0.0;
    // A row needs both of its values. With 4 values, row 1 ends at index 3 and is computed; row 2
    // would end at index 5 and shows 0.
    if (!c || row < 0 || 2 * row + 1 >= c->Distortions.count) return 1;
    double r = c->Distortions.values[2 * row];
    // A field angle becomes a radial distance as focal length times its tangent: 45 degrees at a
    // focal length of 35 gives 35. The polynomial is then scaled by 1000 to microns and the tabled
    // distortion subtracted: k0 = 0.001, k1 = k2 = 0, r = 10 and a tabled 8 leave 10 - 8 = 2.
    if (c->UseFieldAngle) r = tan(r * kPi / 180.0) * c->FocalLength;
    *value = 1000.0 * c->k0 * r + 1000.0 * c->k1 * r * r * r + 1000.0 * c->k2 * r * r * r * r * r -
             c->Distortions.values[2 * row + 1];
    return 1;
}

/* ---- tables ---- */

extern "C" void SetupFiducialCellarray(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    Koml_Part *table = model->CameraEditor.fidcellarray;
    // The table keeps this address for its callbacks, so it must be installed again whenever the
    // working list has been made anew; editorShow does this at every opening.
    void *info = model->EditCameras;
    // The callbacks go through a variadic call, which converts nothing, so they are first held in
    // variables of the exact pointer types.
    Keui_GetDoubleCallback get = GetFidValue;
    Keui_PutDoubleCallback put = PutFidValue;
    keui_CellArrayInstall(table);
    // The settings after each "column" number belong to that column. The 4 rows are only a start:
    // InitCameraParameter sets the count the working camera really has.
    koml_SetParameters(table, &lerr, "rowcount", 4, "columncount", 2, "rowtitle", "Row #", "nextedit", 2,
                       "deleteenable", 0, "alwaysshowhorizontalscrollbar", 1, "alwaysshowverticalscrollbar", 1,
                       "column", 0, "columntitle", "Film X (mm)", "columnwidth", 7, "columntype", "double",
                       "defaultcolumnformat", "0.000", "columnformat", "0.000", "editflag", 1, "getcellvalue", get,
                       "putcellvalue", put, "cellinfo", info, "column", 1, "columntitle", "Film Y (mm)",
                       "columnwidth", 7, "columntype", "double", "defaultcolumnformat", "0.000", "columnformat",
                       "0.000", "editflag", 1, "getcellvalue", get, "putcellvalue", put, "cellinfo", info,
                       (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
}

extern "C" void SetupDistortionCellarray(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    Camera_Info *working = workingOf(model);
    Koml_Part *table = model->CameraEditor.distcellarray;
    void *info = model->EditCameras;
    // The third column has a getter of its own, no setter and edit flag 0, because its values are
    // computed.
    Keui_GetDoubleCallback get = GetDistValue, residual = GetDistResidual;
    Keui_PutDoubleCallback put = PutDistValue;
    // The title is read from the model, so DistortionColumnTitle has to be set before this call,
    // as changeDistColumnTitle does.
    const char *title = model->DistortionColumnTitle ? model->DistortionColumnTitle : "Radial Distance";
    // Two values make a row: 6 values give 3 rows. Without a working camera the table is installed
    // empty.
    int rows = working ? (int)(working->Distortions.count / 2) : 0;
    keui_CellArrayInstall(table);
    koml_SetParameters(table, &lerr, "rowcount", rows, "columncount", 3, "rowtitle", "Row #", "nextedit", 2,
                       "deleteenable", 0, "alwaysshowhorizontalscrollbar", 1, "alwaysshowverticalscrollbar", 1,
                       "column", 0, "columntitle", title, "columnwidth", 7, "columntype", "double",
                       "defaultcolumnformat", "0.00", "columnformat", "0.00", "editflag", 1, "getcellvalue", get,
                       "putcellvalue", put, "cellinfo", info, "column", 1, "columntitle", "Distortion (microns)",
                       "columnwidth", 7, "columntype", "double", "defaultcolumnformat", "0.00", "columnformat",
                       "0.00", "editflag", 1, "getcellvalue", get, "putcellvalue", put, "cellinfo", info,
                       "column", 2, "columntitle", "Residual (microns)", "columnwidth", 7, "columntype", "double",
                       "defaultcolumnformat", "0.00", "columnformat", "0.00", "editflag", 0, "getcellvalue",
                       residual, "cellinfo", info, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
}

/* ---- showing the working camera ---- */

extern "C" void InitCameraParameter(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    // Copies the working camera into the dialog's fields and tables, the opposite direction to the
    // read commands. The camera name is not among them; the callers set it.
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *c = workingOf(model);
    if (!c) return;
    CameraEditorParts *p = &model->CameraEditor;
    char number[32];
    koml_StringPartValueSet(p->cameradesc, c->Description.string ? c->Description.string : "", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    const double values[6] = {c->FocalLength, c->XPrincipal, c->YPrincipal, c->k0, c->k1, c->k2};
    // Same order as values above: the loop pairs the two arrays by position.
    Koml_Part *parts[6] = {p->focallength, p->ppx, p->ppy, p->k0, p->k1, p->k2};
    for (int32_t i = 0; i < 6; i++) {
        koml_NumberPartValueSet(parts[i], values[i], &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    koml_NumberPartValueSet(p->fidnumber, (double)(c->Fiducials.count / 2), &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The row count is set before the redraw, so the table asks for exactly the marks the camera
    // holds.
    rowCountSet(p->fidcellarray, c->Fiducials.count / 2);
    keui_CAUpdateAll(p->fidcellarray);
    snprintf(number, sizeof number, "%d", (int)c->UseFieldAngle);
    // Kinds 0 and 1 are shown as the option's own texts and any other kind as its number;
    // distKindOf turns both forms back into the same value.
    koml_StringPartValueSet(p->distvaluetype, c->UseFieldAngle == 0 || c->UseFieldAngle == 1 ? kDistItems[c->UseFieldAngle] : number, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    rowCountSet(p->distcellarray, c->Distortions.count / 2);
    keui_CAUpdateAll(p->distcellarray);
}

/* Tables, frame and the parts that follow the camera type. */
static void editorShow(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    CameraEditorParts *p = &model->CameraEditor;
    // The tables get their columns and callbacks before the frame is displayed. Every report in
    // this function is dropped, so the callers learn of no failure here.
    SetupFiducialCellarray(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    SetupDistortionCellarray(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_DisplayFrame(p->frame, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // Only the frame camera type has editable fiducials. For the other types the count field and
    // the table group give way to the nofidinfo part, though the working camera still carries its
    // default marks.
    if (model->CameraType == CAMERA_TYPE_FRAME) {
        koml_PartHide(p->nofidinfo, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    } else {
        koml_PartHide(p->fidnumber, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_PartHide(p->fidcellgroup, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_PartShow(p->nofidinfo, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

// Opens the editor on the camera named in argv[0]. The order matters: the working list is made,
// slot 0 is overwritten with the chosen camera, the tables are installed on that list, and only
// then are the fields filled.
static void editCurrentCamera(FrameModelInfo *model, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const char *name = argc >= 1 && argv ? argv[0] : nullptr;
    model->DistortionColumnTitle = "Radial Distance";
    InitialCameraInfoStruct(model, &lerr);
    if (lerr) {
        KERR_RAISE_AS("editcurrentcamera", err, 2, lerr, "%s", kSetupFailed);
        return;
    }
    int32_t k = name ? cameraFind(model, name) : -1;
    // A missing or unknown name falls back to camera 0.
    if (k < 0) k = 0;
    // With an empty camera list slot 0 keeps the defaults and EditedCamera stays as it was.
    if (model->CameraCount > 0) {
        model->EditedCamera = k;
        // Slot 0 gets a copy, so nothing typed reaches the model's camera until storeCamera puts
        // it back.
        CameraInfoCopy(&model->EditCameraCount, &model->EditCameras, 0, model->CameraCount, model->Cameras, k,
                       &lerr);
        if (lerr) {
            KERR_RAISE_AS("editcurrentcamera", err, 2, lerr, "%s", kSetupFailed);
            return;
        }
    }
    editorShow(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The retrieve part is off while an existing camera is edited; setDefaultCamera turns it on
    // for a new one.
    koml_PartDisable(model->CameraEditor.retrieve, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_StringPartValueSet(model->CameraEditor.cameraname, name ? name : "", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    InitCameraParameter(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Opens the editor on a new camera made of the defaults. EditedCamera is left alone, since the new
// camera has no place in the list until it is stored.
static void setDefaultCamera(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    model->DistortionColumnTitle = "Radial Distance";
    InitialCameraInfoStruct(model, &lerr);
    if (lerr) {
        KERR_RAISE_AS("setdefaultcamera", err, 2, lerr, "%s", kSetupFailed);
        return;
    }
    editorShow(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_PartEnable(model->CameraEditor.retrieve, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // Cannot be null here: InitialCameraInfoStruct raised no report, so it has just given the
    // model a list of two.
    Camera_Info *c = workingOf(model);
    koml_StringPartValueSet(model->CameraEditor.cameraname, c->CameraName.string ? c->CameraName.string : "",
                            &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    InitCameraParameter(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* ---- field and row commands ---- */

static void readNumber(FrameModelInfo *model, const char *command)
{
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *c = workingOf(model);
    CameraEditorParts *p = &model->CameraEditor;
    // Without a working camera there is nowhere to put the value, so the command is ignored.
    if (!c) return;
    /* the fields of the packed record are assigned by name, never through
     * a pointer */
    const char *const commands[6] = {"readfocal", "readppx", "readppy", "readk0", "readk1", "readk2"};
    // The command names, these parts and the switch cases share one order; a new field has to be
    // added at the same position in all three.
    Koml_Part *const parts[6] = {p->focallength, p->ppx, p->ppy, p->k0, p->k1, p->k2};
    for (int32_t i = 0; i < 6; i++) {
        // Every command that begins with "read" is sent here, so one that matches none of the six
        // names passes through the loop without effect.
        if (strcmp(commands[i], command) != 0) continue;
        double v = koml_NumberPartValueGet(parts[i], &lerr);
        // When the field yields no number, the working camera keeps its previous value.
        if (lerr) {
            kerr_DeleteErrorReportEx(&lerr);
            return;
        }
        switch (i) {
        case 0: c->FocalLength = v; break;
        case 1: c->XPrincipal = v; break;
        case 2: c->YPrincipal = v; break;
        case 3: c->k0 = v; break;
        case 4: c->k1 = v; break;
        default: c->k2 = v; break;
        }
    }
}

/* The number of marks in fidnumber, truncated toward zero. 0 with a report
 * in *err when the field holds no number (the runtime's report) or a
 * number below 0 or above what a camera holds (CAMERA_MAX_PAIRS): such a
 * count is refused, never taken as some other count. */
static int32_t marksRead(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Koml_Part *field = model->CameraEditor.fidnumber;
    const double typed = PartNumberRead(field, &lerr);
    // The report is handed on unchanged and the caller then owns it, so err must point to a report
    // variable here.
    if (lerr) {
        *err = lerr;
        return 0;
    }
    // Written as a negated range so that a NaN, which fails every comparison, is refused too. The
    // upper bound is one above the maximum because the value is truncated afterwards: with a
    // maximum of 10, 10.9 would pass as 10 and 11 would be refused. -0.5 is refused although it
    // would truncate to 0.
    if (!(typed >= 0.0 && typed < CAMERA_MAX_PAIRS + 1.0)) {
        char *text = PartTextCopy(field);
        KERR_RAISE(err, 2, nullptr, "The Number of Fiducials must be from 0 to %d, not %s", (int)CAMERA_MAX_PAIRS,
                   text ? text : "");
        kmsc_HeapFree(text);
        return 0;
    }
    // Within the range tested above the cast cannot overflow; 4.7 gives 4. Since 0 is also a valid
    // count, callers must look at the report to recognise a refusal.
    return (int32_t)typed;
}

// Applies the typed number of marks to the working camera and its table; the stored camera is not
// touched.
static void setNewFiducialCellRow(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *c = workingOf(model);
    if (!c) return;
    Koml_Part *table = model->CameraEditor.fidcellarray;
    /* a count that is no number keeps the marks and the table */
    int32_t n = marksRead(model, &lerr);
    if (lerr) {
        KERR_RAISE_AS("setnewfiducialcellrow", err, 2, lerr, "The number of fiducials was not changed");
        return;
    }
    // For a moment the table can have more rows than the camera has marks; GetFidValue refuses the
    // cells that do not exist yet. The redraw therefore comes only after the array has been
    // resized.
    koml_SetValues(table, &lerr, "rowcount", 0, "rowcount", (int)n, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
    // Two values per mark. Going from 4 to 6 marks keeps values 0 to 7 and sets 8 to 11 to 0.0; a
    // count of 0 frees the array.
    if (!doublesResize(&c->Fiducials, 2 * n)) {
        KERR_RAISE_AS("setnewfiducialcellrow", err, 2, nullptr, "%s", kSetupFailed);
        return;
    }
    keui_CAUpdateAll(table);
}

static void changeDistColumnTitle(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *c = workingOf(model);
    if (!c) return;
    // The kind is stored in the working camera first, because GetDistResidual reads it to decide
    // whether a key is an angle.
    c->UseFieldAngle = distKindOf(model->CameraEditor.distvaluetype);
    // Must be set before the table is installed again, since SetupDistortionCellarray takes the
    // column title from the model. Any kind other than 0 is titled as an angle.
    model->DistortionColumnTitle = c->UseFieldAngle == 0 ? "Radial Distance" : "Field Angle";
    SetupDistortionCellarray(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    /* the table installed anew shows no cell until it is fetched, and the
     * residuals change with the key's meaning: every column is drawn, not
     * the retitled one alone */
    keui_CAUpdateAll(model->CameraEditor.distcellarray);
}

static void distRowsChange(FrameModelInfo *model, int32_t add, const char *command, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Camera_Info *c = workingOf(model);
    if (!c) return;
    Koml_Part *table = model->CameraEditor.distcellarray;
    // The count starts from the rows the table shows, not from the array, which is resized to
    // match below.
    int32_t rows = rowCountOf(table);
    // Deleting stops at one row: 3 rows become 2, but 1 stays 1.
    if (add) rows++;
    else if (rows > 1) rows--;
    if (rows < 0) rows = 0;
    // Taken before the resize, to tell below whether the array held a pair for the last row.
    int32_t old = c->Distortions.count;
    if (!doublesResize(&c->Distortions, 2 * rows)) {
        KERR_RAISE_AS(command, err, 2, nullptr, "%s", kSetupFailed);
        return;
    }
    // The last row starts as 0, 0 when it was added, or when the array was shorter than the table.
    // Adding to 3 rows clears values 6 and 7, even if the array already held a pair there that the
    // table did not show.
    if (rows > 0 && (add || old < 2 * rows)) c->Distortions.values[2 * rows - 2] = c->Distortions.values[2 * rows - 1] = 0.0;
    // Set after the array has its new size, so that every row shown has its pair.
    rowCountSet(table, rows);
    keui_CAUpdateAll(table);
}

// Has the three coefficients computed from the working camera's distortion pairs and shows them.
// The stored camera changes only with OK or Save.
static void computeCoeffAndShow(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *c = workingOf(model);
    // At least one complete pair is needed.
    if (!c || c->Distortions.count < 2) return;
    // The kind comes from the option as it stands now, not from UseFieldAngle.
    int32_t flag = distKindOf(model->CameraEditor.distvaluetype);
    // Any result but 0 leaves the coefficient fields and the residual column as they were.
    if (ComputeDistCoeffs(model->EditCameras, flag) != 0) return;
    koml_NumberPartValueSet(model->CameraEditor.k0, c->k0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_NumberPartValueSet(model->CameraEditor.k1, c->k1, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_NumberPartValueSet(model->CameraEditor.k2, c->k2, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // Column 2 is the only one computed from the coefficients, so it alone is redrawn.
    keui_CAUpdateColumn(model->CameraEditor.distcellarray, 2);
}

/* ---- storing ---- */

static int32_t doublesDiffer(const Camera_DoubleArray &stored, const Camera_DoubleArray &working, int32_t count)
{
    // An array too short for count is reported as different, which also keeps the loop inside both
    // arrays.
    if (working.count < count || stored.count < count) return 1;
    // The comparison is exact, without tolerance: a default mark widened from the float 113.014f
    // differs from a typed 113.014.
    for (int32_t i = 0; i < count; i++)
        if (stored.values[i] != working.values[i]) return 1;
    return 0;
}

// Ranks the change between stored camera and editor for ResetIntExtStatus: 1 for the marks, 2 for
// focal length or principal point, 3 for description, coefficients or distortion table, 0 when
// none of these differ. The first that applies wins, so level 1 may include changes of the other
// kinds.
extern "C" int32_t CompareIfChanged(FrameModelInfo *model, int32_t camera, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    Camera_Info *c = workingOf(model);
    if (!c || camera < 0 || camera >= model->CameraCount) return 0;
    const Camera_Info &s = model->Cameras[camera];
    CameraEditorParts *p = &model->CameraEditor;
    int32_t level = 0;
    // The count of marks comes from the field and the count of distortion rows from the table, so
    // a number typed but not yet applied also counts as a change.
    int32_t marks = marksRead(model, &lerr);
    if (lerr) {
        // 0 is returned with the report and would read as "unchanged", so the caller has to test
        // the report first.
        KERR_RAISE(err, 2, lerr, "The camera cannot be compared");
        return 0;
    }
    // No command copies the description into the working camera while it is typed; it is read from
    // its field here, and workingNamed stores it later.
    char *description = koml_StringPartValueGet(p->cameradesc, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    /* a camera without a description and an empty description field agree */
    const char *stored = s.Description.string && *s.Description.string ? s.Description.string : nullptr;
    const char *shown = description && *description ? description : nullptr;
    int32_t rows = rowCountOf(p->distcellarray);
    // Four stored marks and a field saying 5 give level 1 at once; the values are compared only
    // when the counts agree.
    if (s.Fiducials.count / 2 != marks || doublesDiffer(s.Fiducials, c->Fiducials, 2 * marks)) level = 1;
    else if (s.FocalLength != c->FocalLength || s.XPrincipal != c->XPrincipal || s.YPrincipal != c->YPrincipal)
        level = 2;
    else if (!textsEqual(stored, shown) || s.k0 != c->k0 || s.k1 != c->k1 || s.k2 != c->k2 ||
             s.Distortions.count / 2 != rows || doublesDiffer(s.Distortions, c->Distortions, 2 * rows))
        level = 3;
    // Freed only now because shown points into it.
    kmsc_HeapFree(description);
    return level;
}

// Makes a matrix of n columns. For n = 0 it makes just a zeroed header with the rows, type and
// element size filled in, so a camera without marks still gives its frames four matrix records
// with 0 columns.
static Kgda_BaseData *matrixMake(int32_t rows, int32_t n, int32_t pixelType, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (n > 0) return kgda_BaseDataCreate(rows, n, pixelType, KGDA_KIND_MATRIX, 0, err);
    Kgda_BaseData *a = (Kgda_BaseData *)kmsc_HeapMalloc(sizeof *a);
    if (!a) {
        KERR_RAISE(err, 2, nullptr, "%s", kSetupFailed);
        return nullptr;
    }
    memset(a, 0, sizeof *a);
    a->rows = rows;
    a->pixelType = pixelType;
    a->kind = KGDA_KIND_MATRIX;
    a->elementSize = kgda_PixelTypeSize(pixelType);
    return a;
}

/* The frame's four fiducial matrices made anew for the camera's n marks:
 * the first min(m, n) marks keep everything, added marks take the
 * camera's film position and the model's colour, defined (0, 0, 1, 1). */
static void frameFiducialsRebuild(FrameModelInfo *model, Camera_Frame *f, const Camera_Info *cam,
                                  Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t n = cam->Fiducials.count / 2;
    // A frame without a film matrix keeps nothing: m is 0 and every mark is treated as added.
    int32_t m = f->FilmFiducials ? f->FilmFiducials->columns : 0;
    // All four matrices are made before any old one is touched, so a failure leaves the frame as
    // it was. After the first failure the rest are not tried, and lerr keeps that first report.
    Kgda_BaseData *film = matrixMake(2, n, KPIX_F64, &lerr);
    Kgda_BaseData *image = lerr ? nullptr : matrixMake(2, n, KPIX_F64, &lerr);
    Kgda_BaseData *colors = lerr ? nullptr : matrixMake(3, n, KPIX_F64, &lerr);
    Kgda_BaseData *defined = lerr ? nullptr : matrixMake(4, n, KPIX_U8, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "%s", kSetupFailed);
        kgda_BaseDataDelete(film, nullptr);
        kgda_BaseDataDelete(image, nullptr);
        kgda_BaseDataDelete(colors, nullptr);
        kgda_BaseDataDelete(defined, nullptr);
        return;
    }
    for (int32_t j = 0; j < n; j++) {
        // With 4 old and 6 new marks, columns 0 to 3 are copied and columns 4 and 5 are filled
        // from the camera.
        int32_t kept = j < m;
        for (int32_t r = 0; r < 2; r++) {
            KGDA_F64(film, r, j) = kept ? KGDA_F64(f->FilmFiducials, r, j) : cam->Fiducials.values[2 * j + r];
            // The other matrices may be missing or narrower than the film matrix, so each is
            // tested for column j by itself; a mark without an old image position gets 0.0.
            KGDA_F64(image, r, j) =
                kept && f->ImageFiducials && f->ImageFiducials->columns > j ? KGDA_F64(f->ImageFiducials, r, j) : 0.0;
        }
        for (int32_t r = 0; r < 3; r++)
            KGDA_F64(colors, r, j) = kept && f->FiducialColors && f->FiducialColors->columns > j
                                         ? KGDA_F64(f->FiducialColors, r, j)
                                         : model->GcpColor[r];
        static const uint8_t added[4] = {0, 0, 1, 1};
        // The bytes lie row by row, so the index depends on the column count, and old and new
        // matrices need their own. Row 2, column 1 is byte 9 in a matrix of 4 columns and byte 13
        // in one of 6.
        for (int32_t r = 0; r < 4; r++)
            defined->data[(size_t)r * n + j] = kept && f->FiducialDefined && f->FiducialDefined->columns > j
                                                   ? f->FiducialDefined->data[(size_t)r * f->FiducialDefined->columns + j]
                                                   : added[r];
    }
    // The old matrices were the source of the loop above and can be released only now.
    kgda_BaseDataDelete(f->FilmFiducials, nullptr);
    kgda_BaseDataDelete(f->ImageFiducials, nullptr);
    kgda_BaseDataDelete(f->FiducialColors, nullptr);
    kgda_BaseDataDelete(f->FiducialDefined, nullptr);
    f->FilmFiducials = film;
    f->ImageFiducials = image;
    f->FiducialColors = colors;
    f->FiducialDefined = defined;
}

/* The frame editor's fiducial rows follow the camera's marks. */
static void fiducialRowsFollow(FrameModelInfo *model, const Camera_Info *cam, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    int32_t n = cam->Fiducials.count / 2, m = model->FiducialCount;
    if (n != m) {
        // Surplus rows give up their markers before the array shrinks, because their entries are
        // gone afterwards.
        for (int32_t i = n; i < m; i++) FiducialMarkerDrop(model, &model->FiducialRows[i]);
        FiducialRow *rows = nullptr;
        if (n > 0) {
            // The block may move, so any pointer into FiducialRows taken earlier is dead after
            // this.
            rows = (FiducialRow *)kmsc_HeapRealloc(model->FiducialRows, sizeof(FiducialRow) * (size_t)n);
            if (!rows) {
                KERR_RAISE(err, 2, nullptr, "%s", kSetupFailed);
                return;
            }
        } else {
            kmsc_HeapFree(model->FiducialRows);
        }
        // The memory gained by growing is uninitialised, so each new row is cleared before its
        // defaults are set.
        for (int32_t i = m; i < n; i++) {
            memset(&rows[i], 0, sizeof rows[i]);
            rows[i].FilmXDefined = rows[i].FilmYDefined = 1;
            for (int32_t k = 0; k < 3; k++) rows[i].Color[k] = model->GcpColor[k];
        }
        model->FiducialRows = rows;
        model->FiducialCount = n;
    }
    // Every row takes the camera's film position, the kept ones too; what else a kept row holds
    // stays as it was.
    for (int32_t i = 0; i < n; i++) {
        model->FiducialRows[i].FilmX = cam->Fiducials.values[2 * i];
        model->FiducialRows[i].FilmY = cam->Fiducials.values[2 * i + 1];
        model->FiducialRows[i].FilmXDefined = model->FiducialRows[i].FilmYDefined = 1;
    }
    Koml_Part *table = model->FrameEditor.fiducialcel;
    rowCountSet(table, n);
    // The row selected before may no longer exist, so the selection returns to row 0.
    keui_CASetExclusiveRow(table, 0, 0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    model->CurrentFiducialRow = 0;
    keui_CAUpdateAll(table);
    // Comes last, once the rows hold the new film positions.
    FiducialSolve(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Withdraws the orientations that rested on the edited camera's old values. EditedCamera must
// already name the camera, and the camera list must already hold the new values, because the marks
// are read from there.
extern "C" void ResetIntExtStatus(FrameModelInfo *model, int32_t level, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model || level <= 0 || model->EditedCamera < 0 || model->EditedCamera >= model->CameraCount) return;
    int32_t c = model->EditedCamera;
    const Camera_Info *cam = &model->Cameras[c];
    Warpinfo *w = model->Block;
    // The frame editor's rows belong to CurrentCamera; when another camera was edited, they stay
    // as they are.
    if (level == 1 && model->CurrentCamera == c) {
        fiducialRowsFollow(model, cam, &lerr);
        if (lerr) {
            KERR_RAISE(err, 2, lerr, "%s", kSetupFailed);
            return;
        }
    }
    for (int32_t i = 0; w && i < w->ImageCount; i++) {
        Image_data *im = kbgm_ImageGet(w, i);
        Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(w, i);
        // Images served by another camera, or lacking an image or frame record, keep their state.
        if (!im || !f || f->CameraIndex != c) continue;
        // These three are the focal length and the principal point's X and Y, the values an
        // orientation was solved with.
        for (int32_t k = 0; k < 3; k++) f->FinalInteriorParameters[k] = 0.0;
        f->ExteriorSolution = FALSE;
        im->ExteriorOrientationExist = 0;
        // Levels 2 and 3 withdraw the exterior only; the interior orientation is withdrawn when
        // the marks themselves changed.
        if (level != 1) continue;
        f->InteriorSolution = FALSE;
        im->InteriorOrientationExist = 0;
        int32_t n = cam->Fiducials.count / 2;
        // With an equal number of marks only the film positions are overwritten, so the marks
        // already measured in the image are kept. Otherwise the matrices have the wrong width and
        // are made anew.
        if (f->FilmFiducials && f->FilmFiducials->columns == n) {
            for (int32_t j = 0; j < n; j++) {
                KGDA_F64(f->FilmFiducials, 0, j) = cam->Fiducials.values[2 * j];
                KGDA_F64(f->FilmFiducials, 1, j) = cam->Fiducials.values[2 * j + 1];
            }
        } else {
            frameFiducialsRebuild(model, f, cam, &lerr);
            if (lerr) {
                KERR_RAISE(err, 2, lerr, "%s", kSetupFailed);
                return;
            }
        }
    }
}

/* The frame editor's camera choice offers every camera name in order. */
static void cameraChoiceRefill(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    Keci_ItemSet *set = keci_NewSet(0, 0);
    if (!set) return;
    for (int32_t i = 0; i < model->CameraCount; i++) {
        // A camera without a name is listed as an empty text rather than left out, so that an
        // item's position stays equal to the camera's index.
        char *name = kstr_Duplicate(model->Cameras[i].CameraName.string ? model->Cameras[i].CameraName.string : "");
        Keci_Member *member = name ? keci_NewMember(2, &name) : nullptr;
        // The name is freed here only when no member was made to hold it.
        if (!member) kmsc_HeapFree(name);
        keci_AddMember(set, member);
    }
    Koml_Part *choice = model->FrameEditor.cameraoption;
    koml_PopupListReplaceSet(choice, set, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_PopupListReplace(choice, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static void cameraChoiceShow(FrameModelInfo *model, const char *name)
{
    Kerr_ErrorReport *lerr = nullptr;
    koml_StringPartValueSet(model->FrameEditor.cameraoption, name ? name : "", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Frees the working list before the frame goes. What is still needed must already be in the camera
// list, and no pointer from workingOf may be used afterwards.
static void editorClose(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    CameraInfoListFree(&model->EditCameraCount, &model->EditCameras);
    koml_FrameRemove(model->CameraEditor.frame, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* The working camera takes the typed name and the shown description. */
static int32_t workingNamed(FrameModelInfo *model, const char *name)
{
    Kerr_ErrorReport *lerr = nullptr;
    // Not tested for null: storeCamera, the caller, has made sure that a working camera exists.
    Camera_Info *c = workingOf(model);
    char *description = koml_StringPartValueGet(model->CameraEditor.cameradesc, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The name is set first, so if the description fails the working camera already has the new
    // name; the stored cameras are untouched. A null description is stored as an empty text.
    int32_t ok = countedSet(&c->CameraName, name) && countedSet(&c->Description, description);
    kmsc_HeapFree(description);
    return ok;
}

/* The new camera becomes the current image's camera, its fiducial rows and
 * frame matrices rebuilt. When the current image has no frame record there
 * is none to point at the camera or rebuild: CurrentCamera alone changes. */
static void currentImageTakesCamera(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    // EditedCamera must already be the index of the stored new camera; storeCamera sets it before
    // calling.
    model->CurrentCamera = model->EditedCamera;
    Camera_Frame *f = (Camera_Frame *)kbgm_ModelGet(model->Block, model->CurrentImage);
    if (!f) return;
    FrameEditorParts *p = &model->FrameEditor;
    // The frame points at its new camera before its parameters are reset below.
    f->CameraIndex = model->EditedCamera;
    InitFiducials(model, model->EditedCamera, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    resetInitializeParameters(f, model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // FiducialCount is read after InitFiducials has run for the new camera, so the table follows
    // the new marks.
    rowCountSet(p->fiducialcel, model->FiducialCount);
    keui_CASetExclusiveRow(p->fiducialcel, 0, 0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    model->CurrentFiducialRow = 0;
    keui_CAUpdateAll(p->fiducialcel);
    // The status and error shown belonged to the previous camera's marks.
    koml_StringPartValueSet(p->fiducialstatus, "   Unsolved", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_StringPartValueSet(p->fiducialerror, " ", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    setAutoMoveCoeffs(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    scrollToPosition(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Stores the working camera under the name in argv[0]; ok is 1 for OK, which also closes the
// editor, and 0 for Save, which keeps it open. The name alone decides: an unknown one adds a
// camera, a known one changes that camera. Typing a new name over an existing camera thus adds a
// second one and leaves the first.
static void storeCamera(FrameModelInfo *model, int32_t ok, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const char *command = ok ? "getcamerainfo" : "savenewcamerainfo";
    const char *name = argc >= 1 && argv ? argv[0] : nullptr;
    if (nameIsBlank(name)) {
        koml_DialogWarning(model->CameraEditor.frame, "The camera name is invalid!", &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        return;
    }
    if (!workingOf(model)) return;
    /* a number of marks that is no number or out of range, and values the
     * camera cannot have, store nothing */
    marksRead(model, &lerr);
    // Runs only when the count of marks was accepted, so the user sees the first problem and lerr
    // is not overwritten.
    if (!lerr) CameraValuesCheck(workingOf(model), &lerr);
    if (lerr) {
        KERR_RAISE_AS(command, err, 2, lerr, "The camera was not stored");
        return;
    }
    int32_t k = cameraFind(model, name);
    if (k < 0) {
        // Taken before the copy, because appending raises CameraCount; afterwards this is the new
        // camera's own index.
        int32_t index = model->CameraCount;
        if (!workingNamed(model, name)) {
            KERR_RAISE_AS(command, err, 2, nullptr, "%s", kSetupFailed);
            return;
        }
        CameraInfoCopy(&model->CameraCount, &model->Cameras, index, model->EditCameraCount, model->EditCameras, 0,
                       &lerr);
        if (lerr) {
            KERR_RAISE_AS(command, err, 2, lerr, "%s", kListFailed);
            return;
        }
        // The copied record carries the working camera's index, which is 0 for a default camera,
        // so it is replaced by its place in the list.
        model->Cameras[index].CameraIndex = index;
        model->EditedCamera = index;
        cameraChoiceRefill(model);
        // Only OK gives the new camera to the current image. Save adds it to the list and the
        // choice and leaves each image with the camera it has.
        if (ok) {
            editorClose(model);
            cameraChoiceShow(model, name);
            currentImageTakesCamera(model);
        } else {
            koml_StringPartValueSet(model->CameraEditor.cameraname, name, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        return;
    }
    // Compared before anything is written, since the stored values are needed to find the level.
    int32_t level = CompareIfChanged(model, k, &lerr);
    if (lerr) {
        KERR_RAISE_AS(command, err, 2, lerr, "The camera was not stored");
        return;
    }
    // ResetIntExtStatus takes the camera from EditedCamera, so this has to come before it.
    model->EditedCamera = k;
    // At level 0 nothing is copied and no orientation is withdrawn; OK then just closes the
    // editor.
    if (level != 0) {
        if (!workingNamed(model, name)) {
            KERR_RAISE_AS(command, err, 2, nullptr, "%s", kSetupFailed);
            return;
        }
        CameraInfoCopy(&model->CameraCount, &model->Cameras, k, model->EditCameraCount, model->EditCameras, 0,
                       &lerr);
        if (lerr) {
            KERR_RAISE_AS(command, err, 2, lerr, "%s", kSetupFailed);
            return;
        }
        // The working copy may have been opened from a different camera and then given this name,
        // so its index is set to k.
        model->Cameras[k].CameraIndex = k;
        // Comes after the copy, because it reads the new marks from the camera list.
        ResetIntExtStatus(model, level, &lerr);
        if (lerr) {
            KERR_RAISE_AS(command, err, 2, lerr, "%s", kSetupFailed);
            return;
        }
    }
    if (ok) {
        // The name stays usable after closing: it belongs to argv, not to the freed working list.
        editorClose(model);
        cameraChoiceShow(model, name);
    }
}

// Discards the working copy and puts the frame editor's choice back to the current image's camera,
// or to an empty text when CurrentCamera is outside the list.
static void cancelCameraInfo(FrameModelInfo *model)
{
    const char *name = model->CurrentCamera >= 0 && model->CurrentCamera < model->CameraCount
                           ? model->Cameras[model->CurrentCamera].CameraName.string
                           : nullptr;
    cameraChoiceShow(model, name);
    editorClose(model);
    // EditedCamera may have moved to the camera just opened, or to one stored with Save, so it
    // returns to the camera in use.
    model->EditedCamera = model->CurrentCamera;
}

// Entry point for all the editor's commands: finds the model from the block and passes each
// command to its handler. A null command, or a block without a model, does nothing, and so does a
// command that matches no name.
extern "C" void CameraEditorCommand(const char *command, Warpinfo *block, int32_t argc, char **argv,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    FrameModelInfo *model = modelOf(block);
    if (!model || !command) return;
    // Running out of memory inside a handler ends as a report in err under the command's name and
    // does not leave this C function as an exception.
    try {
        // The handlers report into lerr, which goes to err after the chain. The exact names are
        // tried one by one, while everything beginning with "read" shares one handler, so a new
        // command with that prefix must be tested before it.
        if (!strcmp(command, "editcurrentcamera")) editCurrentCamera(model, argc, argv, &lerr);
        else if (!strcmp(command, "setdefaultcamera")) setDefaultCamera(model, &lerr);
        else if (!strcmp(command, "setnewfiducialcellrow")) setNewFiducialCellRow(model, &lerr);
        else if (!strcmp(command, "changedistcolumntitle")) changeDistColumnTitle(model);
        else if (!strncmp(command, "read", 4)) readNumber(model, command);
        else if (!strcmp(command, "addnewdistrow")) distRowsChange(model, 1, command, &lerr);
        else if (!strcmp(command, "dellastdistrow")) distRowsChange(model, 0, command, &lerr);
        else if (!strcmp(command, "computecoeffandshow")) computeCoeffAndShow(model);
        else if (!strcmp(command, "getcamerainfo")) storeCamera(model, 1, argc, argv, &lerr);
        else if (!strcmp(command, "savenewcamerainfo")) storeCamera(model, 0, argc, argv, &lerr);
        else if (!strcmp(command, "cancelcamerainfo")) cancelCameraInfo(model);
        /* displaycamerainfo has no effect */
        if (lerr) *err = lerr;
    } MEMORY_FAILURE_CATCH_AS(command, err, "Not enough memory for camera info setup")
}
