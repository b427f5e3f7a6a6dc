/*
 * The dialog-script runtime: the root of a session, parsing of ".oml"
 * scripts into frames and parts, binding of command tables and client data,
 * frames on screen, parts found by colon paths, their values, visibility and
 * callbacks, and running the commands a part names.
 *
 * Headless: nothing is drawn. What a person would do (press, type, toggle,
 * choose) comes from test control (koml_testctl.h) and fires the callbacks
 * and the bound command exactly as the real dialog would. Parsing never runs
 * a command. The runtime owns every frame and part; handles stay valid until
 * koml_ParseResultFree or koml_PartFree, and a free asked for from inside a
 * command or callback takes effect when that command or callback returns.
 * Every call accepts a null part, frame or result and reports instead of
 * crashing.
 */
#ifndef SCRIPTUI_KOML_H
#define SCRIPTUI_KOML_H

#include <stdint.h>
#include "host/hostcore/kerr.h"
#include "host/hostcore/kstr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A session of the runtime (opaque). */
typedef struct Koml_Handle Koml_Handle;

/* The root record: its first field is the handle that koml_ParseVa takes, so
 * the address of the record is also the address of that handle. */
typedef struct Koml_Root {
    Koml_Handle *handle;
    void *toolkit;
    char *application;
} Koml_Root;

/* A frame or a part of a frame (opaque; frames are parts without a parent). */
typedef struct Koml_Part Koml_Part;
/* What koml_ParseVa returns: the frames of one script with their bindings. */
typedef struct Koml_ParseResult Koml_ParseResult;

/* A command handler: (caller part, client data, argument count, arguments,
 * error report) -> null or a one-item list (toolkit heap) as the command's
 * value, which the runtime frees. */
typedef Kstr_StringList *(*Koml_CommandHandler)(void *caller, void *clientData, int32_t argc, char **argv,
                                                Kerr_ErrorReport **err);
/* One entry of a command table; a table is closed by a null entry. */
typedef struct Koml_Command {
    const char *name;
    Koml_CommandHandler handler;
} Koml_Command;

/* A part callback: (part, client data) -> a code the runtime records. */
typedef int32_t (*Koml_PartCallback)(Koml_Part *part, void *clientData);

/* Codes of the binding list of koml_ParseVa. */
enum { KOML_BIND_END = 0, KOML_BIND_COMMANDS = 1, KOML_BIND_CLIENTDATA = 2 };

/*
 * Root: the first call makes the process's root record, later calls return
 * the same one. `toolkit` and `application` are recorded. Null and a report
 * when memory runs out.
 */
Koml_Root *koml_Init(void *toolkit, const char *application, int32_t argc, char **argv, Kerr_ErrorReport **err);
/* The root made by koml_Init, or null before it. */
Koml_Root *koml_GetTheRoot(void);

/*
 * Parses the script `name` (a path when it holds a '/', else searched for
 * in the script folders, see host/README.md) for session `handle` (null: the
 * process's session). `reserved` is ignored. After `err` comes the binding
 * list: KOML_BIND_COMMANDS and a command table, KOML_BIND_CLIENTDATA and a
 * pointer, in any order, closed by KOML_BIND_END. A client-data pointer
 * belongs to the tables bound before it since the previous client data.
 * Commands are looked up by name in the tables in binding order when they
 * run, never while parsing. Fails (null and a report naming the file and
 * line) for a missing or malformed script, an unknown binding code, or no
 * memory.
 */
Koml_ParseResult *koml_ParseVa(void *reserved, const char *name, Koml_Handle *handle, Kerr_ErrorReport **err, ...);
/* Frees the result, its frames and parts (removing shown frames from the
 * screen); null accepted. From inside one of its commands or callbacks the
 * free happens when that command or callback returns. */
void koml_ParseResultFree(Koml_ParseResult *result);

/* The frame or part at `path` ("frame" or "frame:group:part") of the result.
 * Not found or a null result: null and a report. */
Koml_Part *koml_PartFind(Koml_ParseResult *result, const char *path, Kerr_ErrorReport **err);
/* The part at `path` below `frame` ("group:part"; the frame's own name may
 * lead the path). Not found or a null frame: null and a report. */
Koml_Part *koml_FrameFindPart(Koml_Part *frame, const char *path, Kerr_ErrorReport **err);
/* A deep copy of a frame (with its parts, values and bindings, not its
 * callbacks, context or screen state). Freed with koml_PartFree or with the
 * script's result. Null and a report for a null part, a part that is not a
 * frame, or no memory. */
Koml_Part *koml_PartDup(Koml_Part *frame, Kerr_ErrorReport **err);
/* Frees a frame made by koml_PartDup (removing it from the screen); null
 * accepted. A frame of a parse result is left to koml_ParseResultFree. */
void koml_PartFree(Koml_Part *frame);

/* Frames. Display and remove have two spellings each; removing a frame that
 * is not shown does nothing. */
void koml_FrameDisplay(Koml_Part *frame, Kerr_ErrorReport **err);
void koml_DisplayFrame(Koml_Part *frame, Kerr_ErrorReport **err);
/* Shows the frame with `context` as the client data of its commands and
 * callbacks' commands. */
void koml_FrameDisplayWithContext(Koml_Part *frame, void *context, Kerr_ErrorReport **err);
/* Shows the frame modally: returns once the frame is removed. Headless, the
 * modal handler of test control runs in between; without one the frame is
 * shown and closed again. */
