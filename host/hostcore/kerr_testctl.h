/*
 * Test control of error reports: walk a chain link by link, read what
 * kerr_PrintErrorReport showed, with its mode, and hold its showing to one
 * thread. For tests and tools only.
 */
#ifndef HOSTCORE_KERR_TESTCTL_H
#define HOSTCORE_KERR_TESTCTL_H

#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of links in the chain (0 for null). */
int32_t ktc_ErrorReportLength(const Kerr_ErrorReport *report);
/* Link `index` of the chain, 0 = the newest; null past the end. */
const Kerr_ErrorReport *ktc_ErrorReportLink(const Kerr_ErrorReport *report, int32_t index);

/* Every chain printed since the last clear: "function:line [severity] text\n" per link. */
int32_t ktc_PrintedReportCount(void);
const char *ktc_PrintedReportText(int32_t index);
int32_t ktc_PrintedReportMode(int32_t index);
void ktc_PrintedReportsClear(void);
/* Non-zero: printed reports are recorded but not written to stderr. */
void ktc_PrintedReportsQuiet(int32_t quiet);
/* Non-zero: reports may be shown on the calling thread alone; one shown on
 * any other thread is written to stderr and the process aborts. 0: any
 * thread again. */
void ktc_PrintedReportsOwnThreadOnly(int32_t on);

#ifdef __cplusplus
}
#endif

#endif
