/*
 * Frames and parts of the dialog-script runtime: the root, the registry of
 * live parts, look-up by colon paths, copies of frame templates, frames on
 * screen, visibility, callbacks, and running the command lines that parts
 * name. Frees asked for while a command or callback runs are deferred until
 * the outermost one returns, so that a frame may free itself from inside
 * its own command. A call that finds no room for its work fails with
 * "Out of memory" and keeps nothing it took; an exception out of the
 * system's callbacks and handlers passes through as the escape it is.
 */
#include "host/scriptui/koml_internal.h"
#include "host/scriptui/koml_testctl.h"

#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

void omlItemSetRelease(Keci_ItemSet *set);

namespace {

struct Koml_HandleRecord {
    int32_t session;
};

// There is one root at a time: koml_Init makes it, later calls hand out the same one, and
// ktc_OmlRootFree sets it back to null.
Koml_Root *theRoot = nullptr;
// Membership is tested by address, so a pointer can be checked without reading what it points at.
// A doomed part stays in the set until its memory goes, which is why most checks ask for the
// doomed mark as well.
std::unordered_set<const Koml_Part *> liveParts;
std::vector<Koml_Part *> frameOrder; /* live frames in the order they appeared */
// Counts the omlEnter calls not yet matched by omlLeave. Above zero, koml_PartFree and
// koml_ParseResultFree queue their work instead of deleting.
int32_t depth = 0;
/* frees that wait for the outermost command to return, linked through
 * the records themselves so that deferring one needs no room */
Koml_Part *deferredParts = nullptr;
Koml_ParseResult *deferredResults = nullptr;
// One entry stands for one failure: arming the same name twice makes the next two calls of that
// function fail.
std::vector<std::string> armedFailures;
Ktc_OmlModalHandler modalHandler = nullptr;
void *modalData = nullptr;

// Forgets the tree without freeing it, and must run before deleteTree because it walks the
// children. Parts that were never registered are passed over quietly, which koml_PartDup relies on
// when registration stopped halfway.
void unregisterTree(Koml_Part *p)
{
    for (Koml_Part *c : p->children) unregisterTree(c);
    liveParts.erase(p);
    if (!p->parent) {
        for (size_t i = 0; i < frameOrder.size(); ++i)
            if (frameOrder[i] == p) { frameOrder.erase(frameOrder.begin() + (long)i); break; }
    }
}

// Frees the children first, then what the extensions hold, then the item set and the record
// itself. The registry is not touched here, so a registered tree must go through unregisterTree
// before; copyTree calls this directly, since its half-made copies were never registered.
void deleteTree(Koml_Part *p)
{
    for (Koml_Part *c : p->children) deleteTree(c);
    for (auto &e : p->extensions)
        if (e.second.release) e.second.release(e.second.data);
    omlItemSetRelease(p->itemSet);
    delete p;
}

/* Takes a frame off the screen and out of the registry; the memory goes
 * now or, inside a command, when the outermost command returns. */
void retireFrame(Koml_Part *frame)
{
    frame->displayed = false;
    frame->modal = false;
    // Frames that name this one as their source lose the link now, even when the memory goes
    // later, because omlLeave frees the queued frames without looking for such links.
    for (Koml_Part *f : frameOrder)
        if (f->source == frame) f->source = nullptr;
    // A doomed frame stays registered and readable, so the commands and callbacks still running
    // above this call can finish their checks on it. The mark is set on the frame alone and not on
    // its parts.
    if (depth > 0) {
        frame->doomed = true;
        frame->nextDeferred = deferredParts;
        deferredParts = frame;
    } else {
        unregisterTree(frame);
        deleteTree(frame);
    }
}

// Frees at once, whatever the depth, and leaves source links as they are. Deferring and cutting
// those links is done by koml_ParseResultFree before it comes here.
void releaseResult(Koml_ParseResult *result)
{
    for (Koml_Part *f : result->frames) {
        unregisterTree(f);
        deleteTree(f);
    }
    delete result;
}

/* A copy of the tree; with no room for all of it, what was copied is freed
 * and the failure passed on. */
Koml_Part *copyTree(const Koml_Part *from, Koml_Part *parent)
{
    // Until it is returned the copy has no owner, hence the catch below. Callbacks, extensions,
    // the item set, context, source and message are not copied: a histogram in a template, for
    // example, has to be installed again in each copy.
    auto *p = new Koml_Part();
    try {
        p->kind = from->kind;
        p->name = from->name;
        p->title = from->title;
        p->value = from->value;
        p->command = from->command;
        p->attributes = from->attributes;
        p->items = from->items;
        p->chosen = from->chosen;
        p->parent = parent;
        // The copy shares the template's binding list instead of getting its own.
        // builtinFrameCommand compares this pointer to tell whether two frames come from the same
        // script.
        p->bindings = from->bindings;
        p->line = from->line;
        p->hidden = from->hidden;
        p->enabled = from->enabled;
        p->realized = from->realized;
        p->format = from->format;
        p->armed = from->armed;
        memcpy(p->geometry, from->geometry, sizeof p->geometry);
        p->font = from->font;
        // With room for all children reserved, storing a finished child cannot fail. Otherwise a
        // child already copied could be lost between its return and its place in the list.
        p->children.reserve(from->children.size());
        for (const Koml_Part *c : from->children) p->children.push_back(copyTree(c, p));
    } catch (...) {
        deleteTree(p);
        throw;
    }
    return p;
}

// Gives at least one name, so callers may read names[0] without asking. Empty pieces are kept:
// "a:b" gives a and b, "a::b" gives a, an empty name and b, and an empty path gives one empty
// name.
std::vector<std::string> splitPath(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        parts.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

// Looks at direct children alone and takes the first of that name, so of two children with the
// same name the later one cannot be reached by path.
Koml_Part *childNamed(Koml_Part *p, const std::string &name)
{
    for (Koml_Part *c : p->children)
        if (c->name == name) return c;
    return nullptr;
}

// A part comes before the parts inside it, and siblings keep their order, so the fill line of a
// group runs before those of its members. The starting part itself is not looked at.
void collectFills(Koml_Part *p, std::vector<Koml_Part *> &out)
{
    for (Koml_Part *c : p->children) {
        if (c->attributes.count("fill")) out.push_back(c);
        collectFills(c, out);
    }
}

/* The value a part's setting `fill` gives it each time its frame is shown:
 * its line runs as the part, and the first text of the line's value
 * becomes the part's value, as a program sets it. A failing line is shown
 * and the part keeps its value; a line that shows the frame again fills
 * nothing more. With no room to gather the parts to fill, the failure is
 * shown and no part is filled. */
void fillFrame(Koml_Part *frame)
{
    if (frame->filling) return;
    std::vector<Koml_Part *> parts;
    bool gathered = false;
    try {
        collectFills(frame, parts);
        gathered = true;
    } OML_NO_ROOM_SHOWN("fill")
    if (!gathered || parts.empty()) return;
    frame->filling = true;
    // Holds back frees until the loop is over. A line may free the very frame being filled, and
    // the tests of the doomed marks and the reset of the filling flag still read it afterwards.
    OmlCommandScope scope;
    for (Koml_Part *p : parts) {
        if (frame->doomed || p->doomed) break;
        Kerr_ErrorReport *report = nullptr;
        Kstr_StringList *value = nullptr;
        try {
            const std::string line = p->attributes["fill"];
            value = koml_CommandRun(p, line.c_str(), &report);
            // No report and no value, as after a Cancel, leaves the part as it was, and so does an
            // empty list. A null first string counts as a value and sets the empty text.
            if (!report && value && value->count > 0 && !p->doomed && !frame->doomed)
                omlValueSet("fill", p, value->strings[0] ? value->strings[0] : "", nullptr);
        } OML_NO_ROOM("fill", &report)
        kstr_StringListDelete(value);
        if (report) {
            kerr_PrintErrorReport(report, 0, nullptr);
            kerr_DeleteErrorReportEx(&report);
        }
    }
    frame->filling = false;
}

// Copies out the data and function of the extensions that have a shown function, so that drawing
// does not walk the tree while foreign code runs. A hidden part is skipped together with all it
// contains, even members whose own flag is clear.
void collectExposed(Koml_Part *p, std::vector<std::pair<void *, void (*)(void *)>> &out)
{
    for (Koml_Part *c : p->children) {
        if (c->hidden) continue;
        for (const auto &e : c->extensions)
            if (e.second.shown) out.push_back({e.second.data, e.second.shown});
        collectExposed(c, out);
    }
}

/* The parts of a frame just shown that draw themselves when the screen
 * exposes them (canvases), each drawn once, after the fill lines; parts
 * hidden or inside a hidden group are not exposed. Frees asked for while
 * they draw wait until all have drawn. */
void exposeFrame(Koml_Part *frame)
{
    std::vector<std::pair<void *, void (*)(void *)>> parts;
    bool gathered = false;
    try {
        collectExposed(frame, parts);
        gathered = true;
    } OML_NO_ROOM_SHOWN("display")
    if (!gathered) return;
    OmlCommandScope scope;
    for (const auto &p : parts) {
        // A drawing function may free the frame or take it off the screen, and the remaining ones
        // are then left out. The scope above keeps the frame readable for this test.
        if (frame->doomed || !frame->displayed) break;
        omlForeign([&] { p.second(p.first); });
    }
}

/* Showing a frame shows it, also after koml_PartHide took it off. */
void displayFrame(Koml_Part *frame, bool modal)
{
    // The flags are set before the fill lines and drawing run, so commands among them find the
    // frame shown; exposeFrame also stops as soon as it reads displayed as false.
    frame->displayed = true;
    frame->hidden = false;
    frame->modal = modal;
    ++frame->displayCount;
    /* the frame moves to the end of the order (in place: no room needed) */
    for (size_t i = 0; i < frameOrder.size(); ++i)
        if (frameOrder[i] == frame) {
            // With frames A, B, C in order, showing A gives B, C, A. omlModalWaits depends on this
            // order, since it searches from the end for the modal frame shown last.
            std::rotate(frameOrder.begin() + (long)i, frameOrder.begin() + (long)i + 1, frameOrder.end());
            break;
        }
    fillFrame(frame);
    exposeFrame(frame);
}

// The part check has to pass first, because the test for a parent already reads the part. The
// caller's name is handed on so that the report names the function that was called.
bool frameCheck(const char *function, Koml_Part *frame, Kerr_ErrorReport **err)
{
    if (!omlPartCheck(function, frame, err)) return false;
    if (frame->parent) {
        KERR_RAISE_AS(function, err, 2, nullptr, "%s is a part, not a frame", frame->name.c_str());
        return false;
    }
    return true;
}

} // namespace

/* ---- shared with the other files of the runtime ---- */

void omlRegisterTree(Koml_Part *p)
{
    // Both inserts can run out of room and leave the tree partly registered. A caller that catches
    // this has to take the whole tree out again with unregisterTree, as koml_PartDup does.
    liveParts.insert(p);
    if (!p->parent) frameOrder.push_back(p);
    for (Koml_Part *c : p->children) omlRegisterTree(c);
}

// Null and unknown pointers answer false without being read. A part waiting for its deferred free
// still answers true.
bool omlPartLive(const Koml_Part *part) { return part && liveParts.count(part) != 0; }

bool omlPartCheck(const char *function, Koml_Part *part, Kerr_ErrorReport **err)
{
    if (!part) {
        KERR_RAISE_AS(function, err, 2, nullptr, "No part given");
        return false;
    }
    if (!omlPartLive(part) || part->doomed) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Not a live dialog part");
        return false;
    }
    return true;
}

