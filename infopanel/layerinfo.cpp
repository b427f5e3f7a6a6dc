/*
 * Layer information and the dialog fill: opening a view's image file and
 * one of its layers, reading what the dialog shows of the layer (with the
 * fall-back to the previous layer when a layer cannot be opened), switching
 * layers by number or by name, and filling the main frame, the histogram
 * frame and the pixel frame. The per-layer records read here belong to the
 * view and are freed by freeLayerState.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "blockkit/core/dispatch.h"
#include "host/hostcore/kdsc.h"
#include "host/hostcore/khis.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"
#include "host/hostcore/kpmg.h"
#include "host/hostcore/ktim.h"
#include "host/hostcore/kxfr.h"
#include "host/pixellib/kprj_describe.h"
#include "host/scriptui/keci.h"
#include "host/scriptui/keui_cellarray.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_items.h"
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

/* ------------------------------------------------------------ name tables */

extern "C" const char *pixelTypeName(int32_t pixelType)
{
    // The position in this table is the pixel type value, so a new type has to be entered at its
    // own index and the bound 13 below has to grow with it.
    static const char *const names[] = {"Unsigned 1-bit",  "Unsigned 2-bit", "Unsigned 4-bit",  "Unsigned 8-bit",
                                        "Signed 8-bit",    "Unsigned 16-bit", "Signed 16-bit",  "Unsigned 32-bit",
                                        "Signed 32-bit",   "Float",          "Double",          "Complex",
                                        "Double-Complex"};
    // The range test comes before the lookup, so a negative or too large value from a file gives
    // "Unknown" instead of a read outside the table. Type 5, for example, gives "Unsigned 16-bit"
    // and type 13 gives "Unknown".
    return pixelType >= 0 && pixelType < 13 ? names[pixelType] : "Unknown";
}

// The returned text is static, as with the other two name functions here: callers show it or copy
// it and must not free it.
extern "C" const char *layerTypeName(int32_t layerType)
{
    static const char *const names[] = {"Thematic", "Continuous", "FFT"};
    return layerType >= 0 && layerType < 3 ? names[layerType] : "Unknown";
}

extern "C" const char *binFunctionName(int32_t binFunctionType)
{
    // The order follows the bin function type values. showHistogramDisplay copies the name it gets
    // from here into the bin type part.
    static const char *const names[] = {"Direct", "Linear", "Logarithmic", "Explicit"};
    return binFunctionType >= 0 && binFunctionType < 4 ? names[binFunctionType] : "Unknown";
}

/* ---------------------------------------------------------------- helpers */

/* The layer name at `index` of the view's list, or null when there is none. */
extern "C" const char *layerNameAt(const InfoPanelView *view, int32_t index)
{
    // The returned pointer belongs to the view's name list and is no longer valid once that list
    // is deleted. An index of -1, used in the view for "no layer", falls out here as null.
    if (!view->layerNames || index < 0 || index >= view->layerNames->count) return nullptr;
    return view->layerNames->strings[index];
}

extern "C" int32_t layerCount(const InfoPanelView *view)
{
    // A view without a list counts as zero layers, which makes layerNumberInputCB refuse every
    // number entered.
    return view->layerNames ? view->layerNames->count : 0;
}

/* The short layer name: from two characters after the last '(' to the
 * last ')' behind it. */
std::string shortLayerName(const char *name)
{
    // For "a.img(:Layer_1)" open is at "(", start two characters on at "L", and close at ")",
    // giving "Layer_1". The last "(" is taken so that brackets earlier in the file path do no
    // harm.
    const char *open = name ? strrchr(name, '(') : nullptr;
    // With nothing behind the "(", open + 2 would lie past the end of the text, so this case has
    // to leave before start is formed.
    if (!open || !open[1]) return std::string();
    const char *start = open + 2;
    const char *close = strrchr(open, ')');
    // A missing ")" keeps the rest of the text, so "a.img(:Layer_1" also gives "Layer_1". A ")"
    // directly behind "(" lies before start and is ignored the same way, since its length would be
    // negative.
    if (!close || close < start) return std::string(start);
    return std::string(start, (size_t)(close - start));
}

extern "C" int32_t layerIndexByName(const Kstr_StringList *names, const char *text)
{
    // Index 0 is returned both for a match on the first layer and for no match, a null list or a
    // null text, so the caller cannot tell these apart. When two layers share a short name, the
    // first one wins.
    if (!names || !text) return 0;
    for (int32_t i = 0; i < names->count; i++)
        if (ktxt_Text_strcmp(shortLayerName(names->strings[i]).c_str(), text) == 0) return i;
    return 0;
}

/* Shows a failed call's report as a report of `function`, printed at once
 * (mode 0) and deleted. A call that gave no report shows nothing unless
 * its failure is known otherwise (a null result): then `function`'s report
 * stands alone. */
extern "C" void printPassedReport(const char *function, Kerr_ErrorReport **callee, int32_t severity,
                                  int32_t unreported, const char *text)
{
    Kerr_ErrorReport *report = nullptr;
    // With PASSED_IF_REPORTED this does nothing after a successful call, so callers can put it
    // behind a call without testing the report themselves.
    if (!*callee && unreported != PASSED_ALWAYS) return;
    // The callee's report is handed to the new one as its cause. The caller's pointer is then
    // cleared, so that the same variable can serve the next call, as readMapModel does several
    // times in a row.
    KERR_RAISE_AS(function, &report, severity, *callee, "%s", text);
    *callee = nullptr;
    kerr_PrintErrorReport(report, 0, nullptr);
    kerr_DeleteErrorReportEx(&report);
}

extern "C" void printAndDelete(Kerr_ErrorReport **report, int32_t mode)
{
    // Doing nothing without a report lets callers pass the variable of a call that may have
    // succeeded.
    if (!*report) return;
    kerr_PrintErrorReport(*report, mode, nullptr);
    kerr_DeleteErrorReportEx(report);
}

extern "C" void messageBox(InfoPanelView *view, const char *format, const char *name)
{
    Kerr_ErrorReport *local = nullptr;
    // The format has to hold at most one %s. A null name is passed as an empty text, so messages
    // without a placeholder can use the same path. If the text cannot be built for lack of memory,
    // the bare format is shown instead.
    char *text = kstr_Sprintf(format, name ? name : "");
    koml_DialogMessage(view->mainFrame, text ? text : format, &local);
    kerr_DeleteErrorReportEx(&local);
    kmsc_HeapFree(text);
}

