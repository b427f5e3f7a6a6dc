/*
 * Headless viewer connection. Owns the connection records: displays (with
 * the part they sit in, their transform and settings), layers opened from
 * image files, markers, picks, links, per-layer look-up tables, callbacks
 * per object and event, and a log of every command and query. Hands out
 * only heap copies of tables, never its own storage. Ids of all objects of
 * a connection come from one counter, so they never collide.
 */
#include "host/hostcore/kvue.h"
#include "host/hostcore/kvue_internal.h"
#include "host/hostcore/kvue_state.h"
#include "host/hostcore/kvue_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace kvuestate;

namespace {

// Plays the viewer in memory: the kvue_ functions change the records of a Kvue_Connection, and the
// ktc_ functions arm failures, read records back and act out clicks, drags and closing. Work
// starts with kvue_Open, which shares the one connection held here; displays come next, then
// layers opened into them, then markers and picks on a layer. Callbacks registered on displays and
// markers run through `fire`, while a pick carries its own. Public functions that take a report
// clear it before anything else and raise one on failure.
Kvue_Connection *opened = nullptr;
// Armed by ktc_VueOpenFailNext and cleared by the kvue_Open call that fails, so one arming gives
// one failure.
bool failNextOpen = false;
// Works like failNextOpen for kvue_CreateDisplay, but is looked at only after the size check: a
// call refused for its size leaves it armed.
bool failNextDisplay = false;
int32_t theViewerFlag = 0;

// `function` is the name of the public function, passed down so that the report is raised under
// that name and not the helper's.
bool connectionCheck(const char *function, Kvue_Connection *c, Kerr_ErrorReport **err)
{
    if (!c) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No viewer connection");
        return false;
    }
    return true;
}

// Null means the report has already been raised, so callers just return. The pointer leads into
// the map and stays good until this display is erased; adding other displays does not move it.
Display *displayOf(const char *function, Kvue_Connection *c, int32_t id, Kerr_ErrorReport **err)
{
    if (!connectionCheck(function, c, err)) return nullptr;
    auto it = c->displays.find(id);
    if (it == c->displays.end()) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No display %d in the viewer", (int)id);
        return nullptr;
    }
    return &it->second;
}

// Reads pointers until the first null, so the caller's list must end with a null pointer; a plain
// int 0 need not have a pointer's width. After the return `ap` is used up and the caller may only
// va_end it.
std::vector<std::string> argumentList(va_list ap)
{
    std::vector<std::string> args;
    for (;;) {
        const char *a = va_arg(ap, const char *);
        if (!a) break;
        args.push_back(a);
    }
    return args;
}

// One line per call, the target and then the words: target 7 with "kdis_zoomin" gives "7
// kdis_zoomin". Words are not quoted, so a file name with blanks cannot be told from several
// words.
void logCall(Kvue_Connection *c, int32_t target, const std::vector<std::string> &args)
{
    std::string line = std::to_string(target);
    for (const std::string &a : args) line += " " + a;
    c->log.push_back(line);
}

/* The display a command is addressed to: a display id, or a layer's. */
int32_t displayOfTarget(Kvue_Connection *c, int32_t target)
{
    // One id counter serves displays and layers, so an id cannot match both. The caller reads 0 as
    // "not found", so no display may carry the id 0.
    if (c->displays.count(target)) return target;
    auto layer = c->opened.find(target);
    return layer == c->opened.end() ? 0 : layer->second.display;
}

void dropCallbacks(Kvue_Connection *c, int32_t object);

