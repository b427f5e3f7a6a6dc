/*
 * Menu bars and items found by name below a frame, and the limits of number
 * parts. Typing a number outside its limits is refused by test control, as
 * the real field would refuse it.
 */
#include "host/scriptui/koml_menu.h"
#include "host/scriptui/koml_internal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Searches depth first below `p`, never testing `p` itself. A match nested under an earlier child
// wins over a later direct child, so duplicate names resolve to the first in script-tree order.
Koml_Part *findNamed(Koml_Part *p, const std::string &name)
{
    for (Koml_Part *c : p->children) {
        if (c->name == name) return c;
        if (Koml_Part *d = findNamed(c, name)) return d;
    }
    return nullptr;
}

Koml_Part *findKind(Koml_Part *p, const std::string &kind)
{
    for (Koml_Part *c : p->children) {
        if (c->kind == kind) return c;
        if (Koml_Part *d = findKind(c, kind)) return d;
    }
    return nullptr;
}

// Changes only the item's own flag; its children and any `enable` line it carries are untouched.
// The name becomes a std::string inside the guard, so running out of room there ends as a report.
void setItem(const char *function, Koml_Part *menu, const char *name, bool enabled, Kerr_ErrorReport **err)
{
    if (!omlPartCheck(function, menu, err)) return;
    try {
        Koml_Part *item = name ? findNamed(menu, name) : nullptr;
        if (!item) {
            KERR_RAISE_AS(function, err, 2, nullptr, "No menu item %s", name ? name : "(null)");
            return;
        }
        item->enabled = enabled;
    } OML_NO_ROOM(function, err)
}

} // namespace

// Any live part will do, since the search starts from its frame; null when the frame holds no menu
// bar.
extern "C" Koml_Part *koml_FrameMenuBarGet(Koml_Part *frame)
{
    if (!omlPartLive(frame)) return nullptr;
    return findKind(omlFrameOf(frame), "menubar");
}

extern "C" void koml_MenuItemEnable(Koml_Part *menu, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    setItem(__func__, menu, name, true, err);
}

extern "C" void koml_MenuItemDisable(Koml_Part *menu, const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    setItem(__func__, menu, name, false, err);
}

// Takes (name, value) pairs closed by a null name. The name decides the type read: "max" and "min"
// need a double, so a plain 10 instead of 10.0 is undefined behaviour.
extern "C" void keui_UpdateNumberInfo(Koml_Part *part, Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    va_list ap;
    va_start(ap, err);
    try {
        for (;;) {
            const char *key = va_arg(ap, const char *);
            if (!key) break;
            if (strcmp(key, "max") == 0 || strcmp(key, "min") == 0) {
                double v = va_arg(ap, double);
                char text[40];
                snprintf(text, sizeof text, "%.17g", v); /* every bit of the limit kept */
                part->attributes[key] = text;
            } else if (strcmp(key, "notimer") == 0) {
                part->attributes[key] = std::to_string(va_arg(ap, int32_t));
            } else {
                KERR_RAISE(err, 2, nullptr, "Unknown number setting %s", key);
                // The unknown value's type can't be known, so reading stops here; pairs already
                // stored stay. Leaving by break still reaches va_end.
                break;
            }
        }
    } OML_NO_ROOM(__func__, err)
    va_end(ap);
}

// Gives -1 for a dead menu, null name or missing item. An `enable` line runs here, and its failure
// is shown and counts as 0.
extern "C" int32_t ktc_OmlMenuItemEnabled(Koml_Part *menu, const char *name)
{
    if (!omlPartLive(menu) || !name) return -1;
    Koml_Part *item = findNamed(menu, name);
    return item ? (omlPartUsable(__func__, item, nullptr) ? 1 : 0) : -1;
}

static double attributeNumber(Koml_Part *part, const char *key, double fallback)
{
    if (!omlPartLive(part)) return fallback;
    auto it = part->attributes.find(key);
    return it == part->attributes.end() ? fallback : strtod(it->second.c_str(), nullptr);
}

// With no limit set the bound is infinite, so every finite number passes.
extern "C" double ktc_OmlNumberMax(Koml_Part *part) { return attributeNumber(part, "max", HUGE_VAL); }
extern "C" double ktc_OmlNumberMin(Koml_Part *part) { return attributeNumber(part, "min", -HUGE_VAL); }
extern "C" int32_t ktc_OmlNumberNoTimer(Koml_Part *part) { return (int32_t)attributeNumber(part, "notimer", 0); }
