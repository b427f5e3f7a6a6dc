/*
 * Editing the map information and projection of the current layer or of
 * every layer of the file: the projection editor and its close callback,
 * the change-map frame for plain models and the transform editors for the
 * others, and removing map information or projections. Every write goes to
 * the image file at once; the map and projection groups are refreshed from
 * what was written.
 *
 * The projection editor is modeless and outlives the layer state it was
 * opened on (File > Open, statistics and layer deletion free and read the
 * view's projection again), so it edits a copy of its own; its close writes
 * that copy only to the layer it was opened on, and an edit whose layer is
 * no longer shown is dropped with a message, never logged as a change. The
 * dialog's own rename of that layer takes the editor along to the new
 * name: the layer is still the one shown. One editor is open at a time; a
 * second Add/Change Projection is refused with a report and makes nothing.
 * The change-map frame's OK logs a change only when every write it made
 * was taken; a failed write is printed and the frame stays open with what
 * the person typed. A field of it that holds no number refuses the OK
 * before anything is asked or written.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "blockkit/core/dispatch.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ksmg.h"
#include "host/hostcore/kxfr.h"
#include "host/scriptui/keci.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_editors.h"
#include "host/scriptui/koml_items.h"

#include <cstring>
#include <string>
#include <vector>

static const char geographic[] = "Geographic (Lat/Lon)";
static const char external[] = "External Projections";

static const char allLayersMapQuestion[] =
    "Change map model in all layers?.\n      Yes: All layers\n      No: Current layer\n      Cancel: Discard "
    "changes.";

static std::string charStr(const Kprj_CharStr &s)
{
    return s.data && s.count > 0 ? std::string(s.data) : std::string();
}

static int32_t isCurrentLayer(const InfoPanelView *view, const char *name)
{
    return name == view->currentLayerName ||
           (name && view->currentLayerName && strcmp(name, view->currentLayerName) == 0);
}

static Kimg_Layer *openOther(const char *name, Kerr_ErrorReport **err)
{
    return kimg_LayerOpen(name, infoPanelClass->toolkit, err, 4, 1, 25, 0);
}

/* Opens another layer of the view's list for a write; one that does not
 * open any more (renamed or removed since the list was read) is said under
 * `function` and gets no write. */
static Kimg_Layer *openOtherForWrite(const char *name, const char *function)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_Layer *layer = openOther(name, &local);
    if (!layer) printPassedReport(function, &local, 0, PASSED_IF_REPORTED, "kimg_LayerOpen failed");
    return layer;
}

static void closeOther(Kimg_Layer *layer)
{
    Kerr_ErrorReport *local = nullptr;
    kimg_LayerClose(layer, &local);
    kerr_DeleteErrorReportEx(&local);
}

/* The text of a part of the view ("" for a part the script does not
 * have). The read of a live part fails only when its copy finds no room:
 * that is a failed allocation (std::bad_alloc) for the callback's guard to
 * show, never an empty value taken for what the person typed. */
static std::string partText(Koml_Part *part)
{
    Kerr_ErrorReport *local = nullptr;
    char *text = part ? koml_StringPartValueGet(part, &local) : nullptr;
    if (local) {
        kerr_DeleteErrorReportEx(&local);
        kmsc_HeapFree(text);
        throw std::bad_alloc();
    }
    try {
        std::string out = text ? text : "";
        kmsc_HeapFree(text);
        return out;
    } catch (...) {
        kmsc_HeapFree(text); /* the copy found no room: the value's text goes */
        throw;
    }
}

static void setPartText(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *local = nullptr;
    if (!part) return;
    koml_StringPartValueSet(part, text, &local);
    kerr_DeleteErrorReportEx(&local);
}

static void showPart(Koml_Part *part, int32_t shown)
{
    Kerr_ErrorReport *local = nullptr;
    if (!part) return;
    if (shown) koml_PartShow(part, &local);
    else koml_PartHide(part, &local);
    kerr_DeleteErrorReportEx(&local);
}

/* --------------------------------------------------------- projections */

/* The projection editor at work (one at a time): its own record, and the
 * file and layer it was opened on. */
static Kprj_ProParameters *prjEdited = nullptr;
static std::string prjEditedFile, prjEditedLayer;

