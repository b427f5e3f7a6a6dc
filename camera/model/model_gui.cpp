/*
 * The binding of the camera dialog script to a model: GetModelGUI parses
 * bi_camera.oml once for every new model, binds the block's translation
 * table and the camera command table, stores the handle of every frame and
 * part the model uses, gives each frame its context, registers the fiducial
 * tool callbacks and shows the parts of the model's camera type. The
 * frame editor's removal at the model's end and for the host, and the
 * release of the model's parse, are here too: every call into the
 * dialog-script runtime that the model record's life needs is made in this
 * file.
 *
 * A path the script lacks is not reported: its handle stays null and the
 * command that later uses it fails in its own host call.
 */
#include "camera/model/commands.h"
#include "camera/model/frame_model.h"

#include "blockkit/core/accessors.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/scriptui/koml_editors.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

/* One script per camera type; today all four share it. */
static const char *const scriptNames[CAMERA_TYPE_COUNT] = {"bi_camera.oml", "bi_camera.oml", "bi_camera.oml",
                                                           "bi_camera.oml"};

// Holds an offset rather than a pointer because the tables are constant and shared, while the
// handles live in a separate record for each model. An offset is valid only for the record type
// its macro names, so the entries of the two tables cannot be mixed.
struct PartPath {
    const char *path;
    size_t offset; /* of the handle in FrameModelInfo, or in ProjectionParts */
};

// Expects the group to have a member called frame; the path is the bare frame name, without a
// colon.
#define FRAME(group, name) {name, offsetof(FrameModelInfo, group.frame)}
// The part name is used both as the field and, turned into text, as the script path:
// PART(BlockFrame, "blockframe", flyheight) gives "blockframe:flyheight". Renaming a field
// therefore changes the path that is looked up, and a mismatch with the script compiles without
// complaint. The frame name must be a string literal, since it is joined with its neighbours at
// compile time.
#define PART(group, name, part) {name ":" #part, offsetof(FrameModelInfo, group.part)}

