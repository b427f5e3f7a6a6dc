/*
 * The fiducial views of the frame editor: a main view, an overview and a
 * fourfold detail view of the current image, made by the display library
 * inside the frame editor's view parts, with a draggable marker per
 * measured fiducial row, the create-mode picks that place the current
 * fiducial, brightness and contrast of the main and detail views, and the
 * dialog commands that serve them. A free-standing viewer window for the
 * current image (view_image) is here too.
 *
 * Owns the viewer fields of FrameModelInfo (connection, display, layer and
 * pick ids, the picks' client record, the modes, FiducialLUT) and each
 * row's marker with its client record. A display the viewer closes itself
 * is forgotten, never destroyed again. Reports of host calls are not
 * examined unless a failure text is raised for them.
 */
#include "camera/model/interior.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/displaylib/kdis.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/keui_cellarray.h"

#include <cstdio>
#include <cstdlib>

/* A marker's client record: the model and the row it stands for. */
typedef struct MarkerRecord {
    // Borrowed, not owned: dropping a marker frees the record and leaves the model alone.
    FrameModelInfo *model;
    // Zero-based index into FiducialRows, not a pointer, so markerRow can check it against the
    // current count at each event.
    int32_t row;
} MarkerRecord;

/* The picks' client record: its first word is the model. */
typedef struct PickRecord {
    // One record serves up to three picks at once, which is why it is freed only after the last of
    // them is destroyed.
    FrameModelInfo *model;
} PickRecord;

static int32_t rowIsMeasured(const FiducialRow *row) { return row->ImageXDefined == 1 && row->ImageYDefined == 1; }

