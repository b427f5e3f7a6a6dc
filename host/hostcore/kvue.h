/*
 * The connection to the image viewer: markers (selectors) placed on viewer
 * layers and the colour look-up tables of a layer. Headless, the viewer is a
 * record that test control fills (kvue_testctl.h).
 */
#ifndef HOSTCORE_KVUE_H
#define HOSTCORE_KVUE_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kvue_Connection Kvue_Connection;

/* Removes marker `selector` (an id above 0 that the viewer gave) from the
 * viewer. A null connection or an unknown id is reported. */
void kvue_SelectorDestroy(Kvue_Connection *connection, int32_t selector, Kerr_ErrorReport **err);

/* The colour look-up table of layer `layer` (the viewer's layer id): for each
 * of the four channels a new toolkit-heap array of counts[i] doubles (null
 * when counts[i] is 0), which the caller frees, and 16 bytes of the viewer's
 * own into `viewerInfo`, to be handed back unchanged. A null connection or
 * an unknown layer is reported; after a failure the outputs hold whatever
 * they held before the call. */
void kvue_LayerGetLUT(Kvue_Connection *connection, int32_t layer, double **table0, double **table1,
                      double **table2, double **table3, int32_t counts[4], void *viewerInfo,
                      Kerr_ErrorReport **err);

/*
 * Objects of a connection (displays, layers, markers, picks, links) are
 * int32 ids above 0 drawn from one counter, so that an id never names two
 * objects. Every call reports a null connection or an unknown id.
 */

/* A viewer callback: (connection, object id, call data, event, client data,
 * error report) -> a code the viewer records. Display event 17: the display
 * is being closed (call data null). Marker events 0 grabbed, 1 released,
 * 2 moved: call data is the marker's position, two doubles (column, row).
 * A pick: call data is a 2 x 1 array of doubles (column in row 0, row in
 * row 1) in the pick's coordinate type. */
typedef int32_t (*Kvue_Callback)(Kvue_Connection *connection, int32_t object, void *callData, int32_t event,
                                 void *clientData, Kerr_ErrorReport **err);
/* Called when a pick tool ends. */
typedef int32_t (*Kvue_PickDoneCallback)(void *clientData, Kerr_ErrorReport **err);

enum { KVUE_EVENT_GRAB = 0, KVUE_EVENT_RELEASE = 1, KVUE_EVENT_MOVE = 2, KVUE_EVENT_CLOSE = 17 };

/* Says that the caller is the viewer application itself (recorded). */
void kvue_ThisIsTheViewer(int32_t flag);
/* A connection to the viewer named `name`; null and a report when the
 * viewer cannot be reached (test control can make it fail). Connections
 * live for the process. */
Kvue_Connection *kvue_Open(const char *name, Kerr_ErrorReport **err);
/* A free-standing display window at (x, y) of width x height; its id, or 0
 * and a report. */
int32_t kvue_CreateDisplay(Kvue_Connection *connection, int32_t x, int32_t y, int32_t width, int32_t height,
                           Kerr_ErrorReport **err);
/* Destroys a display with its layers, picks and links (no close callback). */
void kvue_DestroyDisplay(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err);
/*
 * A viewer command addressed to a display or a layer, with text arguments
 * closed by a null pointer; every command is logged. The viewer knows
 * "kdis_menuscrolltowithlayer" (layer; coordinate word "file" or "map", x,
 * y: the layer's display scrolls there), "menusetignoremap",
 * "kdis_menushowscrollbars", "MenuSetCrossHairLinkBox", "kdis_setvirtualroam"
 * (display; one word, recorded as the display's setting). Another name or a
 * bad argument is reported (and still logged).
 */
void kvue_ApplicationFunctionCommand(Kvue_Connection *connection, int32_t target, Kerr_ErrorReport **err, ...);
/* A viewer query, arguments as for a command; returns a new string list
 * (the caller frees it). "kdis_MenuOpenLayer" with "raster" and an image
 * file name opens the file as a layer of the display and answers its layer
 * id; a missing file is reported (null). */