static void setText(Koml_Part *part, const char *text)
{
    // A report from the part is dropped, so one part that cannot be set does not stop the rest of
    // the fill. A null part is skipped, which is why the fill functions pass their parts on
    // unchecked.
    Kerr_ErrorReport *local = nullptr;
    if (!part) return;
    koml_StringPartValueSet(part, text, &local);
    kerr_DeleteErrorReportEx(&local);
}

static void setEnabled(Koml_Part *part, int32_t enabled)
{
    Kerr_ErrorReport *local = nullptr;
    if (!part) return;
    // Enabling and disabling are two separate host calls; the helper turns them into one flag, so
    // that callers can pass a condition directly.
    if (enabled) koml_PartEnable(part, &local);
    else koml_PartDisable(part, &local);
    kerr_DeleteErrorReportEx(&local);
}

static void setHidden(Koml_Part *part, int32_t hidden)
{
    Kerr_ErrorReport *local = nullptr;
    if (!part) return;
    if (hidden) koml_PartHide(part, &local);
    else koml_PartShow(part, &local);
    kerr_DeleteErrorReportEx(&local);
}

static void setLong(Koml_Part *part, int32_t value)
{
    // A 32-bit number needs at most 11 characters and the terminator ("-2147483648"), so the text
    // is never cut.
    char text[24];
    snprintf(text, sizeof text, "%d", (int)value);
    setText(part, text);
}

/* The layer part of the current layer's name (":layer"), or "" when the name
 * cannot be parsed; a heap text or null without memory. */
static char *currentLayerPartText(InfoPanelView *view, char **file)
{
    Kerr_ErrorReport *local = nullptr;
    char *layer = nullptr;
    kimg_LayerNameParse(view->currentLayerName, nullptr, file, &layer, &local);
    // The empty text is duplicated on the heap so that the caller can free the result the same way
    // in both cases. The caller also frees *file and must have set it to null beforehand, as it
    // may stay unset when the parse fails.
    if (local) {
        kerr_DeleteErrorReportEx(&local);
        return kstr_Duplicate("");
    }
    return layer;
}

/* ------------------------------------------------------------- reading */

static const char *cellFormatForLayer(InfoPanelView *view)
{
    // Besides returning the format this sets cellWidth, so it has to run after the statistics were
    // read. The width is the length of the maximum as trimNumberText leaves it, so that a cell has
    // room for the largest value; without statistics it is 4.
    if (view->hasStatistics && view->statistics) {
        char text[64];
        snprintf(text, sizeof text, "%11.5g", view->statistics->maximum);
        view->cellWidth = (int32_t)strlen(trimNumberText(text));
    } else {
        view->cellWidth = 4;
    }
    // The two real types get decimals; all others, the complex ones included, get the whole-number
    // format. Complex layers are not shown as pixels, so their format does not reach the cell
    // array.
    return view->layer->pixelType == KPIX_F32 || view->layer->pixelType == KPIX_F64 ? "000.000" : "0";
}

static Kimg_Layer *openLayer(InfoPanelView *view, Kerr_ErrorReport **err)
{
    // The name comes from currentLayerName, so that field has to be set before the call; the
    // fall-back in ReadLayerInfo changes it and calls again.
    return kimg_LayerOpen(view->currentLayerName, infoPanelClass->toolkit, err, 4, 1, 25, 0);
}