// Climbs to the part without a parent. A frame gives itself and null gives null.
Koml_Part *omlFrameOf(Koml_Part *part)
{
    while (part && part->parent) part = part->parent;
    return part;
}

// Uses up the first armed entry for this name and raises its report. True tells the caller to give
// up, so it is asked before the caller changes anything.
bool omlInjectedFailure(const char *function, Kerr_ErrorReport **err)
{
    for (size_t i = 0; i < armedFailures.size(); ++i)
        if (armedFailures[i] == function) {
            armedFailures.erase(armedFailures.begin() + (long)i);
            KERR_RAISE_AS(function, err, 2, nullptr, "%s failed (injected)", function);
            return true;
        }
    return false;
}

// True means the frame has to wait, and a report was raised. With modal frame A shown and then
// modal frame B, B alone may act, not even A; once B closes, A is found next and takes over. The
// argument must be the frame itself, as it is compared with entries of the frame order.
bool omlModalWaits(const char *function, Koml_Part *frame, Kerr_ErrorReport **err)
{
    /* the modal frame shown last takes every action until it closes */
    for (auto f = frameOrder.rbegin(); f != frameOrder.rend(); ++f)
        if ((*f)->displayed && (*f)->modal && !(*f)->doomed) {
            if (*f == frame) return false;
            KERR_RAISE_AS(function, err, 2, nullptr, "Frame %s waits: the modal frame %s is shown", frame->name.c_str(),
                          (*f)->name.c_str());
            return true;
        }
    return false;
}

void omlEnter(void) { ++depth; }

// An inner call just lowers the count. The outermost one frees what was queued, so after it
// returns a caller may no longer read a part or frame that could have been freed in between.
void omlLeave(void)
{
    if (--depth > 0) return;
    depth = 0;
    // Both lists are detached before anything is deleted. A release function that enters the
    // runtime again and reaches this loop then finds none of the records being freed here, and
    // work queued in the meantime is picked up by the next round.
    while (deferredParts || deferredResults) {
        Koml_Part *parts = deferredParts;
        Koml_ParseResult *results = deferredResults;
        deferredParts = nullptr;
        deferredResults = nullptr;
        while (parts) {
            Koml_Part *p = parts;
            // The link is stored in the record itself, so it has to be read before the record is
            // deleted.
            parts = p->nextDeferred;
            unregisterTree(p);
            deleteTree(p);
        }
        while (results) {
            Koml_ParseResult *r = results;
            results = r->nextDeferred;
            releaseResult(r);
        }
    }
}

void omlReleaseResult(Koml_ParseResult *result) { releaseResult(result); }

void omlOutOfMemory(const char *function, Kerr_ErrorReport **err)
{
    KERR_RAISE_AS(function, err, 2, nullptr, "Out of memory");
}

// For places that have no error argument to fill: the report is made, shown and dropped on the
// spot.
void omlShowOutOfMemory(const char *function)
{
    Kerr_ErrorReport *report = nullptr;
    omlOutOfMemory(function, &report);
    kerr_PrintErrorReport(report, 0, nullptr);
    kerr_DeleteErrorReportEx(&report);
}