// Markers and picks refer to their layer by id only, so those naming this layer are removed with
// it. An unknown layer changes nothing in the layer map and raises no report.
void dropLayer(Kvue_Connection *c, int32_t layer)
{
    c->opened.erase(layer);
    for (auto it = c->markers.begin(); it != c->markers.end();) {
        if (it->second.layer == layer) {
            // The marker's id is read from `it`, so the selector entry and the callbacks have to
            // go before the erase below. That erase returns the next position, which is why the
            // loop header does not advance.
            c->selectors.erase(it->first);
            dropCallbacks(c, it->first);
            it = c->markers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = c->picks.begin(); it != c->picks.end();) it = it->second.layer == layer ? c->picks.erase(it) : ++it;
}

// Runs the callbacks for one object and event in the order of registration and returns how many
// were called. A report raised by a callback is deleted after its call, so it neither reaches the
// caller nor stops the remaining callbacks.
int32_t fire(Kvue_Connection *c, int32_t object, int32_t event, void *callData)
{
    // Matching registrations are copied first because a callback may add or remove callbacks,
    // which would upset a loop over the live vector. One removed during the round is therefore
    // still called, and one added waits for the next event.
    std::vector<Registration> calls;
    for (const Registration &r : c->callbacks)
        if (r.object == object && r.event == event) calls.push_back(r);
    for (const Registration &r : calls) {
        Kerr_ErrorReport *report = nullptr;
        r.callback(c, object, callData, event, r.clientData, &report);
        kerr_DeleteErrorReportEx(&report);
    }
    return (int32_t)calls.size();
}

/* Scrolls a display and, through its links, every display that follows
 * it (each once, so that a ring of links ends). */
void scrollFollowing(Kvue_Connection *c, int32_t display, double x, double y)
{
    // With links 1 to 2 and 2 to 1, scrolling 1 queues 2, and 2 queues 1 again; 1 is already in
    // `done`, so the walk ends after two displays. Each display reached gets the same x and y,
    // with no offset between leader and follower.
    std::set<int32_t> done;
    std::vector<int32_t> pending = {display};
    while (!pending.empty()) {
        int32_t d = pending.back();
        pending.pop_back();
        // The test for the display must come before the [] below, which would create a missing
        // display.
        if (!done.insert(d).second || !c->displays.count(d)) continue;
        Display &shown = c->displays[d];
        shown.scrolled = true;
        shown.scrollX = x;
        shown.scrollY = y;
        for (const auto &link : c->links)
            if (link.second.first == d) pending.push_back(link.second.second);
    }
}

/* Forgets the callbacks registered on an object that is gone. */
void dropCallbacks(Kvue_Connection *c, int32_t object)
{
    // Building a new vector keeps the remaining registrations in order, and `fire` calls them in
    // that order.
    std::vector<Registration> kept;
    for (const Registration &r : c->callbacks)
        if (r.object != object) kept.push_back(r);
    c->callbacks.swap(kept);
}

bool fileExists(const std::string &path)
{
    struct stat st;
    // Only a regular file counts, so a folder is refused; stat follows a symbolic link to its
    // target.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Makes `fire` callable from outside the unnamed namespace. The connection is not checked here, so
// it must not be null.
int32_t kvueFire(Kvue_Connection *connection, int32_t object, int32_t event, void *callData)
{
    return fire(connection, object, event, callData);
}

// An unknown display or null connection is passed over without a report. The popup text is copied,
// but `part` is kept as a bare pointer and never freed here. A null popup becomes "", which
// ktc_VueDisplayPopup returns as long as a part is set.
extern "C" void kvueDisplayPlace(Kvue_Connection *connection, int32_t display, void *part, const char *popup)
{
    if (!connection) return;
    auto it = connection->displays.find(display);
    if (it == connection->displays.end()) return;
    it->second.part = part;
    it->second.popup = popup ? popup : "";
}

extern "C" void kvue_SelectorDestroy(Kvue_Connection *connection, int32_t selector, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connection) {
        KERR_RAISE(err, 2, nullptr, "No viewer connection");
        return;
    }
    connection->markers.erase(selector);
    dropCallbacks(connection, selector);
    // The selector set decides whether the id existed, not the marker map: ktc_VueSelectorCreate
    // makes selectors that have no marker, and destroying one of those must succeed.
    if (connection->selectors.erase(selector) == 0) KERR_RAISE(err, 2, nullptr, "No selector %d in the viewer", (int)selector);
}

// Hands out heap copies of a layer's tables, which the caller must free. Tables are looked up in
// `layers`, apart from the layers opened from files, so a newly opened layer is reported as
// missing until kvue_LayerSetLUT or ktc_VueLayerLUTSet has given it a table.
extern "C" void kvue_LayerGetLUT(Kvue_Connection *connection, int32_t layer, double **table0, double **table1,
                                 double **table2, double **table3, int32_t counts[4], void *viewerInfo,
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connection) {
        KERR_RAISE(err, 2, nullptr, "No viewer connection");
        return;
    }
    // Cleared before the lookup, so the armed failure is spent even when the layer does not exist.
    if (connection->failNextLUT) {
        connection->failNextLUT = false;
        KERR_RAISE(err, 2, nullptr, "The viewer did not answer the table query of layer %d", (int)layer);
        return;
    }
    auto found = connection->layers.find(layer);
    if (found == connection->layers.end()) {
        KERR_RAISE(err, 2, nullptr, "No layer %d in the viewer", (int)layer);
        return;
    }
    const LayerLUT &lut = found->second;
    // All four copies are made before an output is written, so a failure leaves the caller's
    // variables as they were. A channel without entries keeps its null and is handed out as null.
    double *made[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int c = 0; c < 4; c++) {
        if (lut.counts[c] <= 0) continue;
        made[c] = (double *)kmsc_HeapMalloc(sizeof(double) * (size_t)lut.counts[c]);
        if (!made[c]) {
            // When channel 2 cannot be allocated, channels 0 and 1 are released; either may be
            // null if it had no entries.
            for (int k = 0; k < c; k++) kmsc_HeapFree(made[k]);
            KERR_RAISE(err, 2, nullptr, "Out of memory for the look-up table of layer %d", (int)layer);
            return;
        }
        memcpy(made[c], lut.tables[c].data(), sizeof(double) * (size_t)lut.counts[c]);
    }
    double **outs[4] = {table0, table1, table2, table3};
    for (int c = 0; c < 4; c++) {
        // A caller may pass null for a table it does not want; that copy has no owner and is freed
        // at once. Its count is still written.
        if (outs[c]) *outs[c] = made[c];
        else kmsc_HeapFree(made[c]);
        if (counts) counts[c] = lut.counts[c];
    }
    // The caller's block must have room for the whole of `info`; no size is passed to check it
    // against.
    if (viewerInfo) memcpy(viewerInfo, lut.info, sizeof lut.info);
}

