/*
 * File histories: the host's per-file record of events, one text line per
 * event, kept beside the image file in "<folder><file>.hist" (UTF-8 text,
 * one event a line, each line ended by a line feed).
 */
#ifndef HOSTCORE_KHIS_H
#define HOSTCORE_KHIS_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Khis_History Khis_History;

/* Opens the history of the file `fileName` (folder and file joined); null
 * without a report when the file has no history, null with a report when it
 * cannot be read. */
Khis_History *khis_HistoryOpen(const char *fileName, Kerr_ErrorReport **err);
/* The history's lines in order, a new list (empty for an empty history). */
Kstr_StringList *khis_HistoryReport(Khis_History *history, Kerr_ErrorReport **err);
/* Closes the history; null accepted. */
void khis_HistoryClose(Khis_History *history, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