// A key not yet present gets a new entry, so this call can change the part and can run out of
// room.
OmlExtension &omlExtension(Koml_Part *part, const char *key) { return part->extensions[key]; }

// On true the part owns the data and will call release on it; on false nothing has changed and the
// data still belongs to the caller.
bool omlExtensionReplace(Koml_Part *part, const char *key, void *data, void (*release)(void *data))
{
    try {
        // Making the entry is the step that can run out of room, so it comes before the old data
        // is released. In the other order a failure would leave the part with neither.
        OmlExtension &ext = part->extensions[key];
        if (ext.release) ext.release(ext.data);
        ext.data = data;
        ext.release = release;
        // The function that draws belongs to the old data and must not be called with the new. An
        // extension that wants to be exposed has to set it again after the replacement.
        ext.shown = nullptr;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The path starts below the given part and does not contain its name: from a frame, "group:ok"
// means its child group and the child ok of that. If one step is missing the result is null,
// without a report.
Koml_Part *omlFindChild(Koml_Part *from, const std::string &path)
{
    Koml_Part *p = from;
    for (const std::string &name : splitPath(path)) {
        p = childNamed(p, name);
        if (!p) return nullptr;
    }
    return p;
}

// Runs the callbacks of one event in the order they were added, keeps their codes in
// callbackResults and returns how many ran, which can be fewer than were added if one of them
// frees the frame.
int32_t omlFireEvent(Koml_Part *part, const char *event)
{
    /* a callback may add or remove callbacks, or free the frame: work on a
     * copy, and stop once the part is gone */
    std::vector<OmlCallback> calls = part->callbacks;
    int32_t called = 0;
    OmlCommandScope scope;
    for (const OmlCallback &c : calls) {
        if (c.event != event) continue;
        // Freeing marks the frame and not its parts, so the part's own mark is not enough and the
        // frame has to be asked too.
        if (part->doomed || omlFrameOf(part)->doomed) break;
        /* room for the code before the callback runs: a callback that ran
         * has its code kept */
        std::vector<int32_t> &codes = part->callbackResults;
        // The room grows 4, 8, 16 and so on. Doubling by hand keeps a long run of events from
        // moving the whole list for each new code.
        if (codes.size() == codes.capacity()) codes.reserve(codes.empty() ? 4 : 2 * codes.size());
        int32_t code = omlForeign([&] { return c.callback(part, c.clientData); });
        part->callbackResults.push_back(code);
        ++called;
    }
    return called;
}

// There is no caller to hand a failure to, so the report is shown to the person instead. A part
// without a command does nothing.
void omlRunPartCommand(Koml_Part *part)
{
    if (part->command.empty()) return;
    Kerr_ErrorReport *report = nullptr;
    Kstr_StringList *value = nullptr;
    Koml_Part *frame = omlFrameOf(part);
    {
        // The scope ends with this block, and with it the part and its frame may be gone. What
        // follows the block therefore uses just the value and the report.
        OmlCommandScope scope;
        try {
            /* the setting `result` names the part of the same frame that shows
         * the line's value; it is read before the line runs, which may free
         * the frame */
            auto result = part->attributes.find("result");
            const std::string target = result == part->attributes.end() ? std::string() : result->second;
            value = koml_CommandRun(part, part->command.c_str(), &report);
            // The frame is asked again since the line may have freed it. A line that was cancelled
            // or gave no value leaves the target part unchanged and raises nothing.
            if (!report && !target.empty() && value && value->count > 0 && !frame->doomed) {
                Koml_Part *into = omlFindChild(frame, target);
                if (into)
                    omlValueSet("result", into, value->strings[0] ? value->strings[0] : "", nullptr);
                else
                    KERR_RAISE_AS("koml_CommandRun", &report, 2, nullptr,
                                  "No part %s in frame %s to show the value of %s", target.c_str(), frame->name.c_str(),
                                  part->name.c_str());
            }
        } OML_NO_ROOM("koml_CommandRun", &report)
    }
    kstr_StringListDelete(value);
    if (report) {
        kerr_PrintErrorReport(report, 0, nullptr);
        kerr_DeleteErrorReportEx(&report);
    }
}

namespace {
/* The command line of a setting `enable`, without the "!" that may lead
 * it; whether it had one goes to *negated when asked. */
std::string enableCommands(const std::string &setting, bool *negated)
{
    // " !busy" gives "busy" with negated true; "busy" comes back as it is with negated false.
    // Blanks before a command need no trimming, as splitCommandLine skips them.
    std::string line = setting;
    size_t start = line.find_first_not_of(" \t");
    bool bang = start != std::string::npos && line[start] == '!';
    if (bang) line.erase(0, start + 1);
    if (negated) *negated = bang;
    return line;
}
} // namespace

// Judges this part alone: hidden flags and disabled groups around it are left to the caller, as in
// actionable. A line that fails or gives no value makes the part unusable. The report then goes to
// the caller through failure, who has to free it, or is shown when no failure pointer was given.
bool omlPartUsable(const char *function, Koml_Part *part, Kerr_ErrorReport **failure)
{
    KERR_CLEAR(failure);
    if (!part->enabled) return false;
    auto enable = part->attributes.find("enable");
    if (enable == part->attributes.end()) return true;
    Kerr_ErrorReport *report = nullptr;
    Kstr_StringList *value = nullptr;
    bool negated = false;
    try {
        /* the line is asked each time: what it answers follows the state
         * of the frame's context, which the part cannot know of */
        std::string line = enableCommands(enable->second, &negated);
        OmlCommandScope scope;
        value = koml_CommandRun(part, line.c_str(), &report);
    } OML_NO_ROOM(function, &report)
    bool answered = !report && value && value->count > 0;
    // Null, the empty text and exactly "0" mean no, and other texts mean yes, so "00" and "no"
    // both count as yes.
    bool yes = answered && value->strings[0] && *value->strings[0] && strcmp(value->strings[0], "0") != 0;
    // With a leading "!", the answer "0" makes the part usable and "1" does not. A line without an
    // answer gives not usable in both forms, because the missing answer is tested apart from the
    // negation.
    bool usable = answered && yes != negated;
    kstr_StringListDelete(value);
    if (report && failure) {
        *failure = report;
    } else if (report) {
        kerr_PrintErrorReport(report, 0, nullptr);
        kerr_DeleteErrorReportEx(&report);
    }
    // The line may have freed the part, and the scope has already ended, so its memory can be
    // gone. The live test must come before the mark is read.
    return usable && omlPartLive(part) && !part->doomed;
}

/* ---- root ---- */

extern "C" Koml_Root *koml_Init(void *toolkit, const char *application, int32_t argc, char **argv,
                                Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    // A second call returns the existing root and ignores its arguments: toolkit and application
    // stay those of the first call.
    if (theRoot) return theRoot;
    if (omlInjectedFailure("koml_Init", err)) return nullptr;
    auto *root = static_cast<Koml_Root *>(kmsc_HeapMalloc(sizeof(Koml_Root)));
    auto *handle = static_cast<Koml_HandleRecord *>(kmsc_HeapMalloc(sizeof(Koml_HandleRecord)));
    char *app = kstr_Duplicate(application ? application : "");
    // The three blocks are checked together, and the global root is set last. After a failure it
    // is still null, so a later call can try again from the start.
    if (!root || !handle || !app) {
        kmsc_HeapFree(root);
        kmsc_HeapFree(handle);
        kmsc_HeapFree(app);
        KERR_RAISE(err, 2, nullptr, "Out of memory making the dialog root");
        return nullptr;
    }
    handle->session = 1;
    root->handle = reinterpret_cast<Koml_Handle *>(handle);
    root->toolkit = toolkit;
    root->application = app;
    theRoot = root;
    return root;
}

extern "C" Koml_Root *koml_GetTheRoot(void) { return theRoot; }

// Frees the handle and the name that koml_Init made for the root. The toolkit pointer was handed
// in by the caller and is left alone.
extern "C" void ktc_OmlRootFree(void)
{
    if (!theRoot) return;
    kmsc_HeapFree(theRoot->handle);
    kmsc_HeapFree(theRoot->application);
    kmsc_HeapFree(theRoot);
    theRoot = nullptr;
}

/* ---- results and look-up ---- */

extern "C" void koml_ParseResultFree(Koml_ParseResult *result)
{
    // While a result waits for its deferred free, a second call finds the mark and does nothing,
    // so it cannot be queued twice.
    if (!result || result->doomed) return;
    for (Koml_Part *f : result->frames) {
        // The frames leave the screen and lose the links naming them as source at once, even if
        // their memory has to wait for the outermost command.
        f->displayed = false;
        for (Koml_Part *g : frameOrder)
            if (g->source == f) g->source = nullptr;
    }
    if (depth > 0) {
        result->doomed = true;
        for (Koml_Part *f : result->frames) f->doomed = true;
        result->nextDeferred = deferredResults;
        deferredResults = result;
    } else {
        releaseResult(result);
    }
}

extern "C" Koml_Part *koml_PartFind(Koml_ParseResult *result, const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!result || result->doomed) {
        KERR_RAISE(err, 2, nullptr, "No script to look up %s in", path ? path : "(null)");
        return nullptr;
    }
    if (!path || !*path) {
        KERR_RAISE(err, 2, nullptr, "No part path given");
        return nullptr;
    }
    try {
        std::vector<std::string> names = splitPath(path);
        Koml_Part *p = nullptr;
        // The search does not stop at the first match, so of two frames with the same name in a
        // script the later one is taken. Below the frame it is the other way round, since
        // childNamed takes the first.
        for (Koml_Part *f : result->frames)
            if (f->name == names[0]) p = f;
        for (size_t i = 1; p && i < names.size(); ++i) p = childNamed(p, names[i]);
        if (!p) KERR_RAISE(err, 2, nullptr, "No part %s in %s", path, result->file.c_str());
        return p;
    } OML_NO_ROOM(__func__, err)
    return nullptr;
}

extern "C" Koml_Part *koml_FrameFindPart(Koml_Part *frame, const char *path, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, frame, err)) return nullptr;
    if (!path || !*path) {
        KERR_RAISE(err, 2, nullptr, "No part path given");
        return nullptr;
    }
    try {
        Koml_Part *p = omlFindChild(frame, path);
        if (!p) {
            std::vector<std::string> names = splitPath(path);
            // The path may also begin with the frame's own name: in frame main, "main:ok" is tried
            // as it stands and then as "ok". A child that is itself called main is thus found
            // first. The name alone, without a colon, does not stand for the frame.
            if (names.size() > 1 && names[0] == frame->name)
                p = omlFindChild(frame, std::string(path).substr(names[0].size() + 1));
        }
        if (!p) KERR_RAISE(err, 2, nullptr, "No part %s in frame %s", path, frame->name.c_str());
        return p;
    } OML_NO_ROOM(__func__, err)
    return nullptr;
}

