/*
 * Statistics and pyramid layers from a view: gathering the statistics
 * options (skip factors, ignore value, area of interest, bin function, all
 * layers) with the questions they need, computing the statistics of one or
 * every layer under a progress meter, and computing or removing the
 * reduced-resolution layers of the file. The computing itself is the
 * host's; the dialog is brought up to date afterwards. A layer of the
 * view's list that cannot be opened or stripped any more (renamed or removed
 * by another program) is skipped with a printed report.
 */
#include "blockkit/core/memory_guard.h"
#include "infopanel/internal.h"
#include "host/hostcore/kaoi.h"
#include "host/hostcore/kfnp.h"
#include "host/hostcore/khfa.h"
#include "host/hostcore/kimg_info.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/krga.h"
#include "host/hostcore/ksmg.h"
#include "host/scriptui/koml_busymeter.h"
#include "host/scriptui/koml_dialog.h"
#include "host/scriptui/koml_timer.h"

#include <cstdio>
#include <cstring>
#include <string>

// Asked only when an AOI is chosen together with a skip factor other than 1. The callers read the
// answer as 0 for Yes, 1 for No and 2 for Cancel, so the texts explained here must stay in step
// with those codes.
static const char aoiQuestion[] =
    "When using an AOI to compute statistics, it may be advisable to read every pixel of the AOI.  Do you want to "
    "use the skip factors you specified?\n      Yes: Use the skip factors you specified.\n      No: Use skip factors "
    "of 1.\n     Cancel: Do not compute statistics.\n \nFor more information see the Online Help for the Statistics "
    "Generation Options.";

// Asked when the product of the entered skip factors is larger than the product
// kimg_LayerDetermineStatisticsSkip returns. The answer codes are the same as for the AOI
// question.
static const char coverageQuestion[] =
    "Using these skip factors is going to result in statistics being generated for fewer pixels than is specified "
    "by your preferences.  Do you want to use the skip factors you specified?\n      Yes: Use the skip factors you "
    "specified.\n      No: Use skip factors that will give you coverage specified in your preferences.\n     "
    "Cancel: Do not compute statistics.\n \nFor more information see the Online Help for the Statistics Generation "
    "Options.";

// Leaves the value untouched when the text is null or does not start with a number, so the
// caller's initial value serves as the default. Trailing characters are accepted: "12abc" gives
// 12.
static int32_t parseLong(const char *text, long *value)
{
    return text && sscanf(text, "%ld", value) == 1;
}

// The caller owns the returned layer and has to close it. Both the all-layers statistics run and
// the check for existing reduced layers open their layers through here; the last 0 ends the option
// list.
static Kimg_Layer *openForStatistics(const char *name, Kerr_ErrorReport **err)
{
    return kimg_LayerOpen(name, infoPanelClass->toolkit, err, 4, 1, 25, 0);
}

// Fills view->statsAoi from the named file. A failure is printed and leaves the field null, and
// the caller goes on, so the statistics are then computed without an AOI.
static void setupAoiForStats(InfoPanelView *view, const char *name)
{
    Kerr_ErrorReport *local = nullptr, *report = nullptr;
    Khfa_File *file = khfa_FileOpen(name, "r+b", infoPanelClass->toolkit, &local, 0);
    // The old pointer is overwritten, not freed. That relies on RebuildStatistics and the Cancel
    // branch of ivComputeStats having deleted the AOI and cleared the field before the next call.
    view->statsAoi = nullptr;
    if (!file) {
        INFOPANEL_RAISE_AT("setupAoiForStats", 1, &report, 2, local, "Unable to open AOI file (%s)!", name);
        printAndDelete(&report, 1);
        return;
    }
    view->statsAoi = kaoi_ReadAoiFromHfaFile(file, ":", 0);
    if (!view->statsAoi) {
        INFOPANEL_RAISE_AT("setupAoiForStats", 1, &report, 2, nullptr, "Unable to read AOI file (%s)!", name);
        printAndDelete(&report, 1);
    }
    // Reached whether or not the AOI could be read, so the file is closed on both paths. The AOI
    // stays with the view after the close.
    khfa_FileClose(file, &local);
    kerr_DeleteErrorReportEx(&local);
}