extern "C" void kvue_ThisIsTheViewer(int32_t flag) { theViewerFlag = flag; }

// The name appears only in the failure message and does not select a connection: two calls with
// different names return the same one.
extern "C" Kvue_Connection *kvue_Open(const char *name, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (failNextOpen) {
        failNextOpen = false;
        KERR_RAISE(err, 2, nullptr, "Cannot connect to the viewer %s", name ? name : "(null)");
        return nullptr;
    }
    // Made on first use and kept until ktc_VueConnectionDestroy is given it, after which the next
    // call makes a new one.
    if (!opened) opened = new Kvue_Connection();
    return opened;
}

// Returns the new display's id, or 0 after a report. Both sides must be at least 1 pixel, and only
// the size is recorded.
extern "C" int32_t kvue_CreateDisplay(Kvue_Connection *connection, int32_t x, int32_t y, int32_t width, int32_t height,
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return 0;
    if (width <= 0 || height <= 0) {
        KERR_RAISE(err, 2, nullptr, "A display of %d x %d pixels", (int)width, (int)height);
        return 0;
    }
    if (failNextDisplay) {
        failNextDisplay = false;
        KERR_RAISE(err, 2, nullptr, "The viewer cannot make a display");
        return 0;
    }
    int32_t id = connection->nextId++;
    connection->displays[id] = Display();
    connection->displays[id].width = width;
    connection->displays[id].height = height;
    return id;
}

// Takes down what hangs on the display before the display itself: its layers with their markers
// and picks, the remaining picks, the links and the callbacks. It does not fire a callback, so the
// close event has to be sent beforehand, as ktc_VueDisplayClose does.
extern "C" void kvue_DestroyDisplay(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!displayOf(__func__, connection, display, err)) return;
    // The ids are gathered first because dropLayer erases from `opened`, which would break a loop
    // running over that same map.
    std::vector<int32_t> layers;
    for (const auto &l : connection->opened)
        if (l.second.display == display) layers.push_back(l.first);
    for (int32_t l : layers) dropLayer(connection, l);
    // makePick does not require the layer to sit in the pick's display, so a pick here may use
    // another display's layer and survive the dropLayer calls above.
    for (auto it = connection->picks.begin(); it != connection->picks.end();)
        it = it->second.display == display ? connection->picks.erase(it) : ++it;
    // A link goes when the display is at either end, leader or follower.
    for (auto it = connection->links.begin(); it != connection->links.end();)
        it = it->second.first == display || it->second.second == display ? connection->links.erase(it) : ++it;
    std::vector<Registration> kept;
    for (const Registration &r : connection->callbacks)
        if (r.object != display) kept.push_back(r);
    connection->callbacks.swap(kept);
    connection->displays.erase(display);
}