extern "C" Koml_Part *koml_PartDup(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return nullptr;
    if (omlInjectedFailure(__func__, err)) return nullptr;
    Koml_Part *copy = nullptr;
    try {
        copy = copyTree(frame, nullptr);
        // The mark gives koml_PartFree the right to free this frame. Frames of a script do not get
        // it here and go with their parse result.
        copy->duplicate = true;
        omlRegisterTree(copy);
        return copy;
    } OML_NO_ROOM(__func__, err)
    if (copy) {
        unregisterTree(copy);
        deleteTree(copy);
    }
    return nullptr;
}

// Null, dead or doomed pointers, single parts and frames that are not copies are ignored without a
// report.
extern "C" void koml_PartFree(Koml_Part *frame)
{
    if (!omlPartLive(frame) || frame->doomed || frame->parent || !frame->duplicate) return;
    retireFrame(frame);
}

extern "C" Koml_Part *koml_PartFrameGet(Koml_Part *part) { return omlPartLive(part) ? omlFrameOf(part) : nullptr; }

/* ---- frames ---- */

extern "C" void koml_FrameDisplay(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    displayFrame(frame, false);
}

extern "C" void koml_DisplayFrame(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    displayFrame(frame, false);
}

extern "C" void koml_FrameDisplayWithContext(Koml_Part *frame, void *context, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    if (omlInjectedFailure(__func__, err)) return;
    frame->context = context;
    // Kept apart from the pointer so that a null context counts as given: commands then receive
    // null and not the client data of their binding. It is set before the frame is shown, because
    // the fill lines already need it.
    frame->hasContext = true;
    displayFrame(frame, false);
}

extern "C" void koml_FrameDisplayModal(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    displayFrame(frame, true);
    OmlCommandScope scope;
    if (modalHandler) omlForeign([&] { modalHandler(frame, modalData); });
    /* the person closes the window when the handler is done */
    if (omlPartLive(frame) && !frame->doomed) {
        frame->displayed = false;
        frame->modal = false;
    }
}

extern "C" void koml_FrameRemove(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    frame->displayed = false;
    frame->modal = false;
}

extern "C" void koml_RemoveFrame(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    frame->displayed = false;
    frame->modal = false;
}

extern "C" void koml_FrameTitleSet(Koml_Part *frame, const char *title, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    try {
        frame->title = title ? title : "";
    } OML_NO_ROOM(__func__, err)
}

extern "C" void keui_FrameSetTitle(Koml_Part *frame, const char *title, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    try {
        frame->title = title ? title : "";
    } OML_NO_ROOM(__func__, err)
}

extern "C" void koml_FrameSourceSet(Koml_Part *frame, Koml_Part *source, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    if (source && !omlPartLive(source)) {
        KERR_RAISE(err, 2, nullptr, "The source frame is not a live frame");
        return;
    }
    // A part given as source stands for the frame it is in, and null clears the link. The pointer
    // does not keep the source alive; freeing that frame sets it to null.
    frame->source = source ? omlFrameOf(source) : nullptr;
}

extern "C" void koml_SetContext(Koml_Part *frame, void *context, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, frame, err)) return;
    // The context is held once per frame, so setting it through one part changes what the commands
    // of all parts in that frame receive.
    frame = omlFrameOf(frame);
    frame->context = context;
    frame->hasContext = true;
}

extern "C" void koml_FrameMessageDisplay(Koml_Part *frame, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, frame, err)) return;
    try {
        omlFrameOf(frame)->message = text ? text : "";
    } OML_NO_ROOM(__func__, err)
}

extern "C" void koml_FrameMessageClear(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, frame, err)) return;
    omlFrameOf(frame)->message.clear();
}

