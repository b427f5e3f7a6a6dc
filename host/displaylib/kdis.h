/*
 * The display library: viewer displays placed inside parts of dialog
 * frames, on the viewer connection of kvue.h. The library's own script
 * (e.g. rc_viewer.oml, found on the script search path) provides the popup
 * menus that displays carry.
 */
#ifndef DISPLAYLIB_KDIS_H
#define DISPLAYLIB_KDIS_H

#include <stdint.h>
#include "host/hostcore/kvue.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses the library's script (its frames hold the popup menus) and returns
 * the process's viewer connection (kvue_Open). A script that is missing or
 * malformed, or a connection that fails: null and a report. */
Kvue_Connection *kdis_InitWithScript(const char *script, Kerr_ErrorReport **err);
/* A display inside `part` (a "viewer" part of `frame`'s dialog) carrying the
 * popup menu `popup` of the library's script, sized to the part (512 x 512
 * when the part has no size). Returns the display id, or 0 and a report
 * (null connection, a part that is not a live viewer part, a popup the
 * script lacks, kdis_InitWithScript not called). */
int32_t kdis_CreateDisplayWithPopupFromPart(Kvue_Connection *connection, Koml_Part *part, Koml_Part *frame,
                                            const char *popup, Kerr_ErrorReport **err);

/* Test control: the popup menus the script gave; a popup's items (names in
 * script order); a person choosing the item `item` of the popup menu that
 * `display` carries: the item's viewer command runs on that display
 * (kvue_ApplicationFunctionCommand). An unknown display, popup or item, or
 * a command that fails: a report. */
int32_t ktc_DisPopupKnown(const char *popup);
int32_t ktc_DisPopupItemCount(const char *popup);
const char *ktc_DisPopupItem(const char *popup, int32_t index);
/* The title a person reads on that item. */
const char *ktc_DisPopupItemTitle(const char *popup, int32_t index);
void ktc_DisPopupChoose(Kvue_Connection *connection, int32_t display, const char *item, Kerr_ErrorReport **err);

/*
 * Test control: a person's pointer on a viewer part of a dialog (the
 * display made in it on the process's viewer connection), in image
 * coordinates, as the viewer delivers it (ktc_VuePointerClick and
 * ktc_VuePointerMove of kvue_testctl.h). Refused with a report, nothing
 * done: a part a person cannot use now (its frame not shown, it or a part
 * above it hidden or disabled, a modal frame of another up), a part that
 * is no viewer, a viewer without a display, a point the display does not
 * show. A click and a move return the KTC_POINTER_* outcome, -1 when
 * refused.
 */
int32_t ktc_DisViewerClick(Koml_Part *viewer, double x, double y, Kerr_ErrorReport **err);
int32_t ktc_DisViewerMove(Koml_Part *viewer, double x, double y, Kerr_ErrorReport **err);
/* The item of the viewer's popup menu named `item` (its name or the title
 * a person reads) chosen, as ktc_DisPopupChoose does; refused as a click. */
void ktc_DisViewerPopup(Koml_Part *viewer, const char *item, Kerr_ErrorReport **err);
/* Writes what the viewer shows as a PNG file (ktc_VueDisplaySnapshot) and
 * gives where its screen pixels lie in the image (ktc_VueDisplayView);
 * the frame must be shown and the viewer not hidden. */
void ktc_DisViewerSnapshot(Koml_Part *viewer, const char *fileName, double screenToImage[6], Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