/* Every frame and part the model looks up, frame first, in look-up order. */
static const PartPath modelParts[] = {
    FRAME(FrameEditor, "warppropframe"),
    PART(FrameEditor, "warppropframe", views),
    PART(FrameEditor, "warppropframe", viewmain),
    PART(FrameEditor, "warppropframe", viewover),
    PART(FrameEditor, "warppropframe", viewdetail),
    PART(FrameEditor, "warppropframe", nextimg),
    PART(FrameEditor, "warppropframe", previmg),
    PART(FrameEditor, "warppropframe", sourcefilename),
    PART(FrameEditor, "warppropframe", attachb),
    PART(FrameEditor, "warppropframe", sensortypename),
    PART(FrameEditor, "warppropframe", cameraoption),
    PART(FrameEditor, "warppropframe", fiducialstatus),
    PART(FrameEditor, "warppropframe", fiducialerror),
    PART(FrameEditor, "warppropframe", fiducialtype),
    PART(FrameEditor, "warppropframe", fiducialcel),
    PART(FrameEditor, "warppropframe", fidcelgroup),
    PART(FrameEditor, "warppropframe", viewerselect),
    PART(FrameEditor, "warppropframe", fidselect),
    PART(FrameEditor, "warppropframe", fidcreate),
    PART(FrameEditor, "warppropframe", retaintool),
    PART(FrameEditor, "warppropframe", automove),
    PART(FrameEditor, "warppropframe", manualsolve),
    PART(FrameEditor, "warppropframe", initialomega),
    PART(FrameEditor, "warppropframe", initialphi),
    PART(FrameEditor, "warppropframe", initialkappa),
    PART(FrameEditor, "warppropframe", statusomega),
    PART(FrameEditor, "warppropframe", statusphi),
    PART(FrameEditor, "warppropframe", statuskappa),
    PART(FrameEditor, "warppropframe", weightomega),
    PART(FrameEditor, "warppropframe", weightphi),
    PART(FrameEditor, "warppropframe", weightkappa),
    PART(FrameEditor, "warppropframe", initialx0),
    PART(FrameEditor, "warppropframe", initialy0),
    PART(FrameEditor, "warppropframe", initialz0),
    PART(FrameEditor, "warppropframe", statusx0),
    PART(FrameEditor, "warppropframe", statusy0),
    PART(FrameEditor, "warppropframe", statusz0),
    PART(FrameEditor, "warppropframe", weightx0),
    PART(FrameEditor, "warppropframe", weighty0),
    PART(FrameEditor, "warppropframe", weightz0),
    PART(FrameEditor, "warppropframe", statusall),
    PART(FrameEditor, "warppropframe", angleunitlabel),
    PART(FrameEditor, "warppropframe", centerunitlabel),
    PART(FrameEditor, "warppropframe", brightness1),
    PART(FrameEditor, "warppropframe", contrast1),
    PART(FrameEditor, "warppropframe", contrasttool1),
    PART(FrameEditor, "warppropframe", fiducialtypegroup),
    PART(FrameEditor, "warppropframe", viewergroup),
    PART(FrameEditor, "warppropframe", statusgroup),
    PART(FrameEditor, "warppropframe", cellsizex),
    PART(FrameEditor, "warppropframe", cellsizey),
    PART(FrameEditor, "warppropframe", propsheet),
    FRAME(TriangulationDialog, "triframe"),
    PART(TriangulationDialog, "triframe", maxiteration),
    PART(TriangulationDialog, "triframe", maxdeltaxyz),
    PART(TriangulationDialog, "triframe", addpagroup),
    PART(TriangulationDialog, "triframe", addcheck),
    PART(TriangulationDialog, "triframe", blunder),
    PART(TriangulationDialog, "triframe", acc),
    PART(TriangulationDialog, "triframe", usecheck),
    PART(TriangulationDialog, "triframe", imgunits),
    PART(TriangulationDialog, "triframe", earthcurv),
    PART(TriangulationDialog, "triframe", imagestdx),
    PART(TriangulationDialog, "triframe", imagestdy),
    PART(TriangulationDialog, "triframe", gcp_pttype),
    PART(TriangulationDialog, "triframe", gcpstdx),
    PART(TriangulationDialog, "triframe", gcpstdy),
    PART(TriangulationDialog, "triframe", gcpstdz),
    PART(TriangulationDialog, "triframe", intertype),
    PART(TriangulationDialog, "triframe", instdx),
    PART(TriangulationDialog, "triframe", instdy),
    PART(TriangulationDialog, "triframe", instdz),
    PART(TriangulationDialog, "triframe", extertype),
    PART(TriangulationDialog, "triframe", exstdx),
    PART(TriangulationDialog, "triframe", exstdy),
    PART(TriangulationDialog, "triframe", exstdz),
    PART(TriangulationDialog, "triframe", exstdo),
    PART(TriangulationDialog, "triframe", exstdp),
    PART(TriangulationDialog, "triframe", exstdk),
    PART(TriangulationDialog, "triframe", definetopo),
    PART(TriangulationDialog, "triframe", centerlon),
    PART(TriangulationDialog, "triframe", centerlat),
    PART(TriangulationDialog, "triframe", exterlabel),
    PART(TriangulationDialog, "triframe", groundlabel),
    FRAME(BlockFrame, "blockframe"),
    PART(BlockFrame, "blockframe", rotationsystem),
    PART(BlockFrame, "blockframe", photodirection),
    PART(BlockFrame, "blockframe", flyheight),
    PART(BlockFrame, "blockframe", validheight),
    FRAME(CameraEditor, "camerainfoframe"),
    PART(CameraEditor, "camerainfoframe", cameraname),
    PART(CameraEditor, "camerainfoframe", fidgroup),
    PART(CameraEditor, "camerainfoframe", cameradesc),
    PART(CameraEditor, "camerainfoframe", focallength),
    PART(CameraEditor, "camerainfoframe", retrieve),
    PART(CameraEditor, "camerainfoframe", ppx),
    PART(CameraEditor, "camerainfoframe", ppy),
    PART(CameraEditor, "camerainfoframe", k0),
    PART(CameraEditor, "camerainfoframe", k1),
    PART(CameraEditor, "camerainfoframe", k2),
    PART(CameraEditor, "camerainfoframe", fidnumber),
    PART(CameraEditor, "camerainfoframe", nofidinfo),
    PART(CameraEditor, "camerainfoframe", fidcellgroup),
    PART(CameraEditor, "camerainfoframe", fidcellarray),
    PART(CameraEditor, "camerainfoframe", distvaluetype),
    PART(CameraEditor, "camerainfoframe", distcellarray),
    FRAME(ExteriorTable, "exteriorcellay"),
    PART(ExteriorTable, "exteriorcellay", extparamcell),
    PART(ExteriorTable, "exteriorcellay", extxy_units),
    PART(ExteriorTable, "exteriorcellay", extz_units),
    PART(ExteriorTable, "exteriorcellay", exta_units),
    {"importframe", offsetof(FrameModelInfo, ImportFrame)},
    FRAME(TextReport, "tedit"),
    PART(TextReport, "tedit", textarea),
    FRAME(Summary, "shortreport"),
    PART(Summary, "shortreport", groundx),
    PART(Summary, "shortreport", groundy),
    PART(Summary, "shortreport", groundz),
    PART(Summary, "shortreport", imagex),
    PART(Summary, "shortreport", imagey),
    PART(Summary, "shortreport", groundxc),
    PART(Summary, "shortreport", groundyc),
    PART(Summary, "shortreport", groundzc),
    PART(Summary, "shortreport", imagexc),
    PART(Summary, "shortreport", imageyc),
    PART(Summary, "shortreport", totalrmse),
    PART(Summary, "shortreport", ifconverge),
};

