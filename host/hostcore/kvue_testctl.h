/*
 * Test control of the viewer connection: make a connection, place markers,
 * give a layer its look-up table, make the next table query fail, and read
 * what the system did. For tests and tools only.
 */
#ifndef HOSTCORE_KVUE_TESTCTL_H
#define HOSTCORE_KVUE_TESTCTL_H

#include <stdint.h>
#include "host/hostcore/kvue.h"

#ifdef __cplusplus
extern "C" {
#endif

Kvue_Connection *ktc_VueConnectionCreate(void);
void ktc_VueConnectionDestroy(Kvue_Connection *connection);
/* A new marker; returns its id (1, 2, ...). */
int32_t ktc_VueSelectorCreate(Kvue_Connection *connection);
/* Non-zero while the marker exists. */
int32_t ktc_VueSelectorExists(Kvue_Connection *connection, int32_t selector);
/* Gives layer `layer` four tables of counts[i] entries each (copied) and the
 * 16 bytes the viewer hands out with them (null: zeros). */
void ktc_VueLayerLUTSet(Kvue_Connection *connection, int32_t layer, const int32_t counts[4],
                        const double *const tables[4], const unsigned char *viewerInfo);
/* The next kvue_LayerGetLUT on this connection fails with a report. */
void ktc_VueLayerLUTFailNext(Kvue_Connection *connection);

/* The next kvue_Open fails with a report. */
void ktc_VueOpenFailNext(void);
/* The next kvue_CreateDisplay (on any connection) fails with a report. */
void ktc_VueCreateDisplayFailNext(void);
/* The connection kvue_Open gave (null before it). */
Kvue_Connection *ktc_VueOpened(void);
/* Every command and query sent, as "target name arg ..." (target the id). */
int32_t ktc_VueLogCount(Kvue_Connection *connection);
const char *ktc_VueLogEntry(Kvue_Connection *connection, int32_t index);
void ktc_VueLogClear(Kvue_Connection *connection);
/* Displays: existence, the part and popup name a display was made in (null
 * for a free-standing one), its transform (six values, identity
 * 1 0 0 0 1 0 at creation), auto-fit and fit counts, a setting sent by
 * command ("menusetignoremap", ...) or null, the point it was scrolled to. */
int32_t ktc_VueDisplayExists(Kvue_Connection *connection, int32_t display);
void *ktc_VueDisplayPart(Kvue_Connection *connection, int32_t display);
const char *ktc_VueDisplayPopup(Kvue_Connection *connection, int32_t display);
void ktc_VueDisplayAffine(Kvue_Connection *connection, int32_t display, double coefficients[6]);
int32_t ktc_VueDisplayAutoFit(Kvue_Connection *connection, int32_t display);
int32_t ktc_VueDisplayFitCount(Kvue_Connection *connection, int32_t display);
const char *ktc_VueDisplaySetting(Kvue_Connection *connection, int32_t display, const char *name);
int32_t ktc_VueDisplayScroll(Kvue_Connection *connection, int32_t display, double *x, double *y);
/* Layers: existence, file name, display. */
int32_t ktc_VueLayerExists(Kvue_Connection *connection, int32_t layer);
const char *ktc_VueLayerFile(Kvue_Connection *connection, int32_t layer);
int32_t ktc_VueLayerDisplay(Kvue_Connection *connection, int32_t layer);
/* The table last set on a layer for a channel (null when none) and its count. */
const double *ktc_VueLayerLUTGet(Kvue_Connection *connection, int32_t layer, int32_t channel, int32_t *count);
/* Markers: position, colour, label, layer; 0 when there is no such marker. */
int32_t ktc_VueSelectorPosition(Kvue_Connection *connection, int32_t selector, double *x, double *y);
int32_t ktc_VueSelectorColor(Kvue_Connection *connection, int32_t selector, double rgb[3]);
const char *ktc_VueSelectorLabel(Kvue_Connection *connection, int32_t selector);
int32_t ktc_VueSelectorCount(Kvue_Connection *connection);
/* Links and picks. */
int32_t ktc_VueLinked(Kvue_Connection *connection, int32_t leader, int32_t follower);
int32_t ktc_VuePickExists(Kvue_Connection *connection, int32_t pick);
int32_t ktc_VuePickCoordType(Kvue_Connection *connection, int32_t pick);
int32_t ktc_VuePickCount(Kvue_Connection *connection);
/* Events as a person makes them. A click of pick `pick` at (x, y) calls its
 * callback; ending a pick tool calls its done callback. Dragging a marker
 * to (x, y) sends grab, move (after the marker moved) and release. Closing a
 * display sends event 17 to its callbacks, then destroys it. Each returns
 * the number of callbacks called, -1 for an unknown object. */
int32_t ktc_VuePickClick(Kvue_Connection *connection, int32_t pick, double x, double y);
int32_t ktc_VuePickToolEnd(Kvue_Connection *connection, int32_t pick);
int32_t ktc_VueSelectorDrag(Kvue_Connection *connection, int32_t selector, double x, double y);
int32_t ktc_VueDisplayClose(Kvue_Connection *connection, int32_t display);
/* A marker held and moved to (x, y) without being grabbed or released:
 * the marker moves, then only the move event. */
int32_t ktc_VueSelectorHeldMove(Kvue_Connection *connection, int32_t selector, double x, double y);
/* The width and height a display was made with; 0 when there is none. */
int32_t ktc_VueDisplaySize(Kvue_Connection *connection, int32_t display, int32_t *width, int32_t *height);
/* Callbacks registered on an object for an event. */
int32_t ktc_VueCallbackCount(Kvue_Connection *connection, int32_t object, int32_t event);

#ifdef __cplusplus
}
#endif

#endif
