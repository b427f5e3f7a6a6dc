/*
 * Entry points, records and the life of views of the image information
 * dialog: initialisation of the process-wide class record from the dialog
 * script, the command table, creation and destruction of views with their
 * frames, parts and callbacks, the exit after the last view, the query
 * commands, the pixel-cell callbacks, number trimming and menu enabling.
 * The class record and every view record are owned here; a view is live
 * exactly while it is a member of the class's view list.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/ksmg.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/keui_histogram.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_timer.h"

#include <cstdio>
#include <cstring>

// Runs the dialog from initialisation to exit. koml_InfoPanelInit has to succeed first: it makes
// the class record with the toolkit, the parsed script and the frame templates, and ivCreate
// duplicates those templates for each new view. Script commands then arrive with a view as client
// data, which they accept only when liveView finds it in the view list. Destroying a view takes it
// off that list and frees it; after the last one a timer may free the class record and end the
// process. infoPanelClass is null before initialisation and after that end.
InfoPanelClass *infoPanelClass = nullptr;
// A heap copy of the image name that the next view made without a caller will open. ivCreate moves
// it into the view's fileName; a failed ivCreate leaves it here, a newer name replaces it, and
// infoPanelClassFree drops it.
char *pendingImageName = nullptr;

/* Menu items of the main frame, in the script's order. */
static const char *const menuItems[] = {
    "fileprintopts", "fileprint", "fileprinttofile", "editname",  "edittype",   "editdelete",
    "editstats",     "editcalcpyr", "editdelpl",     "editmapinfo", "editmapdel", "editmappro",
    "editprodelete", "viewhisto", "viewpixel",       "editrae"};

/* ---------------------------------------------------------------- state */

extern "C" void resetLayerState(InfoPanelView *view)
{
    // Only assigns and frees nothing: on a view in use the old records must be freed and the layer
    // closed first, or the last pointers to them are lost. freeLayerState does that freeing, and
    // newViewState starts from zeroed memory.
    view->ignoreValue = 0.0;
    view->layer = nullptr;
    view->statistics = nullptr;
    view->histogram = nullptr;
    view->mapInfo = nullptr;
    view->mapOrientation = nullptr;
    view->projection = nullptr;
    view->history = nullptr;
    view->layerTypeChangeable = 0;
    view->hasStatistics = view->hasHistogram = view->hasProjection = view->hasMapInfo = 0;
    view->hasReducedLayers = 0;
    // While this is 0, getSkipFactorCB asks the host for the skip factors; the two 1s are what the
    // view holds until then.
    view->skipStored = 0;
    view->skipX = view->skipY = 1;
    view->currentLayerName = nullptr;
    view->useIgnoreValue = 1;
    view->binCount = 256;
    view->ignoreBaseData = nullptr;
    view->binFunction = nullptr;
    view->statsAoi = nullptr;
    view->statsAllLayers = 0;
    view->mapModelNotPlain = 0;
    view->xformEditors = nullptr;
    // A choice made with setmapinfo lasts only until the layer state is reset; then the corners
    // come from the map model again.
    view->setMapInfoMode = 0;
    view->pyramid2x2 = 1;
    view->externalPyramid = 0;
    view->editorsFromBlockkit = 0;
}

extern "C" void freeLayerState(InfoPanelView *view)
{
    // Does not close view->layer, though the reset below forgets it; freeViewRecord therefore
    // closes the layer before it calls here.
    ksta_StatisticsDelete(view->statistics);
    ksta_HistogramDelete(view->histogram);
    kprj_MapInfoFree(&view->mapInfo);
    kmsc_HeapFree(view->mapOrientation);
    kmsc_HeapFree(view->xformEditors);
    kprj_ProParametersFree(&view->projection);
    kstr_StringListDelete(view->history);
    kgda_BaseDataDelete(view->ignoreBaseData, nullptr);
    view->allStats.pixelCount = 0.0;
    view->allStats.statistics = nullptr;
    view->allStats.histogram = nullptr;
    // The reset turns the pointers freed above into null, so that a second call does not free the
    // same records twice.
    resetLayerState(view);
}

/* A zeroed view with the defaults of a new dialog, or null without memory. */
static InfoPanelView *newViewState(void)
{
    InfoPanelView *view = (InfoPanelView *)kmsc_HeapMalloc(sizeof(InfoPanelView));
    if (!view) return nullptr;
    memset(view, 0, sizeof(*view));
    view->self = view;
    view->histDisplay = (HistogramDisplay *)kmsc_HeapMalloc(sizeof(HistogramDisplay));
    view->cellRect = kimg_PixelRectCreate(1, 1, KPIX_F64, nullptr);
    // Both allocations are tried before the test, so one branch undoes either failure and no
    // half-made view is returned.
    if (!view->histDisplay || !view->cellRect) {
        kmsc_HeapFree(view->histDisplay);
        kimg_PixelRectDelete(view->cellRect, nullptr);
        kmsc_HeapFree(view);
        return nullptr;
    }
    memset(view->histDisplay, 0, sizeof(HistogramDisplay));
    view->previousLayer = -1;
    strcpy(view->cellFormat, "0");
    view->cellWidth = 3;
    view->printStats = 1;
    // The layer defaults that are not zero, such as skip factors of 1 and 256 bins, come from
    // here, so the call has to follow the memset.
    resetLayerState(view);
    return view;
}

/* Index of the view in the class's view list, or -1 when it is not live. */
static int32_t viewListIndex(const InfoPanelView *view)
{
    // Only the pointer's value is compared with the list's entries and the view itself is not
    // read, so a pointer to a freed view can be passed. A null view is refused first, as ivExit
    // leaves null entries in the list while it works.
    if (!infoPanelClass || !infoPanelClass->viewList || !view) return -1;
    int32_t count = kdlm_Count(infoPanelClass->viewList);
    for (int32_t i = 0; i < count; i++) {
        InfoPanelView **entry = (InfoPanelView **)kdlm_GetAddr(infoPanelClass->viewList, i, nullptr);
        if (entry && *entry == view) return i;
    }
    return -1;
}

