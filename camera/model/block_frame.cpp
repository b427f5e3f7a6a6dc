/*
 * The block frame "blockframe" and its projections: the block's reference
 * coordinate system (projection, horizontal, vertical and angle units),
 * chosen through the host's projection chooser and shown in the frame's
 * eight projection parts, and the same for the import frame "importframe",
 * whose coordinate system the imported exterior orientations are in
 * (exterior_import.cpp reads and stores them).
 *
 * Two projections are process-wide, shared by every block of the process:
 * the reference projection pending in the block frame until its OK moves it
 * into the block, and the import projection. The dialog commands hand one
 * local report to every host call and do not examine it.
 *
 * A choice of reference projection belongs to the block whose frame it was
 * made in: only that block's OK hands it over, and showing a frame, this
 * block's or another's, never changes it. A block frame shows its block's
 * choice when one is pending, else the block's own projection; an OK
 * without a choice of its own keeps the block's projection.
 *
 * The host's chooser edits the record it is given in place until it closes,
 * so while it is open that record is its own: showing the block frame again
 * or the block frame's OK never frees or hands over a record under an open
 * chooser. What was pending when the reference chooser opened is kept, so
 * that a cancelled chooser leaves the choice as it was before.
 */
#include "camera/model/editors.h"

#include "blockkit/core/accessors.h"
#include "blockkit/core/memory_guard.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml_editors.h"

#include <cstdio>
#include <cstring>

extern "C" {
Kprj_ProParameters *PendingReferenceProjection = nullptr;
Kprj_ProParameters *ImportProjection = nullptr;
}

/* The model whose block frame the pending reference projection was chosen
 * in (null: nothing is pending for any block). While the reference chooser
 * is open the pending record is the chooser's, and the choice pending
 * before it opened is kept aside with its model. */
static FrameModelInfo *PendingModel = nullptr;

/* The chooser at work: -1 none, else the ProjectionTarget it was opened
 * for (0 reference, 1 import); the model it was opened for, null once that
 * model ended; and, for the reference chooser, the choice pending when it
 * opened and its model (both null when there was none). */
static int32_t ChooserTarget = -1;
static FrameModelInfo *ChooserModel = nullptr;
static Kprj_ProParameters *ChooserBefore = nullptr;
static FrameModelInfo *ChooserBeforeModel = nullptr;

/* The reference projection chosen for the model and not yet handed to its
 * block, or null. */
static Kprj_ProParameters *choiceOf(const FrameModelInfo *model)
{
    if (!model) return nullptr;
    if (ChooserTarget == 0) return ChooserBeforeModel == model ? ChooserBefore : nullptr;
    return PendingModel == model ? PendingReferenceProjection : nullptr;
}

/* What the model's block frame shows as the reference projection: its
 * pending choice, else the block's own. */
static Kprj_ProParameters *referenceShown(const FrameModelInfo *model)
{
    Kprj_ProParameters *choice = choiceOf(model);
    if (choice) return choice;
    return model && model->Block ? model->Block->ProParameters : nullptr;
}

extern "C" void ProjectionChooserModelEnd(FrameModelInfo *model)
{
    if (!model) return;
    if (ChooserModel == model) ChooserModel = nullptr;
    /* a choice nobody can take any more */
    if (ChooserBeforeModel == model) {
        kprj_ProParametersFree(&ChooserBefore);
        ChooserBeforeModel = nullptr;
    }
    if (PendingModel == model) {
        if (ChooserTarget != 0) kprj_ProParametersFree(&PendingReferenceProjection);
        PendingModel = nullptr;
    }
}

extern "C" Kprj_ProParameters *ReferenceProjectionTake(FrameModelInfo *model)
{
    Kprj_ProParameters *projection = choiceOf(model);
    if (!projection) return nullptr;
    if (ChooserTarget == 0) {
        /* the choice before the open chooser passes to the block; a cancel
         * then leaves nothing pending */
        ChooserBefore = nullptr;
        ChooserBeforeModel = nullptr;
    } else {
        PendingReferenceProjection = nullptr;
        PendingModel = nullptr;
    }
    return projection;
}

extern "C" void ImportProjectionRelease(void)
{
    if (ChooserTarget != 1) kprj_ProParametersFree(&ImportProjection);
}

