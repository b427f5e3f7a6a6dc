/*
 * Records of the dialog-script runtime shared by its own files (parser,
 * frames and parts, values, text parts, item sets, cell arrays, canvases).
 * Nothing outside host/scriptui and host/canvaslib includes this header.
 */
#ifndef SCRIPTUI_KOML_INTERNAL_H
#define SCRIPTUI_KOML_INTERNAL_H

#include "host/scriptui/koml.h"

#include <exception>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

struct Keci_ItemSet;

/* One bound command table and the client data its commands get. */
struct OmlBinding {
    const Koml_Command *table;
    void *clientData;
};

struct OmlCallback {
    std::string event;
    Koml_PartCallback callback;
    void *clientData;
};

/* A module's own state on a part (cell array, draw port, histogram, viewer
 * host): freed with the part through `release`. `shown`, when set, runs
 * each time the part's frame is shown with the part not hidden, as a
 * screen exposes it (a canvas draws itself then). */
struct OmlExtension {
    void *data = nullptr;
    void (*release)(void *data) = nullptr;
    void (*shown)(void *data) = nullptr;
};

struct Koml_Part {
    std::string kind;      /* "frame", "button", "toggle", "number", ... */
    std::string name;
    std::string title;
    std::string value;     /* every part's value is a text */
    std::string command;   /* command line run when the part is activated */
    std::map<std::string, std::string> attributes; /* other keys of the script */
    std::vector<std::string> items; /* option menu and popup list texts */
    int32_t chosen = -1;   /* index of the chosen item, -1 none */
    Keci_ItemSet *itemSet = nullptr; /* owned; mirrors `items` when set */

    Koml_Part *parent = nullptr;
    std::vector<Koml_Part *> children;
    std::shared_ptr<std::vector<OmlBinding>> bindings;
    Koml_ParseResult *owner = nullptr; /* the result a script frame belongs to */
    int32_t line = 0;      /* script line, for reports */

    bool hidden = false;
    bool enabled = true;
    bool realized = true;  /* false between koml_PartUnrealize and koml_PartRealize */
    std::string format;    /* number parts: "" default, "0" or "0.000..." */
    bool armed = false;
    int32_t geometry[4] = {0, 0, 0, 0};
    std::vector<OmlCallback> callbacks;
    std::vector<int32_t> callbackResults; /* codes the callbacks returned */

    /* frame state */
    bool displayed = false;
    bool modal = false;
    bool hasContext = false;
    void *context = nullptr;
    Koml_Part *source = nullptr;
    std::string message;
    int32_t displayCount = 0;
    bool duplicate = false;
    bool doomed = false;   /* freed while a command ran: released later */
    bool filling = false;  /* the parts' `fill` lines are running */

    /* text parts: insertion point, selection, font (positions count a line
     * break as two) */
    int32_t insertion = 0;
    int32_t selectionStart = 0;
    int32_t selectionEnd = 0;
    std::string font;
    std::string scratch;   /* text handed to test control */

    std::map<std::string, OmlExtension> extensions;
    Koml_Part *nextDeferred = nullptr; /* the list of frames whose free waits */
};

struct Koml_ParseResult {
    std::string file;
    std::vector<Koml_Part *> frames;
    std::shared_ptr<std::vector<OmlBinding>> bindings;
    bool doomed = false;
    Koml_ParseResult *nextDeferred = nullptr; /* the list of results whose free waits */
};

/* One value of a named setting; `type` is 'i', 'd', 's' or 'p'. Getters
 * return texts in `text`. */
struct OmlValue {
    char type = 0;
    int32_t i = 0;
    double d = 0.0;
    const char *s = nullptr;
    void *p = nullptr;
    std::string text;
};
/* The text a number part shows for `v`, in its number format. */
std::string omlNumberText(const Koml_Part *part, double v);
/* Gives a part a new value text set by program; an option menu's chosen
 * item follows: the item of that text, else the item at the position a
 * decimal number names (its text becoming the value), else none (-1). */
bool omlValueSet(const char *function, Koml_Part *part, const std::string &text, Kerr_ErrorReport **err);
/* Reads a number the way a number part takes typed text: the whole text
 * (blanks around it aside) must be one finite number. */
bool omlNumberParse(const std::string &text, double *out);
/* The C type of a setting name, 0 for an unknown name. */
char omlSettingType(const char *key);
/* Settings of cell arrays and histograms: non-zero when the kind's file
 * handled the name (with *err set when it refused the value). */
int32_t omlCellArraySetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err);
int32_t omlHistogramSetting(Koml_Part *part, const char *key, OmlValue &v, bool set, Kerr_ErrorReport **err);

/* Non-zero while `part` is a live part of the runtime. */
bool omlPartLive(const Koml_Part *part);
/* Checks a part handle: reports "%s: no part" (null) or "%s: not a live
 * part" under `function` and returns false. */