// Takes the command name and its arguments as text, ended by a null pointer. The scroll command is
// handled first because its target must be a layer; the others accept a display or a layer, which
// stands for the display it was opened in.
extern "C" void kvue_ApplicationFunctionCommand(Kvue_Connection *connection, int32_t target, Kerr_ErrorReport **err,
                                                ...)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    va_list ap;
    va_start(ap, err);
    std::vector<std::string> args = argumentList(ap);
    va_end(ap);
    // Logged before any check, so refused commands are in the log too; a call without words logs
    // just its target.
    logCall(connection, target, args);
    if (args.empty()) {
        KERR_RAISE(err, 2, nullptr, "A viewer command without a name");
        return;
    }
    const std::string &name = args[0];
    if (name == "kdis_menuscrolltowithlayer") {
        auto layer = connection->opened.find(target);
        if (layer == connection->opened.end()) {
            KERR_RAISE(err, 2, nullptr, "No layer %d in the viewer", (int)target);
            return;
        }
        char *endX = nullptr, *endY = nullptr;
        // The name counts as a word, so a full command has 4: name, "file" or "map", x and y. The
        // size is tested first, which keeps the indexing that follows in range. The coordinate
        // word is only checked; x and y are stored as given for both.
        if (args.size() != 4 || (args[1] != "file" && args[1] != "map")) {
            KERR_RAISE(err, 2, nullptr, "kdis_menuscrolltowithlayer takes a coordinate word and x, y");
            return;
        }
        double x = strtod(args[2].c_str(), &endX), y = strtod(args[3].c_str(), &endY);
        // strtod stops at the first character it cannot use, so "12px" leaves `endX` at "p" and is
        // refused. An empty text leaves the end at the terminator, hence its own test.
        if (*endX || *endY || args[2].empty() || args[3].empty()) {
            KERR_RAISE(err, 2, nullptr, "kdis_menuscrolltowithlayer: \"%s\", \"%s\" are not numbers", args[2].c_str(),
                       args[3].c_str());
            return;
        }
        scrollFollowing(connection, layer->second.display, x, y);
        return;
    }
    // The two sets decide both which names are known and how many words they take. A new name must
    // be put in one of them, and a new view also needs its own branch below, or it would act as a
    // zoom out.
    static const std::set<std::string> views = {"kdis_fit", "kdis_zoomin", "kdis_zoomout"};
    static const std::set<std::string> settings = {"menusetignoremap", "kdis_menushowscrollbars",
                                                   "MenuSetCrossHairLinkBox", "kdis_setvirtualroam"};
    if (!views.count(name) && !settings.count(name)) {
        KERR_RAISE(err, 2, nullptr, "Unknown viewer command %s", name.c_str());
        return;
    }
    int32_t display = displayOfTarget(connection, target);
    if (!display) {
        KERR_RAISE(err, 2, nullptr, "No display or layer %d in the viewer", (int)target);
        return;
    }
    // "kdis_fit" stands alone as 1 word, while "menusetignoremap" needs its value and has 2. This
    // check also guards the read of args[1] below.
    const size_t words = views.count(name) ? 1 : 2;
    if (args.size() != words) {
        KERR_RAISE(err, 2, nullptr, words == 1 ? "%s takes no argument" : "%s takes one argument", name.c_str());
        return;
    }
    Display &d = connection->displays[display];
    if (settings.count(name)) {
        // The value is kept as text without being interpreted, and a later one replaces it.
        // ktc_VueDisplaySetting reads it back under the same name.
        d.settings[name] = args[1];
    } else if (name == "kdis_fit") {
        /* the whole image in the display: the view transform starts over,
         * centred on the image */
        const double identity[6] = {1, 0, 0, 0, 1, 0};
        memcpy(d.affine, identity, sizeof d.affine);
        d.scrolled = false;
        ++d.fits;
    } else {
        // All six coefficients are scaled, offsets included: zooming in on {1, 0, 0, 0, 1, 0}
        // gives {2, 0, 0, 0, 2, 0}, and zooming out again restores it. The scroll position is left
        // alone.
        const double factor = name == "kdis_zoomin" ? 2.0 : 0.5;
        for (double &c : d.affine) c *= factor;
    }
}

// Opens an image file as a layer and returns its id as decimal text in a one-item list, which the
// caller frees with kstr_StringListDelete. Here the target must be a display; the id of a layer is
// not accepted in its place.
extern "C" Kstr_StringList *kvue_ApplicationFunctionQuery(Kvue_Connection *connection, int32_t target,
                                                          Kerr_ErrorReport **err, ...)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return nullptr;
    va_list ap;
    va_start(ap, err);
    std::vector<std::string> args = argumentList(ap);
    va_end(ap);
    logCall(connection, target, args);
    if (args.empty() || args[0] != "kdis_MenuOpenLayer") {
        KERR_RAISE(err, 2, nullptr, "Unknown viewer query %s", args.empty() ? "(none)" : args[0].c_str());
        return nullptr;
    }
    if (!connection->displays.count(target)) {
        KERR_RAISE(err, 2, nullptr, "No display %d in the viewer", (int)target);
        return nullptr;
    }
    if (args.size() != 3 || args[1] != "raster") {
        KERR_RAISE(err, 2, nullptr, "kdis_MenuOpenLayer takes \"raster\" and a file name");
        return nullptr;
    }
    if (!fileExists(args[2])) {
        KERR_RAISE(err, 2, nullptr, "Cannot open %s in the viewer", args[2].c_str());
        return nullptr;
    }
    // The id is taken only after the checks, so a refused query uses none up.
    int32_t id = connection->nextId++;
    connection->opened[id] = Layer{target, args[2]};
    return kstr_LongToStringList(id, err);
}

// Registers on a display, a marker or a pick, but not on a layer. Duplicates are not filtered: the
// same registration made twice is called twice. `clientData` is stored as a bare pointer and must
// stay usable as long as the registration does.
extern "C" void kvue_AddCallback(Kvue_Connection *connection, int32_t object, int32_t event, Kvue_Callback callback,
                                 void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    if (!callback) {
        KERR_RAISE(err, 2, nullptr, "No callback given");
        return;
    }
    if (!connection->displays.count(object) && !connection->markers.count(object) && !connection->picks.count(object)) {
        KERR_RAISE(err, 2, nullptr, "No viewer object %d", (int)object);
        return;
    }
    connection->callbacks.push_back({object, event, callback, clientData});
}

// Object, event, callback and client data must all match, and every matching registration goes,
// duplicates included. Finding none is not an error.
extern "C" void kvue_RemoveCallback(Kvue_Connection *connection, int32_t object, int32_t event,
                                    Kvue_Callback callback, void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    std::vector<Registration> kept;
    for (const Registration &r : connection->callbacks)
        if (!(r.object == object && r.event == event && r.callback == callback && r.clientData == clientData))
            kept.push_back(r);
    connection->callbacks.swap(kept);
}

