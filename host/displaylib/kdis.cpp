/*
 * Displays inside dialog parts. The library's script is parsed once per
 * call of kdis_InitWithScript, only to learn its popup menus (its frames are
 * freed at once; the script binds no commands). Displays are made on the
 * viewer connection and told which part and popup they sit in.
 */
#include "host/displaylib/kdis.h"

#include "host/hostcore/kvue_internal.h"
#include "host/scriptui/koml_internal.h"

#include <set>
#include <string>

namespace {
std::set<std::string> popups;
bool initialised = false;

void collectMenus(const Koml_Part *p)
{
    if (p->kind == "menu") popups.insert(p->name);
    for (const Koml_Part *c : p->children) collectMenus(c);
}
}

extern "C" Kvue_Connection *kdis_InitWithScript(const char *script, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kerr_ErrorReport *local = nullptr;
    Koml_ParseResult *parsed = koml_ParseVa(nullptr, script, nullptr, &local, KOML_BIND_END);
    if (local || !parsed) {
        KERR_RAISE(err, 2, local, "Cannot read the viewer script %s", script ? script : "(null)");
        return nullptr;
    }
    for (const Koml_Part *f : parsed->frames) collectMenus(f);
    koml_ParseResultFree(parsed);
    Kvue_Connection *connection = kvue_Open("viewer", &local);
    if (local || !connection) {
        KERR_RAISE(err, 2, local, "Cannot connect to the viewer");
        return nullptr;
    }
    initialised = true;
    return connection;
}

extern "C" int32_t kdis_CreateDisplayWithPopupFromPart(Kvue_Connection *connection, Koml_Part *part, Koml_Part *frame,
                                                       const char *popup, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connection) {
        KERR_RAISE(err, 2, nullptr, "No viewer connection");
        return 0;
    }
    if (!initialised) {
        KERR_RAISE(err, 2, nullptr, "The display library has no script (kdis_InitWithScript)");
        return 0;
    }
    if (!omlPartCheck(__func__, part, err)) return 0;
    if (part->kind != "viewer") {
        KERR_RAISE(err, 2, nullptr, "%s is not a viewer part", part->name.c_str());
        return 0;
    }
    if (frame && omlPartLive(frame) && omlFrameOf(part) != omlFrameOf(frame)) {
        KERR_RAISE(err, 2, nullptr, "%s is not a part of frame %s", part->name.c_str(), frame->name.c_str());
        return 0;
    }
    if (!popup || !popups.count(popup)) {
        KERR_RAISE(err, 2, nullptr, "The viewer script has no popup menu %s", popup ? popup : "(null)");
        return 0;
    }
    int32_t width = part->geometry[2] > 0 ? part->geometry[2] : 512;
    int32_t height = part->geometry[3] > 0 ? part->geometry[3] : 512;
    Kerr_ErrorReport *local = nullptr;
    int32_t display = kvue_CreateDisplay(connection, part->geometry[0], part->geometry[1], width, height, &local);
    if (local || !display) {
        KERR_RAISE(err, 2, local, "Cannot make a display in %s", part->name.c_str());
        return 0;
    }
    kvueDisplayPlace(connection, display, part, popup);
    return display;
}

extern "C" int32_t ktc_DisPopupKnown(const char *popup) { return popup && popups.count(popup) ? 1 : 0; }