// Shown only if the open layer's table holds something other than a lone Histogram column, since a
// lone histogram is replaced without asking.
static const char tableQuestion[] =
    "INFOPANEL: You have selected to use a different bin function for creating statistics. The image has already at "
    "least one descriptor column with default bin function. To use a different bin function we need to remove the "
    "existing descriptor table.\nRemove table?";

/* A new bin function needs the open layer's descriptor table removed
 * (RebuildStatistics does that); a table of more than its histogram is
 * removed only when the user agrees. Refused, the default bins stay. */
static void setupBinFunction(InfoPanelView *view, const char *name)
{
    // Needs an open view->layer, and view->statsAllLayers and view->binCount already set for this
    // run, because the table check and the Linear and Log bins read them.
    Kerr_ErrorReport *local = nullptr;
    Kimg_Layer *layer = view->layer;
    int32_t accept = 1;
    view->binFunction = nullptr;
    // The question is passed over for a thematic layer when it is the only one to be computed,
    // since layerStatistics never applies a bin function to thematic layers. With all layers of a
    // file of several chosen, the open layer's table is checked even if that layer is thematic.
    if (layer->table &&
        !(layer->layerType == KIMG_LAYER_THEMATIC && (!view->statsAllLayers || layerCount(view) == 1))) {
        // A column list that is null or empty counts as a refusal, one column named Histogram as
        // consent, and everything else goes to the user, where only the answer 1 is consent.
        Kstr_StringList *columns = kimg_TableListColumns(layer, &local);
        kerr_DeleteErrorReportEx(&local);
        if (!columns || columns->count == 0)
            accept = 0;
        else if (columns->count == 1 && kstr_Eqic(columns->strings[0], "Histogram"))
            accept = 1;
        else
            accept = koml_QueryYesNo(infoPanelClass->omlRoot, tableQuestion, "No", "Yes") == 1;
        kstr_StringListDelete(columns);
    }
    if (!accept) return;
    // Names are compared without regard to case. Direct takes no bin count; Linear and Log pass
    // view->binCount and differ only in the argument after it, 1 or 2. Another name leaves
    // binFunction null, which has the same effect as the default choice.
    if (kstr_Eqic(name, "Direct")) view->binFunction = krga_CreateDefaultBinfStruct(0, &local, 0);
    else if (kstr_Eqic(name, "Linear")) view->binFunction = krga_CreateDefaultBinfStruct(2, &local, view->binCount, 1, 0);
    else if (kstr_Eqic(name, "Log")) view->binFunction = krga_CreateDefaultBinfStruct(2, &local, view->binCount, 2, 0);
    printAndDelete(&local, 1);
}

/* Removes the layer's descriptor table, named by its node path below the
 * layer's node, before statistics of another bin function. */
static void removeDescriptorTable(Kimg_Layer *layer)
{
    // The pointers start as null and length is declared without a value because C++ does not allow
    // a goto to jump over an initialisation. Each failed step prints its report and goes to done,
    // where both strings are released.
    Kerr_ErrorReport *local = nullptr;
    char *part = nullptr, *path = nullptr;
    int32_t length;
    kimg_LayerNameParse(layer->name, nullptr, nullptr, &part, &local);
    if (local) {
        printPassedReport("RebuildStatistics", &local, 0, PASSED_IF_REPORTED, "kimg_LayerNameParse failed");
        goto done;
    }
    // The length of the layer's own node path is handed to kfnp_NodePathGet, so that the table's
    // path is given relative to the layer, the form passed to kimg_TableRemove together with the
    // layer.
    length = kfnp_NodePathLength(part, &local);
    if (local) {
        printPassedReport("RebuildStatistics", &local, 0, PASSED_IF_REPORTED, "kfnp_NodePathLength failed");
        goto done;
    }
    path = kfnp_NodePathGet(layer->table->node, 384, length, &local);
    if (local) {
        printPassedReport("RebuildStatistics", &local, 0, PASSED_IF_REPORTED, "kfnp_NodePathGet failed");
        goto done;
    }
    kimg_TableRemove(layer, path, &local);
    printPassedReport("RebuildStatistics", &local, 0, PASSED_IF_REPORTED, "kimg_TableRemove failed");
done:
    kmsc_HeapFree(part);
    kmsc_HeapFree(path);
}