// Changes only the look of the two buttons. SelectMode is set by the callers, which must keep the
// two in agreement.
static void buttonsShowMode(FrameModelInfo *model, int32_t selectMode)
{
    Kerr_ErrorReport *lerr = nullptr;
    Koml_Part *armed = selectMode ? model->FrameEditor.fidselect : model->FrameEditor.fidcreate;
    Koml_Part *disarmed = selectMode ? model->FrameEditor.fidcreate : model->FrameEditor.fidselect;
    koml_ButtonArm(armed, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_ButtonDisarm(disarmed, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* Back to select mode after a placement or the end of the pick tool. */
static void selectModeReturn(FrameModelInfo *model)
{
    // This frees the picks' client record. A pick callback that comes through here must have taken
    // the model out of the record beforehand.
    removePicks(model);
    buttonsShowMode(model, 1);
    model->SelectMode = 1;
}

// The measuring tools are usable only while the views are open: SetViewerOn enables them near its
// end and SetViewerOff disables them again.
static void toolPartsEnable(FrameModelInfo *model, int32_t enable)
{
    Kerr_ErrorReport *lerr = nullptr;
    Koml_Part *tools[] = {model->FrameEditor.fidselect, model->FrameEditor.fidcreate, model->FrameEditor.retaintool,
                          model->FrameEditor.automove, model->FrameEditor.contrasttool1};
    for (Koml_Part *part : tools) {
        if (enable) koml_PartEnable(part, &lerr);
        else koml_PartDisable(part, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

// Resets the toggle in the dialog and nothing else; closing the views is left to a SetViewerOff
// call beside it.
static void viewerSelectOff(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    koml_NumberPartValueSet(model->FrameEditor.viewerselect, 0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

// Restores markers after a layer change. The measurements live in the rows, so markers dropped by
// cleardisplay can be rebuilt from them.
static void markersForMeasuredRows(FrameModelInfo *model)
{
    for (int32_t i = 0; i < model->FiducialCount; i++) {
        FiducialRow *row = &model->FiducialRows[i];
        // Rows that still have a marker are passed over, so a repeated call makes no duplicates.
        if (rowIsMeasured(row) && !row->Marker) makeSelector(model, row, row->ImageX, row->ImageY, i);
    }
}

// Takes a row's marker and its record away but leaves the measurement alone. Both fields are
// cleared, so a second call finds no marker to destroy.
extern "C" void FiducialMarkerDrop(FrameModelInfo *model, FiducialRow *row)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (row->Marker) {
        kvue_SelectorDestroy(model->ViewerConnection, row->Marker, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        row->Marker = 0;
    }
    // Freed only after the selector is gone, because the marker's callbacks were registered with
    // this record as their client data.
    kmsc_HeapFree(row->MarkerClientData);
    row->MarkerClientData = nullptr;
}

/* Opens the image as a raster layer of the display; its id, or 0 when the
 * viewer answers no item. */
static int32_t layerOpen(FrameModelInfo *model, int32_t display, const char *file)
{
    Kerr_ErrorReport *lerr = nullptr;
    int32_t layer = 0;
    Kstr_StringList *answer = kvue_ApplicationFunctionQuery(model->ViewerConnection, display, &lerr,
                                                            "kdis_MenuOpenLayer", "raster", file, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
    // The viewer answers with text: "12" becomes layer 12. Text that is no number gives 0, which
    // is also the value for no layer, so callers have one case to handle.
    if (answer && answer->count > 0 && answer->strings && answer->strings[0])
        layer = (int32_t)strtol(answer->strings[0], nullptr, 10);
    // The list is freed only after the id has been read out of its first string.
    kstr_StringListDelete(answer);
    return layer;
}

// Sends a single name and value to a viewer object. A failure is dropped, so it suits only
// settings the views can do without.
static void viewerCommand(FrameModelInfo *model, int32_t target, const char *name, const char *value)
{
    Kerr_ErrorReport *lerr = nullptr;
    kvue_ApplicationFunctionCommand(model->ViewerConnection, target, &lerr, name, value, (void *)0);
    kerr_DeleteErrorReportEx(&lerr);
}

/* ---- display close callbacks ---- */

static int32_t inputDestroyCB(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                              void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = (FrameModelInfo *)clientData;
        if (!model) return 1;
        /* the viewer takes the closing display with its layer, markers and
         * picks: forget them so that nothing is destroyed twice */
        if (object == model->MainDisplay) {
            // With the id at 0, the SetViewerOff call below neither removes a callback from this
            // display nor destroys it, yet it still closes the other two.
            model->MainDisplay = 0;
            model->MainLayer = 0;
            model->MainPickTool = 0;
            for (int32_t i = 0; i < model->FiducialCount; i++) {
                FiducialRow *row = &model->FiducialRows[i];
                // The marker id is zeroed without a destroy call, as the marker went with its
                // display. Only our own record is left to free.
                row->Marker = 0;
                kmsc_HeapFree(row->MarkerClientData);
                row->MarkerClientData = nullptr;
            }
        }
        // The main view carries the markers and the pick tool, so its closing ends the whole
        // group: the toggle is reset and the remaining views are closed.
        viewerSelectOff(model);
        SetViewerOff(model, nullptr);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 1;
}

static int32_t inputchipDestroyCB(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                  void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    FrameModelInfo *model = (FrameModelInfo *)clientData;
    if (!model) return 1;
    // Only the detail view is forgotten; the main view stays in use. PickClientData is not freed
    // here because the other picks may still be using the same record.
    model->DetailDisplay = 0;
    model->DetailLayer = 0;
    model->DetailPick = 0;
    return 1;
}

static int32_t inputoverDestroyCB(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                  void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    FrameModelInfo *model = (FrameModelInfo *)clientData;
    if (!model) return 1;
    // As for the detail view: the ids are zeroed, the shared pick record stays, and later steps
    // skip the overview because its id is 0.
    model->OverviewDisplay = 0;
    model->OverviewLayer = 0;
    model->OverviewPick = 0;
    return 1;
}

/* ---- opening and closing the views ---- */

/* A display inside one of the view parts; 0 on failure, with the display
 * library's report in *err. */
static int32_t viewCreate(FrameModelInfo *model, Koml_Part *part, const char *popup, Kvue_Callback onClose,
                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // The library's report goes straight into err, which is read right after the call. The caller
    // therefore has to pass a real report pointer, not null.
    int32_t display =
        kdis_CreateDisplayWithPopupFromPart(model->ViewerConnection, part, model->FrameEditor.frame, popup, err);
    if (*err || !display) return 0;
    viewerCommand(model, display, "menusetignoremap", "1");
    // Registered with the model as client data. SetViewerOff has to name the same function and the
    // same model to take the callback off again.
    kvue_AddCallback(model->ViewerConnection, display, KVUE_EVENT_CLOSE, onClose, model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    viewerCommand(model, display, "kdis_menushowscrollbars", "0");
    return display;
}

// Brings up what is missing and reuses the rest: connection, view parts, displays, then layers,
// links and markers. Each stage needs the ids of the one before. The mode is not touched unless
// old layers have to be cleared.
extern "C" void SetViewerOn(FrameModelInfo *model, const char *file, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // Two rows of three: a factor of 4 on each axis, with zero cross terms and offsets.
    const double fourfold[6] = {4, 0, 0, 0, 4, 0};
    if (!model) return;
    // The connection outlives the views: SetViewerOff leaves it open, and the next SetViewerOn
    // uses it again.
    if (!model->ViewerConnection) {
        model->ViewerConnection = kdis_InitWithScript("rc_viewer.oml", &lerr);
        if (lerr || !model->ViewerConnection) {
            // Left null after a failure so that the next call tries to connect again.
            model->ViewerConnection = nullptr;
            KERR_RAISE(err, 2, lerr, "Error initializing displaylib");
            return;
        }
    }
    Kvue_Connection *connection = model->ViewerConnection;
    // These tables were made for an earlier main layer. leftcontrast sets up new ones from the
    // current layer when they are first needed.
    kpho_ImageLUTDelete(&model->FiducialLUT);

    // The frame grows only when the views were hidden. Without this test each call with open views
    // would add another 400 to its height.
    if (koml_IsPartHidden(model->FrameEditor.views, &lerr) && !lerr) {
        int32_t x = 0, y = 0, width = 0, height = 0;
        // Position and size are taken before the views are shown, so that the new height is
        // counted from the frame as it was without them.
        koml_GetFramePosition(model->FrameEditor.frame, &x, &y, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_GetFrameSize(model->FrameEditor.frame, &width, &height, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_PartShow(model->FrameEditor.views, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Makes room for the views: a frame 600 high becomes 1000 high, with its position and
        // width unchanged. SetViewerOff takes the height off again.
        koml_PartGeometrySet(model->FrameEditor.frame, x, y, width, height + 400, &lerr);
    }
    kerr_DeleteErrorReportEx(&lerr);

    // Each display is made only when its id is 0, so a view the user closed on its own comes back
    // while the others stay as they are.
    if (!model->MainDisplay) {
        model->MainDisplay = viewCreate(model, model->FrameEditor.viewmain, "mainviewpopup", inputDestroyCB, &lerr);
        // On failure the function ends here. Displays that were made earlier keep their ids in the
        // model, where SetViewerOff finds them.
        if (lerr || !model->MainDisplay) {
            KERR_RAISE(err, 2, lerr, "Error starting viewer");
            return;
        }
        viewerCommand(model, model->MainDisplay, "MenuSetCrossHairLinkBox", "1");
    }
    if (!model->OverviewDisplay) {
        model->OverviewDisplay =
            viewCreate(model, model->FrameEditor.viewover, "overviewpopup", inputoverDestroyCB, &lerr);
        if (lerr || !model->OverviewDisplay) {
            KERR_RAISE(err, 2, lerr, "Error starting viewer");
            return;
        }
    }
    if (!model->DetailDisplay) {
        model->DetailDisplay =
            viewCreate(model, model->FrameEditor.viewdetail, "detailviewpopup", inputchipDestroyCB, &lerr);
        if (lerr || !model->DetailDisplay) {
            KERR_RAISE(err, 2, lerr, "Error starting viewer");
            return;
        }
        if (CachedWindowsVersion == 2) viewerCommand(model, model->DetailDisplay, "kdis_setvirtualroam", "1");
        viewerCommand(model, model->DetailDisplay, "MenuSetCrossHairLinkBox", "1");
    }

    /* views that are open already let their old layers go first */
    if (model->MainLayer || model->OverviewLayer || model->DetailLayer) {
        // Must come before the new layers are opened: their ids go into the same fields, and the
        // old layers could then no longer be closed. It drops the markers too, which are made
        // again at the end.
        cleardisplay(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    model->MainLayer = layerOpen(model, model->MainDisplay, file);
    model->OverviewLayer = layerOpen(model, model->OverviewDisplay, file);
    // Fitted after its layer is open, as there is no image to fit before that.
    kvue_FitToFrame(connection, model->OverviewDisplay, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kvue_DisplayEnableAutoFit(connection, model->OverviewDisplay, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    model->DetailLayer = layerOpen(model, model->DetailDisplay, file);

    kvue_SetAffineTransform(connection, model->DetailDisplay, fourfold, 1, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The main view is linked with the detail view here and the overview with the main view below,
    // so the main view is the joint between the other two.
    kvue_LinkCreate(connection, model->MainDisplay, model->DetailDisplay, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kvue_LinkCreate(connection, model->OverviewDisplay, model->MainDisplay, &lerr);
    kerr_DeleteErrorReportEx(&lerr);

    // The coefficients are set before the scroll that follows, the same order as in displayviewer.
    setAutoMoveCoeffs(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    scrollToPosition(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    toolPartsEnable(model, 1);
    // Comes last because makeSelector returns without a marker as long as the main display or its
    // layer has no id.
    markersForMeasuredRows(model);
}

// Takes the views down in order: shrink the frame, unhook the close callbacks, remove picks,
// markers and layers, then destroy the displays. The viewer connection stays open. It also runs
// from inputDestroyCB, when the main display is gone already.
extern "C" void SetViewerOff(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    Kvue_Connection *connection = model->ViewerConnection;

    // Only visible views give height back, so a second call does not shrink the frame again. The
    // clean-up below runs either way.
    if (!koml_IsPartHidden(model->FrameEditor.views, &lerr) && !lerr) {
        int32_t x = 0, y = 0, width = 0, height = 0, gx = 0, gy = 0, gw = 0, gh = 0;
        koml_GetFramePosition(model->FrameEditor.frame, &x, &y, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_GetFrameSize(model->FrameEditor.frame, &width, &height, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Read while the views are still shown; their present height is what the frame loses,
        // which need not be the 400 it once gained.
        koml_PartGeometryGet(model->FrameEditor.views, &gx, &gy, &gw, &gh, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_PartHide(model->FrameEditor.views, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // With views 400 high, a frame of 1000 goes back to 600. Had they been stretched to 500,
        // it would lose 500.
        koml_PartGeometrySet(model->FrameEditor.frame, x, y, width, height - gh, &lerr);
    }
    kerr_DeleteErrorReportEx(&lerr);

    if (model->DetailDisplay) {
        // The close callbacks go before the displays are destroyed. Otherwise our own destroy call
        // could bring inputDestroyCB back into this function halfway through.
        kvue_RemoveCallback(connection, model->DetailDisplay, KVUE_EVENT_CLOSE, inputchipDestroyCB, model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    if (model->OverviewDisplay) {
        kvue_DisplayDisableAutoFit(connection, model->OverviewDisplay, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kvue_RemoveCallback(connection, model->OverviewDisplay, KVUE_EVENT_CLOSE, inputoverDestroyCB, model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    if (model->MainDisplay) {
        kvue_RemoveCallback(connection, model->MainDisplay, KVUE_EVENT_CLOSE, inputDestroyCB, model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    toolPartsEnable(model, 0);
    // Picks, markers and layers are released while their displays still exist. cleardisplay calls
    // removePicks once more and then finds no ids left.
    removePicks(model);
    cleardisplay(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);

    // Pointers to the model's fields, not copies of the ids, so that the loop can zero each field
    // after its display is destroyed.
    int32_t *displays[] = {&model->MainDisplay, &model->DetailDisplay, &model->OverviewDisplay};
    for (int32_t *display : displays) {
        // The main id is 0 when this call comes from the closing of the main display, and a view
        // the user closed earlier is 0 as well.
        if (!*display) continue;
        kvue_DestroyDisplay(connection, *display, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        *display = 0;
    }
}

// Shows another image in the views that are already open. Unlike SetViewerOn it creates no
// display: without a main view it does nothing, and a closed detail view or overview stays closed.
extern "C" void displayviewer(FrameModelInfo *model, const char *file, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    const double fourfold[6] = {4, 0, 0, 0, 4, 0};
    if (!model || !model->MainDisplay) return;
    Kvue_Connection *connection = model->ViewerConnection;
    // Closes the old image's layers and drops its markers before their fields are filled again. It
    // also ends a running create mode.
    cleardisplay(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The main layer comes first, as the markers made at the end are placed on it.
    model->MainLayer = layerOpen(model, model->MainDisplay, file);
    if (model->DetailDisplay) {
        model->DetailLayer = layerOpen(model, model->DetailDisplay, file);
        // The fourfold scale and the link are set again for each new image, just as when the views
        // are first opened.
        kvue_SetAffineTransform(connection, model->DetailDisplay, fourfold, 1, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kvue_LinkCreate(connection, model->MainDisplay, model->DetailDisplay, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    if (model->OverviewDisplay) {
        model->OverviewLayer = layerOpen(model, model->OverviewDisplay, file);
        kvue_FitToFrame(connection, model->OverviewDisplay, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kvue_DisplayEnableAutoFit(connection, model->OverviewDisplay, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kvue_LinkCreate(connection, model->OverviewDisplay, model->MainDisplay, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    setAutoMoveCoeffs(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    scrollToPosition(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The rows are drawn as they stand now, so a caller that switches images has to have the new
    // image's rows in the model before it calls this.
    markersForMeasuredRows(model);
}

// Empties the views without closing them: picks, markers, layers and lookup tables go, while the
// displays and the rows' measurements stay. SetViewerOn and displayviewer rely on this to put in
// another image.
extern "C" void cleardisplay(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!model) return;
    // The picks are about to go, so the mode, the buttons and the picks are put back to select
    // together. Create mode without picks would make fidcreateCB ignore the next press.
    model->SelectMode = 1;
    removePicks(model);
    buttonsShowMode(model, 1);
    // Markers sit on the main layer, so they are dropped before the loop below closes it.
    for (int32_t i = 0; i < model->FiducialCount; i++) FiducialMarkerDrop(model, &model->FiducialRows[i]);
    // Pointers to the fields, so that each id is zeroed as its layer closes and a later call skips
    // it.
    int32_t *layers[] = {&model->DetailLayer, &model->OverviewLayer, &model->MainLayer};
    for (int32_t *layer : layers) {
        if (!*layer) continue;
        kvue_CloseLayerNoSave(model->ViewerConnection, *layer);
        *layer = 0;
    }
    // The tables were set up from the main layer just closed and would not fit the next image.
    kpho_ImageLUTDelete(&model->FiducialLUT);
}

// Final clean-up of the fiducial tools. It uses parts of the frame editor, so it has to run while
// the dialog still exists. The row array itself is not freed here.
extern "C" void CleanFiducials(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    viewerSelectOff(model);
    SetViewerOff(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // Taken off with the same function and event name they carry, so that a later press cannot
    // reach a model that is being taken down.
    koml_RemoveCallback(model->FrameEditor.retaintool, retaintoolCB, "mousedown", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_RemoveCallback(model->FrameEditor.fidselect, fidselectCB, "mousedown", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_RemoveCallback(model->FrameEditor.fidcreate, fidcreateCB, "mousedown", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // SetViewerOff has dropped the markers already through cleardisplay; a row whose marker id is
    // 0 makes no viewer call here.
    for (int32_t i = 0; i < model->FiducialCount; i++) FiducialMarkerDrop(model, &model->FiducialRows[i]);
}

// Scrolls each open view to one point. The coordinates argument names the system x and y are given
// in; selectCallback passes "file".
extern "C" void viewerToPoint(FrameModelInfo *model, double x, double y, const char *coordinates)
{
    Kerr_ErrorReport *lerr = nullptr;
    char xText[64], yText[64];
    if (!model) return;
    // The viewer command takes its numbers as text with six decimals: 1024.5 is sent as
    // "1024.500000". Text too long for the buffer would be cut, not written past its end.
    snprintf(xText, sizeof xText, "%lf", x);
    snprintf(yText, sizeof yText, "%lf", y);
    const int32_t displays[3] = {model->OverviewDisplay, model->MainDisplay, model->DetailDisplay};
    const int32_t layers[3] = {model->OverviewLayer, model->MainLayer, model->DetailLayer};
    for (int k = 0; k < 3; k++) {
        if (!displays[k]) continue;
        // Addressed to the layer and not to the display, so the position is taken relative to that
        // view's image.
        kvue_ApplicationFunctionCommand(model->ViewerConnection, layers[k], &lerr, "kdis_menuscrolltowithlayer",
                                        coordinates, xText, yText, (void *)0);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

// Ends the pick tools without touching the mode or the buttons. It can be called when there are no
// picks, and it may run inside a pick's own callback, which must not use its client record
// afterwards.
extern "C" void removePicks(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    int32_t *picks[] = {&model->MainPickTool, &model->DetailPick, &model->OverviewPick};
    for (int32_t *pick : picks) {
        if (!*pick) continue;
        kvue_PickDestroy(model->ViewerConnection, *pick, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        *pick = 0;
    }
    // Freed after the loop because the three picks share this one record.
    kmsc_HeapFree(model->PickClientData);
    model->PickClientData = nullptr;
}

/* ---- markers ---- */

static int32_t FidSelectorGrabbed(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                  void *clientData, Kerr_ErrorReport **err);
static int32_t FidSelectorReleased(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                   void *clientData, Kerr_ErrorReport **err);
static int32_t FidSelectorMoved(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                void *clientData, Kerr_ErrorReport **err);

// Builds the new marker completely before the row's old one is dropped, so a failure on the way
// leaves the row as it was. It needs an open main display with a layer and otherwise does nothing.
extern "C" void makeSelector(FrameModelInfo *model, FiducialRow *row, double x, double y, int32_t index)
{
    Kerr_ErrorReport *lerr = nullptr;
    char label[32];
    if (!model || !row || !model->MainDisplay || !model->MainLayer) return;
    Kvue_Connection *connection = model->ViewerConnection;
    // Allocated before the marker, so that running out of memory leaves no marker behind without
    // callbacks.
    MarkerRecord *record = (MarkerRecord *)kmsc_HeapMalloc(sizeof *record);
    if (!record) return;
    record->model = model;
    record->row = index;
    // Labels count from one, as the user does: row 0 shows "#1".
    snprintf(label, sizeof label, "#%d", (int)(index + 1));
    int32_t marker = kvue_SelectorCreateAlt(connection, model->MainDisplay, model->MainLayer, label, 2, 1, x, y, label,
                                            "gcp_select.icon", 1, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (!marker) {
        /* no marker was made: the row keeps what it had */
        kmsc_HeapFree(record);
        return;
    }
    kvue_SelectorSetColor(connection, marker, row->Color[0], row->Color[1], row->Color[2], &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The three events of a marker share one record, so there is a single block to free when the
    // marker is dropped.
    kvue_AddCallback(connection, marker, KVUE_EVENT_GRAB, FidSelectorGrabbed, record, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kvue_AddCallback(connection, marker, KVUE_EVENT_RELEASE, FidSelectorReleased, record, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    kvue_AddCallback(connection, marker, KVUE_EVENT_MOVE, FidSelectorMoved, record, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // Has to come before the two assignments. After them it would destroy the marker just made and
    // free its record.
    FiducialMarkerDrop(model, row);
    row->Marker = marker;
    row->MarkerClientData = record;
}

// The position is read from the row, so the caller writes ImageX and ImageY first. A row without a
// marker is left without one.
extern "C" void moveSelector(FrameModelInfo *model, FiducialRow *row)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!model || !row || !model->MainDisplay || !model->MainLayer || !row->Marker) return;
    kvue_SelectorMove(model->ViewerConnection, row->Marker, 1, row->ImageX, row->ImageY, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

/* The row a marker's client record names, null when it names none. */
static FiducialRow *markerRow(void *clientData, FrameModelInfo **model, int32_t *index)
{
    // The outputs are written only when a row is found, so callers test the result before they use
    // the model or the index.
    MarkerRecord *record = (MarkerRecord *)clientData;
    if (!record || !record->model) return nullptr;
    FrameModelInfo *m = record->model;
    // Should the row table have become shorter since the marker was made, the stored index gives
    // null here and not a read past the end.
    if (record->row < 0 || record->row >= m->FiducialCount || !m->FiducialRows) return nullptr;
    *model = m;
    *index = record->row;
    return &m->FiducialRows[record->row];
}

static int32_t FidSelectorGrabbed(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                  void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = nullptr;
        int32_t index = 0;
        FiducialRow *row = markerRow(clientData, &model, &index);
        // A marker without a valid row or an event without a position changes nothing.
        if (!row || !callData) return 0;
        const double *position = (const double *)callData;
        // An open cell edit is closed before the row is written, so that the edit does not end on
        // top of the marker's position.
        keui_CACloseEdit(model->FrameEditor.fiducialcel);
        // The defined flags need no change: markers are made only for rows that have both
        // coordinates measured.
        row->ImageX = position[0];
        row->ImageY = position[1];
        keui_CAUpdateRow(model->FrameEditor.fiducialcel, index);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

// Runs while the marker is dragged, so it does as little as it can: it stores the position and
// repaints two cells. The solve waits for the release.
static int32_t FidSelectorMoved(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = nullptr;
        int32_t index = 0;
        FiducialRow *row = markerRow(clientData, &model, &index);
        if (!row || !callData) return 0;
        const double *position = (const double *)callData;
        row->ImageX = position[0];
        row->ImageY = position[1];
        keui_CAUpdateCell(model->FrameEditor.fiducialcel, index, 2);
        keui_CAUpdateCell(model->FrameEditor.fiducialcel, index, 3);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

// Reads no position of its own; the grab and move events have already put the latest one into the
// row. It does what was held back during the drag, the solve and the full redraw.
static int32_t FidSelectorReleased(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                   void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = nullptr;
        int32_t index = 0;
        if (!markerRow(clientData, &model, &index)) return 0;
        // Letting go of a marker counts as a finished placement, so create mode ends here unless
        // the user chose to retain the tool.
        if (model->RetainCreateTool == 0 && model->SelectMode == 0) selectModeReturn(model);
        FiducialSolve(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        keui_CAUpdateAll(model->FrameEditor.fiducialcel);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

/* ---- the measuring tools ---- */

extern "C" int32_t retaintoolCB(Koml_Part *part, void *clientData)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)clientData;
        if (!model) return 0;
        /* the toggle's value is already the new one when the press reaches us */
        double value = koml_NumberPartValueGet(part, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Any value other than zero is stored as 1. While it is 1, the picks survive a placement
        // and several fiducials can be measured in a row.
        model->RetainCreateTool = value == 0.0 ? 0 : 1;
        koml_NumberPartValueSet(part, model->RetainCreateTool, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

extern "C" int32_t fidselectCB(Koml_Part *part, void *clientData)
{
    try {
        FrameModelInfo *model = (FrameModelInfo *)clientData;
        // In select mode there are no picks to remove and the buttons are right already.
        if (!model || model->SelectMode == 1) return 0;
        selectModeReturn(model);
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

static int32_t fidcreate_func(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                              void *clientData, Kerr_ErrorReport **err);
static int32_t fidcreate_done(void *clientData, Kerr_ErrorReport **err);

extern "C" int32_t fidcreateCB(Koml_Part *part, void *clientData)
{
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)clientData;
        // A second press in create mode is ignored, which keeps the running picks and their
        // record.
        if (!model || model->SelectMode == 0) return 0;
        Kvue_Connection *connection = model->ViewerConnection;
        removePicks(model);
        // Allocated before the mode changes: if it fails, the editor is still in select mode and
        // its buttons still say so.
        PickRecord *record = (PickRecord *)kmsc_HeapMalloc(sizeof *record);
        if (!record) return 0;
        record->model = model;
        model->SelectMode = 0;
        if (model->DetailDisplay && model->DetailLayer) {
            // A click in any of the three views runs the same function with the same record, so a
            // fiducial can be placed from whichever view shows it best.
            model->DetailPick =
                kvue_PickCreate(connection, model->DetailDisplay, model->DetailLayer, 0, fidcreate_func, record, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            kvue_PickSetCoordType(connection, model->DetailPick, 1, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        if (model->OverviewDisplay && model->OverviewLayer) {
            model->OverviewPick = kvue_PickCreate(connection, model->OverviewDisplay, model->OverviewLayer, 0,
                                                  fidcreate_func, record, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            kvue_PickSetCoordType(connection, model->OverviewPick, 1, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        // The main view gets a pick tool and not a plain pick: it alone has a callback for its
        // end, fidcreate_done, which then removes the picks of the other views as well.
        model->MainPickTool = kvue_PickToolCreate(connection, model->MainDisplay, model->MainLayer, 0, fidcreate_func,
                                                  record, fidcreate_done, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        kvue_PickSetCoordType(connection, model->MainPickTool, 1, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // From here on the model owns the record, and removePicks frees it together with the
        // picks.
        model->PickClientData = record;
        buttonsShowMode(model, 0);
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

// Places the current fiducial at the clicked point, moves on to the next row and solves. It works
// on the table's exclusive row, so repeated clicks measure one row after another.
static int32_t fidcreate_func(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                              void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        int32_t rowCount = 0;
        /* the model is read first: removePicks frees the record */
        FrameModelInfo *model = clientData ? ((PickRecord *)clientData)->model : nullptr;
        if (!model || !callData) return 0;
        const double *point = (const double *)callData;
        Koml_Part *table = model->FrameEditor.fiducialcel;

        // Comes before the row is looked up, so a click with no current row ends the tool too. The
        // client record is gone after this; only the local model pointer may be used.
        if (model->RetainCreateTool == 0) selectModeReturn(model);
        keui_CACloseEdit(table);
        int32_t index = keui_CAGetExclusiveRow(table, 0, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        /* with no current row the click measures nothing */
        if (index < 0 || index >= model->FiducialCount) return 0;
        FiducialRow *row = &model->FiducialRows[index];
        row->ImageX = point[0];
        row->ImageY = point[1];
        // Set before the marker is made, so that a row never has a marker without a measurement.
        row->ImageXDefined = 1;
        row->ImageYDefined = 1;
        if (!row->Marker) makeSelector(model, row, row->ImageX, row->ImageY, index);
        else moveSelector(model, row);
        keui_CAUpdateRow(table, index);

        koml_GetValues(table, &lerr, "rowcount", &rowCount, (void *)0);
        kerr_DeleteErrorReportEx(&lerr);
        // The step wraps at the end of the table: with 4 rows, row 1 leads to 2 and row 3 leads to
        // 4, which becomes 0. A row count left at 0 also gives row 0.
        int32_t next = index + 1 >= rowCount ? 0 : index + 1;
        keui_CASetExclusiveRow(table, 0, next, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // Stored before the automatic move below, which is to bring up the next fiducial and not
        // the one just measured.
        model->CurrentFiducialRow = next;

        if (model->AutoMove) {
            // The new measurement is worked into the coefficients first, so the scroll to the next
            // fiducial can already make use of it.
            updateAutoMoveCoeffs(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            scrollToPosition(model, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        FiducialSolve(model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // The row was repainted above with its new position; the full redraw shows the residuals
        // of the solve.
        keui_CAUpdateAll(table);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

static int32_t fidcreate_done(void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = clientData ? ((PickRecord *)clientData)->model : nullptr;
        if (!model) return 0;
        // Goes back to select mode whatever the retain setting is, since the tool itself has
        // ended. The record is freed in here, which is why the model was read beforehand.
        selectModeReturn(model);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return 0;
}

/* ---- dialog commands ---- */

extern "C" Kstr_StringList *setviewer(void *caller, void *clientData, int32_t argc, char **argv,
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        Warpinfo *block = (Warpinfo *)clientData;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet(block);
        // Without a model or an argument the command leaves everything as it is and raises no
        // report.
        if (!model || argc < 1 || !argv || !argv[0]) return nullptr;
        Image_data *image = kbgm_ImageGet(block, model->CurrentImage);
        if (!image) return nullptr;
        int32_t on = kstr_StringToBoolean(argv[0]);
        const char *file = image->ImageName.string;
        // An image without a name counts as a missing file.
        int32_t exists = file ? kfio_FileExists(file, &lerr) : 0;
        kerr_DeleteErrorReportEx(&lerr);
        if (!exists) {
            // The flags record what was just found on disk. view_image reads ImageIsOnline and
            // refuses an image marked offline here.
            image->ImageIsOnline = 0;
            image->PyramidExist = 0;
            // The user asked for views that cannot be shown, so the toggle is put back. When the
            // request was to switch off, it already stands right.
            if (on) viewerSelectOff(model);
            // The views are closed even if the request was to open them, so that no earlier image
            // stays on show in place of the missing one.
            SetViewerOff(model, &lerr);
        } else {
            image->ImageIsOnline = 1;
            if (on) SetViewerOn(model, file, &lerr);
            else SetViewerOff(model, &lerr);
        }
        kerr_DeleteErrorReportEx(&lerr);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *view_image(void *caller, void *clientData, int32_t argc, char **argv,
                                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        Warpinfo *block = (Warpinfo *)clientData;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet(block);
        if (!model) return nullptr;
        Image_data *image = kbgm_ImageGet(block, model->CurrentImage);
        // Trusts the flag and does not look for the file again.
        if (!image || !image->ImageIsOnline) return nullptr;
        // This connection is separate from the one of the fiducial views and is kept for later
        // calls. Each call opens a further window on it.
        if (!model->ImageViewer) {
            kvue_ThisIsTheViewer(0);
            model->ImageViewer = kvue_Open("viewer", &lerr);
            if (lerr || !model->ImageViewer) {
                // Null after a failure, so the next command tries to connect again.
                model->ImageViewer = nullptr;
                KERR_RAISE(err, 2, lerr, "Error connecting to Viewer");
                return nullptr;
            }
        }
        // The display id is not stored in the model: the window is on its own once opened, and
        // closing the fiducial views does not affect it.
        int32_t display = kvue_CreateDisplay(model->ImageViewer, 0, 0, 512, 512, &lerr);
        if (lerr || !display) {
            KERR_RAISE(err, 2, lerr, "Error starting viewer");
            return nullptr;
        }
        Kstr_StringList *answer = kvue_ApplicationFunctionQuery(model->ImageViewer, display, &lerr, "kdis_MenuOpenLayer",
                                                                "raster", image->ImageName.string, (void *)0);
        // The answer itself is not needed, only freed; whether the image opened is judged by the
        // report.
        kstr_StringListDelete(answer);
        if (lerr) KERR_RAISE(err, 2, lerr, "Error displaying image to a viewer");
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* Gives the main layer, and the detail layer when open, the four tables. */
static void layerTablesSet(FrameModelInfo *model, double *const tables[4])
{
    Kerr_ErrorReport *lerr = nullptr;
    const int32_t layers[2] = {model->MainLayer, model->DetailLayer};
    for (int32_t layer : layers) {
        // A layer id of 0 means the view is closed or has no image. The overview is not in the
        // list and keeps its own look.
        if (!layer) continue;
        kvue_LayerSetLUT(model->ViewerConnection, layer, 1, tables[0], tables[1], tables[2], tables[3],
                         model->FiducialLUT, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
}

extern "C" Kstr_StringList *leftcontrast(void *caller, void *clientData, int32_t argc, char **argv,
                                         Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        int b = 0, c = 0;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData);
        // The tables are set up from the main layer, so without one there is nothing to adjust.
        if (!model || !model->MainLayer) return nullptr;
        // Both arguments must start with a whole number, brightness first and contrast second;
        // anything else is ignored without a report.
        if (argc < 2 || !argv || !argv[0] || !argv[1] || kfio_Sscanf(argv[0], "%d", &b) != 1 ||
            kfio_Sscanf(argv[1], "%d", &c) != 1)
            return nullptr;
        // Made on first use and then kept until cleardisplay or SetViewerOn deletes it for another
        // image.
        if (!model->FiducialLUT) {
            model->FiducialLUT = kpho_SetupImageLUT(model->ViewerConnection, model->MainLayer, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
            if (!model->FiducialLUT) return nullptr;
        }
        ImageLUT *lut = model->FiducialLUT;
        // Unchanged settings stop here, which saves building and sending tables when a slider
        // reports the same value twice.
        if (b == lut->Brightness && c == lut->Contrast) return nullptr;
        double *adjusted[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int k = 0; k < 4; k++) {
            if (lut->Counts[k] <= 0) continue;
            // Computed from the stored tables and not from the last adjusted ones, so changes do
            // not pile up: going from 50 to 60 and on to 55 gives the same as going straight to
            // 55.
            adjusted[k] = kpho_AdjustLut(lut->Tables[k], lut->Counts[k], b, c, lut->Min[k], lut->Max[k], &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        layerTablesSet(model, adjusted);
        // The adjusted tables are temporary; a band without entries left its pointer null. Only
        // the tables in the lut are kept.
        for (double *table : adjusted) kmsc_HeapFree(table);
        // Recorded after the layers are set, for the comparison at the next call and for the
        // reset.
        lut->Brightness = b;
        lut->Contrast = c;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *leftcontrastreset(void *caller, void *clientData, int32_t argc, char **argv,
                                              Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData);
        if (!model) return nullptr;
        // The sliders go back to the middle first, even when no tables exist and there is nothing
        // to undo in the views.
        koml_NumberPartValueSet(model->FrameEditor.brightness1, 50, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_NumberPartValueSet(model->FrameEditor.contrast1, 50, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        ImageLUT *lut = model->FiducialLUT;
        // Settings of 50 and 50 stand for the unadjusted tables, so in that state the layers need
        // no call.
        if (!lut || !model->MainLayer || (lut->Brightness == 50 && lut->Contrast == 50)) return nullptr;
        // Sends the stored tables themselves, which leftcontrast never changes, so the reset needs
        // no computing and frees nothing.
        layerTablesSet(model, lut->Tables);
        lut->Brightness = 50;
        lut->Contrast = 50;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *resizeviews(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData);
        if (!model) return nullptr;
        int32_t hidden = koml_IsPartHidden(model->FrameEditor.views, &lerr);
        // Hidden views are left alone; SetViewerOn shows them again with their parts still in
        // place.
        if (lerr || hidden) {
            kerr_DeleteErrorReportEx(&lerr);
            return nullptr;
        }
        int32_t x = 0, y = 0, w = 0, h = 0;
        koml_PartGeometryGet(model->FrameEditor.views, &x, &y, &w, &h, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // The two small views are squares of half the height, stacked at the right edge; the main
        // view gets the remaining width. For an area of 900 by 400, half is 200: the main view is
        // 699 by 399 at 0,0, the overview 199 by 199 at 700,0 and the detail view the same size at
        // 700,200. The missing pixel in each size leaves a thin gap between neighbours.
        int32_t half = h / 2;
        koml_PartGeometrySet(model->FrameEditor.viewmain, 0, 0, w - half - 1, h - 1, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_PartGeometrySet(model->FrameEditor.viewover, w - half, 0, half - 1, half - 1, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        koml_PartGeometrySet(model->FrameEditor.viewdetail, w - half, half, half - 1, half - 1, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}