/* The view a command or callback works on: its client data when that is a
 * live view, else null (the class record, a destroyed view, nothing). */
extern "C" InfoPanelView *liveView(void *clientData)
{
    InfoPanelView *view = (InfoPanelView *)clientData;
    return viewListIndex(view) >= 0 ? view : nullptr;
}

/* ------------------------------------------------------------- numbers */

extern "C" char *trimNumberText(char *text)
{
    // Works in place and returns a pointer that may lie past the start, after leading blanks. The
    // text must be writable, and a heap text has to be freed through its original pointer.
    if (!text) return text;
    while (*text == ' ') text++;
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == ' ') length--;
    text[length] = 0;
    // Without a point, as in "1200", the zeros stay. With one, a zero goes only while another zero
    // stands before it, so "30.000" becomes "30.0" and "12.500" becomes "12.50".
    const char *point = strchr(text, '.');
    /* Only a fraction's zeros go: an exponent ("2.5e+100") keeps its digits. */
    if (point && !strpbrk(point, "eE")) {
        while (length >= 2 && text[length - 1] == '0' && text[length - 2] == '0') length--;
        text[length] = 0;
    }
    return text;
}

/* ---------------------------------------------------------------- menus */

static void partEnabled(Koml_Part *part, int32_t enabled)
{
    if (!part) return;
    if (enabled) koml_PartEnable(part, nullptr);
    else koml_PartDisable(part, nullptr);
}

// A report is dropped, so a menu that lacks one of the items does not stop the caller's run
// through the others.
static void menuItemEnabled(InfoPanelView *view, const char *name, int32_t enabled)
{
    Kerr_ErrorReport *local = nullptr;
    if (enabled) koml_MenuItemEnable(view->menuBar, name, &local);
    else koml_MenuItemDisable(view->menuBar, name, &local);
    kerr_DeleteErrorReportEx(&local);
}

// Covers each item and icon that enableMenus can switch on. One that is added there must be added
// here too, or it stays enabled.
extern "C" void disableMenus(InfoPanelView *view)
{
    for (const char *name : menuItems) menuItemEnabled(view, name, 0);
    partEnabled(view->iconStats, 0);
    partEnabled(view->iconPrint, 0);
    partEnabled(view->iconHist, 0);
    partEnabled(view->iconPyramid, 0);
    partEnabled(view->iconDeletePyramid, 0);
}

/* The map model is plain and its units are not the host's "other" unit. */
static int32_t mapUnitsKnown(const InfoPanelView *view)
{
    // Tests the units alone; enableMenus tests for a plain model itself. Units are known when the
    // map information exists, its units text is there and that text differs from the host's name
    // for other units. When the host gives no such name, any text counts.
    const char *other = kprj_UnitsNameOther();
    const char *units = view->mapInfo ? view->mapInfo->units.data : nullptr;
    if (!view->hasMapInfo || !units) return 0;
    if (units == other) return 0;
    return !other || strcmp(units, other) != 0;
}

// Only switches on, never off. When a view loses something, such as its histogram, disableMenus
// has to run first or the old item stays enabled.
extern "C" void enableMenus(InfoPanelView *view)
{
    menuItemEnabled(view, "fileprintopts", 1);
    menuItemEnabled(view, "fileprint", 1);
    menuItemEnabled(view, "fileprinttofile", 1);
    menuItemEnabled(view, "viewpixel", 1);
    if (view->fileWritable) {
        if (view->layerTypeChangeable) menuItemEnabled(view, "edittype", 1);
        menuItemEnabled(view, "editname", 1);
        menuItemEnabled(view, "editdelete", 1);
        menuItemEnabled(view, "editstats", 1);
        menuItemEnabled(view, "editcalcpyr", 1);
        menuItemEnabled(view, "editdelpl", 1);
        if (!view->mapModelNotPlain || view->xformEditors) menuItemEnabled(view, "editmapinfo", 1);
        menuItemEnabled(view, "editmapdel", 1);
        // Both projection items need a plain model. This one also needs known units, the next one
        // an existing projection.
        if (mapUnitsKnown(view) && !view->mapModelNotPlain) menuItemEnabled(view, "editmappro", 1);
        if (view->hasProjection && !view->mapModelNotPlain) menuItemEnabled(view, "editprodelete", 1);
        partEnabled(view->iconStats, 1);
        partEnabled(view->iconPyramid, 1);
        partEnabled(view->iconDeletePyramid, 1);
    }
    menuItemEnabled(view, "editrae", 1);
    if (view->hasHistogram) {
        partEnabled(view->iconHist, 1);
        menuItemEnabled(view, "viewhisto", 1);
    }
    partEnabled(view->iconPrint, 1);
}

extern "C" void disableLayerSelectors(InfoPanelView *view)
{
    partEnabled(view->currentLayerNamePart, 0);
    partEnabled(view->currentLayerPart, 0);
}

extern "C" void enableLayerSelectors(InfoPanelView *view)
{
    partEnabled(view->currentLayerNamePart, 1);
    partEnabled(view->currentLayerPart, 1);
}

/* ---------------------------------------------------------- pixel cells */

