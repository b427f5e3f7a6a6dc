/*
 * The map and projection groups of a view's main frame: corner
 * coordinates, pixel size, units and map-model text of the open layer, its
 * projection's description, spheroid, datum and parameters, and the
 * script's commands about the map orientation and the source of the corner
 * values. The fills raise nothing: a failed host call is shown as a
 * severity-0 report and the fill goes on. Nothing read here is kept beyond
 * one fill.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kxfr.h"
#include "host/pixellib/kprj_describe.h"
#include "host/scriptui/koml_editors.h"

#include <cstdio>
#include <cstring>

/* The orientation codes: the map's origin corner, with the signs that
 * multiply the pixel size from the upper-left to the lower-right corner. */
static const struct {
    // ivMapOrientationGet finds a row by its two signs, ivMapOrientationSet by its exact text. The
    // four rows cover every pair of signs, so a look-up by signs always hits.
    const char *code;
    int32_t xSign, ySign;
} orientations[] = {{"oul", 1, 1}, {"oll", 1, -1}, {"our", -1, 1}, {"olr", -1, -1}};

static void setPartText(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *local = nullptr;
    if (!part) return;
    koml_StringPartValueSet(part, text, &local);
    if (local) {
        kerr_PrintErrorReport(local, 0, nullptr);
        kerr_DeleteErrorReportEx(&local);
    }
}

/* "%18.17f" of the value, shortened; a value equal to 0 shows as 0. */
static void setCoordinate(Koml_Part *part, double value, int32_t available)
{
    // The longest finite double has 309 digits before the point; with the sign, the point and 17
    // decimals that makes 328 characters, so 400 hold any value.
    char text[400];
    if (!available) {
        setPartText(part, "N/A");
        return;
    }
    // Negative zero compares equal to 0.0, so this assignment drops its sign; without it the text
    // would begin "-0.0".
    if (value == 0.0) value = 0.0;
    snprintf(text, sizeof text, "%18.17f", value);
    // trimNumberText works inside text and returns a pointer into it, so nothing has to be freed.
    // A value of 30 is printed as "30.00000000000000000" and shown as "30.0".
    setPartText(part, trimNumberText(text));
}

/* Maps the pixel centres (0, 0) and (width - 1, height - 1) through the
 * inverse of the map model (which goes from map coordinates to pixel
 * centres): 1 with the corners in ul and lr, 0 when any step failed. */
static int32_t cornersFromModel(const Kxfr_XForm *xform, const Kimg_Layer *layer, double ul[2], double lr[2])
{
    Kerr_ErrorReport *local = nullptr;
    Kxfr_XForm *inverse = nullptr;
    int32_t ok = 0;
    // Two rows by two columns of doubles, one column for each point. For a layer 512 wide and 256
    // high the rows are filled with 0, 511 and 0, 255.
    Kgda_BaseData *points = kgda_BaseDataCreate(2, 2, KPIX_F64, KGDA_KIND_MATRIX, 0, &local);
    if (!points) {
        printPassedReport("SetMapInfoValues", &local, 0, PASSED_ALWAYS, "kfga_MatrixCreate fail");
        return 0;
    }
    double *d = (double *)points->data;
    /* Row 0 holds the x (column) of each point, row 1 the y (row). */
    d[0] = 0.0;
    d[1] = (double)layer->width - 1.0;
    d[2] = 0.0;
    d[3] = (double)layer->height - 1.0;
    inverse = kxfr_XFormInvert(xform, nullptr, &local);
    if (!inverse) {
        printPassedReport("SetMapInfoValues", &local, 0, PASSED_ALWAYS, "kxfr_XFormInvert fail");
    } else {
        // The points are source and target at once, so d holds map coordinates afterwards. A
        // report left in local counts as failure even when the call returns nonzero.
        if (!kxfr_Transform(inverse, points, points, &local) || local) {
            printPassedReport("SetMapInfoValues", &local, 0, PASSED_ALWAYS, "kxfr_Transform fail");
        } else {
            ul[0] = d[0];
            ul[1] = d[2];
            lr[0] = d[1];
            lr[1] = d[3];
            ok = 1;
        }
        kxfr_XFormFree(&inverse, &local);
        if (local) {
            printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormFree fail");
            // A failed free withdraws the result although ul and lr are already written, so the
            // caller shows "N/A" for the corners.
            ok = 0;
        }
    }
    kgda_BaseDataDelete(points, &local);
    printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kfga_MatrixDelete failed");
    return ok;
}

