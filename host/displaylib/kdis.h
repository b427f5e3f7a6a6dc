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
void ktc_DisPopupChoose(Kvue_Connection *connection, int32_t display, const char *item, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