// Errors here are dropped, since trouble with the meter is no reason to stop the computing. The
// caller passes the result to the layers as an option and must delete it with kmet_MeterInfoDelete
// after the last layer is done.
static Kmet_MeterInfo *startMeter(InfoPanelView *view, const char *task)
{
    Kerr_ErrorReport *local = nullptr;
    koml_ProgressMeterSourceSet(view->mainFrame, &local);
    kerr_DeleteErrorReportEx(&local);
    kmet_DisableMeterDoneButton();
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate(task, "INFOPANEL Progress meter.", 0, &local);
    kerr_DeleteErrorReportEx(&local);
    kmet_MeterInfoChangeTaskName(meter, task, &local);
    kerr_DeleteErrorReportEx(&local);
    return meter;
}

/* Statistics of one open layer with the view's options. */
static void layerStatistics(InfoPanelView *view, Kimg_Layer *layer, Kmet_MeterInfo *meter)
{
    Kerr_ErrorReport *local = nullptr, *options = nullptr;
    // The options are set one after another, each only if no earlier one reported an error, so the
    // first failure is the one kept. The skip factors are cast to int because a variable argument
    // list does no conversion to the type the callee reads.
    kimg_LayerChangeOptions(layer, &options, 14, meter, 34, (int)view->skipX, (int)view->skipY, 0);
    if (!options && view->useIgnoreValue) kimg_LayerChangeOptions(layer, &options, 22, view->ignoreBaseData, 0);
    if (!options && view->statsAoi) kimg_LayerChangeOptions(layer, &options, 27, view->statsAoi, 0);
    // The old table has to go before the new bin function is set and the statistics computed.
    // Thematic layers keep their table and their bins, whatever was chosen.
    if (view->binFunction && layer->layerType != KIMG_LAYER_THEMATIC) {
        if (layer->table) removeDescriptorTable(layer);
        if (!options) kimg_LayerChangeOptions(layer, &options, 15, view->binFunction, 0);
    }
    // Runs even if an option failed. Only one report is printed: that of the computing if there is
    // one, otherwise that of the options, and the other is deleted.
    kimg_LayerComputeStatistics(layer, &local);
    if (options && !local) local = options;
    else kerr_DeleteErrorReportEx(&options);
    printPassedReport("RebuildStatistics", &local, 0, PASSED_IF_REPORTED, "kimg_LayerComputeStatistics failed");
}