static void readMapModel(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    Kxfr_XForm *xform = nullptr;
    double buffer[6];
    // The three fields are reset first because a layer without a transformation leaves at the
    // early return below, and must not keep the answers of the layer before.
    view->mapModelNotPlain = 0;
    view->xformEditors = nullptr;
    view->editorsFromBlockkit = 0;
    kimg_LayerMapInformationRead(view->layer, nullptr, nullptr, &xform, &local);
    printPassedReport("ReadLayerInfo", &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapInformationRead failed");
    if (!xform) return;
    double *affine = kxfr_XFormAffineExtractIfPresent(xform, buffer, &local);
    printPassedReport("ReadLayerInfo", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormAffineExtractIfPresent failed");
    // The model counts as plain only when an affine form exists and its elements 1 and 3 are
    // exactly zero. A transformation that has no affine form sets the flag as well.
    if (!affine || affine[1] != 0.0 || affine[3] != 0.0) view->mapModelNotPlain = 1;
    // The first lookup has priority and blockkit is asked only when it finds nothing.
    // editorsFromBlockkit records which of the two gave the list, for code that has to treat them
    // differently.
    view->xformEditors = (void **)kmod_XFormIsEditable(xform);
    if (!view->xformEditors) {
        view->xformEditors = kblk_XFormIsEditable(xform, &local);
        printPassedReport("ReadLayerInfo", &local, 0, PASSED_IF_REPORTED, "XFormIsEditable failed");
        view->editorsFromBlockkit = view->xformEditors != nullptr;
    }
    // Only the transformation is released here; the editor list stays in the view.
    kxfr_XFormFree(&xform, &local);
    printPassedReport("ReadLayerInfo", &local, 0, PASSED_IF_REPORTED, "kxfr_XFormFree failed");
}

static void readHistory(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char *folder = nullptr, *file = nullptr, *name = nullptr;
    Khis_History *history;
    // Only the folder and the file are asked for, because the history is kept for the whole file
    // and not for a layer. If the name cannot be parsed, the jump still frees whatever parts were
    // delivered.
    kimg_LayerNameParse(view->currentLayerName, &folder, &file, nullptr, &local);
    if (local) {
        kerr_DeleteErrorReportEx(&local);
        goto done;
    }
    name = kstr_StringCat(nullptr, folder, file);
    kstr_StringListDelete(view->history);
    // The field is cleared at once so that a history that cannot be opened leaves null and not a
    // deleted list; fillHistoryText then shows that there is none.
    view->history = nullptr;
    history = khis_HistoryOpen(name, &local);
    if (history) {
        view->history = khis_HistoryReport(history, &local);
        // The report of the reading is deleted before the close so that the close starts with an
        // empty one. The history is closed whether or not the reading worked.
        kerr_DeleteErrorReportEx(&local);
        khis_HistoryClose(history, &local);
    }
    kerr_DeleteErrorReportEx(&local);
done:
    kmsc_HeapFree(folder);
    kmsc_HeapFree(file);
    kmsc_HeapFree(name);
}

extern "C" void readLayerProjection(InfoPanelView *view, Kimg_Layer *layer, const char *function)
{
    // The function name is a parameter so that the printed reports carry the name of the caller,
    // here ReadLayerInfo.
    Kerr_ErrorReport *local = nullptr;
    Kprj_Projection *projection = nullptr;
    kimg_LayerMapProjectionRead(layer, &projection, &local);
    printPassedReport(function, &local, 0, PASSED_IF_REPORTED, "kimg_LayerMapProjectionRead failed");
    if (projection) {
        // The parameters are obtained from the projection, so they are copied into the view before
        // the projection is freed below. The copy is given the view's present projection as its
        // target.
        const Kprj_ProParameters *parameters =
            (const Kprj_ProParameters *)kprj_MapProjectionCSRGet(projection, "Kprj_ProParameters");
        view->projection = kprj_ProParametersCopy(parameters, view->projection, &local);
        printPassedReport(function, &local, 0, PASSED_IF_REPORTED, "kprj_ProParametersCopy failed");
        kprj_ProjectionFree(&projection);
    }
    // The flag follows what the view holds, not whether this read succeeded. A projection left
    // from another layer would therefore count, so the layer state has to be freed before a new
    // layer is read.
    view->hasProjection = view->projection != nullptr;
}

// Expects currentLayerName and previousLayer to be set, and the old layer to be closed and its
// state freed. Only a layer that cannot be opened is reported in *err; statistics, histogram, map
// information and the like may be absent, and their has... flags tell the fill what to show.
extern "C" void ReadLayerInfo(InfoPanelView *view, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *pending = nullptr;
    Kimg_Layer *layer;
    infoPanelClass->currentView = view;
    view->layer = openLayer(view, &local);
    if (!view->layer) {
        const char *failed = view->currentLayerName ? view->currentLayerName : "";
        // A previousLayer of -1 means there is nothing to go back to, as after a file has just
        // been opened. The view is then left with a null layer, which fillDialog and the display
        // commands test for.
        if (view->previousLayer == -1) {
            INFOPANEL_RAISE_AT("ReadLayerInfo", 1, err, 2, local,
                               "INFPANEL: Error opening the layer '%s'.\nThere is no previous layer to move back. "
                               "Please select another image from the main dialog or quit InfoPanel",
                               failed);
            return;
        }
        const char *previous = layerNameAt(view, view->previousLayer);
        // This first failure is printed here and not returned, because the call may still succeed
        // with the previous layer. A caller without a report must therefore not assume that the
        // layer it asked for is the open one.
        Kerr_ErrorReport *shown = nullptr;
        INFOPANEL_RAISE_AT("ReadLayerInfo", 1, &shown, 2, local,
                           "INFOPANEL: Error opening the layer '%s'.\nTrying to open the previous layer '%s'\n",
                           failed, previous ? previous : "");
        local = nullptr;
        printAndDelete(&shown, 1);
        view->currentLayer = view->previousLayer;
        // The fall-back is used up: with current 3 and previous 1 the view now has current 1 and
        // previous -1, so a later failure cannot return to the same layer.
        view->previousLayer = -1;
        view->currentLayerName = previous;
        // An index that names no layer gives null, and then no open is tried; the test below
        // reports it like a failed open.
        view->layer = previous ? openLayer(view, &local) : nullptr;
        if (!view->layer) {
            INFOPANEL_RAISE_AT("ReadLayerInfo", 3, err, 2, local,
                               "INFOPANEL: Error opening the previous layer '%s'.\nTrying to recover from all the "
                               "errors. You must select another image from File/Open or exit this InfoPanel "
                               "application",
                               previous ? previous : "");
            return;
        }
    }
    layer = view->layer;
    // Only the answer 1 makes the file read-only. fillHistoryText uses the flag to turn off the
    // buttons that would change the history.
    view->fileWritable = kimg_LayerReadOnlyQuery(layer, &local) != 1;
    kerr_DeleteErrorReportEx(&local);
    // The report of this call is kept in pending and looked at only when the skip factors are
    // judged below.
    view->layerTime = kimg_LayerGetTimeStamp(layer, &pending);

    view->statistics = kimg_StatisticsRead(layer, nullptr, &local);
    if (!view->statistics) {
        // Missing statistics are an ordinary state of a layer, so the report is dropped and only
        // the flag is set; the dialog then blanks the statistics parts.
        kerr_DeleteErrorReportEx(&local);
        view->hasStatistics = 0;
    } else {
        view->hasStatistics = 1;
        Kerr_ErrorReport *timeReport = nullptr;
        view->statisticsTime = kimg_StatisticsGetTimeStamp(layer, &timeReport);
        if (timeReport) {
            // pending holds one report at a time, so an earlier one is deleted before this one
            // takes its place.
            kerr_DeleteErrorReportEx(&pending);
            pending = timeReport;
        }
    }
    kimg_StatisticsGetSkipFactors(layer, &view->skipX, &view->skipY, &local);
    // The stored skip factors are used only if they were found and neither they nor the time
    // stamps gave a report. Otherwise both become 1 and skipStored tells that they are a default
    // and were not read from the file.
    if (view->skipX == -1 || local || pending) {
        kerr_DeleteErrorReportEx(&local);
        kerr_DeleteErrorReportEx(&pending);
        view->skipStored = 0;
        view->skipX = view->skipY = 1;
    } else {
        view->skipStored = 1;
    }

    view->histogram = kimg_HistogramRead(layer, nullptr, nullptr, -1, &local);
    view->hasHistogram = view->histogram != nullptr;
    kerr_DeleteErrorReportEx(&local);

    if (view->statistics && view->histogram) {
        // The product is formed in double because it can exceed 32 bits: 100000 by 100000 pixels
        // are 10000000000.
        view->allStats.pixelCount = (double)layer->width * (double)layer->height;
        // allStats borrows the two records and owns nothing. It is filled only when both exist and
        // cleared otherwise, so it never keeps pointers to the records of an earlier layer.
        view->allStats.statistics = view->statistics;
        view->allStats.histogram = view->histogram;
    } else {
        view->allStats.pixelCount = 0.0;
        view->allStats.statistics = nullptr;
        view->allStats.histogram = nullptr;
    }

    view->mapInfo = kimg_MapInfoRead(layer, &local);
    kerr_DeleteErrorReportEx(&local);
    view->hasMapInfo = view->mapInfo != nullptr;

    // The map projection is read apart from the map information, so a layer can have one without
    // the other; setProjectionPartsState handles the case of map information alone.
    readLayerProjection(view, layer, "ReadLayerInfo");

    view->complexData = layer->pixelType == KPIX_C64 || layer->pixelType == KPIX_C128;
    // This has to follow the reading of the statistics, from which cellFormatForLayer also derives
    // cellWidth. The format is copied into the view because setupPixelsPart passes it from there.
    snprintf(view->cellFormat, sizeof view->cellFormat, "%s", cellFormatForLayer(view));

    readMapModel(view);

    // The change of type is asked about only for a file with a single layer. A thematic layer is
    // tested for type 1 ("Continuous" in layerTypeName), any other for type 0 ("Thematic").
    if (layerCount(view) == 1) {
        view->layerTypeChangeable =
            kimg_LayerLayerTypeIsChangeable(layer, layer->layerType == KIMG_LAYER_THEMATIC ? 1 : 0, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    readHistory(view);
}

/* ------------------------------------------------------------ the fill */

static void setStatsPartsState(InfoPanelView *view, int32_t mode)
{
    // Mode 0 enables the parts and leaves their texts to fillStatistics, which has to follow. Mode
    // 1 blanks them and disables them, so that no figures of the previous layer stay visible.
    Koml_Part *parts[] = {view->statsLastModPart, view->layerMaxPart,  view->layerMinPart,
                          view->layerMeanPart,    view->layerMedianPart, view->layerModePart,
                          view->layerStdPart,     view->skipXPart,     view->skipYPart};
    for (Koml_Part *part : parts) {
        if (mode == 1) setText(part, " ");
        setEnabled(part, mode == 0);
    }
}

/* A time stamp rounded to whole seconds (halves away from zero) in the
 * host's text, cut at its first line feed. */
static void setTimeText(Koml_Part *part, double stamp)
{
    Kerr_ErrorReport *local = nullptr;
    // The rounding matters before the conversion to a whole number, which would cut the fraction:
    // 10.7 becomes 11 and not 10.
    char *text = ktim_TimeConvert((int64_t)std::round(stamp), &local);
    kerr_DeleteErrorReportEx(&local);
    if (text) {
        char *feed = strchr(text, '\n');
        if (feed) *feed = 0;
    }
    setText(part, text ? text : "");
    kmsc_HeapFree(text);
}

/* A statistic in its format, every digit kept ("%10.3f" of the largest
 * double has 313 characters); an empty text when memory runs out. */
static void setStatistic(Koml_Part *part, const char *format, double value)
{
    // NaN would otherwise be printed as a C library text that differs between platforms.
    if (std::isnan(value)) {
        setText(part, "N/A");
        return;
    }
    char *text = kstr_Sprintf(format, value);
    setText(part, text ? trimNumberText(text) : "");
    kmsc_HeapFree(text);
}

static void fillStatistics(InfoPanelView *view)
{
    // The statistics must not be null here; fillDialog calls this only when hasStatistics is set.
    const Ksta_Statistics *s = view->statistics;
    setTimeText(view->statsLastModPart, view->statisticsTime);
    setStatistic(view->layerMaxPart, "%11.5g", s->maximum);
    setStatistic(view->layerMinPart, "%11.5g", s->minimum);
    setStatistic(view->layerMeanPart, "%10.3f", s->mean);
    setStatistic(view->layerMedianPart, "%12.5g", s->median);
    setStatistic(view->layerModePart, "%12.5g", s->mode);
    setStatistic(view->layerStdPart, "%10.3f", s->stddev);
    // Where no factors were stored, these two parts show the default 1 that ReadLayerInfo put in.
    setLong(view->skipXPart, view->skipX);
    setLong(view->skipYPart, view->skipY);
}

extern "C" void setProjectionPartsState(InfoPanelView *view, int32_t mode)
{
    // Mode 0 is the state with a projection: the parts are enabled and the description is written,
    // while SetPrjInfoValues is called afterwards by fillDialog. Any other mode blanks and
    // disables them and hides the projection group.
    if (mode == 0) {
        setEnabled(view->spheroidPart, 1);
        setEnabled(view->geoInfoPart, 1);
        setEnabled(view->datumPart, 1);
        setHidden(view->projInfoPart, 0);
        if (view->projection) {
            char *text = kprj_ProjectionDescribe(view->projection);
            Kerr_ErrorReport *local = nullptr;
            // The part is set directly and not through setText because a report is to be printed
            // here, where setText would drop it. The null test that setText does is therefore
            // repeated.
            if (view->geoInfoPart) koml_StringPartValueSet(view->geoInfoPart, text, &local);
            printAndDelete(&local, 0);
            kmsc_HeapFree(text);
        }
        return;
    }
    setText(view->spheroidPart, " ");
    setText(view->datumPart, " ");
    setText(view->geoInfoPart, " ");
    setEnabled(view->spheroidPart, 0);
    setEnabled(view->datumPart, 0);
    setHidden(view->projInfoPart, 1);
    // Without a projection the map information can still name one, and that name is shown. Only
    // when there is no map information either does the part show the host's name for an unknown
    // projection and become disabled.
    if (view->mapInfo) {
        setText(view->geoInfoPart, view->mapInfo->proName.data ? view->mapInfo->proName.data : "");
    } else {
        setText(view->geoInfoPart, kprj_ProjectionNameUnknown());
        setEnabled(view->geoInfoPart, 0);
    }
}

extern "C" void fillHistoryText(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    setEnabled(view->historyPart, 1);
    if (view->historyListPart) {
        // The old text is taken out with a null text before the new one is set.
        koml_TextSetString(view->historyListPart, nullptr, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    int32_t present = view->history != nullptr;
    if (!present) {
        if (view->historyListPart) koml_TextSetString(view->historyListPart, "No history for this file.", &local);
    } else {
        std::string text;
        // The line feed goes before each entry but the first, so "a" and "b" become two lines
        // without an empty one at the end.
        for (int32_t i = 0; i < view->history->count; i++) {
            if (i) text += "\n";
            text += view->history->strings[i];
        }
        if (view->historyListPart) koml_TextSetString(view->historyListPart, text.c_str(), &local);
    }
    kerr_DeleteErrorReportEx(&local);
    setEnabled(view->searchPart, present);
    setEnabled(view->clearHistoryPart, present);
    setEnabled(view->writeHistoryPart, present);
    setEnabled(view->addCommentPart, kpmg_GetBooleanPreference("filepref", "history_save", 0) != 0);
    // This comes after the general settings because it overrides them: in a read-only file neither
    // adding nor clearing is offered, even with a history present and the preference on. Searching
    // and writing out the history stay available, as they depend only on its presence.
    if (!view->fileWritable) {
        setEnabled(view->addCommentPart, 0);
        setEnabled(view->clearHistoryPart, 0);
    }
}

extern "C" void buildHistogramDisplay(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    HistogramDisplay *display = view->histDisplay;
    const Ksta_Histogram *h = view->histogram;
    // The display record is changed only when there is a histogram to take its values from.
    if (!h || !display) return;
    // The histogram record is itself a bin function, so its limits, type and count can be asked
    // from the same pointer.
    const Kdsc_BinFunction *f = h;
    khst_HistogramDelete(display->displayHistogram, nullptr);
    // The display copy is made anew each time because its size is fixed by the bin count, which
    // can differ between layers. If it cannot be made, the pointer is null and the copying is
    // skipped, while the limits below are still set.
    display->displayHistogram = khst_HistogramCreate(h->binCount, &local);
    kerr_DeleteErrorReportEx(&local);
    Khst_Histogram *shown = display->displayHistogram;
    if (shown) {
        for (int32_t i = 0; i < h->binCount; i++) shown->counts[i] = (int32_t)h->bins[i];
        // With direct bins each bin stands for one value, so the range starts at the lower limit:
        // limit 10 and 256 bins give 10 to 265. For other bin functions the bins are just numbered
        // from zero, here 0 to 255.
        shown->firstBinValue = kdsc_BinFunctionType(f) == KSTA_BIN_DIRECT ? (int32_t)kdsc_BinFunctionMinLimit(f) : 0;
        shown->lastBinValue = shown->firstBinValue + kdsc_BinFunctionBinCount(f) - 1;
        shown->lowerLimit = kdsc_BinFunctionMinLimit(f);
        shown->upperLimit = kdsc_BinFunctionMaxLimit(f);
    }
    display->minLimit = kdsc_BinFunctionMinLimit(f);
    display->maxLimit = kdsc_BinFunctionMaxLimit(f);
    display->binFunctionType = kdsc_BinFunctionType(f);
    display->binCount = kdsc_BinFunctionBinCount(f);
}

/* Gives a choice part `text` as its one item; the part takes the set
 * over. The member takes the copied text only when it is made. */
static void oneItemShow(Koml_Part *part, const char *text)
{
    Kerr_ErrorReport *local = nullptr;
    Keci_ItemSet *set = keci_NewSet(0, 0);
    char *name = kstr_Duplicate(text);
    // Without a set no member is made, so the name is still owned here and freed in the else
    // branch. Once a member exists it owns the name.
    Keci_Member *member = set && name ? keci_NewMember(2, &name) : nullptr;
    if (member) keci_AddMember(set, member);
    else kmsc_HeapFree(name);
    // The set is not freed after this call because the part has taken it over.
    if (set) koml_SetValue(part, set, &local);
    kerr_DeleteErrorReportEx(&local);
}

extern "C" void showHistogramDisplay(InfoPanelView *view, Koml_Part *binTypePart, Koml_Part *histogramPart)
{
    Kerr_ErrorReport *local = nullptr;
    if (binTypePart) oneItemShow(binTypePart, binFunctionName(view->histDisplay->binFunctionType));
    if (histogramPart) {
        // The histogram part gets both records or neither, the same condition under which
        // ReadLayerInfo fills allStats. Passing null takes the old data out of the part.
        int32_t both = view->histogram && view->statistics;
        // The arguments are name and value pairs up to a null in the place of a name, so a null as
        // a value does not end the list. The casts give each value the type that is read back from
        // the variable arguments.
        koml_SetValues(histogramPart, &local, "in_hist", both ? (void *)view->histDisplay->displayHistogram : nullptr,
                       "all_stats", both ? (void *)&view->allStats : nullptr, (void *)0);
        kerr_DeleteErrorReportEx(&local);
    }
}

extern "C" void setupPixelsPart(InfoPanelView *view, Koml_Part *part)
{
    Kerr_ErrorReport *local = nullptr;
    int32_t row = 0, column = 0;
    if (!part || !view->layer) return;
    // The position is read before the new size is set, so that a layer of similar size stays
    // scrolled to the same place.
    keui_CATopLeftCellPositionGet(part, &row, &column);
    // A position outside the new layer sends both coordinates to the start: at row 900, a change
    // to a layer 512 rows high goes to row 0 and column 0, even if the column would still fit.
    if (row >= view->layer->height || column >= view->layer->width) row = column = 0;
    koml_SetParameters(part, &local, "column", (int32_t)0, "rowcount", view->layer->height, "columncount",
                       view->layer->width, "columnformat", view->cellFormat, "columnwidth", view->cellWidth,
                       (void *)0);
    kerr_DeleteErrorReportEx(&local);
    // The move comes last because the position refers to the new row and column counts.
    keui_CAPositionToCell(part, row, column);
}

extern "C" void fillDialog(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    Kimg_Layer *layer = view->layer;
    char *file = nullptr, *layerPart = nullptr, *text = nullptr;
    // A view whose layer could not be opened keeps the dialog as it is. The rest relies on a
    // complete ReadLayerInfo, since the has... flags and records are taken over without further
    // tests.
    if (!layer) return;
    // The limit is raised or lowered before the number is set, so that the new number is checked
    // against the present file. The count is passed as a double because variable arguments are not
    // converted to the type expected.
    keui_UpdateNumberInfo(view->currentLayerPart, &local, "max", (double)layerCount(view), (void *)0);
    kerr_DeleteErrorReportEx(&local);
    // The dialog counts layers from 1 and the view from 0, so currentLayer 0 is shown as 1.
    koml_NumberPartValueSet(view->currentLayerPart, view->currentLayer + 1, &local);
    kerr_DeleteErrorReportEx(&local);

    layerPart = currentLayerPartText(view, &file);
    // The layer part starts with a colon, which is skipped: ":Layer_1" is shown as "Layer_1". An
    // empty text is tested first, as stepping over its terminator would read past the end.
    const char *shown = layerPart && *layerPart ? layerPart + 1 : "";
    setText(view->currentLayerNamePart, shown);
    setText(view->layerNamePart, shown);
    text = kstr_Sprintf("InfoPanel (%s)", file ? file : "");
    koml_FrameTitleSet(view->mainFrame, text, &local);
    kerr_DeleteErrorReportEx(&local);
    // shown points into layerPart, so the frees wait until the two name parts and the title are
    // set.
    kmsc_HeapFree(text);
    kmsc_HeapFree(file);
    kmsc_HeapFree(layerPart);

    setTimeText(view->lastModPart, view->layerTime);
    setLong(view->numLayersPart, layerCount(view));
    setLong(view->layerWidthPart, layer->width);
    setLong(view->layerHeightPart, layer->height);
    setLong(view->blockWidthPart, layer->blockWidth);
    setLong(view->blockHeightPart, layer->blockHeight);
    setText(view->layerTypePart, layerTypeName(layer->layerType));
    setText(view->pixelDepthPart, pixelTypeName(layer->pixelType));
    text = kimg_LayerCompressionTypeQuery(layer, &local);
    kerr_DeleteErrorReportEx(&local);
    setText(view->compressPart, text ? text : "");
    kmsc_HeapFree(text);

    // This flag is set during the fill and not by ReadLayerInfo, so it is valid only after the
    // dialog was filled for the layer.
    view->hasReducedLayers = kimg_SSLayerValid(layer, &local) != 0;
    kerr_DeleteErrorReportEx(&local);
    setText(view->reducedImagesPart, view->hasReducedLayers ? "Present" : "Absent");

    // The parts are enabled first and filled afterwards; without statistics the one call blanks
    // and disables them.
    if (view->hasStatistics) {
        setStatsPartsState(view, 0);
        fillStatistics(view);
    } else {
        setStatsPartsState(view, 1);
    }
    SetMapInfoValues(view);
    if (view->hasProjection) {
        setProjectionPartsState(view, 0);
        SetPrjInfoValues(view);
    } else {
        setProjectionPartsState(view, 1);
    }
    if (view->hasHistogram) {
        // The group is shown again here because the layer before may have had no histogram and
        // hidden it. The display record has to be built before it is shown, as the bin type and
        // the copied counts are taken from it.
        setHidden(view->histGroupPart, 0);
        buildHistogramDisplay(view);
        showHistogramDisplay(view, view->binTypePart, view->histogramPart);
    } else {
        setHidden(view->histGroupPart, 1);
    }
    // The cell array has a single number per cell, so for complex layers the pixel part is hidden
    // and not set up.
    if (!view->complexData) {
        setHidden(view->pixelsPart, 0);
        setupPixelsPart(view, view->pixelsPart);
    } else {
        setHidden(view->pixelsPart, 1);
    }
    fillHistoryText(view);
}

/* ------------------------------------------------- histogram and pixels */

static void frameTitle(InfoPanelView *view, Koml_Part *frame, const char *lead)
{
    Kerr_ErrorReport *local = nullptr;
    char *file = nullptr;
    char *layerPart = currentLayerPartText(view, &file);
    // The colon is kept here, unlike in the main frame's name part: the lead "Histogram for" with
    // file "a.img" and layer ":Layer_1" gives "Histogram for a.img(:Layer_1)".
    char *title = kstr_Sprintf("%s %s(%s)", lead, file ? file : "", layerPart ? layerPart : "");
    kmsc_HeapFree(file);
    keui_FrameSetTitle(frame, title, &local);
    kerr_DeleteErrorReportEx(&local);
    kmsc_HeapFree(title);
    kmsc_HeapFree(layerPart);
}

static void refreshHistFrame(InfoPanelView *view)
{
    frameTitle(view, view->histFrame, "Histogram for");
    // The record is built again before the frame's own parts are given it. The caller has made
    // sure that the layer has a histogram; without one the build would leave the old values
    // standing.
    buildHistogramDisplay(view);
    showHistogramDisplay(view, view->histFrameBinTypePart, view->histFrameHistogramPart);
}

static void doPixelsDialog(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    // The first call displays the frame; later calls, which come from refreshOpenFrames after a
    // layer switch, only bring it forward. The set-up and the title below are done in both cases,
    // so the frame follows the size and name of the current layer.
    if (!view->pixelFrameShown) {
        // The cell array is prepared before the frame is displayed for the first time.
        if (view->pixelFramePixelsPart) setPixelCellArray(view, view->pixelFramePixelsPart);
        koml_FrameDisplayWithContext(view->pixelFrame, view, &local);
        if (local) {
            Kerr_ErrorReport *report = nullptr;
            INFOPANEL_RAISE_AT("doPixelsDialog", 3, &report, 2, local, "INFOPANEL: Error displaying pixel frame!");
            printAndDelete(&report, 1);
            // The flag stays 0 after a failure, so the next command tries the full display again.
            view->pixelFrameShown = 0;
            return;
        }
    } else {
        koml_PartShow(view->pixelFrame, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    setupPixelsPart(view, view->pixelFramePixelsPart);
    frameTitle(view, view->pixelFrame, "Pixel data for");
    view->pixelFrameShown = 1;
}

static void reopenAttributeEditor(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    char number[16];
    snprintf(number, sizeof number, "%d", (int)(view->currentLayer + 1));
    // The record only borrows the file name and the local number text, so it is good for the
    // length of this call. The layer number is passed counted from 1.
    Kced_FileRecord record = {nullptr, view->fileName, number};
    kced_OpenNewFile(view->attributeEditor, 3, &record, &local);
    printAndDelete(&local, 1);
}

/* After a layer was read and shown: the open histogram and pixel frames
 * follow it, and an open attribute editor is moved to it. */
extern "C" void refreshOpenFrames(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    if (view->histFrameShown) {
        if (!view->hasHistogram) {
            koml_PartHide(view->histFrame, &local);
            kerr_DeleteErrorReportEx(&local);
            // Clearing the flag makes ivDisplayHist go through the full display again when a later
            // layer has a histogram.
            view->histFrameShown = 0;
        } else {
            refreshHistFrame(view);
        }
    }
    // As the flag is already set, doPixelsDialog takes its second branch here and does not display
    // the frame anew.
    if (view->pixelFrameShown && !view->complexData) doPixelsDialog(view);
    if (view->attributeEditor && view->attributeEditorOpen) reopenAttributeEditor(view);
}

static Keci_ItemSet *layerNameItemSet(const Kstr_StringList *names, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // No list gives null without a report, while a failed allocation gives null with one.
    if (!names) return nullptr;
    Keci_ItemSet *set = keci_NewSet(0, 0);
    if (!set) {
        KERR_RAISE(err, 2, nullptr, "Out of memory");
        return nullptr;
    }
    for (int32_t i = 0; i < names->count; i++) {
        // The items keep the order of the list and hold the short names, the same form that
        // layerIndexByName compares when the user picks one.
        char *name = kstr_Duplicate(shortLayerName(names->strings[i]).c_str());
        Keci_Member *member = name ? keci_NewMember(2, &name) : nullptr;
        // The set is complete or not returned at all: a failure part way frees it, so the popup
        // never offers only some of the layers. A name that no member has taken over is freed
        // separately.
        if (!member || keci_AddMember(set, member) < 0) {
            if (!member) kmsc_HeapFree(name);
            keci_FreeSet(set);
            KERR_RAISE(err, 2, nullptr, "Out of memory");
            return nullptr;
        }
    }
    return set;
}

extern "C" void replaceLayerNameItems(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    Keci_ItemSet *set = layerNameItemSet(view->layerNames, &local);
    kerr_DeleteErrorReportEx(&local);
    // If the set could not be made, the popup keeps its old items. If only the part is missing,
    // the set still belongs to this function and is freed here.
    if (!set || !view->currentLayerNamePart) {
        keci_FreeSet(set);
        return;
    }
    // From here the set belongs to the popup, so it is not freed afterwards.
    koml_PopupListReplaceSet(view->currentLayerNamePart, set, &local);
    kerr_DeleteErrorReportEx(&local);
    koml_PopupListReplace(view->currentLayerNamePart, &local);
    kerr_DeleteErrorReportEx(&local);
}

/* Closes the open layer, applying a pending rename; 0 with the report of
 * the close or rename in *err when one was made. */
static void closeLayer(InfoPanelView *view, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    kimg_LayerClose(view->layer, &local);
    // The pointer is cleared even if the close reported a failure, so that nothing uses or closes
    // the layer again.
    view->layer = nullptr;
    if (view->renamePending) {
        // A rename is not tried on a layer that failed to close. Without a pending rename a failed
        // close is simply dropped at the end.
        if (local) {
            KERR_RAISE(err, 2, local, "Cannot close the layer %s", name ? name : "");
            return;
        }
        // The name is the one the layer had until now and usually points into the view's list, so
        // callers may delete the list only after this function. They also clear renamePending
        // themselves.
        kimg_LayerChangeName(name, view->newLayerName, infoPanelClass->toolkit, &local);
        if (local) KERR_RAISE(err, 2, local, "Cannot rename the layer %s", name ? name : "");
        return;
    }
    kerr_DeleteErrorReportEx(&local);
}

/* ----------------------------------------------------------- commands */

extern "C" Kstr_StringList *ivImageSelected(void *caller, void *clientData, int32_t argc, char **argv,
                                            Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    if (!view) return nullptr;
    // The view becomes the current one of the class before anything else is done for it.
    infoPanelClass->currentView = view;
    if (argc >= 1 && argv && argv[0]) {
        // The copy is made before the old name is freed, so a failed allocation leaves the view
        // with its former file name. Nothing is opened here; ivViewImage later reads the name kept
        // in the view.
        char *name = kstr_Duplicate(argv[0]);
        if (name) {
            kmsc_HeapFree(view->fileName);
            view->fileName = name;
        }
    }
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *ivViewImage(void *caller, void *clientData, int32_t argc, char **argv,
                                        Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *failure = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view) return nullptr;
    infoPanelClass->currentView = view;
    // The file counts as read-only until ReadLayerInfo has asked the new layer, so a failure on
    // the way does not leave the old file's answer standing.
    view->fileWritable = 0;
    if (view->layer) {
        // This comes before the list is deleted because currentLayerName points into it. A rename
        // still pending for the old file is carried out here.
        closeLayer(view, view->currentLayerName, &failure);
        view->renamePending = 0;
    }
    kstr_StringListDelete(view->layerNames);
    view->layerNames = nullptr;
    freeLayerState(view);
    // Without this, ReadLayerInfo would take an index of the former file as its fall-back in the
    // new one.
    view->previousLayer = -1;
    view->currentLayer = 0;
    view->layerNames = kimg_LayerGetNames(view->fileName, infoPanelClass->toolkit, &local);
    // A failure from closing or renaming the old layer is treated like a failure to read the
    // names, so it also ends the opening with the same message.
    if (!view->layerNames || local || failure) {
        kerr_DeleteErrorReportEx(&local);
        kerr_DeleteErrorReportEx(&failure);
        messageBox(view, "Error opening the file: %s: check the fileformat", view->fileName);
        return nullptr;
    }
    if (view->layerNames->count == 0) {
        messageBox(view, "No image layers found in file: %s ", view->fileName);
        return nullptr;
    }
    // The name is borrowed from the list and lives only as long as the list does.
    view->currentLayerName = view->layerNames->strings[0];
    ReadLayerInfo(view, &local);
    if (local) {
        printAndDelete(&local, 1);
        return nullptr;
    }
    // The popup gets its new items before fillDialog writes the current name into the same part.
    replaceLayerNameItems(view);
    disableMenus(view);
    fillDialog(view);
    refreshOpenFrames(view);
    // The menus are off while the dialog and the open frames are filled, and come back only when
    // both are done. The error returns above do not reach this point.
    enableMenus(view);
    enableLayerSelectors(view);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* A layer list that cannot be read again leaves the view without a layer:
 * nothing may read the list or switch layers until a file is opened. */
static void dropLayerList(InfoPanelView *view)
{
    kstr_StringListDelete(view->layerNames);
    view->layerNames = nullptr;
    freeLayerState(view);
    // With index -1 and no list, layerNameAt gives null, layerCount gives 0 and both selector
    // callbacks return without a switch.
    view->currentLayer = -1;
    view->previousLayer = -1;
    disableMenus(view);
    disableLayerSelectors(view);
}

extern "C" void OpenOtherLayer(InfoPanelView *view, Kerr_ErrorReport **err)
{
    // On entry currentLayer is already the wanted layer and previousLayer the one still open. The
    // old layer is therefore closed and renamed under the name at previousLayer, and the same
    // index serves as the fall-back when the new one fails.
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr, *failure = nullptr;
    int32_t editorFollows = 0; /* the projection editor is open on the layer renamed */
    if (view->layer) {
        // This is asked before the close, as the rename done there makes the old name useless for
        // the comparison.
        editorFollows = view->renamePending && prjEditorOnLayer(view, layerNameAt(view, view->previousLayer));
        closeLayer(view, layerNameAt(view, view->previousLayer), &failure);
        // After a rename the list holds an outdated name, so it is read again from the file.
        // currentLayer is kept and from here on counts in the new list.
        if (view->renamePending) {
            kstr_StringListDelete(view->layerNames);
            view->layerNames = kimg_LayerGetNames(view->fileName, infoPanelClass->toolkit, &local);
            if (!view->layerNames || local || failure) {
                kerr_DeleteErrorReportEx(&local);
                kerr_DeleteErrorReportEx(&failure);
                messageBox(view, "Error while opening the file: %s", view->fileName);
                // The old layer is closed and its list cannot be trusted, so the view is emptied
                // instead of being left with stale names.
                dropLayerList(view);
                return;
            }
            if (view->layerNames->count == 0) {
                messageBox(view, "No image layers found in file: %s ", view->fileName);
                dropLayerList(view);
                return;
            }
        }
        kerr_DeleteErrorReportEx(&failure);
    }
    freeLayerState(view);
    // The name is looked up only now, because a new list would have made an earlier pointer
    // invalid.
    view->currentLayerName = layerNameAt(view, view->currentLayer);
    if (editorFollows) prjEditorFollowRename(view);
    ReadLayerInfo(view, err);
    if (err && *err) return;
    // A caller may pass no report, and then a null layer is the sign of failure.
    if (!view->layer) return;
    // The popup changes only when a name did, so an ordinary switch keeps its items. The pending
    // flag is cleared below, after this last use.
    if (view->renamePending) replaceLayerNameItems(view);
    disableMenus(view);
    fillDialog(view);
    view->renamePending = 0;
    refreshOpenFrames(view);
    enableMenus(view);
}

/* OpenOtherLayer with a failed allocation inside it as its report, so that
 * the layer selectors go back as after any failed switch. */
static void openOtherLayerGuarded(InfoPanelView *view, const char *function, Kerr_ErrorReport **err)
{
    try {
        OpenOtherLayer(view, err);
    } MEMORY_FAILURE_CATCH_AS(function, err, "Out of memory")
}

extern "C" int32_t layerNumberInputCB(Koml_Part *part, void *clientData)
{
    try {
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view) return 0;
    double n = koml_NumberPartValueGet(part, &local);
    kerr_DeleteErrorReportEx(&local);
    // The range is tested in negated form so that NaN, for which every comparison is false, is
    // refused too. With 7 layers an entry of 3 selects index 2, 0 and 8 are refused, and the
    // number of the open layer does nothing.
    if (!(n > 0 && n <= layerCount(view)) || (int32_t)n - 1 == view->currentLayer) return 0;
    infoPanelClass->currentView = view;
    // The open layer has to be noted before currentLayer changes, since OpenOtherLayer closes it
    // by this index and ReadLayerInfo may return to it.
    view->previousLayer = view->currentLayer;
    view->currentLayer = (int32_t)n - 1;
    openOtherLayerGuarded(view, __func__, &local);
    if (local) {
        printAndDelete(&local, 1);
        view->currentLayer = view->previousLayer;
        koml_NumberPartValueSet(view->currentLayerPart, view->currentLayer + 1, &local);
        kerr_DeleteErrorReportEx(&local);
        return 1;
    }
    // The name is taken from currentLayerName and not from the entry: after a fall-back the open
    // layer is the previous one, and that is the name to show. The layer is null when the list was
    // dropped, and then there is nothing to show.
    if (view->layer) oneItemShow(view->currentLayerNamePart, shortLayerName(view->currentLayerName).c_str());
    return 1;
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

extern "C" int32_t layerNameInputCB(Koml_Part *part, void *clientData)
{
    try {
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view) return 1;
    infoPanelClass->currentView = view;
    // A view whose list was dropped has no names to search, so the entry is ignored.
    if (!view->layerNames) return 0;
    char *text = koml_StringPartValueGet(part, &local);
    kerr_DeleteErrorReportEx(&local);
    view->previousLayer = view->currentLayer;
    // A text that matches no layer gives index 0, so an unknown name opens the first layer.
    // Choosing the layer already open is not filtered out as it is for numbers: it is closed and
    // read again.
    view->currentLayer = layerIndexByName(view->layerNames, text);
    kmsc_HeapFree(text);
    view->currentLayerName = layerNameAt(view, view->currentLayer);
    openOtherLayerGuarded(view, __func__, &local);
    if (local) {
        printAndDelete(&local, 1);
        return 1;
    }
    if (view->layer) {
        // The number part is set from currentLayer because a fall-back in ReadLayerInfo may have
        // changed it.
        koml_NumberPartValueSet(view->currentLayerPart, view->currentLayer + 1, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    return 1;
    } MEMORY_FAILURE_SHOW("Out of memory")
    return 0;
}

extern "C" Kstr_StringList *ivDisplayHist(void *caller, void *clientData, int32_t argc, char **argv,
                                          Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->layer) return nullptr;
    if (!view->hasHistogram) {
        messageBox(view, "INFOPANEL: Histogram info is not available for this layer!", nullptr);
        return nullptr;
    }
    if (view->histFrameShown) {
        // A frame already on display is kept up to date by refreshOpenFrames, so it is only
        // brought forward.
        koml_PartShow(view->histFrame, err);
        return nullptr;
    }
    // The histogram part starts without data, and refreshHistFrame supplies it once the frame is
    // displayed.
    koml_SetValues(view->histFrameHistogramPart, &local, "in_hist", (void *)0, "all_stats", (void *)0, "readonly",
                   (int32_t)0, (void *)0);
    kerr_DeleteErrorReportEx(&local);
    koml_FrameDisplayWithContext(view->histFrame, view, &local);
    if (local) {
        INFOPANEL_RAISE_AT("ivDisplayHistCB", 3, err, 2, local, "INFOPANEL: Error displaying histframe!");
        view->histFrameShown = 0;
        return nullptr;
    }
    refreshHistFrame(view);
    // The flag is set last, so refreshOpenFrames treats the frame as open only after it was
    // displayed and filled.
    view->histFrameShown = 1;
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

extern "C" Kstr_StringList *ivDisplayPixels(void *caller, void *clientData, int32_t argc, char **argv,
                                            Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    InfoPanelView *view = liveView(clientData);
    if (!view || !view->layer) return nullptr;
    if (view->complexData) {
        messageBox(view, "INFOPANEL: Cannot display complex data!", nullptr);
        return nullptr;
    }
    // doPixelsDialog sets the flag itself when the display succeeds. A frame already shown needs
    // no new set-up, as refreshOpenFrames adapts it at each layer switch to a layer that is not
    // complex.
    if (!view->pixelFrameShown) doPixelsDialog(view);
    else koml_PartShow(view->pixelFrame, err);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}
