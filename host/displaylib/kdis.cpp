/*
 * Displays inside dialog parts. The library's script is parsed once per
 * call of kdis_InitWithScript, only to learn its popup menus (its frames are
 * freed at once; the script binds no commands). Displays are made on the
 * viewer connection and told which part and popup they sit in.
 */
#include "host/displaylib/kdis.h"

#include "host/hostcore/kvue_internal.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/scriptui/koml_internal.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {
/* popup menu name -> its items (name, viewer command line) in script order */
std::map<std::string, std::vector<std::pair<std::string, std::string>>> popups;
/* popup menu name -> its items' titles, in the same order */
std::map<std::string, std::vector<std::string>> popupTitles;
// Turns true only once the script has parsed and the connection is open, and is not reset by a
// later failed init; kdis_CreateDisplayWithPopupFromPart refuses to run before that.
bool initialised = false;

// Walks the part tree depth first and copies each menu's strings into the two maps, so that the
// lookups below still work after kdis_InitWithScript has freed the parts.
void collectMenus(const Koml_Part *p)
{
    if (p->kind == "menu") {
        auto &items = popups[p->name];
        auto &titles = popupTitles[p->name];
        // A menu name met again, in this script or at a later init, replaces the earlier items
        // instead of adding to them. Menus that a later script lacks stay in the maps.
        items.clear();
        titles.clear();
        for (const Koml_Part *c : p->children)
            if (c->kind == "item") {
                // Both lists grow together, so one index gives the name and the title of the same
                // item in ktc_DisPopupItem and ktc_DisPopupItemTitle.
                items.emplace_back(c->name, c->command);
                titles.push_back(c->title);
            }
    }
    for (const Koml_Part *c : p->children) collectMenus(c);
}
}

// The menus are stored before the connection is opened, so a failed connection leaves them known
// to the ktc_DisPopup functions.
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
    // Either argument may sit anywhere in its dialog, since both are resolved to their frames
    // first. A null frame, or one no longer live, skips the comparison.
    if (frame && omlPartLive(frame) && omlFrameOf(part) != omlFrameOf(frame)) {
        KERR_RAISE(err, 2, nullptr, "%s is not a part of frame %s", part->name.c_str(), frame->name.c_str());
        return 0;
    }
    // Tested before the display is made, so that a refusal leaves none behind. Null is tested
    // first because the map lookup would build a std::string from it.
    if (!popup || !popups.count(popup)) {
        KERR_RAISE(err, 2, nullptr, "The viewer script has no popup menu %s", popup ? popup : "(null)");
        return 0;
    }
    // Each side falls back on its own: a part 200 wide without a height gives 200 x 512.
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

extern "C" int32_t ktc_DisPopupItemCount(const char *popup)
{
    // A null name goes straight to end(), the same answer as an unknown menu, and so counts 0
    // items.
    auto it = popup ? popups.find(popup) : popups.end();
    return it == popups.end() ? 0 : (int32_t)it->second.size();
}

extern "C" const char *ktc_DisPopupItem(const char *popup, int32_t index)
{
    auto it = popup ? popups.find(popup) : popups.end();
    if (it == popups.end() || index < 0 || index >= (int32_t)it->second.size()) return nullptr;
    // The pointer leads into the stored string and holds until collectMenus clears this menu at
    // another init.
    return it->second[(size_t)index].first.c_str();
}

extern "C" void ktc_DisPopupChoose(Kvue_Connection *connection, int32_t display, const char *item, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    const char *popup = ktc_VueDisplayPopup(connection, display);
    auto menu = popup ? popups.find(popup) : popups.end();
    if (menu == popups.end()) {
        KERR_RAISE(err, 2, nullptr, "Display %d carries no popup menu", (int)display);
        return;
    }
    const std::string *command = nullptr;
    // The loop runs to the end, so of two items with the same name the later one wins; a null item
    // matches none.
    for (const auto &i : menu->second)
        if (item && i.first == item) command = &i.second;
    if (!command) {
        KERR_RAISE(err, 2, nullptr, "The popup menu %s has no item %s", popup, item ? item : "(null)");
        return;
    }
    std::vector<std::string> words;
    size_t at = 0;
    // Cuts the command line at blanks; a run of blanks gives no empty word. For "a  b" the second
    // blank is found at its own start, so nothing is pushed and the scan steps on to "b".
    while (at < command->size()) {
        size_t blank = command->find(' ', at);
        if (blank == std::string::npos) blank = command->size();
        if (blank > at) words.push_back(command->substr(at, blank - at));
        at = blank + 1;
    }
    // Three is the size of w below, which the copy loop fills without a further check.
    if (words.empty() || words.size() > 3) {
        KERR_RAISE(err, 2, nullptr, "The popup item %s runs no viewer command", item);
        return;
    }
    Kerr_ErrorReport *local = nullptr;
    // Unused places stay null and so end the argument list early: a command of one word passes
    // w[0] and stops at w[1]. The pointers borrow from words, which must live through the call.
    const char *w[3] = {nullptr, nullptr, nullptr};
    for (size_t i = 0; i < words.size(); ++i) w[i] = words[i].c_str();
    kvue_ApplicationFunctionCommand(connection, display, &local, w[0], w[1], w[2], (char *)nullptr);
    if (local) KERR_RAISE(err, 0, local, "The popup item %s failed", item);
}

extern "C" const char *ktc_DisPopupItemTitle(const char *popup, int32_t index)
{
    auto it = popup ? popupTitles.find(popup) : popupTitles.end();
    if (it == popupTitles.end() || index < 0 || index >= (int32_t)it->second.size()) return nullptr;
    return it->second[(size_t)index].c_str();
}