extern "C" int32_t getCellValueCB(void *info, int32_t row, int32_t column, double *out)
{
    // info is the view that setPixelCellArray passed as "cellinfo". The result is 1 with the pixel
    // in out, or 0 when there is no value.
    InfoPanelView *view = (InfoPanelView *)info;
    Kerr_ErrorReport *local = nullptr;
    if (!view || !view->layer || !out) return 0;
    // The grid is set up with 5 rows and 5 columns, so a smaller layer can be asked for cells it
    // does not have: with a height of 3, row 3 is refused here and out is left alone.
    if (row < 0 || column < 0 || row >= view->layer->height || column >= view->layer->width) return 0;
    try {
        // The host takes the column before the row, the reverse of this function's parameters.
        // cellRect was made as a 1 by 1 rectangle of doubles, which is why exactly one double is
        // copied out of it below.
        kimg_LayerRead(view->layer, column, row, 1, 1, view->cellRect, &local);
    } MEMORY_FAILURE_CATCH(&local, "Out of memory")
    if (local) {
        kerr_DeleteErrorReportEx(&local);
        *out = 0.0;
        return 0;
    }
    memcpy(out, view->cellRect->data, sizeof(double));
    return 1;
}

extern "C" int32_t putCellValueCB(void *info, int32_t row, int32_t column, double *in)
{
    // The cells are for viewing: nothing is written, and the result is always 0. setPixelCellArray
    // sets "editflag" to 0 as well.
    return 0;
}

/* --------------------------------------------------------- part callbacks */

static int32_t histDismissCB(Koml_Part *part, void *clientData)
{
    // The frame leaves the screen but its parts stay in view->histFrame; freeViewRecord frees them
    // with the view.
    InfoPanelView *view = liveView(clientData);
    if (!view) return 0;
    koml_FrameRemove(view->histFrame, nullptr);
    view->histFrameShown = 0;
    return 0;
}

static int32_t pixelsDismissCB(Koml_Part *part, void *clientData)
{
    InfoPanelView *view = liveView(clientData);
    if (!view) return 0;
    koml_FrameRemove(view->pixelFrame, nullptr);
    view->pixelFrameShown = 0;
    return 0;
}

/* Callbacks of the print and change-map parts; their work comes with the
 * report and the map editing. */

/* -------------------------------------------------------- finding parts */

typedef struct PartPath {
    size_t offset;     /* of the Koml_Part * field in InfoPanelView */
    const char *path;
} PartPath;

// Offsets instead of pointers let one constant table serve each view; partField adds the offset to
// the view's address. The field has to be a Koml_Part pointer, since the cast there does not check
// it.
#define PART(field, path) {offsetof(InfoPanelView, field), path}

// ivCreate fails when one of these is missing from the script, so a part belongs here only if
// every script has it. A path such as "mapgroup:ulx" names the part inside its group.
static const PartPath mainRequired[] = {
    PART(layerNamePart, "fileinfogroup:layername"),   PART(lastModPart, "fileinfogroup:lastmod"),
    PART(numLayersPart, "fileinfogroup:numlayers"),   PART(currentLayerPart, "currentlayer"),
    PART(currentLayerNamePart, "currentlayername"),   PART(layerWidthPart, "layerinfogroup:layerwidth"),
    PART(layerHeightPart, "layerinfogroup:layerheight"), PART(layerTypePart, "layerinfogroup:layertype"),
    PART(blockWidthPart, "layerinfogroup:blockwidth"), PART(blockHeightPart, "layerinfogroup:blockheight"),
    PART(pixelDepthPart, "layerinfogroup:pixeldepth"), PART(compressPart, "layerinfogroup:compress"),
    PART(reducedImagesPart, "layerinfogroup:reducedimages"), PART(layerMinPart, "statsgroup:layermin"),
    PART(layerMaxPart, "statsgroup:layermax"),        PART(layerMeanPart, "statsgroup:layermean"),
    PART(layerMedianPart, "statsgroup:layermedian"),  PART(layerModePart, "statsgroup:layermode"),
    PART(layerStdPart, "statsgroup:layerstd"),        PART(statsLastModPart, "statsgroup:lastmod2"),
    PART(skipXPart, "statsgroup:skipx"),              PART(skipYPart, "statsgroup:skipy"),
    PART(ulxPart, "mapgroup:ulx"),                    PART(ulyPart, "mapgroup:uly"),
    PART(lrxPart, "mapgroup:lrx"),                    PART(lryPart, "mapgroup:lry"),
    PART(sizeXPart, "mapgroup:sizex"),                PART(sizeYPart, "mapgroup:sizey"),
    PART(unitsPart, "mapgroup:units"),                PART(geoModelPart, "mapgroup:geomodel"),
    PART(geoInfoPart, "projectgroup:geoinfo"),        PART(spheroidPart, "projectgroup:spheroid"),
    PART(datumPart, "projectgroup:datum")};

// A part the script lacks leaves its field null, so code that uses one of these fields has to test
// it first.
static const PartPath mainOptional[] = {
    PART(iconStats, "iconstats"),           PART(iconPrint, "iconprint"),
    PART(iconHist, "iconhist"),             PART(iconPyramid, "iconpyr"),
    PART(iconDeletePyramid, "icondelpyr"),  PART(projInfoPart, "projinfo"),
    PART(historyPart, "history"),           PART(searchPart, "search"),
    PART(addCommentPart, "add_comment"),    PART(writeHistoryPart, "write_history"),
    PART(clearHistoryPart, "clear_history"), PART(historyListPart, "history_list"),
    PART(histGroupPart, "histgroup"),       PART(binTypePart, "bintype"),
    PART(histogramPart, "histogram"),       PART(printPart, "print"),
    PART(pixelsPart, "pixels")};

// Names such as "histogram" and "print" also occur in the main frame. Each search runs inside one
// frame, so they do not clash.
static const PartPath histParts[] = {PART(histFrameHistogramPart, "histogram"), PART(histFrameBinTypePart, "bintype"),
                                     PART(histFrameDismissPart, "dismiss"), PART(histFramePrintPart, "print")};