extern "C" int32_t prjEditorOnLayer(const InfoPanelView *view, const char *layerName)
{
    return prjEdited && view->fileName && layerName && prjEditedFile == view->fileName && prjEditedLayer == layerName;
}

extern "C" void prjEditorFollowRename(const InfoPanelView *view)
{
    if (prjEdited && view->currentLayerName) prjEditedLayer = view->currentLayerName;
}

/* Non-zero while the view shows the layer the editor was opened on. */
static int32_t prjEditedLayerShown(const InfoPanelView *view)
{
    return view->layer && view->fileName && view->currentLayerName && prjEditedFile == view->fileName &&
           prjEditedLayer == view->currentLayerName;
}

extern "C" int32_t prjActionCB(void *clientData, int32_t accepted)
{
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    int32_t mapInfoChanged = 0;
    Kprj_ProParameters *edited = prjEdited;
    prjEdited = nullptr;
    try {
        if (!view) {
            kprj_ProParametersFree(&edited);
            return 1;
        }
        if (!prjEditedLayerShown(view)) {
            /* the layer went while the editor was open: its edit is lost */
            kprj_ProParametersFree(&edited);
            if (accepted)
                messageBox(view, "The projection was not changed: layer %s is no longer shown", prjEditedLayer.c_str());
            enableLayerSelectors(view);
            return 1;
        }
        if (!accepted) {
            kprj_ProParametersFree(&edited);
            if (!view->hasProjection) kprj_ProParametersFree(&view->projection);
            enableLayerSelectors(view);
            return 1;
        }
        if (edited) {
            Kprj_ProParameters *copy = kprj_ProParametersCopy(edited, view->projection, &local);
            kprj_ProParametersFree(&edited);
            if (!copy) {
                printPassedReport("prjActionCB", &local, 2, PASSED_IF_REPORTED, "kprj_ProParametersCopy failed");
                enableLayerSelectors(view);
                return 1;
            }
            kerr_DeleteErrorReportEx(&local);
            view->projection = copy;
        }
        if (!view->projection) {
            enableLayerSelectors(view);
            return 1;
        }
        Kprj_Projection *check = kprj_ProjectionInit(kint_GetInit(), view->projection, &local);
        if (!check) {
            printPassedReport("prjActionCB", &local, 0, PASSED_IF_REPORTED, "kprj_ProjectionInit failed");
            if (view->hasProjection) {
                readLayerProjection(view, view->layer, "prjActionCB");
            } else {
                kprj_ProParametersFree(&view->projection);
            }
            enableLayerSelectors(view);
            return 1;
        }
        kprj_ProjectionFree(&check);
        std::string name = charStr(view->projection->proName);
        if (view->mapInfo && !kstr_Eqic(charStr(view->mapInfo->proName).c_str(), name.c_str())) {
            kprj_MapInfoProjectionNameSet(view->mapInfo, name.c_str(), &local);
            kerr_DeleteErrorReportEx(&local);
            mapInfoChanged = 1;
        }
        int32_t all = 0;
        if (layerCount(view) <= 1) {
            if (!koml_DialogYesNo(view->mainFrame, "Add projection information to this layer?", &local)) {
                kerr_DeleteErrorReportEx(&local);
                enableLayerSelectors(view);
                return 1;
            }
        } else {
            int32_t answer = koml_DialogYesNoCancel(
                view->mainFrame,
                "Add projection information to all layers?\n      Yes: All layers\n      No: Current layer\n     "
                "Cancel: Discard changes.",
                &local);
            kerr_DeleteErrorReportEx(&local);
            if (answer == 2) {
                enableLayerSelectors(view);
                return 1;
            }
            all = answer == 0;
        }
        kerr_DeleteErrorReportEx(&local);
        for (int32_t i = 0; all && i < layerCount(view); i++) {
            const char *other = view->layerNames->strings[i];
            if (isCurrentLayer(view, other)) continue;
            Kimg_Layer *layer = openOtherForWrite(other, "prjActionCB");
            if (!layer) continue;
            kimg_ProParametersWrite(layer, view->projection, &local);
            printPassedReport("prjActionCB", &local, 0, PASSED_IF_REPORTED, "kimg_ProParametersWrite failed");
            if (mapInfoChanged) {
                kimg_MapInfoWrite(layer, view->mapInfo, &local);
                kerr_DeleteErrorReportEx(&local);
            }
            closeOther(layer);
        }
        kimg_ProParametersWrite(view->layer, view->projection, &local);
        printPassedReport("prjActionCB", &local, 0, PASSED_IF_REPORTED, "kimg_ProParametersWrite failed");
        if (mapInfoChanged) {
            kimg_MapInfoWrite(view->layer, view->mapInfo, &local);
            kerr_DeleteErrorReportEx(&local);
        }
        view->hasProjection = 1;
        setProjectionPartsState(view, 0);
        SetPrjInfoValues(view);
        enableLayerSelectors(view);
        ksmg_LogMessage(1, &local, "Changed projection information for image '%s'",
                        view->fileName ? view->fileName : "");
        kerr_DeleteErrorReportEx(&local);
        enableMenus(view);
        return 0;
    } MEMORY_FAILURE_SHOW("Out of memory")
    /* no room: the edit is lost, and the layer selectors the editor held
     * are free again */
    kerr_DeleteErrorReportEx(&local);
    kprj_ProParametersFree(&edited);
    if (view) enableLayerSelectors(view);
    return 1;
}