// Gathers the values first and writes the parts at the end, so that a failed read still leaves a
// text for each part: the corners and sizes have availability flags, the strings have fallbacks.
// Without a layer the parts keep their old text.
extern "C" void SetMapInfoValues(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *proName = nullptr, *units = nullptr, *model = nullptr, *description = nullptr;
    Kxfr_XForm *xform = nullptr;
    double ul[2] = {0, 0}, lr[2] = {0, 0}, size[2] = {0, 0};
    int32_t cornersAvailable = 0, sizeAvailable = 0;
    if (!view || !view->layer) goto cleanup;

    kimg_LayerMapInformationRead(view->layer, &proName, &units, &xform, &local);
    printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInformationRead failed");
    // The model text is made before the mode is looked at, from the units read with the model. The
    // branch below may replace units but leaves this text as it is.
    kimg_MapInformationDescribe(xform, proName, units, &model, &local);
    printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kimg_MapInformationDescribe failed");

    // Mode 1, chosen through setmapinfo, takes corners, size and units from the layer's map
    // information. Mode 0 computes the corners from the map model and takes the size from
    // view->mapInfo.
    if (view->setMapInfoMode == 1) {
        Kprj_MapInfo *info = kimg_LayerMapInfoGet(view->layer, &local);
        printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInfoGet failed");
        kmsc_HeapFree(units);
        units = nullptr;
        if (info) {
            ul[0] = info->upperLeftCenter.x;
            ul[1] = info->upperLeftCenter.y;
            lr[0] = info->lowerRightCenter.x;
            lr[1] = info->lowerRightCenter.y;
            size[0] = info->pixelSize.width;
            size[1] = info->pixelSize.height;
            units = kstr_Duplicate(info->units.data ? info->units.data : "");
            kprj_MapInfoFree(&info);
        } else {
            /* Pixel centres counted from zero with y upward. */
            ul[0] = 0.0;
            // For a layer 512 wide and 256 high the corners become (0, 255) and (511, 0), with one
            // unit per pixel.
            ul[1] = (double)view->layer->height - 1.0;
            lr[0] = (double)view->layer->width - 1.0;
            lr[1] = 0.0;
            size[0] = size[1] = 1.0;
            units = kstr_Duplicate(kprj_UnitsNameOther());
        }
        cornersAvailable = sizeAvailable = 1;
    } else {
        int32_t usable = kxfr_XFormIsUsable(xform, &local);
        printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormIsUsable failed");
        // An unusable model leaves both flags at 0, so the size shows as "N/A" too, even when
        // view->mapInfo has one.
        if (usable == 1) {
            if (view->mapInfo) {
                size[0] = view->mapInfo->pixelSize.width;
                size[1] = view->mapInfo->pixelSize.height;
                sizeAvailable = 1;
            }
            if (xform) cornersAvailable = cornersFromModel(xform, view->layer, ul, lr);
        }
    }

    setCoordinate(view->sizeXPart, size[0], sizeAvailable);
    setCoordinate(view->sizeYPart, size[1], sizeAvailable);
    setCoordinate(view->ulxPart, ul[0], cornersAvailable);
    setCoordinate(view->ulyPart, ul[1], cornersAvailable);
    setCoordinate(view->lrxPart, lr[0], cornersAvailable);
    setCoordinate(view->lryPart, lr[1], cornersAvailable);
    setPartText(view->unitsPart, units ? units : "");
    setPartText(view->geoModelPart, model ? model : "N/A");
    description = kprj_ProjectionDescribe(view->projection);
    setPartText(view->geoInfoPart, description ? description : proName ? proName : "");
    enableMenus(view);

// The jump for a missing view or layer lands here with every pointer still null. The strings and
// the model belong to this call and end with it.
cleanup:
    kxfr_XFormFree(&xform, &local);
    printPassedReport("SetMapInfoValues", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormFree fail");
    kmsc_HeapFree(proName);
    kmsc_HeapFree(description);
    kmsc_HeapFree(model);
    kmsc_HeapFree(units);
}

extern "C" void SetPrjInfoValues(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    // Without a projection the parts are left alone, so geoInfoPart keeps the text that
    // SetMapInfoValues wrote.
    if (!view || !view->projection) return;
    const Kprj_ProParameters *p = view->projection;
    char *description = kprj_ProjectionDescribe(p);
    char *spheroid = p->proSpheroid ? kprj_CharStrToString(&p->proSpheroid->sphereName) : nullptr;
    char *datum = p->proSpheroid && p->proSpheroid->datum ? kprj_CharStrToString(&p->proSpheroid->datum->datumname)
                                                           : nullptr;
    setPartText(view->geoInfoPart, description);
    setPartText(view->spheroidPart, spheroid);
    setPartText(view->datumPart, datum);
    if (view->projInfoPart) {
        koml_ProjectionInfoShow(view->projInfoPart, p, &local);
        if (local) {
            kerr_PrintErrorReport(local, 0, nullptr);
            kerr_DeleteErrorReportEx(&local);
        }
    }
    kmsc_HeapFree(description);
    kmsc_HeapFree(spheroid);
    kmsc_HeapFree(datum);
}

extern "C" Kstr_StringList *ivMapOrientationGet(void *caller, void *clientData, int32_t argc, char **argv,
                                                Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->mapInfo) return nullptr;
    const Kprj_MapInfo *m = view->mapInfo;
    // Equal coordinates count as -1. With the upper left at (500000, 4200000) and the lower right
    // at (530000, 4170000), x grows and y falls, so the signs are 1 and -1 and the answer is
    // "oll".
    int32_t xSign = m->upperLeftCenter.x < m->lowerRightCenter.x ? 1 : -1;
    int32_t ySign = m->upperLeftCenter.y < m->lowerRightCenter.y ? 1 : -1;
    const char *code = "oll";
    for (const auto &o : orientations)
        if (o.xSign == xSign && o.ySign == ySign) code = o.code;
    Kstr_StringList *list = kstr_StringListAppend(nullptr, code, &local);
    if (local || !list) {
        KERR_RAISE_AS("ivMapOrientationGetCB", err, 2, local, "kstr_StringListAppend failed");
        kstr_StringListDelete(list);
        return nullptr;
    }
    return list;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *ivMapOrientationSet(void *caller, void *clientData, int32_t argc, char **argv,
                                                Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    if (!view || argc < 1 || !argv) return nullptr;
    // An argument that is null or none of the four codes ends as "oll"; the comparison is exact,
    // case included.
    const char *code = "oll";
    for (const auto &o : orientations)
        if (argv[0] && strcmp(argv[0], o.code) == 0) code = o.code;
    // The copy is made before the old text is freed, so a failed allocation leaves the view's
    // orientation as it was. The view owns the copy until freeLayerState frees it.
    char *copy = kstr_Duplicate(code);
    if (!copy) return nullptr;
    kmsc_HeapFree(view->mapOrientation);
    view->mapOrientation = copy;
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *setmapinfo(void *caller, void *clientData, int32_t argc, char **argv,
                                       Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    if (!view || argc < 1 || !argv) return nullptr;
    // The text "0" alone selects mode 0; any other argument, a null one included, selects 1. The
    // refill that follows shows the change at once, and resetLayerState puts the mode back to 0.
    view->setMapInfoMode = argv[0] && strcmp(argv[0], "0") == 0 ? 0 : 1;
    SetMapInfoValues(view);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}