static const PartPath pixelParts[] = {PART(pixelFramePixelsPart, "pixels"), PART(pixelFrameDismissPart, "dismiss")};

// "prjname" is looked up apart from this table in findParts, since it may be missing and each
// entry here is required.
static const PartPath changeMapParts[] = {
    PART(cmUlxPart, "ulx"),     PART(cmUlyPart, "uly"),       PART(cmSizeXPart, "sizex"),
    PART(cmSizeYPart, "sizey"), PART(cmUnitsPart, "units"),   PART(cmCancelPart, "cancel"),
    PART(cmOkPart, "ok"),       PART(cmUnitDropPart, "unitdd")};

static Koml_Part **partField(InfoPanelView *view, const PartPath *entry)
{
    return (Koml_Part **)((char *)view + entry->offset);
}

/* Finds the parts of one frame; a missing required part stops with 0. */
static int32_t findFrameParts(InfoPanelView *view, Koml_Part *frame, const PartPath *paths, size_t count,
                              int32_t required)
{
    // With required set, the first missing part ends the search, and the fields after it keep the
    // null they had from newViewState. Without it the result is always 1 and a missing part is
    // stored as null.
    Kerr_ErrorReport *local = nullptr;
    for (size_t i = 0; i < count; i++) {
        Koml_Part *part = koml_FrameFindPart(frame, paths[i].path, &local);
        if (!part && required) {
            kerr_DeleteErrorReportEx(&local);
            return 0;
        }
        kerr_DeleteErrorReportEx(&local);
        *partField(view, &paths[i]) = part;
    }
    return 1;
}

// Takes the required parts of the main frame first. The secondary frames are searched only when
// the view has them, but a frame that exists must be complete. A failure in any frame ends in the
// one report at the bottom.
static void findParts(InfoPanelView *view, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    int32_t found = findFrameParts(view, view->mainFrame, mainRequired, sizeof mainRequired / sizeof *mainRequired, 1);
    if (found) findFrameParts(view, view->mainFrame, mainOptional, sizeof mainOptional / sizeof *mainOptional, 0);
    if (found && view->histFrame)
        found = findFrameParts(view, view->histFrame, histParts, sizeof histParts / sizeof *histParts, 1);
    if (found && view->pixelFrame)
        found = findFrameParts(view, view->pixelFrame, pixelParts, sizeof pixelParts / sizeof *pixelParts, 1);
    if (found && view->changeMapFrame) {
        found = findFrameParts(view, view->changeMapFrame, changeMapParts,
                               sizeof changeMapParts / sizeof *changeMapParts, 1);
        if (found) {
            view->cmPrjNamePart = koml_FrameFindPart(view->changeMapFrame, "prjname", &local);
            kerr_DeleteErrorReportEx(&local);
        }
    }
    if (!found) INFOPANEL_RAISE_AT("findParts", 1, err, 2, nullptr, "INFOPANEL: Error finding parts in main dialog shell!\n");
}

static void addCallbacks(InfoPanelView *view, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // The table copies the part pointers of this view, so findParts must have run before. Optional
    // parts and parts of absent frames are null in it and are skipped by the loop.
    const struct {
        Koml_Part *part;
        Koml_PartCallback callback;
        const char *event;
    } table[] = {{view->currentLayerPart, layerNumberInputCB, "input"},
                 {view->currentLayerNamePart, layerNameInputCB, "input"},
                 {view->histFrameDismissPart, histDismissCB, "mousedown"},
                 {view->pixelFrameDismissPart, pixelsDismissCB, "mousedown"},
                 {view->histFramePrintPart, histPrintCB, "mousedown"},
                 {view->printPart, histPrintCB, "mousedown"},
                 {view->cmOkPart, changeMapOkCB, "mousedown"},
                 {view->cmCancelPart, changeMapCancelCB, "mousedown"},
                 {view->cmUnitsPart, unitsInputCB, "input"},
                 {view->cmUnitDropPart, unitsInputCB, "input"},
                 {view->cmPrjNamePart, prjNameChangedCB, "valuechanged"}};
    for (const auto &entry : table) {
        if (!entry.part) continue;
        koml_AddCallback(entry.part, entry.callback, view, entry.event, &local);
        if (local) {
            INFOPANEL_RAISE_AT("addCallbacks", 1, err, 2, local,
                               "INFOPANEL: Error adding callbacks for parts in main dialog shell!\n");
            return;
        }
    }
}

/* The cell-array settings of a pixel part. */
extern "C" void setPixelCellArray(InfoPanelView *view, Koml_Part *part)
{
    Kerr_ErrorReport *local = nullptr;
    keui_CellArrayInstall(part);
    // The call is variadic, so no argument is converted to the type the host reads: the numbers
    // are cast to int32_t, and the list ends with a null pointer rather than a plain 0, which can
    // be narrower than a pointer. The view passed as "cellinfo" comes back as the first argument
    // of getCellValueCB.
    koml_SetParameters(part, &local, "mode", "matrix", "rowstartlabel", (int32_t)0, "deleteenable", (int32_t)0,
                       "showrowcolumn", (int32_t)1, "rowcount", (int32_t)5, "columncount", (int32_t)5, "rowtitle",
                       "Row", "nextedit", (int32_t)1, "rowselectflag", (int32_t)1, "alwaysshowverticalscrollbar",
                       (int32_t)1, "alwaysshowhorizontalscrollbar", (int32_t)1, "column", (int32_t)0,
                       "columnwidth", (int32_t)3, "columnformat", view->cellFormat, "columntype", "double",
                       "editflag", (int32_t)0, "selectflag", (int32_t)1, "criteriaflag", (int32_t)0, "usecriteria",
                       (int32_t)0, "getcellvalue", (void *)getCellValueCB, "putcellvalue", (void *)putCellValueCB,
                       "cellinfo", (void *)view, (void *)0);
    kerr_DeleteErrorReportEx(&local);
}

