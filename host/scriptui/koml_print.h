/*
 * Printing from dialogs: the line-printer spooler ("lp -c file", run
 * without a shell), the print dialog and printer query, print documents
 * drawn page by page with text, PostScript document headers and pages, and
 * histograms printed either way. Headless, the print dialog's answers come
 * from test control and documents are recorded (koml_print_testctl.h).
 */
#ifndef SCRIPTUI_KOML_PRINT_H
#define SCRIPTUI_KOML_PRINT_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kfio.h"
#include "host/hostcore/khst.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hands `file` to the spooler: runs the program "lp" (found on PATH) with
 * the arguments "-c" and the file name, no shell, and waits for it. A null
 * or empty name, a program that cannot run or that exits non-zero: a
 * report. `flags` is recorded. */
void koml_LpPrint(const char *file, int32_t flags, Kerr_ErrorReport **err);
/* The print dialog: 1 when the person cancelled, 0 when they chose to print. */
int32_t koml_LpPrintDialog(void);
/* What the person chose, as (code, address) pairs closed by 0: code 7 the
 * printer name (a new heap text, null when no printer was chosen). Another
 * code: a report. */
void koml_LpGetItems(Kerr_ErrorReport **err, ...);

/* Print information of a printer; one toolkit-heap block (the caller frees
 * it with kmsc_HeapFree after the document ends). `device` is the device
 * handle, `scale` device units per point and `offset` the device y of the
 * page's top. */
typedef struct Koml_WinPrintInfo {
    void *device;
    double scale;
    int32_t offset;
    int32_t resolution;
} Koml_WinPrintInfo;
/* For `printer` at `resolution` dots per inch (scale = resolution / 72),
 * `offset` the top offset, `flags` recorded. Null for a null printer, a
 * resolution below 1, or no memory. */
Koml_WinPrintInfo *koml_WinPrintInfoGet(const char *printer, int32_t resolution, int32_t offset, int32_t flags);
/* Document and pages: each returns 0, or -1 (recorded as a misuse) for a
 * null info, a page outside a document, text outside a page, or an end
 * without its start. */
int32_t koml_WinPrintStartDoc(Koml_WinPrintInfo *info, const char *title);
int32_t koml_WinPrintStartPage(Koml_WinPrintInfo *info);
int32_t koml_WinPrintDrawText(Koml_WinPrintInfo *info, const char *text, double x, double y, const char *font,
                              int32_t size, int32_t weight, const void *style, double angle);
int32_t koml_WinPrintEndPage(Koml_WinPrintInfo *info);
int32_t koml_WinPrintEndDoc(Koml_WinPrintInfo *info);
/* Draws the histogram on the page of `device` at device y `y`; `stats` may
 * be null; `rect` (four doubles, all 0: the default place); recorded. A
 * device without an open page or a null histogram: a report. */
void koml_HistogramWinPrint(void *device, int32_t y, const Khst_Histogram *histogram, const void *stats,
                            int32_t binFunction, const double rect[4], const char *layerName, Kerr_ErrorReport **err);

/* PostScript: the document header, which defines `ury` (the page's upper
 * edge in points, 792) and `urx` (612) and opens the procedure set
 * "Utility procs" (the caller closes it with "%%EndProcSet: Utility procs");
 * a page's preparation (a default font and colour); and a histogram drawn
 * as bars in `rect` (x, y, width, height in points; all 0: a box under the
 * page's top) with the layer name. Each returns 0, or -1 when the stream
 * fails. */
int32_t koml_PSWritePostScriptHeader(Kfio_Stream *stream);
int32_t koml_PSPrepareAPage(Kfio_Stream *stream);
void koml_WriteHistogramToFile(Kfio_Stream *stream, const Khst_Histogram *histogram, const void *stats,
                               int32_t binFunction, const double rect[4], const char *layerName,
                               Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