// Runs on the options ivComputeStats has left in the view, either on the open layer or on each
// listed layer in turn, then frees those options and has the current layer read again. It also
// ends the life of view->layer, so callers must not keep that pointer across the call.
static void RebuildStatistics(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    const char *task = "Rebuilding Statistics. Please wait...";
    // The selectors stay off for the whole computation because the all-layers run leaves
    // view->layer null, and choosing another layer in the middle would meet that state.
    disableLayerSelectors(view);
    Kmet_MeterInfo *meter = startMeter(view, task);
    if (!view->statsAllLayers) {
        layerStatistics(view, view->layer, meter);
        // With a single layer there is nothing left to stop, so a cancel is merely reset.
        if (kmet_MeterCancelQuery(meter, &local)) kmet_MeterCancelReset(meter, &local);
        kerr_DeleteErrorReportEx(&local);
    } else {
        // The view's own handle is closed first, because the loop opens every listed layer by
        // name, the current one included.
        kimg_LayerClose(view->layer, &local);
        view->layer = nullptr;
        printPassedReport("RebuildStatistics", &local, 0, PASSED_IF_REPORTED, "kimg_LayerClose failed");
        for (int32_t i = 0; i < layerCount(view); i++) {
            Kimg_Layer *layer = openForStatistics(view->layerNames->strings[i], &local);
            if (!layer) {
                /* renamed or removed since the list was read: skipped, and said */
                printPassedReport("RebuildStatistics", &local, 0, PASSED_ALWAYS, "kimg_LayerOpen failed");
                continue;
            }
            char *name = kstr_Sprintf("Rebuilding statistics for: %s",
                                      shortLayerName(view->layerNames->strings[i]).c_str());
            // If the message could not be built, the general task text is shown instead.
            kmet_MeterInfoChangeTaskName(meter, name ? name : task, &local);
            kerr_DeleteErrorReportEx(&local);
            kmsc_HeapFree(name);
            layerStatistics(view, layer, meter);
            kimg_LayerClose(layer, &local);
            kerr_DeleteErrorReportEx(&local);
            // Asked once the layer is closed, so leaving the loop leaves no layer open. Layers
            // already computed keep their new statistics; the remaining ones are not touched.
            int32_t cancelled = kmet_MeterCancelQuery(meter, &local);
            kerr_DeleteErrorReportEx(&local);
            if (cancelled) {
                kmet_MeterCancelReset(meter, &local);
                kerr_DeleteErrorReportEx(&local);
                break;
            }
        }
    }
    ksmg_LogMessage(0, &local,
                    view->statsAllLayers ? "Rebuilt stats for all layers in image %s"
                                         : "Rebuilt stats for current layer in image %s",
                    view->fileName ? view->fileName : "");
    kerr_DeleteErrorReportEx(&local);
    kmet_MeterInfoDelete(meter, &local);
    kerr_DeleteErrorReportEx(&local);
    // The AOI, the ignore value and the bin function belong to one run. Clearing the pointers
    // keeps the next run from using freed objects or picking up options its user did not choose.
    kaoi_AreaOfInterestDelete((Kaoi_AreaOfInterest *)view->statsAoi);
    view->statsAoi = nullptr;
    kgda_BaseDataDelete(view->ignoreBaseData, nullptr);
    view->ignoreBaseData = nullptr;
    krga_DeleteDefaultBinfStruct((Kdsc_BinFunction *)view->binFunction);
    view->binFunction = nullptr;
    enableLayerSelectors(view);
    /* The open layer of one layer's run is closed by the reread. */
    if (view->layer) {
        kimg_LayerClose(view->layer, &local);
        kerr_DeleteErrorReportEx(&local);
        view->layer = nullptr;
    }
    // What the view holds of the old layer is released before OpenOtherLayer fills it again, and
    // previousLayer is set to the current index because the same layer is reopened, not another
    // one.
    freeLayerState(view);
    view->previousLayer = view->currentLayer;
    OpenOtherLayer(view, &local);
    printAndDelete(&local, 1);
}