/* Opens the chooser on `parameters` for `model` and notes it; 0 when the
 * host refused to open it. */
static int32_t chooserOpen(FrameModelInfo *model, Warpinfo *block, Kprj_ProParameters *parameters, int32_t isOld);

extern "C" int32_t ProjectionIsGeographic(const Kprj_ProParameters *projection)
{
    return projection && projection->proType == 0 && projection->proNumber == 0;
}

static FrameModelInfo *modelOf(void *clientData)
{
    return clientData ? (FrameModelInfo *)kbgm_ModelInfoGet((Warpinfo *)clientData) : nullptr;
}

/* One projection text part: its text, enabled; or " ", disabled. */
static void textPartShow(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!part) return;
    koml_StringPartValueSet(part, text ? text : " ", &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    if (text) koml_PartEnable(part, &lerr);
    else koml_PartDisable(part, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static void valueShow(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!part) return;
    koml_StringPartValueSet(part, text, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static void partShow(Koml_Part *part, int32_t shown)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (shown) koml_PartShow(part, &lerr);
    else koml_PartHide(part, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

static const char *charStrText(const Kprj_CharStr *s)
{
    return s->count > 0 && s->data ? s->data : nullptr;
}

extern "C" void setOutputProjParts(ProjectionParts *parts, Kprj_ProParameters *projection, const char *xyUnits,
                                   const char *zUnits, const char *angleUnits)
{
    if (!parts) return;
    const char *name = projection ? charStrText(&projection->proName) : "Unknown";
    const char *spheroid = nullptr, *datum = nullptr;
    char zone[32];
    const char *zoneText = nullptr;
    if (projection && projection->proSpheroid) {
        spheroid = charStrText(&projection->proSpheroid->sphereName);
        if (projection->proSpheroid->datum) datum = charStrText(&projection->proSpheroid->datum->datumname);
    }
    if (projection && name && (strcmp(name, "UTM") == 0 || strcmp(name, "State Plane") == 0)) {
        snprintf(zone, sizeof zone, "%ld", (long)projection->proZone);
        zoneText = zone;
    }
    textPartShow(parts->projname, name);
    textPartShow(parts->spheroidname, spheroid);
    textPartShow(parts->zonename, zoneText);
    textPartShow(parts->datumname, datum);

    if (parts->xyunits && parts->xyunits_ang) {
        if (!xyUnits) {
            partShow(parts->xyunits, 1);
            partShow(parts->xyunits_ang, 0);
            valueShow(parts->xyunits, "other");
            return;
        }
        if (kstr_Eqnic(xyUnits, "dd", 2) || kstr_Eqnic(xyUnits, "deg", 3) || kstr_Eqnic(xyUnits, "rad", 3)) {
            partShow(parts->xyunits_ang, 1);
            valueShow(parts->xyunits_ang, xyUnits);
            partShow(parts->xyunits, 0);
        } else {
            partShow(parts->xyunits, 1);
            valueShow(parts->xyunits, xyUnits);
            partShow(parts->xyunits_ang, 0);
        }
    }
    valueShow(parts->zunits, zUnits);
    valueShow(parts->angleunits, angleUnits);
}

extern "C" char *PartTextCopy(Koml_Part *part)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!part) return nullptr;
    char *text = koml_StringPartValueGet(part, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return text;
}

extern "C" double PartNumberRead(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!part) return 0.0;
    /* the runtime's report names the part and what it holds */
    return koml_NumberPartValueGet(part, err);
}

extern "C" void PartNumberShow(Koml_Part *part, double value)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!part) return;
    koml_NumberPartValueSet(part, value, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}

extern "C" void ProjectionUnitsRead(const ProjectionParts *parts, const Kprj_ProParameters *projection,
                                    char **xyUnits, char **zUnits, char **angleUnits)
{
    *xyUnits = *zUnits = *angleUnits = nullptr;
    if (!parts) return;
    *xyUnits = PartTextCopy(ProjectionIsGeographic(projection) ? parts->xyunits_ang : parts->xyunits);
    *zUnits = PartTextCopy(parts->zunits);
    *angleUnits = PartTextCopy(parts->angleunits);
}

static void unitTextsFree(char *xy, char *z, char *angle)
{
    kmsc_HeapFree(xy);
    kmsc_HeapFree(z);
    kmsc_HeapFree(angle);
}

extern "C" int32_t projEditorCB(void *clientData, int32_t accepted)
{
    try {
        FrameModelInfo *model = (FrameModelInfo *)clientData;
        Kerr_ErrorReport *lerr = nullptr;
        int32_t target = ChooserTarget;
        Kprj_ProParameters *before = ChooserBefore;
        FrameModelInfo *beforeModel = ChooserBeforeModel;
        /* a chooser whose model ended touches no model */
        int32_t orphan = target >= 0 && ChooserModel != model;
        ChooserTarget = -1;
        ChooserModel = nullptr;
        ChooserBefore = nullptr;
        ChooserBeforeModel = nullptr;
        if (target < 0 && model) target = model->ProjectionTarget;
        if (!accepted) {
            if (target == 0) {
                /* back to what was pending before the chooser opened */
                kprj_ProParametersFree(&PendingReferenceProjection);
                PendingReferenceProjection = before;
                PendingModel = before ? beforeModel : nullptr;
            } else {
                kprj_ProParametersFree(&before);
            }
            return 0;
        }
        kprj_ProParametersFree(&before);
        if (target == 0) {
            /* the choice is now the block's pending one; a block that
             * ended leaves nobody to take it */
            PendingModel = orphan ? nullptr : model;
            if (orphan) kprj_ProParametersFree(&PendingReferenceProjection);
        }
        if (!model || orphan) return 0;
        if (target == 1) {
            /* the chooser edited the import projection itself */
            if (!ImportProjection) return 0;
            char *xy = nullptr, *z = nullptr, *angle = nullptr;
            ProjectionUnitsRead(model->ImportProjectionParts, ImportProjection, &xy, &z, &angle);
            setOutputProjParts(model->ImportProjectionParts, ImportProjection, xy, z, angle);
            unitTextsFree(xy, z, angle);
            return 1;
        }
        if (!PendingReferenceProjection) return 0;
        char *xy = kbgm_GetUnitsFromProparms(PendingReferenceProjection);
        setOutputProjParts(model->BlockProjectionParts, PendingReferenceProjection, xy, "meters", "degrees");
        kmsc_HeapFree(xy);
        if (model->TriangulationDialog.earthcurv) {
            koml_NumberPartValueSet(model->TriangulationDialog.earthcurv,
                                    ProjectionIsGeographic(PendingReferenceProjection) ? 1.0 : 0.0, &lerr);
            kerr_DeleteErrorReportEx(&lerr);
        }
        return 1;
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

/* The block's dialog root, made when the block has none. */
static void *dialogRoot(Warpinfo *block)
{
    Kerr_ErrorReport *lerr = nullptr;
    DialogRootEnsure(block, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
    return kbgm_OmlRootGet(block);
}

/*
 * The reference chooser works on the pending record. It starts from the
 * block's own pending choice; without one, from a copy of the block's
 * projection (the one its frame shows), or from a new empty record when
 * the block has none. A choice pending for another block is kept aside
 * while the chooser is open and comes back when it is cancelled.
 */
extern "C" Kstr_StringList *setreferenceproj(void *caller, void *clientData, int32_t argc, char **argv,
                                             Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = modelOf(clientData);
        if (!model) return nullptr;
        if (ChooserTarget >= 0) return nullptr; /* one chooser at a time: its record stays its own */
        model->ProjectionTarget = 0;
        Kprj_ProParameters *before = PendingReferenceProjection;
        FrameModelInfo *beforeModel = before ? PendingModel : nullptr;
        const Kprj_ProParameters *start = beforeModel == model ? before : referenceShown(model);
        Kprj_ProParameters *edited = nullptr;
        int32_t isOld = 1;
        if (start) {
            edited = kprj_ProParametersCopy(start, nullptr, &lerr);
        } else {
            edited = kprj_ProParametersCreate(&lerr);
            isOld = 0;
        }
        kerr_DeleteErrorReportEx(&lerr);
        if (!edited) return nullptr;
        PendingReferenceProjection = edited;
        PendingModel = nullptr;
        if (!chooserOpen(model, (Warpinfo *)clientData, edited, isOld)) {
            /* refused: the choice before stays pending */
            kprj_ProParametersFree(&PendingReferenceProjection);
            PendingReferenceProjection = before;
            PendingModel = beforeModel;
            return nullptr;
        }
        ChooserBefore = before;
        ChooserBeforeModel = beforeModel;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static int32_t chooserOpen(FrameModelInfo *model, Warpinfo *block, Kprj_ProParameters *parameters, int32_t isOld)
{
    Kerr_ErrorReport *lerr = nullptr;
    void *root = dialogRoot(block);
    koml_PrjEditor(root, kint_GetInit(), parameters, isOld, projEditorCB, model, &lerr);
    if (lerr) {
        /* refused: no chooser works on the record */
        kerr_DeleteErrorReportEx(&lerr);
        return 0;
    }
    ChooserTarget = model->ProjectionTarget;
    ChooserModel = model;
    return 1;
}

extern "C" Kstr_StringList *setimportproj(void *caller, void *clientData, int32_t argc, char **argv,
                                          Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        FrameModelInfo *model = modelOf(clientData);
        if (!model) return nullptr;
        if (ChooserTarget >= 0) return nullptr; /* one chooser at a time: its record stays its own */
        model->ProjectionTarget = 1;
        if (!ImportProjection) return nullptr;
        chooserOpen(model, (Warpinfo *)clientData, ImportProjection, 1);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *displayimportframe(void *caller, void *clientData, int32_t argc, char **argv,
                                               Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    try {
        Kerr_ErrorReport *lerr = nullptr;
        FrameModelInfo *model = modelOf(clientData);
        char *xy = nullptr, *z = nullptr, *angle = nullptr;
        if (!model) return nullptr;
        if (model->ImportFrame) koml_DisplayFrame(model->ImportFrame, &lerr);
        kerr_DeleteErrorReportEx(&lerr);
        const ProjectionParts *unitParts = model->ImportProjectionParts;
        if (!ImportProjection) {
            /* the reference projection the block frame shows */
            const Kprj_ProParameters *reference = referenceShown(model);
            if (reference) {
                ImportProjection = kprj_ProParametersCopy(reference, nullptr, &lerr);
                kerr_DeleteErrorReportEx(&lerr);
            }
            unitParts = model->BlockProjectionParts;
        }
        ProjectionUnitsRead(unitParts, ImportProjection, &xy, &z, &angle);
        setOutputProjParts(model->ImportProjectionParts, ImportProjection, xy, z, angle);
        unitTextsFree(xy, z, angle);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/*
 * The block frame shows the block as it is: its orientation settings, its
 * units and its projection, so that OK without a change keeps them all;
 * or, when a reference projection was chosen in it and is still pending,
 * that choice with the units the chooser gave it, which its OK hands over.
 * Showing the frame changes no pending projection, the block's or
 * another's.
 */
extern "C" void BlockFrameDisplay(FrameModelInfo *model)
{
    Kerr_ErrorReport *lerr = nullptr;
    if (!model || !model->Block) return;
    Warpinfo *block = model->Block;
    BlockFrameParts *p = &model->BlockFrame;
    char text[32];
    snprintf(text, sizeof text, "%d", (int)model->RotationType);
    valueShow(p->rotationsystem, text);
    snprintf(text, sizeof text, "%d", (int)model->DirectionType);
    valueShow(p->photodirection, text);
    PartNumberShow(p->flyheight, model->AverageFlyHeight);
    PartNumberShow(p->validheight, model->FlyHeightValid ? 1.0 : 0.0);

    Kprj_ProParameters *choice = choiceOf(model);
    if (choice) {
        char *xy = kbgm_GetUnitsFromProparms(choice);
        setOutputProjParts(model->BlockProjectionParts, choice, xy, "meters", "degrees");
        kmsc_HeapFree(xy);
    } else {
        setOutputProjParts(model->BlockProjectionParts, block->ProParameters, block->RefUnits, block->RefZunits,
                           block->AngUnits);
    }
    if (p->frame) koml_DisplayFrame(p->frame, &lerr);
    kerr_DeleteErrorReportEx(&lerr);
}