// Carries only the part's own name, because two frames contain the same parts; projectionPartsFind
// puts the frame name in front.
#define PROJECTION(part) {#part, offsetof(ProjectionParts, part)}

/* The eight projection parts of the block frame and of the import frame. */
static const PartPath projectionParts[] = {
    PROJECTION(projname),
    PROJECTION(spheroidname),
    PROJECTION(zonename),
    PROJECTION(datumname),
    PROJECTION(xyunits),
    PROJECTION(xyunits_ang),
    PROJECTION(zunits),
    PROJECTION(angleunits),
};

// The offset counts bytes, hence the step through char pointers. The cast is unchecked: every
// table entry must name a field of type Koml_Part pointer, or the look-up loops write a handle
// over something else.
static Koml_Part **handleAt(void *record, size_t offset) { return (Koml_Part **)((char *)record + offset); }

extern "C" void DialogRootEnsure(Warpinfo *block, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // The root belongs to the block, so later models of the same block reuse the first one. A null
    // block returns without a report; GetModelGUI rejects that case before it calls here.
    if (!block || kbgm_OmlRootGet(block)) return;
    Koml_Root *root = koml_Init(kint_GetInit(), "Camera DLL", 0, 0, &lerr);
    if (lerr || !root) {
        KERR_RAISE(err, 2, lerr, "koml_Init failed");
        return;
    }
    // Stored only on success, so after a failure the block still has no root and the next call
    // tries again.
    kbgm_OmlRootSet(block, root);
}

/* Looks up the eight projection parts of one frame into a new block of
 * handles, which replaces *out before the look-ups (so that the model
 * holds it whatever they meet); parts the script lacks stay null. */
static void projectionPartsFind(Koml_ParseResult *result, const char *frame, ProjectionParts **out)
{
    Kerr_ErrorReport *lerr = nullptr;
    // The longest path built here, "importframe:spheroidname", takes 24 characters. snprintf would
    // cut a longer one short, and the look-up would then search for the wrong name.
    char path[64];
    kmsc_HeapFree(*out);
    // The result is stored in the model even when it is null, so the model does not keep the
    // address of the block just freed.
    ProjectionParts *parts = *out = (ProjectionParts *)kmsc_HeapMalloc(sizeof *parts);
    // Running out of memory is not reported. The model then has no projection handles for this
    // frame, and users of *out have to expect null.
    if (!parts) return;
    memset(parts, 0, sizeof *parts);
    for (const PartPath &p : projectionParts) {
        // For the frame "blockframe" and the part zunits this gives "blockframe:zunits".
        snprintf(path, sizeof path, "%s:%s", frame, p.path);
        *handleAt(parts, p.offset) = koml_PartFind(result, path, &lerr);
        // Deleted after each look-up, so one absent part does not affect the next and no report
        // leaves this function.
        kerr_DeleteErrorReportEx(&lerr);
    }
}