void koml_FrameDisplayModal(Koml_Part *frame, Kerr_ErrorReport **err);
void koml_FrameRemove(Koml_Part *frame, Kerr_ErrorReport **err);
void koml_RemoveFrame(Koml_Part *frame, Kerr_ErrorReport **err);
void koml_FrameTitleSet(Koml_Part *frame, const char *title, Kerr_ErrorReport **err);
void keui_FrameSetTitle(Koml_Part *frame, const char *title, Kerr_ErrorReport **err);
/* The frame the given one is placed over (null: none). */
void koml_FrameSourceSet(Koml_Part *frame, Koml_Part *source, Kerr_ErrorReport **err);
/* A frame's context replaces the parse's client data for the commands run
 * from its parts. A part's context is its frame's. */
void koml_SetContext(Koml_Part *frame, void *context, Kerr_ErrorReport **err);
/* The frame's message line. */
void koml_FrameMessageDisplay(Koml_Part *frame, const char *text, Kerr_ErrorReport **err);
void koml_FrameMessageClear(Koml_Part *frame, Kerr_ErrorReport **err);
/* Frame geometry in screen pixels. */
void koml_FrameGeometryGet(Koml_Part *frame, int32_t *x, int32_t *y, int32_t *width, int32_t *height,
                           Kerr_ErrorReport **err);
void koml_FrameGeometrySet(Koml_Part *frame, int32_t x, int32_t y, int32_t width, int32_t height,
                           Kerr_ErrorReport **err);
void koml_GetFramePosition(Koml_Part *frame, int32_t *x, int32_t *y, Kerr_ErrorReport **err);
void koml_GetFrameSize(Koml_Part *frame, int32_t *width, int32_t *height, Kerr_ErrorReport **err);
/* The frame a part belongs to (a frame: itself); null for null. */
Koml_Part *koml_PartFrameGet(Koml_Part *part);

/* Part geometry relative to its frame. */
void koml_PartGeometryGet(Koml_Part *part, int32_t *x, int32_t *y, int32_t *width, int32_t *height,
                          Kerr_ErrorReport **err);
void koml_PartGeometrySet(Koml_Part *part, int32_t x, int32_t y, int32_t width, int32_t height,
                          Kerr_ErrorReport **err);

/* Visibility and sensitivity. A null part is reported. */
void koml_PartShow(Koml_Part *part, Kerr_ErrorReport **err);
void koml_PartHide(Koml_Part *part, Kerr_ErrorReport **err);
/* 1 when the part is hidden (or a group holding it is), 0 when shown, 1 for
 * a null part (with a report). */
int32_t koml_IsPartHidden(Koml_Part *part, Kerr_ErrorReport **err);
void koml_PartEnable(Koml_Part *part, Kerr_ErrorReport **err);
void koml_PartDisable(Koml_Part *part, Kerr_ErrorReport **err);
/* Realization: every part is realized from its parse on. Unrealizing
 * takes the part (with what it holds) out of the shown dialog, so that the
 * person cannot use it; realizing puts it back as it was. Settings that
 * change how a part is built (a number part's "format") are accepted only
 * while it is unrealized. Either call on a part already in that state does
 * nothing. */
void koml_PartRealize(Koml_Part *part, Kerr_ErrorReport **err);
void koml_PartUnrealize(Koml_Part *part, Kerr_ErrorReport **err);
/* A button's armed (pressed-in) look. */
void koml_ButtonArm(Koml_Part *part, Kerr_ErrorReport **err);
void koml_ButtonDisarm(Koml_Part *part, Kerr_ErrorReport **err);

/* Values. A part's value is a text; a number part reads and writes it as a
 * number. Setting a value fires no callback and runs no command. */
double koml_NumberPartValueGet(Koml_Part *part, Kerr_ErrorReport **err);
void koml_NumberPartValueSet(Koml_Part *part, double value, Kerr_ErrorReport **err);
/* A new heap copy of the value (the caller frees it); null and a report for
 * a null part. */
char *koml_StringPartValueGet(Koml_Part *part, Kerr_ErrorReport **err);
void koml_StringPartValueSet(Koml_Part *part, const char *text, Kerr_ErrorReport **err);

/*
 * Named settings of a part, as a list of (name, value) pairs closed by a null
 * name; each name says the value's C type (see host/README.md). An unknown
 * name or a value the part refuses stops the list with a report; the pairs
 * before it stay set. koml_SetValues and koml_SetParameters are the same
 * call. koml_GetValues takes (name, address) pairs.
 */
void koml_SetValues(Koml_Part *part, Kerr_ErrorReport **err, ...);
void koml_SetParameters(Koml_Part *part, Kerr_ErrorReport **err, ...);
void koml_GetValues(Koml_Part *part, Kerr_ErrorReport **err, ...);

/* Callbacks per event name ("mousedown", "input", "valuechanged"): each
 * registration is called in order with its client data when the event
 * happens. Removing takes out the registrations of that callback and event. */
void koml_AddCallback(Koml_Part *part, Koml_PartCallback callback, void *clientData, const char *event,
                      Kerr_ErrorReport **err);
void koml_RemoveCallback(Koml_Part *part, Koml_PartCallback callback, const char *event, Kerr_ErrorReport **err);

/*
 * Runs the command line `text` ("name arg ...; name ...") as if part `caller`
 * had run it: each command is looked up in the caller's bindings and called
 * with the caller, the client data (the caller's frame context when it has
 * one, else the table's), its arguments and a report. `$value` in an argument
 * is the caller's value, `$index` its chosen item, `$(path)` the value of the
 * part at `path` of the caller's frame. An unknown command is reported. The
 * first failing command stops the line; its report is returned through err.
 * The value of the last command is returned (the caller frees it).
 */
Kstr_StringList *koml_CommandRun(Koml_Part *caller, const char *text, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