extern "C" void koml_FrameGeometryGet(Koml_Part *frame, int32_t *x, int32_t *y, int32_t *width, int32_t *height,
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    // The four numbers are x, y, width and height in this order, here and in the other geometry
    // calls. A null pointer skips its number, and after a failed check none of them is written.
    if (x) *x = frame->geometry[0];
    if (y) *y = frame->geometry[1];
    if (width) *width = frame->geometry[2];
    if (height) *height = frame->geometry[3];
}

extern "C" void koml_FrameGeometrySet(Koml_Part *frame, int32_t x, int32_t y, int32_t width, int32_t height,
                                      Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    frame->geometry[0] = x;
    frame->geometry[1] = y;
    frame->geometry[2] = width;
    frame->geometry[3] = height;
}

extern "C" void koml_GetFramePosition(Koml_Part *frame, int32_t *x, int32_t *y, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    if (x) *x = frame->geometry[0];
    if (y) *y = frame->geometry[1];
}

extern "C" void koml_GetFrameSize(Koml_Part *frame, int32_t *width, int32_t *height, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!frameCheck(__func__, frame, err)) return;
    if (width) *width = frame->geometry[2];
    if (height) *height = frame->geometry[3];
}

/* ---- parts ---- */

extern "C" void koml_PartGeometryGet(Koml_Part *part, int32_t *x, int32_t *y, int32_t *width, int32_t *height,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    if (x) *x = part->geometry[0];
    if (y) *y = part->geometry[1];
    if (width) *width = part->geometry[2];
    if (height) *height = part->geometry[3];
}

extern "C" void koml_PartGeometrySet(Koml_Part *part, int32_t x, int32_t y, int32_t width, int32_t height,
                                     Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->geometry[0] = x;
    part->geometry[1] = y;
    part->geometry[2] = width;
    part->geometry[3] = height;
}

extern "C" void koml_PartShow(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->hidden = false;
}

extern "C" void koml_PartHide(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->hidden = true;
}

extern "C" int32_t koml_IsPartHidden(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return 1;
    // A part counts as hidden when it or a group around it is hidden, up to and including the
    // frame. A part that fails the check above is reported as hidden too.
    for (Koml_Part *p = part; p; p = p->parent)
        if (p->hidden) return 1;
    return 0;
}

extern "C" void koml_PartEnable(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    // Sets the flag alone. A part with an `enable` line can still be unusable afterwards, since
    // omlPartUsable asks both.
    part->enabled = true;
}

extern "C" void koml_PartDisable(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->enabled = false;
}

extern "C" void koml_ButtonArm(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->armed = true;
}

extern "C" void koml_ButtonDisarm(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    part->armed = false;
}

/* ---- callbacks ---- */

extern "C" void koml_AddCallback(Koml_Part *part, Koml_PartCallback callback, void *clientData, const char *event,
                                 Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    if (!callback || !event || !*event) {
        KERR_RAISE(err, 2, nullptr, "No callback or event name given for %s", part->name.c_str());
        return;
    }
    if (omlInjectedFailure(__func__, err)) return;
    try {
        // Duplicates are not looked for: the same callback added twice for an event runs twice, in
        // the order of adding.
        part->callbacks.push_back({event, callback, clientData});
    } OML_NO_ROOM(__func__, err)
}

extern "C" void koml_RemoveCallback(Koml_Part *part, Koml_PartCallback callback, const char *event,
                                    Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, part, err)) return;
    if (!event) {
        KERR_RAISE(err, 2, nullptr, "No event name given for %s", part->name.c_str());
        return;
    }
    try {
        // The remaining callbacks are gathered in a new list and swapped in at the end, so running
        // out of room leaves the old list whole. Entries match by callback and event; client data
        // is not compared, so one call removes them all.
        std::vector<OmlCallback> kept;
        for (const OmlCallback &c : part->callbacks)
            if (!(c.callback == callback && c.event == event)) kept.push_back(c);
        part->callbacks.swap(kept);
    } OML_NO_ROOM(__func__, err)
}

/* ---- commands ---- */

namespace {

/* Splits a command line into commands and their words; `$...` substitutions
 * are made per word. */
bool splitCommandLine(const std::string &text, std::vector<std::vector<std::string>> &commands, std::string &why)
{
    // The line "put 'a b'c; run" gives two commands: put with the word "a bc", and run. Stray
    // semicolons give no empty command, so callers may read words[0] of each. The quotes are gone
    // afterwards, and `$` names inside them are therefore still replaced later.
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' is passed on as an empty argument, while
    // two blanks in a row add nothing.
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                why = "unclosed quote";
                return false;
            }
            // For 'a b' at the start of a line, i is 0 and close is 4, so 3 characters are taken.
            // Semicolons and blanks in between are plain text, and the loop goes on after the
            // closing quote.
            word += text.substr(i + 1, close - i - 1);
            inWord = true;
            i = close;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            if (c == ';' && !words.empty()) {
                commands.push_back(words);
                words.clear();
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    if (!words.empty()) commands.push_back(words);
    return true;
}

/* What the person answered to the chooser and the prompt a line asks. */
struct LineAnswers {
    // Tells substitute that an answer exists. It also separates an empty answer, which replaces
    // the name by nothing, from a question that was not asked, which leaves the name as it is.
    bool fileAsked = false;
    std::string file;
    bool textAsked = false;
    std::string text;
};

/* True when `word` holds the whole name `$name` at `at` (no longer name). */
bool nameAt(const std::string &word, size_t at, const char *name)
{
    size_t n = strlen(name);
    if (word.compare(at, n, name) != 0) return false;
    char next = at + n < word.size() ? word[at + n] : 0;
    // "$file.txt" and "$file" at the end of a word match; "$files" and "$file_2" do not, since a
    // letter, digit or underscore makes the name longer.
    return !(isalnum((unsigned char)next) || next == '_');
}

bool lineAsks(const std::vector<std::vector<std::string>> &commands, const char *name)
{
    for (const auto &words : commands)
        for (const std::string &w : words)
            for (size_t i = w.find('$'); i != std::string::npos; i = w.find('$', i + 1))
                if (nameAt(w, i, name)) return true;
    return false;
}

// A setting that is present but empty counts as missing, so the chooser or prompt then falls back
// to the part's title.
std::string attributeOr(const Koml_Part *part, const char *key, const std::string &fallback)
{
    auto it = part->attributes.find(key);
    return it == part->attributes.end() || it->second.empty() ? fallback : it->second;
}

// Goes through the word once and does not look again at what it put in: a value that contains
// "$index" is passed on as those characters. A `$` that starts none of the known names stays in
// the text.
std::string substitute(Koml_Part *caller, const std::string &word, const LineAnswers &answers)
{
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '$') {
            out += word[i];
            continue;
        }
        if (answers.fileAsked && nameAt(word, i, "$file")) {
            out += answers.file;
            // Four characters are skipped here and the loop adds one, which covers the five of
            // "$file".
            i += 4;
        } else if (answers.textAsked && nameAt(word, i, "$text")) {
            out += answers.text;
            i += 4;
        } else if (word.compare(i, 6, "$value") == 0) {
            // Matched by its six characters alone, so "$value2" gives the part's value followed by
            // 2, unlike "$file", where the name must end.
            out += caller->value;
            i += 5;
        } else if (word.compare(i, 6, "$index") == 0) {
            out += std::to_string(caller->chosen);
            i += 5;
        } else if (word.compare(i, 2, "$(") == 0 && word.find(')', i) != std::string::npos) {
            // The path is looked up from the caller's frame, so "$(size:width)" gives the value of
            // part width in group size. An unknown part puts in nothing, and without a closing
            // bracket the text stays as written.
            size_t close = word.find(')', i);
            Koml_Part *p = omlFindChild(omlFrameOf(caller), word.substr(i + 2, close - i - 2));
            if (p) out += p->value;
            i = close;
        } else {
            out += word[i];
        }
    }
    return out;
}