extern "C" void GetModelGUI(FrameModelInfo *model, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *lerr = nullptr;
    // A null model and a model without a block end in the same report below.
    Warpinfo *block = model ? model->Block : nullptr;
    Koml_Root *root = nullptr;
    Koml_ParseResult *result = nullptr;
    const char *script = nullptr;
    if (!block) {
        KERR_RAISE(err, 2, nullptr, "Invalid model info");
        return;
    }
    DialogRootEnsure(block, &lerr);
    if (lerr) {
        KERR_RAISE(err, 2, lerr, "koml_Init failed");
        return;
    }
    root = (Koml_Root *)kbgm_OmlRootGet(block);
    // A camera type outside the table falls back to the first script instead of indexing past the
    // array.
    script = model->CameraType >= 0 && model->CameraType < CAMERA_TYPE_COUNT ? scriptNames[model->CameraType]
                                                                             : scriptNames[0];
    // The binding list is a run of pairs, each a KOML_BIND_COMMANDS tag followed by a command
    // table, closed by KOML_BIND_END. The argument list is variadic, so the compiler cannot notice
    // a missing tag or end mark.
    result = koml_ParseVa(0, script, root ? root->handle : nullptr, &lerr, KOML_BIND_COMMANDS,
                          (const Koml_Command *)kbgm_TranslationTableGet(block), KOML_BIND_COMMANDS,
                          CameraCommandTable, KOML_BIND_END);
    // A failed parse returns before the model is changed, so an earlier script and its handles
    // stay in use.
    if (lerr || !result) {
        KERR_RAISE(err, 2, lerr, "Unable to parse OML script");
        return;
    }
    // The earlier parse is released only once its successor exists. The handles taken from it are
    // out of date from this moment until the look-ups below overwrite them, so no part may be used
    // in between.
    DialogScriptRelease(model);
    // The model owns the parse from here on and gives it up through DialogScriptRelease.
    model->DialogScript = result;

    /* from now on the dialog commands find the model through their frame */
    kbgm_ModelInfoSet(block, model);

    // Every entry is written, with null where the look-up returns null, so no handle from an
    // earlier parse survives.
    for (const PartPath &p : modelParts) {
        *handleAt(model, p.offset) = koml_PartFind(result, p.path, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    projectionPartsFind(result, "blockframe", &model->BlockProjectionParts);
    projectionPartsFind(result, "importframe", &model->ImportProjectionParts);

    /* each frame's context: the block, but the model for the text report */
    Koml_Part *frames[] = {model->FrameEditor.frame, model->TriangulationDialog.frame, model->BlockFrame.frame,
                           model->CameraEditor.frame, model->ExteriorTable.frame, model->ImportFrame,
                           model->Summary.frame};
    // Commands receive a block rather than a model: setmanualsolve, for one, casts its client data
    // to Warpinfo and asks kbgm_ModelInfoGet for the model. That works only because the model was
    // registered with the block above.
    for (Koml_Part *frame : frames) {
        if (!frame) continue;
        koml_SetContext(frame, block, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    // Code that serves the text report must read its context as a FrameModelInfo; casting it to a
    // Warpinfo, as is right for the other frames, would misread the record.
    if (model->TextReport.frame) {
        koml_SetContext(model->TextReport.frame, model, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    model->FramePageName = nullptr;
    // The frame editor just parsed is a new one, so preparation and display done for an earlier
    // one no longer count.
    model->FrameEditorPrepared = 0;
    model->FrameEditorShown = 0;

    // Unlike the frame contexts, these three callbacks are handed the model directly. The pointer
    // is kept with the parts, so the model must outlive their use. They are attached on every
    // call, since each parse brings new parts.
    koml_AddCallback(model->FrameEditor.retaintool, retaintoolCB, model, "mousedown", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_AddCallback(model->FrameEditor.fidselect, fidselectCB, model, "mousedown", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    koml_AddCallback(model->FrameEditor.fidcreate, fidcreateCB, model, "mousedown", &lerr);
    kerr_DeleteErrorReportEx(&lerr);

    /* film cameras measure fiducials; the others derive the interior
     * orientation from the pixel size */
    Koml_Part *fiducialParts[] = {model->FrameEditor.fiducialtypegroup, model->FrameEditor.viewergroup,
                                  model->FrameEditor.contrasttool1, model->FrameEditor.statusgroup,
                                  model->FrameEditor.fidcelgroup};
    Koml_Part *pixelParts[] = {model->FrameEditor.cellsizex, model->FrameEditor.cellsizey};
    // Only CAMERA_TYPE_FRAME counts as film. A type outside the table takes the first script but
    // is still treated as a non-film camera here.
    int32_t film = model->CameraType == CAMERA_TYPE_FRAME;
    // Both directions are set explicitly, so the outcome does not depend on what the script shows
    // at first.
    for (Koml_Part *part : fiducialParts) {
        if (film) koml_PartShow(part, &lerr);
        else koml_PartHide(part, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    // The exact opposite of the loop above: a film camera has the fiducial tools and no pixel size
    // fields, the others the reverse.
    for (Koml_Part *part : pixelParts) {
        if (film) koml_PartHide(part, &lerr);
        else koml_PartShow(part, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    // Sizes already stored in the model are lost here for a non-film camera, so they have to be
    // filled in after this call. A film camera's values are left alone.
    if (!film) {
        model->PixelSizeX = 0.0;
        model->PixelSizeY = 0.0;
    }
}

extern "C" void DialogScriptRelease(FrameModelInfo *model)
{
    // Together with the null assignment below this makes a second call do nothing.
    if (!model || !model->DialogScript) return;
    // The part handles in the model are not cleared. GetModelGUI overwrites them straight
    // afterwards; any other caller must not use them once the parse they came from is gone.
    koml_ParseResultFree(model->DialogScript);
    model->DialogScript = nullptr;
}

extern "C" int32_t WindowsVersionQuery(void) { return koml_WindowsVersionGet(); }

extern "C" void FrameEditorRemove(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    // Tests the handle only, not whether the editor is being shown. Unlike FrameEditorTakeDown,
    // this function saves no page name, leaves FrameEditorShown alone and goes through
    // koml_RemoveFrame, a different runtime call from koml_FrameRemove.
    if (!model || !model->FrameEditor.frame) return;
    koml_RemoveFrame(model->FrameEditor.frame, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

extern "C" void FrameEditorTakeDown(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!model) return;
    // The viewer selector is set to 0 before the viewers are switched off, so the control and the
    // views agree when the editor next appears. Each step drops its own report, so one failure
    // does not stop the rest of the take-down.
    koml_NumberPartValueSet(model->FrameEditor.viewerselect, 0, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    SetViewerOff(model, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    // The open page has to be read while the frame is still up, so this comes before the removal.
    // A script without a property sheet leaves the remembered page name as it was.
    if (model->FrameEditor.propsheet) {
        char *page = koml_StringPartValueGet(model->FrameEditor.propsheet, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        // The model owns the page name. The previous one is freed only after the new one has been
        // fetched, and the new string is released the same way on the next take-down.
        kmsc_HeapFree(model->FramePageName);
        model->FramePageName = page;
    }
    if (model->FrameEditor.frame) {
        // The handle is kept after the removal, since the parse still exists.
        koml_FrameRemove(model->FrameEditor.frame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
    }
    // Cleared even when there was no frame to remove, so the flag ends up the same on every path
    // with a model.
    model->FrameEditorShown = 0;
}
