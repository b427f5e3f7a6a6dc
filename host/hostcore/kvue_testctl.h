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

/*
 * What a display shows and a person's pointer on it. A display shows the
 * layer opened in it last: at the identity view transform the whole image
 * fitted into the display, the transform's matrix scaling it about the
 * point last scrolled to (the image's centre before any scroll), which
 * lies at the display's centre; a display that fits automatically shows
 * the whole image always. Pointer positions are image coordinates (file
 * pixels, the centre of pixel (c, r) at (c, r)).
 */
/* The display made in a dialog part (the last one), 0 when there is none. */
int32_t ktc_VueDisplayOfPart(Kvue_Connection *connection, const void *part);
/* The layer the display shows (0 and a report when it shows none or its
 * image cannot be read) and where its screen pixels lie in the image:
 * the centre of screen pixel (u, v) shows column s[0] + s[1] u + s[2] v,
 * row s[3] + s[4] u + s[5] v. */
int32_t ktc_VueDisplayView(Kvue_Connection *connection, int32_t display, double screenToImage[6],
                           Kerr_ErrorReport **err);
enum {
    KTC_POINTER_NOTHING = 0, /* nothing under the pointer took it */
    KTC_POINTER_PICK = 1,    /* the display's picks got the point */
    KTC_POINTER_GRAB = 2,    /* the marker under the pointer was picked up (grab event) */
    KTC_POINTER_RELEASE = 3, /* the marker held was put down there (move and release events) */
    KTC_POINTER_CARRY = 4    /* the marker held was carried there (move event) */
};
/* A click at (x, y) of the display: the marker held is put down there (one
 * held on another display is put down where it is, and the click goes
 * on); else every pick of the display gets the point (a pick of map
 * coordinates is refused); else the nearest marker of the display within
 * six screen pixels is picked up. -1 and a report for an unknown display,
 * one that shows no image, or a point it does not show. */
int32_t ktc_VuePointerClick(Kvue_Connection *connection, int32_t display, double x, double y, Kerr_ErrorReport **err);
/* The pointer moved to (x, y) of the display: the marker held there, if
 * any, is carried along. Refused as a click is. */
int32_t ktc_VuePointerMove(Kvue_Connection *connection, int32_t display, double x, double y, Kerr_ErrorReport **err);
/* The marker the pointer holds, 0 none. */
int32_t ktc_VuePointerHeld(Kvue_Connection *connection);
/* Writes what the display shows as an RGB PNG of the display's size: the
 * image (one layer grey, the first three of three or more as red, green
 * and blue; 8-bit values as they are, others stretched over the layer's
 * stored minimum to maximum, else over those of the pixels shown), a
 * stored reduced layer where a screen pixel covers many image pixels, the
 * display's markers as crosses in their colours with their labels, dark
 * blue-grey where no image is. The file appears whole or not at all. */
void ktc_VueDisplaySnapshot(Kvue_Connection *connection, int32_t display, const char *fileName,
                            Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
