/*
 * Parts that show an item set (option menus, popup lists): replacing the
 * set and showing it.
 */
#ifndef SCRIPTUI_KOML_ITEMS_H
#define SCRIPTUI_KOML_ITEMS_H

#include "host/scriptui/keci.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the part `set`, which it takes over (its old set is freed); the
 * shown items change at koml_PopupListReplace. A null part is reported and
 * the set freed. */
void koml_PopupListReplaceSet(Koml_Part *part, Keci_ItemSet *set, Kerr_ErrorReport **err);
/* Shows the part's set: the items become the members' texts (numbers as
 * %g), the first is chosen and becomes the value (no items: value ""). */
void koml_PopupListReplace(Koml_Part *part, Kerr_ErrorReport **err);
/* Both at once: the part takes `set`, shows it and chooses its first member
 * as the value. */
void koml_SetValue(Koml_Part *part, Keci_ItemSet *set, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