extern "C" void kvue_FitToFrame(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // Only counts the request; transform and scroll position stay as they are, unlike with the
    // kdis_fit command.
    if (Display *d = displayOf(__func__, connection, display, err)) ++d->fits;
}

extern "C" void kvue_DisplayEnableAutoFit(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (Display *d = displayOf(__func__, connection, display, err)) d->autoFit = 1;
}

extern "C" void kvue_DisplayDisableAutoFit(Kvue_Connection *connection, int32_t display, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (Display *d = displayOf(__func__, connection, display, err)) d->autoFit = 0;
}

extern "C" void kvue_SetAffineTransform(Kvue_Connection *connection, int32_t display, const double coefficients[6],
                                        int32_t flag, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Display *d = displayOf(__func__, connection, display, err);
    if (!d) return;
    if (!coefficients) {
        KERR_RAISE(err, 2, nullptr, "No transform given");
        return;
    }
    // Replaces the transform instead of combining the two. The six values are copied, so the
    // caller's array need not live on.
    memcpy(d->affine, coefficients, sizeof d->affine);
}

// The link runs one way: scrolling the follower does not move the leader. A pair that should
// follow each other needs two links, and scrollFollowing copes with the ring.
extern "C" int32_t kvue_LinkCreate(Kvue_Connection *connection, int32_t leader, int32_t follower, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // The second lookup is skipped when the first fails, so at most one report is raised.
    if (!displayOf(__func__, connection, leader, err) || !displayOf(__func__, connection, follower, err)) return 0;
    int32_t id = connection->nextId++;
    connection->links[id] = {leader, follower};
    return id;
}

extern "C" void kvue_CloseLayerNoSave(Kvue_Connection *connection, int32_t layer)
{
    if (connection) dropLayer(connection, layer);
}

namespace {
// Shared by kvue_PickCreate and kvue_PickToolCreate, which pass their own names for the reports.
// `done` may be null, as it is for a plain pick; `callback` may not, because ktc_VuePickClick
// calls it without a test.
int32_t makePick(const char *function, Kvue_Connection *c, int32_t display, int32_t layer, Kvue_Callback callback,
                 void *clientData, Kvue_PickDoneCallback done, Kerr_ErrorReport **err)
{
    if (!displayOf(function, c, display, err)) return 0;
    if (!c->opened.count(layer)) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No layer %d in the viewer", (int)layer);
        return 0;
    }
    if (!callback) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No pick callback given");
        return 0;
    }
    int32_t id = c->nextId++;
    c->picks[id] = Pick{display, layer, callback, clientData, done};
    return id;
}
}

extern "C" int32_t kvue_PickCreate(Kvue_Connection *connection, int32_t display, int32_t layer, int32_t flag,
                                   Kvue_Callback callback, void *clientData, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return makePick(__func__, connection, display, layer, callback, clientData, nullptr, err);
}

extern "C" int32_t kvue_PickToolCreate(Kvue_Connection *connection, int32_t display, int32_t layer, int32_t flag,
                                       Kvue_Callback callback, void *clientData, Kvue_PickDoneCallback done,
                                       Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    return makePick(__func__, connection, display, layer, callback, clientData, done, err);
}

extern "C" void kvue_PickSetCoordType(Kvue_Connection *connection, int32_t pick, int32_t type, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    auto it = connection->picks.find(pick);
    if (it == connection->picks.end()) {
        KERR_RAISE(err, 2, nullptr, "No pick %d in the viewer", (int)pick);
        return;
    }
    it->second.coordType = type;
}

extern "C" void kvue_PickDestroy(Kvue_Connection *connection, int32_t pick, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    if (connection->picks.erase(pick) == 0) KERR_RAISE(err, 2, nullptr, "No pick %d in the viewer", (int)pick);
}

// A marker and its selector entry share one id and must be added and removed together: the marker
// holds position and texts, while the selector set is what the existence and count queries read.
extern "C" int32_t kvue_SelectorCreateAlt(Kvue_Connection *connection, int32_t display, int32_t layer,
                                          const char *label, int32_t style, int32_t coordType, double x, double y,
                                          const char *tip, const char *icon, int32_t flag, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!displayOf(__func__, connection, display, err)) return 0;
    if (!connection->opened.count(layer)) {
        KERR_RAISE(err, 2, nullptr, "No layer %d in the viewer", (int)layer);
        return 0;
    }
    int32_t id = connection->nextId++;
    Marker m;
    m.display = display;
    m.layer = layer;
    // Null texts become "", since a std::string must not be assigned a null pointer.
    m.label = label ? label : "";
    m.tip = tip ? tip : "";
    m.icon = icon ? icon : "";
    m.x = x;
    m.y = y;
    connection->markers[id] = m;
    connection->selectors.insert(id);
    return id;
}