/* The runtime's own frame commands, run when no bound table holds the
 * name: "display name" shows the frame `name` of the caller's script with
 * the caller's frame's context; "remove" takes the caller's frame off the
 * screen, "remove name" the frame `name`. */
bool builtinFrameCommand(Koml_Part *caller, const std::vector<std::string> &words, Kerr_ErrorReport **err)
{
    Koml_Part *from = omlFrameOf(caller);
    // "remove" takes one name or none, "display" exactly one. The names are used as written in the
    // line; `$` names are not replaced for these two commands.
    if (words.size() > 2 || (words[0] == "display" && words.size() != 2)) {
        KERR_RAISE(err, 2, nullptr, "%s takes one frame name", words[0].c_str());
        return false;
    }
    // The caller's own frame is settled by name before the search. This matters for a copy,
    // because the search passes over copies and would otherwise find the template of the same
    // name.
    Koml_Part *frame = from;
    if (words.size() == 2 && words[1] != from->name) {
        frame = nullptr;
        for (Koml_Part *f : frameOrder)
            if (!f->doomed && !f->duplicate && f->name == words[1] && f->bindings == caller->bindings) {
                frame = f;
                break;
            }
    }
    // The frame can be null just when a second word was given, so words[1] exists here.
    if (!frame) {
        KERR_RAISE(err, 2, nullptr, "No frame %s in the script of %s", words[1].c_str(), from->name.c_str());
        return false;
    }
    if (words[0] == "remove") {
        frame->displayed = false;
        frame->modal = false;
        return true;
    }
    // A caller without a context leaves the other frame's context as it was, and does not clear
    // it.
    if (frame != from && from->hasContext) {
        frame->context = from->context;
        frame->hasContext = true;
    }
    displayFrame(frame, false);
    return true;
}

} // namespace

// Returns the value of the last command that gave one back, which the caller frees. Null without a
// report can mean a Cancel as well as no value. A value may come together with a report, when a
// later command of the line failed, so callers look at the report first and free the value in
// either case.
extern "C" Kstr_StringList *koml_CommandRun(Koml_Part *caller, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!omlPartCheck(__func__, caller, err)) return nullptr;
    if (!text) {
        KERR_RAISE(err, 2, nullptr, "No command given");
        return nullptr;
    }
    if (omlImportActive) {
        KERR_RAISE(err, 2, nullptr, "No command runs while a file is imported (\"%s\")", text);
        return nullptr;
    }
    Kstr_StringList *value = nullptr;
    try {
        std::vector<std::vector<std::string>> commands;
        std::string why;
        // The whole line is read before the first command runs, so an unclosed quote near the end
        // stops the commands before it as well.
        if (!splitCommandLine(text, commands, why)) {
            KERR_RAISE(err, 2, nullptr, "Bad command line \"%s\": %s", text, why.c_str());
            return nullptr;
        }
        /* a line that names the chosen file or the typed text asks the
         * person first; a Cancel runs nothing and says nothing */
        LineAnswers answers;
        bool cancelled = false;
        if (lineAsks(commands, "$file")) {
            answers.fileAsked = true;
            if (!omlAskFile(attributeOr(caller, "filetitle", caller->title), answers.file, cancelled, err))
                return nullptr;
            if (cancelled) return nullptr;
        }
        if (lineAsks(commands, "$text")) {
            // One answer serves the whole line, however often the name appears in it. Cancelling
            // either question drops the line before any command has run.
            answers.textAsked = true;
            if (!omlAskText(attributeOr(caller, "prompt", caller->title), answers.text, cancelled, err)) return nullptr;
            if (cancelled) return nullptr;
        }
        /* the caller's frame and bindings are read before any command runs:
         * a command may free the frame, after which nothing of it is
         * touched */
        std::shared_ptr<std::vector<OmlBinding>> bindings = caller->bindings;
        OmlCommandScope scope;
        for (const auto &words : commands) {
            Koml_Part *frame = omlFrameOf(caller);
            // An earlier command has freed the frame: the rest of the line is dropped without a
            // report, and the value reached so far is returned.
            if (caller->doomed || frame->doomed) break;
            const OmlBinding *binding = nullptr;
            Koml_CommandHandler handler = nullptr;
            if (bindings)
                for (const OmlBinding &b : *bindings) {
                    // The tables end at an entry with a null name. Bindings are searched in order,
                    // so a command in an earlier table hides one of the same name in a later
                    // table.
                    for (const Koml_Command *c = b.table; c->name; ++c)
                        if (words[0] == c->name) {
                            binding = &b;
                            handler = c->handler;
                            break;
                        }
                    if (handler) break;
                }
            if (!handler && (words[0] == "display" || words[0] == "remove")) {
                // These commands give no value of their own, and the one before them is kept:
                // "load; display main" returns what load returned.
                if (!builtinFrameCommand(caller, words, err)) break;
                continue;
            }
            if (!handler) {
                KERR_RAISE(err, 2, nullptr, "Unknown command %s", words[0].c_str());
                break;
            }
            std::vector<std::string> args;
            // Done just before each command and not for the line as a whole, so a command sees
            // part values that an earlier one in the same line has changed. The command name
            // itself is not replaced.
            for (size_t i = 1; i < words.size(); ++i) args.push_back(substitute(caller, words[i], answers));
            std::vector<char *> argv;
            // The pointers are taken after the argument list is complete, since adding to it could
            // move the strings. The handler gets the arguments without the command name, followed
            // by a null that the count leaves out: "put a b" gives a count of 2. The texts last
            // until the handler returns.
            for (std::string &a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            // A context set on the frame wins over the client data of the binding, even when it is
            // null.
            void *clientData = frame->hasContext ? frame->context : binding->clientData;
            // The value of the previous command is dropped before the next one runs, so a line
            // yields one value. The pointer is cleared at once, because the path after an
            // out-of-memory failure deletes it again.
            kstr_StringListDelete(value);
            value = nullptr;
            Kerr_ErrorReport *local = nullptr;
            value = omlForeign([&] { return handler(caller, clientData, (int32_t)args.size(), argv.data(), &local); });
            if (local) {
                // The handler's own report is placed beneath a general one that names the command.
                // actionable follows that chain back to the first failure to show the message that
                // matters.
                KERR_RAISE(err, 0, local, "Command %s failed", words[0].c_str());
                break;
            }
        }
        return value;
    } OML_NO_ROOM(__func__, err)
    kstr_StringListDelete(value);
    return nullptr;
}

/* ---- test control ---- */

extern "C" void ktc_OmlFailNext(const char *function)
{
    if (function) armedFailures.push_back(function);
}

extern "C" void ktc_OmlModalHandlerSet(Ktc_OmlModalHandler handler, void *clientData)
{
    modalHandler = handler;
    modalData = clientData;
}

extern "C" Koml_Part *ktc_OmlFrameFind(const char *name, int32_t index)
{
    int32_t seen = 0;
    // The index counts frames of this name alone, because the counter moves after the name has
    // matched: index 1 is the second such frame. Showing a frame moves it to the end, so the same
    // index can then mean another frame.
    for (Koml_Part *f : frameOrder)
        if (!f->doomed && name && f->name == name && seen++ == index) return f;
    return nullptr;
}

