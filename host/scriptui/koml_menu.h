/*
 * Menus of frames: a frame's menu bar and its items, enabled and disabled by
 * name; number parts' limits.
 */
#ifndef SCRIPTUI_KOML_MENU_H
#define SCRIPTUI_KOML_MENU_H

#include <stdint.h>
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The frame's menu bar (its first "menubar" part), null when it has none. */
Koml_Part *koml_FrameMenuBarGet(Koml_Part *frame);
/* Enables or disables the menu item, menu or icon named `name` anywhere
 * below `menu` (a menu bar, a menu or a frame). Not found: a report. */
void koml_MenuItemEnable(Koml_Part *menu, const char *name, Kerr_ErrorReport **err);
void koml_MenuItemDisable(Koml_Part *menu, const char *name, Kerr_ErrorReport **err);

/* Settings of a number part as (name, value) pairs closed by a null name:
 * "max" and "min" (double) bound what a person may type; "notimer" (int32)
 * non-zero makes typing take effect at once instead of after a pause. */
void keui_UpdateNumberInfo(Koml_Part *part, Kerr_ErrorReport **err, ...);

/* Test control: 1 when the item named `name` below `menu` is enabled, 0
 * when disabled, -1 when there is none. */
int32_t ktc_OmlMenuItemEnabled(Koml_Part *menu, const char *name);
/* A number part's limits and its "notimer" setting. */
double ktc_OmlNumberMax(Koml_Part *part);
double ktc_OmlNumberMin(Koml_Part *part);
int32_t ktc_OmlNumberNoTimer(Koml_Part *part);

#ifdef __cplusplus
}
#endif

#endif