static void installWidgets(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    if (view->histogramPart) {
        keui_HistogramInstall(view->histogramPart);
        koml_SetValues(view->histogramPart, &local, "in_hist", (void *)0, "all_stats", (void *)0, "readonly",
                       (int32_t)0, (void *)0);
        kerr_DeleteErrorReportEx(&local);
    }
    if (view->pixelsPart) setPixelCellArray(view, view->pixelsPart);
    if (view->histFrameHistogramPart) keui_HistogramInstall(view->histFrameHistogramPart);
    if (view->histFrame) {
        koml_FrameSourceSet(view->histFrame, view->mainFrame, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    if (view->pixelFramePixelsPart) {
        keui_CellArrayInstall(view->pixelFramePixelsPart);
        koml_FrameSourceSet(view->pixelFrame, view->mainFrame, &local);
        kerr_DeleteErrorReportEx(&local);
    }
}

/* Frees a view that is no member of the view list (or is being removed). */
static void freeViewRecord(InfoPanelView *view)
{
    // The frames go before the data: their parts hold the view as client data and cell
    // information, so they must not outlive it.
    koml_RemoveFrame(view->mainFrame, nullptr);
    koml_RemoveFrame(view->histFrame, nullptr);
    koml_RemoveFrame(view->pixelFrame, nullptr);
    koml_PartFree(view->mainFrame);
    koml_PartFree(view->histFrame);
    koml_PartFree(view->pixelFrame);
    koml_PartFree(view->changeMapFrame);
    if (view->layer) {
        kimg_LayerClose(view->layer, nullptr);
        view->layer = nullptr;
        // A pending rename runs after the layer is closed but before freeLayerState, which sets
        // currentLayerName to null. It also reads the toolkit from the class record, so that
        // record has to outlive its views.
        if (view->renamePending && view->currentLayerName) {
            Kerr_ErrorReport *local = nullptr;
            kimg_LayerChangeName(view->currentLayerName, view->newLayerName, infoPanelClass->toolkit, &local);
            kerr_DeleteErrorReportEx(&local);
        }
    }
    freeLayerState(view);
    kmsc_HeapFree(view->fileName);
    kstr_StringListDelete(view->layerNames);
    if (view->histDisplay) khst_HistogramDelete(view->histDisplay->displayHistogram, nullptr);
    kmsc_HeapFree(view->histDisplay);
    kimg_PixelRectDelete(view->cellRect, nullptr);
    kmsc_HeapFree(view->printFileName);
    kmsc_HeapFree(view->winPrintInfo);
    view->self = nullptr;
    kmsc_HeapFree(view);
}

/* ------------------------------------------------------------ view life */

static void ivExitTimerCB(void *clientData);

// Builds a view in a fixed order: frames, parts, callbacks, widgets, display, list entry. The view
// is live only from the list entry on, so liveView does not find it earlier. Each failing step
// sets line and text and jumps to failed, where one report is raised. The result list is null
// either way; koml_InfoPanelCreate detects success by viewCount.
static Kstr_StringList *ivCreate(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelClass *c = infoPanelClass;
    InfoPanelView *view;
    int32_t line = 0;
    const char *text = nullptr;
    if (!c) return nullptr;
    // A view opened after the last one closed, but before the timer has run, keeps the process
    // alive.
    if (c->exitTimer) koml_TimerRemove(c->exitTimer);
    c->exitTimer = 0;
    view = newViewState();
    c->currentView = view;
    if (!view) {
        KERR_RAISE_AS("ivCreateCB", err, 2, nullptr, "Out of memory");
        return nullptr;
    }
    /* until the view is in the list, a failed allocation frees it */
    try {
    // local is carried from one copy to the next, so after the first failure no further frame is
    // duplicated.
    view->mainFrame = koml_PartDup(c->mainTemplate, &local);
    if (!local && view->mainFrame && c->histTemplate) view->histFrame = koml_PartDup(c->histTemplate, &local);
    if (!local && view->mainFrame && c->pixelTemplate) view->pixelFrame = koml_PartDup(c->pixelTemplate, &local);
    if (!local && view->mainFrame && c->changeMapTemplate)
        view->changeMapFrame = koml_PartDup(c->changeMapTemplate, &local);
    if (local || !view->mainFrame || (c->histTemplate && !view->histFrame) ||
        (c->pixelTemplate && !view->pixelFrame) || (c->changeMapTemplate && !view->changeMapFrame)) {
        line = 1;
        text = "INFOPANEL: Error duplicating OML parts!\n";
        goto failed;
    }
    findParts(view, &local);
    if (local) {
        line = 2;
        text = "INFOPANEL: Error finding parts in main dialog shell!\n";
        goto failed;
    }
    addCallbacks(view, &local);
    if (local) {
        line = 2;
        text = "INFOPANEL: Error adding callbacks for parts in main dialog shell!\n";
        goto failed;
    }
    installWidgets(view);
    koml_FrameDisplayWithContext(view->mainFrame, view, &local);
    if (local) {
        line = 4;
        text = "INFOPANEL: Error displaying imageview frame!";
        goto failed;
    }
    keui_UpdateNumberInfo(view->currentLayerPart, &local, "notimer", (int32_t)1, (void *)0);
    kerr_DeleteErrorReportEx(&local);
    // The menu bar has to be fetched before disableMenus, which works through view->menuBar. A new
    // view has no layer yet, so its items and selectors start disabled.
    view->menuBar = koml_FrameMenuBarGet(view->mainFrame);
    disableMenus(view);
    disableLayerSelectors(view);
    // The list's entries are pointers to views, so the address of the local variable is passed.
    // From here on liveView accepts the view.
    kdlm_Add(c->viewList, &view, &local);
    } catch (const std::bad_alloc &) {
        line = 6;
        text = "Out of memory";
        goto failed;
    } catch (const std::length_error &) {
        line = 6;
        text = "Out of memory";
        goto failed;
    }
    if (local) {
        line = 5;
        text = "INFOPANEL: Error adding the view to the view list!";
        goto failed;
    }
    // Counted only after the list entry succeeded. The failed path below therefore calls
    // freeViewRecord and not ivDestroyView, which would count down.
    c->viewCount++;
    if (!caller && pendingImageName) {
        // Ownership moves to the view, and the global is cleared so that the next view does not
        // open the same image or free the name again. If ivViewImage fails, its report is dropped
        // and the view stays.
        view->fileName = pendingImageName;
        pendingImageName = nullptr;
        ivViewImage(nullptr, view, 0, nullptr, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    return nullptr;
failed:
    /* A view that could not be made is not kept half-built. */
    INFOPANEL_RAISE_AT("ivCreateCB", line, err, 2, local, "%s", text);
    freeViewRecord(view);
    c->currentView = nullptr;
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static void ivDestroyView(InfoPanelView *view)
{
    InfoPanelClass *c = infoPanelClass;
    // ivExit sets maintainViewList to 0 while it walks the list, since deleting entries or
    // replacing the list here would disturb its index.
    if (c->maintainViewList == 1) {
        int32_t index = viewListIndex(view);
        if (index >= 0) kdlm_Delete(c->viewList, index, nullptr);
    }
    int32_t wasCurrent = c->currentView == view;
    freeViewRecord(view);
    c->viewCount--;
    if (c->viewCount < 1) {
        // The exit goes through a timer, so that the command which closed the view can still
        // return before the class record is freed.
        if (c->exitWhenLastViewCloses) c->exitTimer = koml_TimerAdd(ivExitTimerCB, 0, nullptr);
        if (c->maintainViewList == 1) {
            c->viewCount = 0;
            kdlm_FreeList(c->viewList, nullptr);
            c->viewList = kdlm_InitList(sizeof(void *), 256, nullptr);
        }
    }
    if (wasCurrent) c->currentView = nullptr;
}

static Kstr_StringList *ivDestroy(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    if (view) ivDestroyView(view);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Destroys all views but does not end the process by itself: that happens through the timer which
// ivDestroyView starts when exitWhenLastViewCloses is set. The class record stays, so ivCreate
// works again afterwards.
extern "C" Kstr_StringList *ivExit(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    InfoPanelClass *c = infoPanelClass;
    if (!c) return nullptr;
    c->maintainViewList = 0;
    for (int32_t i = kdlm_Count(c->viewList) - 1; i >= 0; i--) {
        InfoPanelView **entry = (InfoPanelView **)kdlm_GetAddr(c->viewList, i, nullptr);
        if (entry && *entry) {
            // The entry is set to null before the view is freed, so liveView no longer finds the
            // view during its own destruction.
            InfoPanelView *view = *entry;
            *entry = nullptr;
            ivDestroyView(view);
        }
    }
    c->maintainViewList = 1;
    c->viewCount = 0;
    kdlm_FreeList(c->viewList, nullptr);
    c->viewList = kdlm_InitList(sizeof(void *), 256, nullptr);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* Frees the class record and what it holds (its view list and its parsed
 * script); there is no class record afterwards. */
static void classRecordFree(void)
{
    // The views are not freed here, so they must be destroyed before. The toolkit and the root are
    // left alone too; the root may have existed before this class did.
    InfoPanelClass *c = infoPanelClass;
    if (!c) return;
    kdlm_FreeList(c->viewList, nullptr);
    koml_ParseResultFree(c->parsedScript);
    kmsc_HeapFree(c);
    infoPanelClass = nullptr;
}

extern "C" void infoPanelClassFree(void)
{
    classRecordFree();
    kmsc_HeapFree(pendingImageName);
    pendingImageName = nullptr;
}

static void ivExitTimerCB(void *clientData)
{
    if (infoPanelClass) infoPanelClass->exitTimer = 0;
    infoPanelClassFree();
    ksmg_ProcessExit(0);
}

/* ------------------------------------------------------- query commands */

static Kstr_StringList *flagList(int32_t flag, Kerr_ErrorReport **err)
{
    return kstr_StringListAppend(nullptr, flag ? "1" : "0", err);
}

static void makeCurrent(InfoPanelView *view)
{
    // A null view changes nothing. Some of the query commands call this, so even a question can
    // make its view the one that koml_InfoPanelShow shows by default.
    if (view && infoPanelClass) infoPanelClass->currentView = view;
}

static Kstr_StringList *ivfilePermission(void *caller, void *clientData, int32_t argc, char **argv,
                                         Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    makeCurrent(view);
    return flagList(view && view->layer && view->fileWritable, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static Kstr_StringList *ivfileOpened(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    makeCurrent(view);
    return flagList(view && view->layerNames && view->layerNames->count > 0 && view->layer, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static Kstr_StringList *ivLayerThematic(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    makeCurrent(view);
    return flagList(view && view->layer && view->layer->layerType == KIMG_LAYER_THEMATIC, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static Kstr_StringList *getSkipFactorCB(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    // Without an argument, a live view or an open layer the answer is 1, and the current view
    // stays as it was.
    if (!view || argc < 1 || !argv || !argv[0] || !view->layer) return kstr_LongToStringList(1, err);
    makeCurrent(view);
    // While skipStored is 0 the host is asked at each call. A failure sets both factors to 1, so a
    // half-set pair is not used.
    if (!view->skipStored) {
        kimg_LayerDetermineStatisticsSkip(view->layer, &view->skipX, &view->skipY, &local);
        if (local) {
            kerr_DeleteErrorReportEx(&local);
            view->skipX = view->skipY = 1;
        }
    }
    return kstr_LongToStringList(kstr_Eqic(argv[0], "y") ? view->skipY : view->skipX, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

static Kstr_StringList *ivNumBands(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    // An int32_t needs at most 11 characters and the closing null, so 16 are enough.
    char text[16];
    if (!view || !view->layerNames) return nullptr;
    snprintf(text, sizeof text, "%d", (int)view->layerNames->count);
    return kstr_StringListAppend(nullptr, text, err);
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// The names on the left are what the script calls, so changing one breaks the scripts that use it.
// The null row ends the table.
static const Koml_Command commandTable[] = {
    {"ivCreate", ivCreate},
    {"ivDestroy", ivDestroy},
    {"ivPrint", ivPrint},
    {"ivPrintToFile", ivPrintToFile},
    {"ivPrintOptionGet", ivPrintOptionGet},
    {"ivPrintOptionsPut", ivPrintOptionsPut},
    {"ivImageSelected", ivImageSelected},
    {"ivViewImage", ivViewImage},
    {"ivLayerNameChange", ivLayerNameChange},
    {"ivChangeLayerType", ivChangeLayerType},
    {"ivDeleteLayer", ivDeleteLayer},
    {"ivComputePyramid", ivComputePyramid},
    {"ivDeletePyramid", ivDeletePyramid},
    {"ivComputeStats", ivComputeStats},
    {"ivChangeMap", ivChangeMap},
    {"ivDeleteMap", ivDeleteMap},
    {"ivChangePrj", ivChangePrj},
    {"ivDeletePrj", ivDeletePrj},
    {"ivRae", ivRae},
    {"ivDisplayHist", ivDisplayHist},
    {"ivDisplayPixels", ivDisplayPixels},
    {"ivExit", ivExit},
    {"ivfilePermission", ivfilePermission},
    {"ivfileOpened", ivfileOpened},
    {"ivLayerThematic", ivLayerThematic},
    {"getSkipFactorCB", getSkipFactorCB},
    {"ivMapOrientationGet", ivMapOrientationGet},
    {"ivMapOrientationSet", ivMapOrientationSet},
    {"ivHistorySearch", ivHistorySearch},
    {"ivHistoryCommentAdd", ivHistoryCommentAdd},
    {"ivHistoryClear", ivHistoryClear},
    {"ivHistoryWriteText", ivHistoryWriteText},
    {"setmapinfo", setmapinfo},
    {"ivNumBands", ivNumBands},
    {nullptr, nullptr}};

/* ---------------------------------------------------------- entry points */

/* Whether the look-up's report is the runtime's memory failure: then it is
 * raised into `report` as the initialisation's "Out of memory"; any other
 * report of an optional look-up is deleted. */
static bool lookupFoundNoRoom(Kerr_ErrorReport **local, Kerr_ErrorReport **report)
{
    // The memory failure is recognised by its exact text; a report with other wording is taken for
    // a missing frame. On a match local goes into the new report and is then set to null, so the
    // caller does not delete it again.
    if (*local && strcmp(kerr_ErrorReportText(*local), "Out of memory") == 0) {
        KERR_RAISE_AS("koml_InfoPanelInit", report, 2, *local, "Out of memory");
        *local = nullptr;
        return true;
    }
    kerr_DeleteErrorReportEx(local);
    return false;
}

extern "C" int32_t koml_InfoPanelInit(const char *scriptName, const char *applicationName, int32_t argc, char **argv,
                                      int32_t exitWhenLastViewCloses, Kerr_ErrorReport **err)
{
    // Failures are collected in report and lead to done, where a failed call frees the record it
    // made and the report is either handed to err or printed. Hence err stays empty until the end.
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *report = nullptr;
    InfoPanelClass *c = nullptr; /* the class record this call made */
    int32_t result = 0;
    try {
    if (!scriptName) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, nullptr, "No oml script specified!");
        goto done;
    }
    if (!applicationName) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, nullptr, "No application name specified!");
        goto done;
    }
    // An existing class counts as success, with a report of severity 1. c is still null then, so
    // the clean-up at done leaves the existing record alone.
    if (infoPanelClass) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 1, nullptr, "InfoPanel class already initialized!");
        result = 1;
        goto done;
    }
    c = (InfoPanelClass *)kmsc_HeapMalloc(sizeof(InfoPanelClass));
    if (!c) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, nullptr, "Out of memory");
        goto done;
    }
    memset(c, 0, sizeof(*c));
    // Set before the record is complete, because classRecordFree works on the global.
    infoPanelClass = c;
    c->exitTimer = 0;
    c->viewList = kdlm_InitList(sizeof(void *), 256, &local);
    c->maintainViewList = 1;
    c->viewCount = 0;
    c->exitWhenLastViewCloses = exitWhenLastViewCloses;
    if (!local) c->toolkit = kint_InitToolkit(&local);
    if (local || !c->toolkit || !c->viewList) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, local, "Unable to initialize toolkit");
        goto done;
    }
    c->cellEditorAvailable = 1;
    kced_Init(c->toolkit, &local);
    // The cell editor is optional: its failure is printed and noted in cellEditorAvailable, and
    // the initialisation goes on.
    if (local) {
        kerr_PrintErrorReport(local, 0, nullptr);
        kerr_DeleteErrorReportEx(&local);
        c->cellEditorAvailable = 0;
    }
    c->omlRoot = koml_GetTheRoot();
    if (!c->omlRoot) c->omlRoot = koml_Init(c->toolkit, applicationName, argc, argv, &local);
    if (!c->omlRoot || local) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, local, "Unable to initialize toolkit");
        goto done;
    }
    c->parsedScript = koml_ParseVa(nullptr, scriptName, c->omlRoot->handle, &local, 1, commandTable, 2, c, 0);
    if (!c->parsedScript || local) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, local, "Unable to parse %s", scriptName);
        goto done;
    }
    c->mainTemplate = koml_PartFind(c->parsedScript, "infopanel_frame", &local);
    if (!c->mainTemplate) {
        KERR_RAISE_AS("koml_InfoPanelInit", &report, 2, local, "Unable to get handle to main frame");
        goto done;
    }
    /* a missing optional frame leaves its template null; a look-up that
     * found no room is the initialisation's failure, not a missing frame */
    c->histTemplate = koml_PartFind(c->parsedScript, "hist", &local);
    if (lookupFoundNoRoom(&local, &report)) goto done;
    c->pixelTemplate = koml_PartFind(c->parsedScript, "image_pixels", &local);
    if (lookupFoundNoRoom(&local, &report)) goto done;
    c->changeMapTemplate = koml_PartFind(c->parsedScript, "changemapinfo", &local);
    if (lookupFoundNoRoom(&local, &report)) goto done;
    // Set before the arguments are read, so a missing or uncopied image name does not fail the
    // initialisation.
    result = 1;
    // Starts at 1, as argv[0] is the program. With "-image a -image b" the second name replaces
    // the first, and i steps over each name so that it is not read as an option.
    for (int32_t i = 1; argv && i < argc; i++) {
        if (!argv[i] || !kstr_Eqic(argv[i], "-image")) continue;
        if (i + 1 >= argc || !argv[i + 1]) break;
        char *name = kstr_Duplicate(argv[i + 1]);
        if (name) {
            kmsc_HeapFree(pendingImageName);
            pendingImageName = name;
        }
        i++;
    }
    } catch (const std::bad_alloc &) {
        MemoryFailureReport("koml_InfoPanelInit", &report, "Out of memory");
        result = 0;
    } catch (const std::length_error &) {
        MemoryFailureReport("koml_InfoPanelInit", &report, "Out of memory");
        result = 0;
    }
done:
    /* a failed initialisation leaves no class record: a half-made one
     * would make every later initialisation a no-op */
    if (!result && c) classRecordFree();
    if (report) {
        if (err) *err = report;
        else {
            kerr_PrintErrorReport(report, 0, nullptr);
            kerr_DeleteErrorReportEx(&report);
        }
    }
    return result;
}

extern "C" InfoPanelView *koml_InfoPanelCreate(const char *imageName, Koml_Part *frameSource, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *report = nullptr;
    InfoPanelClass *c = infoPanelClass;
    if (!c) {
        KERR_RAISE_AS("koml_InfoPanelCreate", &report, 2, nullptr, "Unable to create new InfoPanel view");
    } else try {
        // A null imageName leaves the pending name alone, so the first view can open the image
        // given with "-image" at initialisation.
        if (imageName) {
            char *name = kstr_Duplicate(imageName);
            if (name) {
                kmsc_HeapFree(pendingImageName);
                pendingImageName = name;
            }
        }
        // ivCreate returns null in every case, so a grown viewCount is the sign that a view was
        // made.
        int32_t before = c->viewCount;
        ivCreate(nullptr, c, 0, nullptr, &local);
        if (local) KERR_RAISE_AS("koml_InfoPanelCreate", &report, 2, local, "Unable to create new InfoPanel view");
        if (c->viewCount > before && c->currentView) {
            if (frameSource) {
                koml_FrameSourceSet(c->currentView->mainFrame, frameSource, &local);
                kerr_DeleteErrorReportEx(&local);
            }
            // A view that exists counts as success, so a report raised on the way is deleted and
            // err stays cleared.
            if (report) kerr_DeleteErrorReportEx(&report);
            return c->currentView;
        }
    } catch (const std::bad_alloc &) {
        MemoryFailureReport("koml_InfoPanelCreate", &report, "Out of memory");
    } catch (const std::length_error &) {
        MemoryFailureReport("koml_InfoPanelCreate", &report, "Out of memory");
    }
    if (err) *err = report;
    else {
        kerr_PrintErrorReport(report, 0, nullptr);
        kerr_DeleteErrorReportEx(&report);
    }
    return nullptr;
}

extern "C" void koml_InfoPanelShow(InfoPanelView *view, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    if (!infoPanelClass) return;
    // Null means the current view. That may be null itself, for instance after its destruction,
    // and liveView then refuses it.
    if (!view) view = infoPanelClass->currentView;
    if (!liveView(view)) return;
    koml_PartShow(view->mainFrame, &local);
    // A failure is printed and not returned; err is only cleared.
    kerr_PrintErrorReport(local, 0, nullptr);
    kerr_DeleteErrorReportEx(&local);
}

extern "C" void koml_InfoPanelDestroy(InfoPanelView *view, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    /* Liveness is membership in the view list: a freed view is never read. */
    if (!liveView(view)) return;
    ivDestroy(nullptr, view, 0, nullptr, &local);
    kerr_PrintErrorReport(local, 0, nullptr);
    kerr_DeleteErrorReportEx(&local);
}

extern "C" void koml_InfoPanelDestroyAll(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    // ivExit needs no client data, as it walks the class's own list. Views can be created again
    // afterwards, unless the exit timer has run by then.
    ivExit(nullptr, nullptr, 0, nullptr, &local);
    kerr_PrintErrorReport(local, 0, nullptr);
    kerr_DeleteErrorReportEx(&local);
}