extern "C" int32_t ktc_OmlLiveFrameCount(void)
{
    int32_t n = 0;
    for (Koml_Part *f : frameOrder)
        if (!f->doomed) ++n;
    return n;
}

extern "C" Koml_Part *ktc_OmlLiveFrameAt(int32_t index)
{
    int32_t n = 0;
    for (Koml_Part *f : frameOrder)
        if (!f->doomed && n++ == index) return f;
    return nullptr;
}

extern "C" int32_t ktc_OmlFrameIsDisplayed(Koml_Part *frame)
{
    if (!omlPartLive(frame) || frame->doomed) return 0;
    Koml_Part *f = omlFrameOf(frame);
    // A frame can be displayed and still be hidden by koml_PartHide; it counts as shown when both
    // flags agree.
    return f->displayed && !f->hidden ? 1 : 0;
}

extern "C" int32_t ktc_OmlFrameIsModal(Koml_Part *frame)
{
    return omlPartLive(frame) && omlFrameOf(frame)->modal ? 1 : 0;
}

extern "C" int32_t ktc_OmlFrameDisplayCount(Koml_Part *frame)
{
    return omlPartLive(frame) ? omlFrameOf(frame)->displayCount : 0;
}

extern "C" const char *ktc_OmlFrameTitle(Koml_Part *frame)
{
    // The pointer leads into the frame's own text and holds until the title changes or the frame
    // is freed, as with the other texts returned by these queries.
    return omlPartLive(frame) ? omlFrameOf(frame)->title.c_str() : nullptr;
}

extern "C" const char *ktc_OmlFrameMessage(Koml_Part *frame)
{
    return omlPartLive(frame) ? omlFrameOf(frame)->message.c_str() : nullptr;
}

extern "C" Koml_Part *ktc_OmlFrameSource(Koml_Part *frame)
{
    return omlPartLive(frame) ? omlFrameOf(frame)->source : nullptr;
}

extern "C" void *ktc_OmlFrameContext(Koml_Part *frame)
{
    return omlPartLive(frame) ? omlFrameOf(frame)->context : nullptr;
}

extern "C" const char *ktc_OmlPartValue(Koml_Part *part) { return omlPartLive(part) ? part->value.c_str() : nullptr; }
extern "C" const char *ktc_OmlPartKind(Koml_Part *part) { return omlPartLive(part) ? part->kind.c_str() : nullptr; }
extern "C" const char *ktc_OmlPartName(Koml_Part *part) { return omlPartLive(part) ? part->name.c_str() : nullptr; }
extern "C" const char *ktc_OmlPartTitle(Koml_Part *part) { return omlPartLive(part) ? part->title.c_str() : nullptr; }
extern "C" const char *ktc_OmlPartCommand(Koml_Part *part)
{
    return omlPartLive(part) ? part->command.c_str() : nullptr;
}
extern "C" int32_t ktc_OmlPartIsHidden(Koml_Part *part)
{
    return koml_IsPartHidden(part, nullptr);
}
extern "C" int32_t ktc_OmlPartIsEnabled(Koml_Part *part)
{
    // This runs the part's `enable` line, so asking can have effects and can show a report. A
    // disabled group around the part is not considered.
    return omlPartLive(part) && omlPartUsable(__func__, part, nullptr) ? 1 : 0;
}
extern "C" int32_t ktc_OmlPartIsArmed(Koml_Part *part) { return omlPartLive(part) && part->armed ? 1 : 0; }
extern "C" int32_t ktc_OmlPartIsRealized(Koml_Part *part) { return omlPartLive(part) && part->realized ? 1 : 0; }
extern "C" const char *ktc_OmlPartFormat(Koml_Part *part) { return omlPartLive(part) ? part->format.c_str() : ""; }
extern "C" int32_t ktc_OmlPartChosen(Koml_Part *part) { return omlPartLive(part) ? part->chosen : -1; }
extern "C" int32_t ktc_OmlPartItemCount(Koml_Part *part) { return omlPartLive(part) ? (int32_t)part->items.size() : 0; }
extern "C" const char *ktc_OmlPartItem(Koml_Part *part, int32_t index)
{
    if (!omlPartLive(part) || index < 0 || index >= (int32_t)part->items.size()) return nullptr;
    return part->items[(size_t)index].c_str();
}
extern "C" const char *ktc_OmlPartAttribute(Koml_Part *part, const char *key)
{
    if (!omlPartLive(part) || !key) return nullptr;
    auto it = part->attributes.find(key);
    return it == part->attributes.end() ? nullptr : it->second.c_str();
}
extern "C" int32_t ktc_OmlPartChildCount(Koml_Part *part)
{
    return omlPartLive(part) ? (int32_t)part->children.size() : 0;
}

extern "C" Koml_Part *ktc_OmlPartChild(Koml_Part *part, int32_t index)
{
    if (!omlPartLive(part) || index < 0 || index >= (int32_t)part->children.size()) return nullptr;
    return part->children[(size_t)index];
}

namespace {

/* The first word of each command of a line ("a x; b" gives a, b), read as
 * the runtime reads the line to run it; a line it cannot read runs no
 * command. */
void lineCommands(const std::string &line, std::vector<std::string> &out)
{
    std::vector<std::vector<std::string>> commands;
    std::string why;
    // An unreadable line adds nothing, not even the commands before the bad quote, which the split
    // may already have collected.
    if (!splitCommandLine(line, commands, why)) return;
    for (const auto &words : commands) {
        bool known = false;
        // Names are kept once, in the order they first appear: "a; b; a" adds a and b. The list is
        // shared by the whole tree, so repeats from other parts are dropped too.
        for (const std::string &n : out) known = known || n == words[0];
        if (!known) out.push_back(words[0]);
    }
}

void collectInvoked(Koml_Part *p, std::vector<std::string> &out)
{
    lineCommands(p->command, out);
    auto fill = p->attributes.find("fill");
    if (fill != p->attributes.end()) lineCommands(fill->second, out);
    auto enable = p->attributes.find("enable");
    // The leading "!" has to be taken off first, or "!busy" would be listed as a command called
    // "!busy".
    if (enable != p->attributes.end()) lineCommands(enableCommands(enable->second, nullptr), out);
    for (Koml_Part *c : p->children) collectInvoked(c, out);
}

std::vector<std::string> invokedCommands(Koml_Part *part)
{
    std::vector<std::string> out;
    if (omlPartLive(part)) collectInvoked(part, out);
    return out;
}

} // namespace

extern "C" int32_t ktc_OmlInvokedCommandCount(Koml_Part *part) { return (int32_t)invokedCommands(part).size(); }

extern "C" const char *ktc_OmlInvokedCommandAt(Koml_Part *part, int32_t index)
{
    // The list is built anew for each call and is gone on return, so the name is kept here. The
    // pointer is good until the next call with a valid index.
    static std::string held;
    std::vector<std::string> names = invokedCommands(part);
    if (index < 0 || index >= (int32_t)names.size()) return nullptr;
    held = names[(size_t)index];
    return held.c_str();
}

