/*
 * Test control of printing: the print dialog's answers and what was
 * printed. For tests and tools only.
 */
#ifndef SCRIPTUI_KOML_PRINT_TESTCTL_H
#define SCRIPTUI_KOML_PRINT_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next print dialog is cancelled (1) or not (0, the default). */
void ktc_PrintDialogCancelSet(int32_t cancel);
/* The printer the person chooses ("headless" by default; null: none). */
void ktc_PrintPrinterSet(const char *printer);
/* Spooled files, in order. */
int32_t ktc_PrintSpooledCount(void);
const char *ktc_PrintSpooledFile(int32_t index);
/* Documents: started, ended; pages started and ended; texts drawn (with
 * their position as "x y text"); histograms drawn ("y bins layer");
 * misuses (calls out of order). */
int32_t ktc_PrintDocuments(void);
int32_t ktc_PrintDocumentsEnded(void);
int32_t ktc_PrintPages(void);
int32_t ktc_PrintPagesEnded(void);
int32_t ktc_PrintTextCount(void);
const char *ktc_PrintText(int32_t index);
/* The font, size and weight of drawn text `index`, as "font size weight". */
const char *ktc_PrintTextStyle(int32_t index);
int32_t ktc_PrintHistogramCount(void);
const char *ktc_PrintHistogram(int32_t index);
int32_t ktc_PrintMisuses(void);
const char *ktc_PrintDocumentTitle(void);
void ktc_PrintClear(void);

#ifdef __cplusplus
}
#endif

#endif