bool omlPartCheck(const char *function, Koml_Part *part, Kerr_ErrorReport **err);
/* The frame of a part. */
Koml_Part *omlFrameOf(Koml_Part *part);
/* Test-control failure injection: true (and a report under `function`) when
 * the next call of that name was armed to fail. */
bool omlInjectedFailure(const char *function, Kerr_ErrorReport **err);
/* True, with a report under `function`, while a modal frame other than
 * `frame` is shown: the person's actions go to the modal frame only. */
bool omlModalWaits(const char *function, Koml_Part *frame, Kerr_ErrorReport **err);
/* Calls the part's callbacks of `event`; returns the number called. */
int32_t omlFireEvent(Koml_Part *part, const char *event);
/* Runs the part's own command line, if it has one; a failing command's
 * report is printed (mode 0) and deleted, as the host's dialog would show it. */
void omlRunPartCommand(Koml_Part *part);
/* True when a person may use the part as far as the part itself goes: it
 * is enabled and, when it has the setting `enable`, that line answers a
 * text other than "" and "0" (after a leading "!": answers "" or "0"). The
 * line runs as the part; one that gives no value leaves the part disabled,
 * and so does one that fails: its report goes to *failure (the caller's;
 * a memory failure of the call's own raised as `function`), or is shown
 * (mode 0) when `failure` is null. */
bool omlPartUsable(const char *function, Koml_Part *part, Kerr_ErrorReport **failure);
/* True, or false with a report under `function`, as a person's action on
 * `part` is allowed: a live part of a shown frame, neither it nor a part
 * above it hidden, disabled or unrealized (an `enable` line included), and
 * no modal frame of another waiting. */
bool omlPersonMayAct(const char *function, Koml_Part *part, Kerr_ErrorReport **err);
/* True while the column import reads a file: no command runs then. */
extern bool omlImportActive;
/* Enters and leaves a command or callback: frees asked for inside are
 * deferred until the outermost leave. */
void omlEnter(void);
void omlLeave(void);
/* The extension `key` of a part, made empty when missing. */
OmlExtension &omlExtension(Koml_Part *part, const char *key);
/* Makes `data` the part's extension `key`, the old one released only then;
 * false, the old one kept, when there is no room for the entry. */
bool omlExtensionReplace(Koml_Part *part, const char *key, void *data, void (*release)(void *data));
/* Walks the part and its children depth first. */
Koml_Part *omlFindChild(Koml_Part *from, const std::string &path);
/* The file chooser and the text prompt (koml_dialog.cpp): the next queued
 * answer into `answer`, `cancelled` when the person cancels. False with a
 * report when no answer is queued. */
bool omlAskFile(const std::string &title, std::string &answer, bool &cancelled, Kerr_ErrorReport **err);
bool omlAskText(const std::string &question, std::string &answer, bool &cancelled, Kerr_ErrorReport **err);
/* Replaces the part's item texts from its item set, the first chosen (none
 * when the set is empty); with no room it throws, the part unchanged. */
void omlItemsFromSet(Koml_Part *part);

/* A runtime call that finds no room for its work: "Out of memory" under
 * `function` in place of any report the call had raised. */
void omlOutOfMemory(const char *function, Kerr_ErrorReport **err);
/* The same shown (mode 0) and deleted, where no caller takes a report. */
void omlShowOutOfMemory(const char *function);
/* The handler of a runtime call's guard: `try { ... } OML_NO_ROOM(__func__, err)`. */
#define OML_NO_ROOM(function, err)                                                                                     \
    catch (const std::bad_alloc &) { omlOutOfMemory((function), (err)); }                                              \
    catch (const std::length_error &) { omlOutOfMemory((function), (err)); }
#define OML_NO_ROOM_SHOWN(function)                                                                                    \
    catch (const std::bad_alloc &) { omlShowOutOfMemory(function); }                                                   \
    catch (const std::length_error &) { omlShowOutOfMemory(function); }

/* An exception out of a callback or command handler of the system is not
 * the runtime's to report: where the host stands it ends the process. The
 * runtime calls out through omlForeign, which passes such an exception on
 * as an OmlForeignException, a type no guard of the runtime (nor the
 * system's memory guards) takes, so that it leaves the runtime call as the
 * escape it is. */
struct OmlForeignException {
    std::exception_ptr inner;
};
template <class Call>
auto omlForeign(Call &&call) -> decltype(call())
{
    try {
        return call();
    } catch (const OmlForeignException &) {
        throw;
    } catch (...) {
        throw OmlForeignException{std::current_exception()};
    }
}
/* omlEnter for the scope, omlLeave at its end (also when it unwinds). */
struct OmlCommandScope {
    OmlCommandScope() { omlEnter(); }
    ~OmlCommandScope() { omlLeave(); }
    OmlCommandScope(const OmlCommandScope &) = delete;
    OmlCommandScope &operator=(const OmlCommandScope &) = delete;
};
/* Frees a parse result made by this call that no one has seen yet (its
 * frames taken out of the registry, as far as they were in it). */
void omlReleaseResult(Koml_ParseResult *result);

#endif
