/*
 * The image information dialog: its process-wide class record, its view
 * records (one per open dialog), the histogram records its widgets get, and
 * the five entry points the host calls. Everything else runs in the
 * commands of the dialog script and in part callbacks, on the host's
 * user-interface thread. The subsystem owns its views and their per-layer
 * records; the host owns the script's frames and the toolkit.
 */
#ifndef INFOPANEL_INFOPANEL_H
#define INFOPANEL_INFOPANEL_H

#include <stdint.h>
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/kgda.h"
#include "host/hostcore/khst.h"
#include "host/hostcore/kimg.h"
#include "host/hostcore/kint.h"
#include "host/hostcore/kprj.h"
#include "host/hostcore/ksta.h"
#include "host/hostcore/kstr.h"
#include "host/scriptui/koml.h"
#include "host/scriptui/koml_editors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct InfoPanelView InfoPanelView;

/* One per process, made by koml_InfoPanelInit. */
typedef struct InfoPanelClass {
    Kint_Toolkit *toolkit;
    Koml_Root *omlRoot;
    Koml_ParseResult *parsedScript;
    int32_t viewCount;
    Kdlm_List *viewList;              /* InfoPanelView pointers, oldest first */
    int32_t exitWhenLastViewCloses;
    Koml_Part *mainTemplate;          /* "infopanel_frame" */
    Koml_Part *histTemplate;          /* "hist" or null */
    Koml_Part *pixelTemplate;         /* "image_pixels" or null */
    Koml_Part *changeMapTemplate;     /* "changemapinfo" or null */
    InfoPanelView *currentView;
    int32_t cellEditorAvailable;
    int32_t exitTimer;                /* pending exit timer id, 0 none */
    int32_t maintainViewList;         /* 0 while all views are destroyed at once */
} InfoPanelClass;

/* What the histogram widgets get as "all_stats". */
typedef struct HistogramAllStats {
    double pixelCount;                /* width times height; 0 without statistics and histogram */
    Ksta_Statistics *statistics;
    Ksta_Histogram *histogram;
} HistogramAllStats;

/* The display histogram of a view and the bin function it was built from. */
typedef struct HistogramDisplay {
    Khst_Histogram *displayHistogram; /* owned, or null */
    int32_t binCount;
    double minLimit;
    double maxLimit;
    int32_t binFunctionType;
} HistogramDisplay;

/* One dialog showing one image file. Parts are handles of dialog parts. */
struct InfoPanelView {
    InfoPanelView *self;              /* own address while alive */
    Kstr_StringList *layerNames;
    Kimg_Layer *layer;
    int32_t currentLayer;
    int32_t previousLayer;
    const char *currentLayerName;     /* an item of layerNames */
    char newLayerName[256];
    int32_t renamePending;
    int32_t layerTypeChangeable;
    double layerTime;
    HistogramAllStats allStats;
    Ksta_Statistics *statistics;
    double statisticsTime;
    Ksta_Histogram *histogram;
    Kprj_MapInfo *mapInfo;
    char *mapOrientation;
    Kprj_ProParameters *projection;
    Kstr_StringList *history;
    int32_t hasStatistics;
    int32_t hasHistogram;
    int32_t hasProjection;
    int32_t hasMapInfo;
    int32_t hasReducedLayers;
    Koml_Part *mainFrame;
    Koml_Part *histFrame;
    Koml_Part *changeMapFrame;
    Koml_Part *menuBar;
    Koml_Part *iconStats, *iconPrint, *iconHist, *iconPyramid, *iconDeletePyramid;
    Koml_Part *layerNamePart, *lastModPart, *numLayersPart;
    Koml_Part *currentLayerPart;
    Koml_Part *currentLayerNamePart;
    Koml_Part *layerWidthPart, *layerHeightPart, *layerTypePart, *blockWidthPart, *blockHeightPart;
    Koml_Part *pixelDepthPart, *compressPart, *reducedImagesPart;
    Koml_Part *layerMinPart, *layerMaxPart, *layerMeanPart, *layerMedianPart, *layerModePart, *layerStdPart;
    Koml_Part *statsLastModPart, *skipXPart, *skipYPart;
    int32_t skipStored;
    int32_t skipX, skipY;
    Koml_Part *ulxPart, *ulyPart, *lrxPart, *lryPart, *sizeXPart, *sizeYPart, *unitsPart, *geoModelPart;
    Koml_Part *geoInfoPart, *spheroidPart, *datumPart;
    Koml_Part *projInfoPart;
    Koml_Part *historyPart, *searchPart, *addCommentPart, *writeHistoryPart, *clearHistoryPart, *historyListPart;
    Koml_Part *histGroupPart, *binTypePart, *histogramPart;
    Koml_Part *printPart;
    Koml_Part *pixelsPart;
    HistogramDisplay *histDisplay;
    Koml_Part *histFrameHistogramPart, *histFrameBinTypePart, *histFrameDismissPart, *histFramePrintPart;
    int32_t histFrameShown;
    Koml_Part *pixelFrame;
    Koml_Part *pixelFramePixelsPart, *pixelFrameDismissPart;
    int32_t pixelFrameShown;
    int32_t complexData;
    char cellFormat[16];
    Kimg_PixelRect *cellRect;         /* 1 x 1 of type Double */
    int32_t cellWidth;
    Koml_Part *cmUlxPart, *cmUlyPart, *cmSizeXPart, *cmSizeYPart, *cmUnitsPart, *cmCancelPart, *cmOkPart;
    Koml_Part *cmUnitDropPart, *cmPrjNamePart;
    Kfio_Stream *printStream;
    int32_t printType;                /* 0 text, 1 PostScript, 2 Windows */
    int32_t printAllLayers;
    int32_t printStats, printProjection, printMap, printHistogram;
    int32_t fileWritable;
    char *fileName;
    int32_t useIgnoreValue;
    double ignoreValue;
    Kgda_BaseData *ignoreBaseData;
    void *binFunction;
    int32_t binCount;
    void *statsAoi;
    int32_t statsAllLayers;
    int32_t attributeEditorOpen;
    Kced_Editor *attributeEditor;
    int32_t mapModelNotPlain;
    void **xformEditors;
    int32_t setMapInfoMode;           /* 0 corners from the transform, 1 from the stored map info */
    int32_t pyramid2x2;
    int32_t externalPyramid;
    int32_t unitsEdited;
    char *printFileName;
    void *winPrintInfo;
    int32_t editorsFromBlockkit;
};

/* Entry points. Each clears *err on entry; only Init and Create leave a report. */
int32_t koml_InfoPanelInit(const char *scriptName, const char *applicationName, int32_t argc, char **argv,
                           int32_t exitWhenLastViewCloses, Kerr_ErrorReport **err);
InfoPanelView *koml_InfoPanelCreate(const char *imageName, Koml_Part *frameSource, Kerr_ErrorReport **err);
void koml_InfoPanelShow(InfoPanelView *view, Kerr_ErrorReport **err);
void koml_InfoPanelDestroy(InfoPanelView *view, Kerr_ErrorReport **err);
void koml_InfoPanelDestroyAll(Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
