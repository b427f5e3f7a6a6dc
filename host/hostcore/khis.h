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
/* Opens the history of `fileName` as khis_HistoryOpen does, or, when the file
 * has none yet, an empty one that the first added event creates. */
Khis_History *khis_HistoryCreate(const char *fileName, Kerr_ErrorReport **err);

typedef struct Khis_Event Khis_Event;

/* A new event holding `comment` (not null); `type`, `flags` and `data` are
 * not used. Its line is "<time>: <comment>" with the host clock's time in
 * the ctime form without its line break; line breaks of the comment become
 * blanks, since every event is one line. */
Khis_Event *khis_EventCreate(int32_t type, int32_t flags, const char *comment, void *data);
/* The event's line (owned by the event). */
const char *khis_EventReport(Khis_Event *event);
/* Null accepted. */
void khis_EventDestroy(Khis_Event *event);
/* Appends the event's line to the history's file (creating it) and to the
 * open history's lines. */
void khis_HistoryEventAdd(Khis_History *history, Khis_Event *event, Kerr_ErrorReport **err);
/* Removes the history of `fileName` (folder and file joined): only the file
 * "<fileName>.hist", never `fileName` itself. No history is no failure. */
void khis_HistoryDelete(const char *fileName, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