// Needs a marker record, so a selector from ktc_VueSelectorCreate is reported as missing here. The
// three values are stored without a range check.
extern "C" void kvue_SelectorSetColor(Kvue_Connection *connection, int32_t selector, double red, double green,
                                      double blue, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    auto it = connection->markers.find(selector);
    if (it == connection->markers.end()) {
        KERR_RAISE(err, 2, nullptr, "No selector %d in the viewer", (int)selector);
        return;
    }
    it->second.rgb[0] = red;
    it->second.rgb[1] = green;
    it->second.rgb[2] = blue;
}

// Moves the marker without firing an event, so a move handler may call this without setting itself
// off again. ktc_VueSelectorDrag and ktc_VueSelectorHeldMove are the ones that fire.
extern "C" void kvue_SelectorMove(Kvue_Connection *connection, int32_t selector, int32_t coordType, double x, double y,
                                  Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    auto it = connection->markers.find(selector);
    if (it == connection->markers.end()) {
        KERR_RAISE(err, 2, nullptr, "No selector %d in the viewer", (int)selector);
        return;
    }
    it->second.x = x;
    it->second.y = y;
}

extern "C" void kvue_LayerSetLUT(Kvue_Connection *connection, int32_t layer, int32_t flag, const double *table0,
                                 const double *table1, const double *table2, const double *table3, const void *lutInfo,
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!connectionCheck(__func__, connection, err)) return;
    if (!lutInfo) {
        KERR_RAISE(err, 2, nullptr, "No table counts given for layer %d", (int)layer);
        return;
    }
    // A layer is known either by a table it already has or by having been opened from a file; the
    // first case covers tables set through ktc_VueLayerLUTSet.
    if (!connection->layers.count(layer) && !connection->opened.count(layer)) {
        KERR_RAISE(err, 2, nullptr, "No layer %d in the viewer", (int)layer);
        return;
    }
    LayerLUT lut;
    // `lutInfo` holds the four channel counts, followed directly by the info bytes. The block must
    // be long enough for both, since its length is not passed.
    memcpy(lut.counts, lutInfo, sizeof lut.counts);
    memcpy(lut.info, static_cast<const unsigned char *>(lutInfo) + sizeof lut.counts, sizeof lut.info);
    const double *tables[4] = {table0, table1, table2, table3};
    for (int c = 0; c < 4; c++) {
        // A null table is fine for a channel with 0 entries. The new tables are gathered in a
        // local record, so a bad channel returns with the layer's previous tables still in place.
        if (lut.counts[c] < 0 || (lut.counts[c] > 0 && !tables[c])) {
            KERR_RAISE(err, 2, nullptr, "Channel %d of layer %d has %d entries and no table", c, (int)layer,
                       (int)lut.counts[c]);
            return;
        }
        if (lut.counts[c] > 0) lut.tables[c].assign(tables[c], tables[c] + lut.counts[c]);
    }
    connection->layers[layer] = lut;
}

/* ---- test control ---- */

extern "C" Kvue_Connection *ktc_VueConnectionCreate(void) { return new Kvue_Connection(); }

extern "C" void ktc_VueConnectionDestroy(Kvue_Connection *connection)
{
    // Without this, kvue_Open would go on handing out the deleted connection.
    if (connection == opened) opened = nullptr;
    delete connection;
}

// Makes a bare id without a marker. It can be counted and destroyed, but has no position, colour
// or label.
extern "C" int32_t ktc_VueSelectorCreate(Kvue_Connection *connection)
{
    if (!connection) return 0;
    int32_t id = connection->nextId++;
    connection->selectors.insert(id);
    return id;
}

extern "C" int32_t ktc_VueSelectorExists(Kvue_Connection *connection, int32_t selector)
{
    return connection && connection->selectors.count(selector) ? 1 : 0;
}

// `counts` and `tables` must not be null, though single tables may be: a count of 256 with a null
// table gives 256 zeros. The layer need not have been opened.
extern "C" void ktc_VueLayerLUTSet(Kvue_Connection *connection, int32_t layer, const int32_t counts[4],
                                   const double *const tables[4], const unsigned char *viewerInfo)
{
    if (!connection) return;
    LayerLUT lut;
    for (int c = 0; c < 4; c++) {
        lut.counts[c] = counts[c];
        if (counts[c] > 0 && tables[c]) lut.tables[c].assign(tables[c], tables[c] + counts[c]);
        else lut.tables[c].assign(counts[c] > 0 ? (size_t)counts[c] : 0, 0.0);
    }
    if (viewerInfo) memcpy(lut.info, viewerInfo, sizeof lut.info);
    else memset(lut.info, 0, sizeof lut.info);
    connection->layers[layer] = lut;
}

extern "C" void ktc_VueLayerLUTFailNext(Kvue_Connection *connection)
{
    // Kept per connection, unlike the flags for opening and for making a display, which are shared
    // by all.
    if (connection) connection->failNextLUT = true;
}