Kstr_StringList *kvue_ApplicationFunctionQuery(Kvue_Connection *connection, int32_t target, Kerr_ErrorReport **err,
                                               ...);
/* Callbacks per object and event; removing takes the registrations of that
 * callback and client data. */
void kvue_AddCallback(Kvue_Connection *connection, int32_t object, int32_t event, Kvue_Callback callback,
                      void *clientData, Kerr_ErrorReport **err);
void kvue_RemoveCallback(Kvue_Connection *connection, int32_t object, int32_t event, Kvue_Callback callback,
                         void *clientData, Kerr_ErrorReport **err);
/* Fits the display's view to its frame once, or at every change. */
void kvue_FitToFrame(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err);
void kvue_DisplayEnableAutoFit(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err);
void kvue_DisplayDisableAutoFit(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err);
/* The display's view transform: rows (coefficient of x, coefficient of y,
 * constant) for x then y, so (4, 0, 0, 0, 4, 0) is a fourfold scale;
 * `flag` recorded. */
void kvue_SetAffineTransform(Kvue_Connection *connection, int32_t display, const double coefficients[6], int32_t flag,
                             Kerr_ErrorReport **err);
/* Makes `follower` follow `leader`'s view; returns the link id or 0. */
int32_t kvue_LinkCreate(Kvue_Connection *connection, int32_t leader, int32_t follower, Kerr_ErrorReport **err);
/* Closes a layer without saving (its markers and picks go with it); an
 * unknown layer does nothing. */
void kvue_CloseLayerNoSave(Kvue_Connection *connection, int32_t layer);
/* A pick on a layer of a display: each click calls `callback` with the
 * point; a pick tool also calls `done` when it ends. Id or 0. */
int32_t kvue_PickCreate(Kvue_Connection *connection, int32_t display, int32_t layer, int32_t flag,
                        Kvue_Callback callback, void *clientData, Kerr_ErrorReport **err);
int32_t kvue_PickToolCreate(Kvue_Connection *connection, int32_t display, int32_t layer, int32_t flag,
                            Kvue_Callback callback, void *clientData, Kvue_PickDoneCallback done,
                            Kerr_ErrorReport **err);
/* Coordinate type of the picked points (1 file pixels, 0 map). */
void kvue_PickSetCoordType(Kvue_Connection *connection, int32_t pick, int32_t type, Kerr_ErrorReport **err);
void kvue_PickDestroy(Kvue_Connection *connection, int32_t pick, Kerr_ErrorReport **err);
/* A marker on a layer of a display at (x, y) in coordinate type
 * `coordType` (1 file pixels), with a label, a style, a second label (the
 * tip), an icon name and a flag (recorded). Id or 0. */
int32_t kvue_SelectorCreateAlt(Kvue_Connection *connection, int32_t display, int32_t layer, const char *label,
                               int32_t style, int32_t coordType, double x, double y, const char *tip,
                               const char *icon, int32_t flag, Kerr_ErrorReport **err);
/* Colour on 0..255. */
void kvue_SelectorSetColor(Kvue_Connection *connection, int32_t selector, double red, double green, double blue,
                           Kerr_ErrorReport **err);
void kvue_SelectorMove(Kvue_Connection *connection, int32_t selector, int32_t coordType, double x, double y,
                       Kerr_ErrorReport **err);
/* Gives layer `layer` new tables (counts[i] doubles each, null for a count
 * of 0) with `flag`; `lutInfo` is a block that begins with the four int32
 * counts and then the 16 viewer bytes of kvue_LayerGetLUT. The tables are
 * copied. */
void kvue_LayerSetLUT(Kvue_Connection *connection, int32_t layer, int32_t flag, const double *table0,
                      const double *table1, const double *table2, const double *table3, const void *lutInfo,
                      Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