extern "C" Kstr_StringList *ivChangePrj(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view) return nullptr;
    infoPanelClass->currentView = view;
    if (!view->layer || !view->fileWritable) return nullptr;
    if (prjEdited) {
        /* one editor at a time: it keeps its record and its layer */
        KERR_RAISE(&local, 2, nullptr, "The projection editor is already open on layer %s",
                   shortLayerName(prjEditedLayer.c_str()).c_str());
        KERR_RAISE_AS("ivChangePrjCB", err, 2, local, "koml_PrjEditor failed");
        return nullptr;
    }
    /* a record made here for a layer without a projection goes again when
     * the editor does not open */
    const int32_t created = !view->projection;
    if (created) {
        /* Without map info there is no name to start from. */
        std::string name = view->mapInfo ? charStr(view->mapInfo->proName) : std::string();
        if (kstr_Eqic(name.c_str(), external)) {
            view->projection = kprj_ProParametersCreate(&local);
            if (!view->projection) {
                KERR_RAISE_AS("ivChangePrjCB", err, 2, local, "kprj_ProParametersCreate failed");
                return nullptr;
            }
            view->projection->proType = 1;
            kprj_CharStrCreate(name.c_str(), &view->projection->proName, &local);
            if (local) {
                kprj_ProParametersFree(&view->projection);
                KERR_RAISE_AS("ivChangePrjCB", err, 2, local, "kprj_CharStrCreate failed");
                return nullptr;
            }
        } else {
            view->projection = kprj_ProParametersCreateByName(name.c_str(), &local);
            if (!view->projection) {
                KERR_RAISE_AS("ivChangePrjCB", err, 2, local, "kprj_ProParametersCreateByName failed");
                return nullptr;
            }
        }
        kerr_DeleteErrorReportEx(&local);
    }
    try {
        prjEditedFile = view->fileName ? view->fileName : "";
        prjEditedLayer = view->currentLayerName ? view->currentLayerName : "";
    } catch (...) {
        if (created) kprj_ProParametersFree(&view->projection);
        throw;
    }
    prjEdited = kprj_ProParametersCopy(view->projection, nullptr, &local);
    if (!prjEdited) {
        if (created) kprj_ProParametersFree(&view->projection);
        KERR_RAISE_AS("ivChangePrjCB", err, 2, local, "kprj_ProParametersCopy failed");
        return nullptr;
    }
    kerr_DeleteErrorReportEx(&local);
    disableLayerSelectors(view);
    koml_PrjEditor(infoPanelClass->omlRoot, infoPanelClass->toolkit, prjEdited, 1, prjActionCB, view, &local);
    if (local) {
        kprj_ProParametersFree(&prjEdited);
        if (created) kprj_ProParametersFree(&view->projection);
        KERR_RAISE_AS("ivChangePrjCB", err, 2, local, "koml_PrjEditor failed");
        enableLayerSelectors(view);
    }
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* Removes the projection of the current layer (0) or of every layer (1). */
static void deleteProjection(InfoPanelView *view, int32_t allLayers)
{
    Kerr_ErrorReport *local = nullptr, *report = nullptr;
    if (allLayers) {
        for (int32_t i = 0; i < layerCount(view); i++) {
            const char *name = view->layerNames->strings[i];
            int32_t current = isCurrentLayer(view, name) && view->layer;
            Kimg_Layer *layer = current ? view->layer : openOther(name, &local);
            if (!layer) {
                KERR_RAISE_AS("deleteProjection", &report, 2, local, "kimg_LayerOpen failed");
                printAndDelete(&report, 0);
                return;
            }
            kimg_LayerMapProjectionWrite(layer, nullptr, &local);
            if (local) {
                KERR_RAISE_AS("deleteProjection", &report, 2, local, "kimg_LayerMapProjectionWrite fail");
                printAndDelete(&report, 0);
                if (!current) closeOther(layer);
                return;
            }
            if (!current) {
                kimg_LayerClose(layer, &local);
                printPassedReport("deleteProjection", &local, 0, PASSED_IF_REPORTED, "kimg_LayerClose failed");
            }
        }
    } else {
        kimg_LayerMapProjectionWrite(view->layer, nullptr, &local);
        if (local) {
            KERR_RAISE_AS("deleteProjection", &report, 2, local, "kimg_LayerMapProjectionWrite failed");
            printAndDelete(&report, 0);
            return;
        }
    }
    ksmg_LogMessage(1, &local, "Removed projection info from image '%s'", view->fileName ? view->fileName : "");
    kerr_DeleteErrorReportEx(&local);
}