extern "C" void ktc_VueOpenFailNext(void) { failNextOpen = true; }
extern "C" void ktc_VueCreateDisplayFailNext(void) { failNextDisplay = true; }
extern "C" Kvue_Connection *ktc_VueOpened(void) { return opened; }
extern "C" int32_t ktc_VueLogCount(Kvue_Connection *c) { return c ? (int32_t)c->log.size() : 0; }
extern "C" const char *ktc_VueLogEntry(Kvue_Connection *c, int32_t i)
{
    // The text belongs to the log; the next logged call or ktc_VueLogClear may make the pointer
    // invalid.
    return c && i >= 0 && i < (int32_t)c->log.size() ? c->log[(size_t)i].c_str() : nullptr;
}
extern "C" void ktc_VueLogClear(Kvue_Connection *c)
{
    if (c) c->log.clear();
}

// Like displayOf but without a report, for queries that answer an unknown display with a plain
// value.
static Display *findDisplay(Kvue_Connection *c, int32_t d)
{
    if (!c) return nullptr;
    auto it = c->displays.find(d);
    return it == c->displays.end() ? nullptr : &it->second;
}

extern "C" int32_t ktc_VueDisplayExists(Kvue_Connection *c, int32_t d) { return findDisplay(c, d) ? 1 : 0; }
extern "C" void *ktc_VueDisplayPart(Kvue_Connection *c, int32_t d)
{
    Display *x = findDisplay(c, d);
    return x ? x->part : nullptr;
}
extern "C" const char *ktc_VueDisplayPopup(Kvue_Connection *c, int32_t d)
{
    Display *x = findDisplay(c, d);
    // Null until a part is set, so an unplaced display can be told from one placed without a
    // popup, which gives "".
    return x && x->part ? x->popup.c_str() : nullptr;
}
extern "C" void ktc_VueDisplayAffine(Kvue_Connection *c, int32_t d, double coefficients[6])
{
    Display *x = findDisplay(c, d);
    if (x && coefficients) memcpy(coefficients, x->affine, sizeof x->affine);
}
extern "C" int32_t ktc_VueDisplayAutoFit(Kvue_Connection *c, int32_t d)
{
    Display *x = findDisplay(c, d);
    return x ? x->autoFit : 0;
}
extern "C" int32_t ktc_VueDisplayFitCount(Kvue_Connection *c, int32_t d)
{
    Display *x = findDisplay(c, d);
    return x ? x->fits : 0;
}
extern "C" const char *ktc_VueDisplaySetting(Kvue_Connection *c, int32_t d, const char *name)
{
    Display *x = findDisplay(c, d);
    if (!x || !name) return nullptr;
    auto it = x->settings.find(name);
    return it == x->settings.end() ? nullptr : it->second.c_str();
}
extern "C" int32_t ktc_VueDisplayScroll(Kvue_Connection *c, int32_t d, double *x, double *y)
{
    Display *p = findDisplay(c, d);
    // 0 also covers a display that was never scrolled or was fitted by command since; x and y are
    // then left untouched.
    if (!p || !p->scrolled) return 0;
    if (x) *x = p->scrollX;
    if (y) *y = p->scrollY;
    return 1;
}
extern "C" int32_t ktc_VueLayerExists(Kvue_Connection *c, int32_t l) { return c && c->opened.count(l) ? 1 : 0; }
extern "C" const char *ktc_VueLayerFile(Kvue_Connection *c, int32_t l)
{
    if (!c) return nullptr;
    auto it = c->opened.find(l);
    return it == c->opened.end() ? nullptr : it->second.file.c_str();
}
extern "C" int32_t ktc_VueLayerDisplay(Kvue_Connection *c, int32_t l)
{
    if (!c) return 0;
    auto it = c->opened.find(l);
    return it == c->opened.end() ? 0 : it->second.display;
}
extern "C" const double *ktc_VueLayerLUTGet(Kvue_Connection *c, int32_t l, int32_t channel, int32_t *count)
{
    // Zeroed first so that every early return leaves a count of 0. On success the table still
    // belongs to the connection and is good only until the layer's tables are set again.
    if (count) *count = 0;
    if (!c || channel < 0 || channel > 3) return nullptr;
    auto it = c->layers.find(l);
    if (it == c->layers.end()) return nullptr;
    if (count) *count = it->second.counts[channel];
    return it->second.tables[channel].empty() ? nullptr : it->second.tables[channel].data();
}
// Finds only selectors that have a marker; bare ones from ktc_VueSelectorCreate give null.
static Marker *findMarker(Kvue_Connection *c, int32_t s)
{
    if (!c) return nullptr;
    auto it = c->markers.find(s);
    return it == c->markers.end() ? nullptr : &it->second;
}
extern "C" int32_t ktc_VueSelectorPosition(Kvue_Connection *c, int32_t s, double *x, double *y)
{
    Marker *m = findMarker(c, s);
    if (!m) return 0;
    if (x) *x = m->x;
    if (y) *y = m->y;
    return 1;
}
extern "C" int32_t ktc_VueSelectorColor(Kvue_Connection *c, int32_t s, double rgb[3])
{
    Marker *m = findMarker(c, s);
    if (!m) return 0;
    if (rgb) memcpy(rgb, m->rgb, sizeof m->rgb);
    return 1;
}
extern "C" const char *ktc_VueSelectorLabel(Kvue_Connection *c, int32_t s)
{
    Marker *m = findMarker(c, s);
    return m ? m->label.c_str() : nullptr;
}
extern "C" int32_t ktc_VueSelectorCount(Kvue_Connection *c) { return c ? (int32_t)c->selectors.size() : 0; }
extern "C" int32_t ktc_VueLinked(Kvue_Connection *c, int32_t leader, int32_t follower)
{
    if (!c) return 0;
    // Looks for a direct link in this direction; a follower reached through a third display does
    // not count.
    for (const auto &l : c->links)
        if (l.second.first == leader && l.second.second == follower) return 1;
    return 0;
}
extern "C" int32_t ktc_VuePickExists(Kvue_Connection *c, int32_t p) { return c && c->picks.count(p) ? 1 : 0; }
extern "C" int32_t ktc_VuePickCoordType(Kvue_Connection *c, int32_t p)
{
    // The test also keeps the [] below from creating a pick.
    if (!c || !c->picks.count(p)) return -1;
    return c->picks[p].coordType;
}
extern "C" int32_t ktc_VuePickCount(Kvue_Connection *c) { return c ? (int32_t)c->picks.size() : 0; }