// Reads its arguments by position: 0 all layers, 1 use an ignore value, 2 that value, 3 the bin
// function, 4 the bin count, 5 the AOI file, 6 and 7 the skip factors. It turns them into fields
// of the view, asks where needed, and hands over to RebuildStatistics. The return value is null on
// success, refusal and cancel alike.
extern "C" Kstr_StringList *ivComputeStats(void *caller, void *clientData, int32_t argc, char **argv,
                                           Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    long x = 1, y = 1, count = 0;
    int32_t skipsGiven;
    if (view) infoPanelClass->currentView = view;
    // Eight arguments are required, so indexes 0 to 7 may be read below without further range
    // checks; single entries may still be null and are tested one by one.
    if (!view || !view->layer || argc < 8 || !argv) return nullptr;
    if (!view->fileWritable) {
        messageBox(view, "INFOPANEL: You have no write permission to change the file !", nullptr);
        return nullptr;
    }
    // Both factors must be numbers of at least 1. If one fails, both fall back to 1: "4" with "0"
    // gives 1 and 1, not 4 and 1.
    skipsGiven = parseLong(argv[6], &x) && parseLong(argv[7], &y) && x >= 1 && y >= 1;
    if (!skipsGiven) x = y = 1;
    if (argv[5] && !kstr_Eqic(argv[5], "none") && !kstr_Eqic(argv[5], "cancel")) {
        if (x != 1 || y != 1) {
            int32_t answer = koml_DialogYesNoCancel(view->mainFrame, aoiQuestion, &local);
            kerr_DeleteErrorReportEx(&local);
            // Cancel can return directly here, as nothing has been allocated yet; the AOI is
            // loaded only after this question.
            if (answer == 2) return nullptr;
            if (answer == 1) x = y = 1;
        }
        setupAoiForStats(view, argv[5]);
    }
    // Without usable factors every pixel is read, so there is no coverage to ask about.
    if (!skipsGiven) {
        view->skipX = view->skipY = 1;
    } else {
        int32_t px = 1, py = 1;
        kimg_LayerDetermineStatisticsSkip(view->layer, &px, &py, &local);
        kerr_DeleteErrorReportEx(&local);
        // The products are compared, not the single factors, and in double so that large entries
        // cannot overflow an integer. If the preferences give 4 and 4, an entry of 5 and 3 is
        // taken at once (16 < 15 is false), while 8 and 8 asks (16 < 64): Yes keeps 8 and 8, No
        // takes 4 and 4.
        if ((double)px * py < (double)x * y) {
            int32_t answer = koml_DialogYesNoCancel(view->mainFrame, coverageQuestion, &local);
            kerr_DeleteErrorReportEx(&local);
            if (answer == 0) {
                view->skipX = (int32_t)x;
                view->skipY = (int32_t)y;
            } else if (answer == 1) {
                view->skipX = px;
                view->skipY = py;
            } else if (answer == 2) {
                // By now the AOI may be loaded, and RebuildStatistics will not run to free it, so
                // it is deleted here.
                kaoi_AreaOfInterestDelete((Kaoi_AreaOfInterest *)view->statsAoi);
                view->statsAoi = nullptr;
                return nullptr;
            }
        } else {
            view->skipX = (int32_t)x;
            view->skipY = (int32_t)y;
        }
    }
    // Set before the bin function is prepared, because setupBinFunction decides from this flag
    // whether the open layer's table matters.
    view->statsAllLayers = argv[0] && strcmp(argv[0], "1") == 0;
    view->useIgnoreValue = argv[1] && strcmp(argv[1], "1") == 0;
    if (view->useIgnoreValue) {
        // Text that is missing or not a number leaves the ignore value at 0.
        double value = 0.0;
        if (argv[2]) sscanf(argv[2], "%lf", &value);
        view->ignoreValue = value;
        kgda_BaseDataDelete(view->ignoreBaseData, nullptr);
        view->ignoreBaseData = kgda_BaseDataCreate(1, 1, 10, 1, 0, &local);
        kerr_DeleteErrorReportEx(&local);
        // The bytes of the double are copied unconverted, so the type code given to
        // kgda_BaseDataCreate must stay one whose element is a double.
        if (view->ignoreBaseData) memcpy(view->ignoreBaseData->data, &value, sizeof value);
    }
    if (argv[3] && !kstr_Eqic(argv[3], "default")) {
        // A count that cannot be parsed leaves view->binCount as it was. The count is stored first
        // because setupBinFunction reads it.
        if (parseLong(argv[4], &count)) view->binCount = (int32_t)count;
        setupBinFunction(view, argv[3]);
    }
    RebuildStatistics(view);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

/* ------------------------------------------------------------ pyramids */

static int32_t allLayersHaveReducedLayers(InfoPanelView *view)
{
    // Stops at the first layer without valid reduced layers. A layer that cannot be opened counts
    // as lacking them, so the computing still starts and reports that layer there. An empty list
    // gives 1.
    Kerr_ErrorReport *local = nullptr;
    for (int32_t i = 0; i < layerCount(view); i++) {
        Kimg_Layer *layer = openForStatistics(view->layerNames->strings[i], &local);
        int32_t valid = layer ? kimg_SSLayerValid(layer, &local) : 0;
        kerr_DeleteErrorReportEx(&local);
        kimg_LayerClose(layer, &local);
        kerr_DeleteErrorReportEx(&local);
        if (!valid) return 0;
    }
    return 1;
}

static void setReducedPart(InfoPanelView *view, const char *text)
{
    Kerr_ErrorReport *local = nullptr;
    // The dialog part is optional; without it only the view's own flag tells the state.
    if (!view->reducedImagesPart) return;
    koml_StringPartValueSet(view->reducedImagesPart, text, &local);
    kerr_DeleteErrorReportEx(&local);
}

static void computeReducedLayers(InfoPanelView *view)
{
    Kerr_ErrorReport *local = nullptr;
    // The earlier state is remembered for the flag set after the loop, where a cancelled run must
    // not hide reduced layers that were there before.
    int32_t cancelled = 0, hadBefore = view->hasReducedLayers;
    disableLayerSelectors(view);
    Kmet_MeterInfo *meter = startMeter(view, "Computing Reduced images. Please wait...");
    for (int32_t i = 0; i < layerCount(view) && !cancelled; i++) {
        Kimg_Layer *layer = kimg_LayerOpen(view->layerNames->strings[i], infoPanelClass->toolkit, &local, 25, 0);
        if (!layer) {
            /* renamed or removed since the list was read: skipped, and said */
            printPassedReport("computeReducedLayers", &local, 0, PASSED_ALWAYS, "kimg_LayerOpen failed");
            continue;
        }
        // Layers that already have valid reduced layers are opened and closed without options, so
        // nothing is computed for them. A run started again after a cancel therefore goes on with
        // the layers still lacking them.
        if (!kimg_SSLayerValid(layer, &local)) {
            kerr_DeleteErrorReportEx(&local);
            char *task = kstr_Sprintf("Computing Reduced images for : %s",
                                      shortLayerName(view->layerNames->strings[i]).c_str());
            kmet_MeterInfoChangeTaskName(meter, task ? task : "", &local);
            kerr_DeleteErrorReportEx(&local);
            kmsc_HeapFree(task);
            // These options only register the request. Option 39 carries the suffix ".rrd" when an
            // external pyramid was chosen and a null pointer otherwise.
            kimg_LayerChangeOptions(layer, &local, 14, meter, 18, 33, (int)view->pyramid2x2, 39,
                                    view->externalPyramid ? ".rrd" : (const char *)nullptr, 0);
            printAndDelete(&local, 1);
        }
        kerr_DeleteErrorReportEx(&local);
        /* The close computes the reduced layers asked for. */
        kimg_LayerClose(layer, &local);
        printAndDelete(&local, 1);
        // Asked after the close, since that is where the work happens; the loop condition then
        // ends the run.
        cancelled = kmet_MeterCancelQuery(meter, &local);
        kerr_DeleteErrorReportEx(&local);
        if (cancelled) kmet_MeterCancelReset(meter, &local);
        kerr_DeleteErrorReportEx(&local);
    }
    kmet_MeterInfoDelete(meter, &local);
    kerr_DeleteErrorReportEx(&local);
    // The flag becomes 0 only for a cancelled run on a file that had none before. Cancelled with
    // hadBefore 1 gives 1, and a run that was not cancelled gives 1.
    view->hasReducedLayers = cancelled && !hadBefore ? 0 : 1;
    setReducedPart(view, view->hasReducedLayers ? "Present" : "Absent");
    enableLayerSelectors(view);
}

// Settles the kind and place of the pyramid in the view, then leaves the work to
// computeReducedLayers. If every layer has its reduced layers already, the user is told and the
// stored choices stay unchanged.
extern "C" Kstr_StringList *ivComputePyramid(void *caller, void *clientData, int32_t argc, char **argv,
                                             Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (view) infoPanelClass->currentView = view;
    if (!view || !view->layer || !view->fileWritable) return nullptr;
    // Switched off before the check because that opens every layer in turn. Each way out from here
    // has to switch the selectors on again; computeReducedLayers does so on the normal path.
    disableLayerSelectors(view);
    if (allLayersHaveReducedLayers(view)) {
        messageBox(view, "INFOPANEL: Reduced images present in all the layers in this file!", nullptr);
        enableLayerSelectors(view);
        return nullptr;
    }
    /* The kind comes first, the external flag second. */
    const char *kind = argc >= 1 && argv ? argv[0] : nullptr;
    const char *external = argc >= 2 && argv ? argv[1] : nullptr;
    // Another kind, or none, keeps the choice of the previous call.
    if (kind && kstr_Eqic(kind, "2X2")) view->pyramid2x2 = 1;
    else if (kind && kstr_Eqic(kind, "4X4")) view->pyramid2x2 = 0;
    // Text other than "0" selects an external pyramid; a missing argument selects an internal one.
    view->externalPyramid = external && strcmp(external, "0") != 0 ? 1 : 0;
    computeReducedLayers(view);
    ksmg_LogMessage(0, &local, "Created pyramid layers for %s...", view->fileName ? view->fileName : "");
    kerr_DeleteErrorReportEx(&local);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}

// Strips the reduced layers from every listed layer and then rereads the current one. The wait
// message and the disabled selectors are undone on both the failing and the normal path, and a new
// early return must do the same.
extern "C" Kstr_StringList *ivDeletePyramid(void *caller, void *clientData, int32_t argc, char **argv,
                                            Kerr_ErrorReport **err)
{
    try {
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    InfoPanelView *view = liveView(clientData);
    if (view) infoPanelClass->currentView = view;
    if (!view || !view->layer || !view->fileWritable) return nullptr;
    disableLayerSelectors(view);
    koml_ShowMessage(infoPanelClass->omlRoot, "INFOPANEL: Deleting the Reduced Layers.\n\nPlease wait...", 1);
    // The view's handle is closed first because the removal works on layers by name, including the
    // one that was open.
    kimg_LayerClose(view->layer, &local);
    kerr_DeleteErrorReportEx(&local);
    view->layer = nullptr;
    for (int32_t i = 0; i < layerCount(view); i++) {
        // A failure is printed and the loop goes on, so one bad layer does not keep the others
        // from being stripped.
        kimg_SSLayerRemove(view->layerNames->strings[i], infoPanelClass->toolkit, &local);
        printPassedReport("ivDeletePyramid", &local, 0, PASSED_IF_REPORTED, "kimg_SSLayerRemove failed");
    }
    /* The layer's data is read again: free what the view held first. */
    freeLayerState(view);
    // No layer has the index -1, so the reread is not tied to an earlier selection. The name is
    // looked up again from the current index before ReadLayerInfo runs.
    view->previousLayer = -1;
    view->currentLayerName = layerNameAt(view, view->currentLayer);
    ReadLayerInfo(view, &local);
    // If the layer cannot be read again, the flag, the dialog text and the log are left as they
    // were.
    if (local) {
        printAndDelete(&local, 1);
        koml_RemoveMessage(infoPanelClass->omlRoot);
        enableLayerSelectors(view);
        return nullptr;
    }
    koml_RemoveMessage(infoPanelClass->omlRoot);
    enableLayerSelectors(view);
    view->hasReducedLayers = 0;
    setReducedPart(view, "Absent");
    ksmg_LogMessage(1, &local, "Removed pyramid layers from image '%s'", view->fileName ? view->fileName : "");
    kerr_DeleteErrorReportEx(&local);
    return nullptr;
    } MEMORY_FAILURE_CATCH(err, "Out of memory")
    return nullptr;
}