extern "C" int32_t ktc_OmlPartCallbackCount(Koml_Part *part, const char *event)
{
    if (!omlPartLive(part)) return 0;
    int32_t n = 0;
    for (const OmlCallback &c : part->callbacks)
        if (!event || c.event == event) ++n;
    return n;
}

namespace {

// Hidden and disabled controls are listed as well; whether one can be used is decided when it is
// pressed. A control comes before those nested inside it.
void collectControls(Koml_Part *p, std::vector<Koml_Part *> &out)
{
    for (Koml_Part *c : p->children) {
        if (c->kind == "button" || c->kind == "item" || c->kind == "icon") out.push_back(c);
        collectControls(c, out);
    }
}

std::vector<Koml_Part *> frameControls(Koml_Part *frame)
{
    std::vector<Koml_Part *> out;
    // Any part of a frame will do as the starting point: the list covers the whole frame, not just
    // what lies below the part.
    if (omlPartLive(frame)) collectControls(omlFrameOf(frame), out);
    return out;
}

} // namespace

extern "C" int32_t ktc_OmlControlCount(Koml_Part *frame) { return (int32_t)frameControls(frame).size(); }

extern "C" Koml_Part *ktc_OmlControlAt(Koml_Part *frame, int32_t index)
{
    std::vector<Koml_Part *> controls = frameControls(frame);
    if (index < 0 || index >= (int32_t)controls.size()) return nullptr;
    return controls[(size_t)index];
}

namespace {

// The gate for what a person does. It asks in turn whether the part is live, its frame shown, no
// other modal frame in the way, the flags of the part and its groups in order, and the `enable`
// lines in agreement. The lines run commands, so an action refused by a flag runs none of them.
bool actionable(const char *function, Koml_Part *part, Kerr_ErrorReport **err)
{
    if (!omlPartCheck(function, part, err)) return false;
    Koml_Part *frame = omlFrameOf(part);
    if (!frame->displayed || frame->hidden) {
        KERR_RAISE_AS(function, err, 2, nullptr, "Frame %s is not shown", frame->name.c_str());
        return false;
    }
    if (omlModalWaits(function, frame, err)) return false;
    for (Koml_Part *p = part; p; p = p->parent)
        if (!p->enabled || !p->realized || p->hidden) {
            KERR_RAISE_AS(function, err, 2, nullptr, "Part %s cannot be used now (hidden or disabled)",
                          part->name.c_str());
            return false;
        }
    /* the lines of `enable` are asked last, once the flags allow it */
    for (Koml_Part *p = part; p; p = p->parent) {
        Kerr_ErrorReport *failure = nullptr;
        bool usable = omlPartUsable(function, p, &failure);
        if (failure) {
            /* a line that could not answer refuses the action with its own
             * failure, the one a person needs to read */
            const Kerr_ErrorReport *first = failure;
            while (kerr_ErrorReportPrevious(first)) first = kerr_ErrorReportPrevious(first);
            // If a handler reported "no data" under "Command x failed", the new report says "no
            // data" and keeps the chain beneath it.
            KERR_RAISE_AS(function, err, 2, failure, "%s", kerr_ErrorReportText(first));
            return false;
        }
        // The line just asked may have freed the part or its frame. The part must be looked up
        // before anything of it is read, including the parent the loop would go to next.
        if (!usable || !omlPartLive(part) || part->doomed) {
            KERR_RAISE_AS(function, err, 2, nullptr, "Part %s cannot be used now (hidden or disabled)",
                          omlPartLive(part) ? part->name.c_str() : "?");
            return false;
        }
    }
    return true;
}

/* Fires the events in order, then the part's command, stopping once the
 * part's frame is gone. */
void act(Koml_Part *part, std::initializer_list<const char *> events)
{
    // Keeps the part readable between the steps when a callback frees its frame. The remaining
    // events and the command are then skipped.
    OmlCommandScope scope;
    for (const char *e : events) {
        if (part->doomed || omlFrameOf(part)->doomed) break;
        omlFireEvent(part, e);
    }
    if (!part->doomed && !omlFrameOf(part)->doomed) omlRunPartCommand(part);
}

} // namespace

bool omlPersonMayAct(const char *function, Koml_Part *part, Kerr_ErrorReport **err)
{
    return actionable(function, part, err);
}

extern "C" void ktc_OmlPress(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!actionable(__func__, part, err)) return;
    try {
        act(part, {"mousedown"});
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_OmlType(Koml_Part *part, const char *text, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!actionable(__func__, part, err)) return;
    if (part->kind != "textfield" && part->kind != "text" && part->kind != "number") {
        KERR_RAISE(err, 2, nullptr, "%s is a %s: it takes no typing", part->name.c_str(), part->kind.c_str());
        return;
    }
    try {
        const char *t = text ? text : "";
        double v = 0.0;
        if (part->kind == "number") {
            auto max = part->attributes.find("max");
            auto min = part->attributes.find("min");
            // The number must be readable before v is compared. Both limits are included: with max
            // "10", 10 is taken and 10.5 refused, and the old value stays.
            if (!omlNumberParse(t, &v) || (max != part->attributes.end() && v > strtod(max->second.c_str(), nullptr)) ||
                (min != part->attributes.end() && v < strtod(min->second.c_str(), nullptr))) {
                KERR_RAISE(err, 2, nullptr, "%s refuses \"%s\"", part->name.c_str(), t);
                return;
            }
        }
        /* the typed text is made before the value changes, so that a typing
     * that finds no room leaves the part as it was */
        std::string typed = part->kind == "number" && !part->format.empty() ? omlNumberText(part, v) : std::string(t);
        std::string old = part->value;
        part->value.swap(typed);
        // The insertion point goes behind the new text, so after typing "abc" it is 3.
        if (part->kind == "text") part->insertion = (int32_t)part->value.size();
        // Texts are compared, not numbers: in a number part without a format, going from "1" to
        // "1.0" counts as a change. Typing the same text again still fires "input" and runs the
        // command.
        if (old != part->value)
            act(part, {"input", "valuechanged"});
        else
            act(part, {"input"});
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_OmlToggle(Koml_Part *part, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!actionable(__func__, part, err)) return;
    try {
        // Anything that reads as a number other than 0 turns to "0". An empty or non-numeric value
        // reads as 0 and so turns to "1".
        part->value = atof(part->value.c_str()) != 0 ? "0" : "1";
        act(part, {"mousedown", "valuechanged"});
    } OML_NO_ROOM(__func__, err)
}

extern "C" void ktc_OmlChoose(Koml_Part *part, int32_t index, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!actionable(__func__, part, err)) return;
    if (index < 0 || index >= (int32_t)part->items.size()) {
        KERR_RAISE(err, 2, nullptr, "%s has no item %d", part->name.c_str(), (int)index);
        return;
    }
    try {
        std::string old = part->value;
        part->value = part->items[(size_t)index];
        // The index is stored before the events fire, so callbacks and "$index" see the new
        // choice. If two items have the same text, going from one to the other changes the index
        // but does not fire "valuechanged".
        part->chosen = index;
        if (old != part->value)
            act(part, {"input", "valuechanged"});
        else
            act(part, {"input"});
    } OML_NO_ROOM(__func__, err)
}

// Runs the line on behalf of the part without the checks of a press: the frame need not be shown
// and the part may be disabled.
extern "C" Kstr_StringList *ktc_OmlInvoke(Koml_Part *caller, const char *text, Kerr_ErrorReport **err)
{
    return koml_CommandRun(caller, text, err);
}