extern "C" int32_t ktc_VuePickClick(Kvue_Connection *c, int32_t p, double x, double y)
{
    if (!c || !c->picks.count(p)) return -1;
    // A copy, because the callback may destroy the pick while it runs. The point lives on this
    // stack, so the callback must not keep its address.
    Pick pick = c->picks[p];
    double point[2] = {x, y};
    Kerr_ErrorReport *report = nullptr;
    pick.callback(c, p, point, 0, pick.clientData, &report);
    kerr_DeleteErrorReportEx(&report);
    return 1;
}

// Returns -1 for an unknown pick, 0 when it has no done callback and 1 once that has been called.
// The pick itself is not removed here.
extern "C" int32_t ktc_VuePickToolEnd(Kvue_Connection *c, int32_t p)
{
    if (!c || !c->picks.count(p)) return -1;
    Pick pick = c->picks[p];
    if (!pick.done) return 0;
    Kerr_ErrorReport *report = nullptr;
    pick.done(pick.clientData, &report);
    kerr_DeleteErrorReportEx(&report);
    return 1;
}

// Acts out a whole drag: grab with the old position, then move and release with the new one.
// Returns the callbacks run over all three events, so one handler on each gives 3.
extern "C" int32_t ktc_VueSelectorDrag(Kvue_Connection *c, int32_t s, double x, double y)
{
    Marker *m = findMarker(c, s);
    if (!m) return -1;
    double at[2] = {m->x, m->y};
    int32_t n = fire(c, s, KVUE_EVENT_GRAB, at);
    // Looked up again because a grab handler may have destroyed the selector. Its callbacks are
    // gone in that case, and the two events below find nothing to call. The position is set before
    // the move event so that handlers read the new one.
    if ((m = findMarker(c, s))) {
        m->x = x;
        m->y = y;
    }
    double to[2] = {x, y};
    n += fire(c, s, KVUE_EVENT_MOVE, to);
    n += fire(c, s, KVUE_EVENT_RELEASE, to);
    return n;
}

// One step of a drag still in progress: only the move event is fired, without grab or release.
extern "C" int32_t ktc_VueSelectorHeldMove(Kvue_Connection *c, int32_t s, double x, double y)
{
    Marker *m = findMarker(c, s);
    if (!m) return -1;
    m->x = x;
    m->y = y;
    double to[2] = {x, y};
    return fire(c, s, KVUE_EVENT_MOVE, to);
}

extern "C" int32_t ktc_VueDisplaySize(Kvue_Connection *c, int32_t d, int32_t *width, int32_t *height)
{
    Display *x = findDisplay(c, d);
    if (!x) return 0;
    if (width) *width = x->width;
    if (height) *height = x->height;
    return 1;
}

extern "C" int32_t ktc_VueDisplayClose(Kvue_Connection *c, int32_t d)
{
    if (!findDisplay(c, d)) return -1;
    int32_t n = fire(c, d, KVUE_EVENT_CLOSE, nullptr);
    // A close handler may already have destroyed the display, so it is looked up again. The
    // display goes even when no handler was registered and the result is 0.
    if (findDisplay(c, d)) kvue_DestroyDisplay(c, d, nullptr);
    return n;
}

extern "C" int32_t ktc_VueCallbackCount(Kvue_Connection *c, int32_t object, int32_t event)
{
    if (!c) return 0;
    int32_t n = 0;
    for (const Registration &r : c->callbacks)
        if (r.object == object && r.event == event) ++n;
    return n;
}
