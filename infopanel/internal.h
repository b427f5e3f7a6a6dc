/*
 * Inside the image information dialog: the process-wide records, the
 * helpers the dialog's files share (per-layer state, number texts, menu
 * enabling, layer reading and filling, the map and projection groups) and
 * the command handlers the command table names. Nothing outside infopanel/
 * and its tests includes this header.
 */
#ifndef INFOPANEL_INTERNAL_H
#define INFOPANEL_INTERNAL_H

#include <stdint.h>
#include "infopanel/infopanel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raises a report whose line number is fixed by the dialog's report texts
 * rather than by the source line. */
#define INFOPANEL_RAISE_AT(name, line, err, severity, previous, ...) \
    kerr_CreateErrorReport((name), (line), (severity), (previous), (err), __VA_ARGS__, (void *)0)

/* The class record (null before koml_InfoPanelInit) and the image file the
 * next view made by koml_InfoPanelCreate opens (heap text or null). */
extern InfoPanelClass *infoPanelClass;
extern char *pendingImageName;

/* Frees the class record with its view list and parsed script, and the
 * pending image name; both pointers become null. */
void infoPanelClassFree(void);

/* The dialog's command "ivExit": destroys every view. */
Kstr_StringList *ivExit(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

/* The view a command or callback works on: its client data when that is a
 * live view (a member of the view list), else null. */
InfoPanelView *liveView(void *clientData);

/* Per-layer state of a view: reset to its defaults, or freed and reset. */
void resetLayerState(InfoPanelView *view);
void freeLayerState(InfoPanelView *view);

/* Cuts a formatted number in place: leading and trailing blanks, and in a
 * text with a point the trailing zeros that follow another zero. Returns the
 * start of the shortened text inside `text`. */
char *trimNumberText(char *text);

void enableMenus(InfoPanelView *view);
void disableMenus(InfoPanelView *view);
void enableLayerSelectors(InfoPanelView *view);
void disableLayerSelectors(InfoPanelView *view);

/* Pixel cells: 1 with *out the pixel at (row, column) of the open layer,
 * 0 outside the layer or without one. Edits are refused (0). */
int32_t getCellValueCB(void *info, int32_t row, int32_t column, double *out);
int32_t putCellValueCB(void *info, int32_t row, int32_t column, double *in);

/* Layer information and the dialog fill. */
const char *pixelTypeName(int32_t pixelType);
const char *layerTypeName(int32_t layerType);
const char *binFunctionName(int32_t binFunctionType);
void ReadLayerInfo(InfoPanelView *view, Kerr_ErrorReport **err);
void OpenOtherLayer(InfoPanelView *view, Kerr_ErrorReport **err);
void fillDialog(InfoPanelView *view);
void fillHistoryText(InfoPanelView *view);
void setupPixelsPart(InfoPanelView *view, Koml_Part *part);
/* Installs a cell array of pixel values on the part with the view's cell settings. */
void setPixelCellArray(InfoPanelView *view, Koml_Part *part);
int32_t layerNumberInputCB(Koml_Part *part, void *clientData);
int32_t layerNameInputCB(Koml_Part *part, void *clientData);
/* The view's layer list index of the first layer whose short name is `text`, else 0. */
int32_t layerIndexByName(const Kstr_StringList *names, const char *text);

/* Helpers of the layer reading that the edits and the report share. */
/* The layer name at `index` of the view's list, or null. */
const char *layerNameAt(const InfoPanelView *view, int32_t index);
int32_t layerCount(const InfoPanelView *view);
/* Prints a report with `mode` and deletes it; null accepted. */
void printAndDelete(Kerr_ErrorReport **report, int32_t mode);
/* What printPassedReport does when the callee gave no report: nothing
 * (the report alone says whether the call failed), or show the failure
 * all the same (a null result said it). */
enum { PASSED_IF_REPORTED = 0, PASSED_ALWAYS = 1 };
/* Wraps a callee's report in a report of `function` with `severity` and
 * `text`, prints it (mode 0) and deletes it; the callee's pointer becomes
 * null. */
void printPassedReport(const char *function, Kerr_ErrorReport **callee, int32_t severity, int32_t unreported,
                       const char *text);
/* The layer's projection parameters copied into the view's `projection`
 * (what it held is kept when the layer has none) and `hasProjection` set
 * from the result; failures printed under `function`. */
void readLayerProjection(InfoPanelView *view, Kimg_Layer *layer, const char *function);
/* Message box on the main frame with `format` filled with one text. */
void messageBox(InfoPanelView *view, const char *format, const char *name);
/* After a layer was read and shown: open histogram and pixel frames and the
 * attribute editor follow it. */
void refreshOpenFrames(InfoPanelView *view);
/* Gives the layer-name choice the short names of the view's list. */
void replaceLayerNameItems(InfoPanelView *view);
/* Rebuilds the display histogram from the layer's histogram. */
void buildHistogramDisplay(InfoPanelView *view);
void showHistogramDisplay(InfoPanelView *view, Koml_Part *binTypePart, Koml_Part *histogramPart);
void setProjectionPartsState(InfoPanelView *view, int32_t mode);

/* Map and projection groups. */
void SetMapInfoValues(InfoPanelView *view);
void SetPrjInfoValues(InfoPanelView *view);

/* Command handlers named by the command table. */
Kstr_StringList *ivImageSelected(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivViewImage(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivDisplayHist(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivDisplayPixels(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivMapOrientationGet(void *caller, void *clientData, int32_t argc, char **argv,
                                     Kerr_ErrorReport **err);
Kstr_StringList *ivMapOrientationSet(void *caller, void *clientData, int32_t argc, char **argv,
                                     Kerr_ErrorReport **err);
Kstr_StringList *setmapinfo(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

/* Layer edits and history. */
Kstr_StringList *ivLayerNameChange(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivChangeLayerType(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivDeleteLayer(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivHistoryCommentAdd(void *caller, void *clientData, int32_t argc, char **argv,
                                     Kerr_ErrorReport **err);
Kstr_StringList *ivHistoryClear(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivHistorySearch(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivHistoryWriteText(void *caller, void *clientData, int32_t argc, char **argv,
                                    Kerr_ErrorReport **err);
Kstr_StringList *ivRae(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
int32_t raeCloseCB(void *clientData, Kerr_ErrorReport **err);

/* Statistics and pyramid layers. */
Kstr_StringList *ivComputeStats(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivComputePyramid(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivDeletePyramid(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);

/* Map information and projection editing. */
Kstr_StringList *ivChangePrj(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivDeletePrj(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivChangeMap(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivDeleteMap(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
int32_t prjActionCB(void *clientData, int32_t accepted);
/* Non-zero when the projection editor is open on the view's file and the
 * layer of that name. */
int32_t prjEditorOnLayer(const InfoPanelView *view, const char *layerName);
/* The view renamed the layer the projection editor is open on and shows it
 * under its new name (`currentLayerName`): the editor follows it there. */
void prjEditorFollowRename(const InfoPanelView *view);
int32_t changeMapOkCB(Koml_Part *part, void *clientData);
int32_t changeMapCancelCB(Koml_Part *part, void *clientData);
int32_t prjNameChangedCB(Koml_Part *part, void *clientData);
int32_t unitsInputCB(Koml_Part *part, void *clientData);

/* Print options and the information report. */
Kstr_StringList *ivPrintOptionGet(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivPrintOptionsPut(void *caller, void *clientData, int32_t argc, char **argv,
                                   Kerr_ErrorReport **err);
Kstr_StringList *ivPrint(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
Kstr_StringList *ivPrintToFile(void *caller, void *clientData, int32_t argc, char **argv, Kerr_ErrorReport **err);
int32_t histPrintCB(Koml_Part *part, void *clientData);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
/* The short layer name: what stands between "(:" and the last ")". */
std::string shortLayerName(const char *name);
#endif

#endif