/* Removes the map information of the current layer (0) or every layer (1). */
static void deleteMapinfo(InfoPanelView *view, int32_t allLayers)
{
    Kerr_ErrorReport *local = nullptr;
    for (int32_t i = 0; i < (allLayers ? layerCount(view) : 1); i++) {
        const char *name = allLayers ? view->layerNames->strings[i] : view->currentLayerName;
        int32_t current = !allLayers || (isCurrentLayer(view, name) && view->layer);
        Kimg_Layer *layer = current ? view->layer : openOther(name, &local);
        if (!layer) {
            kerr_DeleteErrorReportEx(&local);
            continue;
        }
        kimg_LayerMapInformationWrite(layer, nullptr, nullptr, nullptr, &local);
        printPassedReport("deleteMapinfo", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInformationWrite failed");
        if (!current) closeOther(layer);
    }
    ksmg_LogMessage(1, &local, "Removed map information from image '%s'", view->fileName ? view->fileName : "");
    kerr_DeleteErrorReportEx(&local);
}

static void rereadLayer(InfoPanelView *view, const char *function)
{
    Kerr_ErrorReport *local = nullptr;
    view->previousLayer = view->currentLayer;
    OpenOtherLayer(view, &local);
    printPassedReport(function, &local, 0, PASSED_IF_REPORTED, "OpenOtherLayer failed");
}

extern "C" Kstr_StringList *ivDeletePrj(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->hasProjection || !view->layer || !view->fileWritable) return nullptr;
    if (layerCount(view) <= 1) {
        int32_t yes = koml_DialogYesNo(view->mainFrame, "Delete projection information from this layer?", &local);
        kerr_DeleteErrorReportEx(&local);
        if (!yes) return nullptr;
        deleteProjection(view, 0);
    } else {
        int32_t answer = koml_DialogYesNoCancel(view->mainFrame,
                                                "Delete projection information from all layers?\n      Yes: All "
                                                "layers\n      No: Current layer\n      Cancel: Discard changes.",
                                                &local);
        kerr_DeleteErrorReportEx(&local);
        if (answer == 2) return nullptr;
        if (answer == 0) deleteProjection(view, 1);
        else if (answer == 1) deleteProjection(view, 0);
    }
    rereadLayer(view, "ivDeletePrjCB");
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *ivDeleteMap(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->layer || !view->fileWritable) return nullptr;
    if (layerCount(view) <= 1) {
        int32_t yes = koml_DialogYesNo(view->mainFrame,
                                       "Delete map information in this layer?\n(Any calibration and/or projection "
                                       "will\nalso be lost and layer will revert to a\npixel map system)",
                                       &local);
        kerr_DeleteErrorReportEx(&local);
        if (!yes) return nullptr;
        deleteMapinfo(view, 0);
        deleteProjection(view, 0);
    } else {
        int32_t answer = koml_DialogYesNoCancel(
            view->mainFrame,
            "Delete map information in all layers?\n(Any calibration and/or projection will\nalso be lost and layers "
            "will revert to a\npixel map system)\n\nYes: All layers\nNo: Current layer\nCancel: Discard changes.",
            &local);
        kerr_DeleteErrorReportEx(&local);
        if (answer == 2) return nullptr;
        if (answer == 0 || answer == 1) {
            deleteMapinfo(view, answer == 0);
            deleteProjection(view, answer == 0);
        }
    }
    rereadLayer(view, "ivDeleteMapCB");
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* ------------------------------------------------------------ map models */

static const char *knownProjectionName(const char *name)
{
    const Kprj_Package *package = infoPanelClass->toolkit ? infoPanelClass->toolkit->projectionPackage : nullptr;
    for (const Kprj_KnownProjection *p = package ? package->head : nullptr; p; p = p->next)
        if (p->name && name && kstr_Eqic(p->name, name)) return p->name;
    return external;
}

static Keci_ItemSet *projectionNameItemSet(void)
{
    Keci_ItemSet *set = keci_NewSet(0, 0);
    const Kprj_Package *package = infoPanelClass->toolkit ? infoPanelClass->toolkit->projectionPackage : nullptr;
    std::vector<const char *> names;
    for (const Kprj_KnownProjection *p = package ? package->head : nullptr; p; p = p->next) names.push_back(p->name);
    names.push_back(external);
    names.push_back("Unknown");
    for (const char *name : names) {
        char *text = kstr_Duplicate(name ? name : "");
        Keci_Member *member = keci_NewMember(2, &text);
        if (!member) kmsc_HeapFree(text);
        keci_AddMember(set, member);
    }
    return set;
}

/* The view's projection has a name: one chosen in the projection editor
 * counts as soon as it is chosen, written to the layer or not. */
static int32_t projectionNamed(const InfoPanelView *view)
{
    return view->projection && view->projection->proName.data;
}

/* The name check of the change-map OK counts only a projection the layer
 * has (written). */
static int32_t namedProjection(const InfoPanelView *view)
{
    return view->hasProjection && projectionNamed(view);
}

static void fillChangeMapFrame(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    const Kprj_MapInfo *m = view->hasMapInfo ? view->mapInfo : nullptr;
    koml_NumberPartValueSet(view->cmSizeXPart, m ? m->pixelSize.width : 1.0, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_NumberPartValueSet(view->cmSizeYPart, m ? m->pixelSize.height : 1.0, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_NumberPartValueSet(view->cmUlxPart, m ? m->upperLeftCenter.x : 1.0, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_NumberPartValueSet(view->cmUlyPart, m ? m->upperLeftCenter.y : (double)view->layer->height, &local);
    kerr_DeleteErrorReportEx(&local);
    std::string units = m ? charStr(m->units) : "other";
    std::string mapName = view->mapInfo ? charStr(view->mapInfo->proName) : std::string();
    int32_t named = projectionNamed(view);
    std::string prjName = named ? charStr(view->projection->proName) : std::string();
    if (named && kstr_Eqic(prjName.c_str(), geographic)) {
        showPart(view->cmUnitsPart, 0);
        showPart(view->cmUnitDropPart, 1);
        setPartText(view->cmUnitDropPart, "dd");
    } else if (!named && m && kstr_Eqic(mapName.c_str(), geographic)) {
        showPart(view->cmUnitsPart, 0);
        showPart(view->cmUnitDropPart, 1);
        setPartText(view->cmUnitDropPart, units.c_str());
    } else {
        showPart(view->cmUnitDropPart, 0);
        showPart(view->cmUnitsPart, 1);
        setPartText(view->cmUnitsPart, units.c_str());
    }
    if (named) setPartText(view->cmPrjNamePart, knownProjectionName(prjName.c_str()));
    else if (view->mapInfo && view->mapInfo->proName.data) setPartText(view->cmPrjNamePart, mapName.c_str());
    else setPartText(view->cmPrjNamePart, "Unknown");
}

/* Asks for all layers or the current one: the number of layers to write,
 * 0 none. */
static int32_t layersToWrite(InfoPanelView *view, const char *function)
{
    Kerr_ErrorReport *local = nullptr;
    if (layerCount(view) <= 1) {
        int32_t yes = koml_DialogYesNo(view->mainFrame, "Change map model in this layer?", &local);
        printPassedReport(function, &local, 0, PASSED_IF_REPORTED, "koml_DialogYesNo failed");
        return yes == 1 ? 1 : 0;
    }
    int32_t answer = koml_DialogYesNoCancel(view->mainFrame, allLayersMapQuestion, &local);
    printPassedReport(function, &local, 0, PASSED_IF_REPORTED, "koml_DialogYesNoCancel failed");
    return answer == 0 ? layerCount(view) : answer == 1 ? 1 : 0;
}

static void editModel(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *proName = nullptr, *units = nullptr;
    Kxfr_XForm *old = nullptr, *edited = nullptr;
    kimg_LayerMapInformationRead(view->layer, &proName, &units, &old, &local);
    printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInformationRead failed");
    if (view->editorsFromBlockkit) edited = kblk_XFormEdit(old, view->xformEditors, &local);
    else edited = kmod_XFormEdit(old, view->xformEditors, &local);
    printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "XFormEdit failed");
    int32_t same = edited ? kxfr_XFormIsSame(old, edited, &local) : 1;
    printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormIsSame failed");
    if (edited && !same) {
        int32_t count = layersToWrite(view, "ivChangeMapCB");
        for (int32_t i = 0; count == layerCount(view) && count > 1 && i < layerCount(view); i++) {
            const char *name = view->layerNames->strings[i];
            if (isCurrentLayer(view, name)) continue;
            Kimg_Layer *layer = kimg_LayerOpen(name, infoPanelClass->toolkit, &local, 25, 0);
            printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kimg_LayerOpen failed");
            if (!layer) continue;
            kimg_LayerMapInformationWrite(layer, proName, units, edited, &local);
            printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInformationWrite failed");
            kimg_LayerClose(layer, &local);
            printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kimg_LayerClose failed");
        }
        if (count != 0) {
            kimg_LayerMapInformationWrite(view->layer, proName, units, edited, &local);
            printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInformationWrite failed");
            ksmg_LogMessage(0, &local, "Changed map model for image '%s'", view->fileName ? view->fileName : "");
            printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "ksmg_LogMessage failed");
        }
        SetMapInfoValues(view);
    }
    kmsc_HeapFree(proName);
    kmsc_HeapFree(units);
    if (edited) kxfr_XFormFree(&edited, &local);
    printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormFree fail");
    if (old) kxfr_XFormFree(&old, &local);
    printPassedReport("ivChangeMapCB", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormFree fail");
}

extern "C" Kstr_StringList *ivChangeMap(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->layer || !view->fileWritable) return nullptr;
    if (view->mapModelNotPlain) {
        editModel(view);
        return nullptr;
    }
    /* Without the script's change-map frame there is nothing to show. */
    if (!view->changeMapFrame) return nullptr;
    Kint_Toolkit *toolkit = infoPanelClass->toolkit;
    if (!toolkit->projectionPackage) kprj_Init(toolkit, &local);
    if (!toolkit->projectionPackage) {
        kerr_DeleteErrorReportEx(&local);
        koml_DialogError(view->mainFrame,
                         "Error initializing Projections Package (KPRJ)!\n\nCan not add/change map information",
                         &local);
        kerr_DeleteErrorReportEx(&local);
        return nullptr;
    }
    kerr_DeleteErrorReportEx(&local);
    view->unitsEdited = 0;
    koml_PopupListReplaceSet(view->cmPrjNamePart, projectionNameItemSet(), &local);
    kerr_DeleteErrorReportEx(&local);
    koml_PopupListReplace(view->cmPrjNamePart, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_FrameSourceSet(view->changeMapFrame, view->mainFrame, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_FrameDisplayWithContext(view->changeMapFrame, view, &local);
    kerr_DeleteErrorReportEx(&local);
    fillChangeMapFrame(view);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static void removeChangeMapFrame(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    koml_RemoveFrame(view->changeMapFrame, &local);
    kerr_DeleteErrorReportEx(&local);
}

extern "C" int32_t changeMapCancelCB(Koml_Part *part, void *clientData)
{
    InfoPanelView *view = liveView(clientData);
    if (view) removeChangeMapFrame(view);
    return 0;
}

extern "C" int32_t unitsInputCB(Koml_Part *part, void *clientData)
{
    InfoPanelView *view = liveView(clientData);
    if (view) view->unitsEdited = 1;
    return 0;
}

extern "C" int32_t prjNameChangedCB(Koml_Part *part, void *clientData)
{
    try {
        InfoPanelView *view = liveView(clientData);
        if (!view) return 0;
        std::string choice = partText(view->cmPrjNamePart);
        std::string units = view->hasMapInfo && view->mapInfo ? charStr(view->mapInfo->units) : std::string();
        if (!kstr_Eqic(choice.c_str(), geographic)) {
            showPart(view->cmUnitsPart, 1);
            showPart(view->cmUnitDropPart, 0);
            if (view->unitsEdited) return 0;
            const char *text = view->hasMapInfo && view->mapInfo ? units.c_str()
                               : kstr_Eqic(choice.c_str(), "Unknown")   ? "other"
                               : kstr_Eqic(choice.c_str(), "State Plane") ? "feet"
                                                                          : "meter";
            setPartText(view->cmUnitsPart, text);
            return 0;
        }
        showPart(view->cmUnitsPart, 0);
        showPart(view->cmUnitDropPart, 1);
        if (!view->unitsEdited)
            setPartText(view->cmUnitDropPart, view->hasMapInfo && view->mapInfo ? units.c_str() : "dd");
        return 0;
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

/* The signs of the lower-right corner for an orientation code (those of
 * the map group); none or an unknown code: both +1. */
static void orientationSigns(const char *code, double *xSign, double *ySign)
{
    static const struct {
        const char *code;
        double xSign, ySign;
    } orientations[] = {{"oul", 1, 1}, {"oll", 1, -1}, {"our", -1, 1}, {"olr", -1, -1}};
    *xSign = 1.0;
    *ySign = 1.0;
    for (const auto &o : orientations)
        if (code && strcmp(code, o.code) == 0) {
            *xSign = o.xSign;
            *ySign = o.ySign;
        }
}

extern "C" int32_t changeMapOkCB(Koml_Part *part, void *clientData)
{
    Kerr_ErrorReport *local = nullptr;
    try {
        InfoPanelView *view = liveView(clientData);
        if (!view) return 1;
        if (!view->layer) {
            /* the layer it was opened for is gone (a failed File > Open) */
            removeChangeMapFrame(view);
            messageBox(view, "The map model was not changed: no layer is open in %s",
                       view->fileName ? view->fileName : "");
            return 1;
        }
        std::string choice = partText(view->cmPrjNamePart);
        int32_t named = namedProjection(view);
        std::string prjName = named ? charStr(view->projection->proName) : std::string();
        if (named && !kstr_Eqic(choice.c_str(), external) && !kstr_Eqic(choice.c_str(), prjName.c_str())) {
            char *text = kstr_Sprintf("Projections names do not match!.\n\nProjection name selected in mapinfo is: "
                                      "%s\nProjection name in projection info is: %s",
                                      choice.c_str(), prjName.c_str());
            koml_DialogError(view->mainFrame, text ? text : "", &local);
            kerr_DeleteErrorReportEx(&local);
            kmsc_HeapFree(text);
            setPartText(view->cmPrjNamePart, prjName.c_str());
            if (view->mapInfo) {
                kprj_MapInfoProjectionNameSet(view->mapInfo, prjName.c_str(), &local);
                kerr_DeleteErrorReportEx(&local);
            }
            return 1;
        }
        /* The origin and pixel size are read before the question: a field
         * that holds no number refuses the OK with its read's report, and
         * nothing is asked, built or written; the frame keeps what was
         * typed. An empty field reads 0. */
        double ulx = 0.0, uly = 0.0, sx = 0.0, sy = 0.0;
        const struct {
            Koml_Part *part;
            double *value;
        } numbers[] = {{view->cmUlxPart, &ulx}, {view->cmUlyPart, &uly}, {view->cmSizeXPart, &sx},
                       {view->cmSizeYPart, &sy}};
        for (const auto &n : numbers) {
            *n.value = koml_NumberPartValueGet(n.part, &local);
            if (local) {
                printPassedReport("changeMapOkCB", &local, 0, PASSED_IF_REPORTED, "koml_NumberPartValueGet failed");
                return 1;
            }
        }
        int32_t all = 0;
        if (layerCount(view) <= 1) {
            int32_t yes = koml_DialogYesNo(view->mainFrame, "Change map model in this layer?", &local);
            kerr_DeleteErrorReportEx(&local);
            if (!yes) {
                removeChangeMapFrame(view);
                return 0;
            }
        } else {
            int32_t answer = koml_DialogYesNoCancel(view->mainFrame, allLayersMapQuestion, &local);
            kerr_DeleteErrorReportEx(&local);
            if (answer == 2) {
                removeChangeMapFrame(view);
                return 1;
            }
            all = answer == 0;
        }
        /* read before anything is built: a value that cannot be read leaves
         * nothing to free and nothing written */
        std::string units = partText(kstr_Eqic(choice.c_str(), geographic) ? view->cmUnitDropPart : view->cmUnitsPart);
        /* The map information is built apart and becomes the view's only once
         * the open layer holds it: a write that fails leaves the view showing
         * what the file holds and the frame open with what the person typed. */
        Kprj_MapInfo *built = kprj_MapInfoCreate(&local);
        if (!built) {
            printPassedReport("changeMapOkCB", &local, 0, PASSED_IF_REPORTED, "kprj_MapInfoCreate failed");
            return 1;
        }
        kerr_DeleteErrorReportEx(&local);
        double xSign, ySign;
        orientationSigns(view->mapOrientation, &xSign, &ySign);
        const char *failed = nullptr;
        kprj_MapInfoUpperLeftCenterSet(built, ulx, uly, &local);
        if (local) failed = "kprj_MapInfoUpperLeftCenterSet failed";
        if (!failed) {
            kprj_MapInfoLowerRightCenterSet(built, ulx + (view->layer->width - 1) * sx * xSign,
                                            uly + (view->layer->height - 1) * sy * ySign, &local);
            if (local) failed = "kprj_MapInfoLowerRightCenterSet failed";
        }
        if (!failed) {
            kprj_MapInfoPixelSizeSet(built, sx, sy, &local);
            if (local) failed = "kprj_MapInfoPixelSizeSet failed";
        }
        if (!failed) {
            kprj_MapInfoUnitsSet(built, units.c_str(), &local);
            if (local) failed = "kprj_MapInfoUnitsSet failed";
        }
        if (!failed) {
            kprj_MapInfoProjectionNameSet(built, named ? prjName.c_str() : choice.c_str(), &local);
            if (local) failed = "kprj_MapInfoProjectionNameSet failed";
        }
        if (failed) {
            printPassedReport("changeMapOkCB", &local, 0, PASSED_IF_REPORTED, failed);
            kprj_MapInfoFree(&built);
            return 1;
        }
        int32_t writesFailed = 0;
        for (int32_t i = 0; all && i < layerCount(view); i++) {
            const char *name = view->layerNames->strings[i];
            if (isCurrentLayer(view, name)) continue;
            Kimg_Layer *layer = openOtherForWrite(name, "changeMapOkCB");
            if (!layer) {
                writesFailed = 1;
                continue;
            }
            kimg_MapInfoWrite(layer, built, &local);
            if (local) {
                printPassedReport("changeMapOkCB", &local, 0, PASSED_IF_REPORTED, "kimg_MapInfoWrite failed");
                writesFailed = 1;
            }
            closeOther(layer);
        }
        kimg_MapInfoWrite(view->layer, built, &local);
        if (local) {
            printPassedReport("changeMapOkCB", &local, 0, PASSED_IF_REPORTED, "kimg_MapInfoWrite failed");
            kprj_MapInfoFree(&built);
            return 1;
        }
        kprj_MapInfoFree(&view->mapInfo);
        view->mapInfo = built;
        view->hasMapInfo = 1;
        if (writesFailed) {
            /* the open layer took it, another did not: shown, not logged */
            SetMapInfoValues(view);
            enableMenus(view);
            return 1;
        }
        removeChangeMapFrame(view);
        SetMapInfoValues(view);
        ksmg_LogMessage(0, &local, "Changed map information for image '%s'", view->fileName ? view->fileName : "");
        kerr_DeleteErrorReportEx(&local);
        enableMenus(view);
        return 0;
    } MEMORY_FAILURE_SHOW("Out of memory")
    kerr_DeleteErrorReportEx(&local);
    return 1;
}
