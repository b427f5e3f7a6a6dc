/*
 * Test control of the dialog-script runtime: do what a person would do with
 * a shown dialog (press, type, toggle, choose), each firing the part's
 * callbacks and then its command as the real dialog would; run a command
 * line as a part; read the state of frames and parts; make the next call of
 * a named runtime function fail; run a handler while a modal frame is shown.
 * For tests and tools only.
 */
#ifndef SCRIPTUI_KOML_TESTCTL_H
#define SCRIPTUI_KOML_TESTCTL_H

#include <stdint.h>
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Actions. Each needs a live part of a shown frame that is neither disabled
 * nor hidden (nor inside a disabled or hidden group); otherwise a report and
 * nothing happens. A command that fails is shown as the dialog would show
 * it (kerr_PrintErrorReport mode 0, readable through kerr_testctl.h).
 * Press: "mousedown" callbacks, then the command.
 * Type: the value becomes `text`; "input" callbacks, "valuechanged" ones when
 *   the value changed, then the command.
 * Toggle: the value turns "0" <-> "1"; "mousedown", "valuechanged", command.
 * Choose: item `index` of an option menu or popup list becomes the chosen
 *   item and the value; "input", "valuechanged" when it changed, command.
 */
void ktc_OmlPress(Koml_Part *part, Kerr_ErrorReport **err);
void ktc_OmlType(Koml_Part *part, const char *text, Kerr_ErrorReport **err);
void ktc_OmlToggle(Koml_Part *part, Kerr_ErrorReport **err);
void ktc_OmlChoose(Koml_Part *part, int32_t index, Kerr_ErrorReport **err);
/* Runs a command line as `caller` would (koml_CommandRun): the caller's
 * frame need not be shown. Returns the last command's value (caller frees). */
Kstr_StringList *ktc_OmlInvoke(Koml_Part *caller, const char *text, Kerr_ErrorReport **err);

/* The next call of the named runtime function ("koml_PartDup",
 * "koml_AddCallback", "koml_FrameDisplayWithContext", "koml_Init", ...)
 * fails with a report. Several may be armed. */
void ktc_OmlFailNext(const char *function);

/* Called with the frame while koml_FrameDisplayModal shows it; the modal
 * call returns after the handler. Null: no handler. */
typedef void (*Ktc_OmlModalHandler)(Koml_Part *frame, void *clientData);
void ktc_OmlModalHandlerSet(Ktc_OmlModalHandler handler, void *clientData);

/* Frees the process's root record (koml_GetTheRoot then gives null), so
 * that a leak check can balance; results parsed for it stay usable. */
void ktc_OmlRootFree(void);

/* Frames: the index-th live frame named `name` (scripts' frames and
 * copies, in the order they were made or last shown), the live count. */
Koml_Part *ktc_OmlFrameFind(const char *name, int32_t index);
int32_t ktc_OmlLiveFrameCount(void);
/* The index-th live frame in that order (null past the end). */
Koml_Part *ktc_OmlLiveFrameAt(int32_t index);
/* State of a part's frame. */
int32_t ktc_OmlFrameIsDisplayed(Koml_Part *frame);
int32_t ktc_OmlFrameIsModal(Koml_Part *frame);
int32_t ktc_OmlFrameDisplayCount(Koml_Part *frame);
const char *ktc_OmlFrameTitle(Koml_Part *frame);
const char *ktc_OmlFrameMessage(Koml_Part *frame);
Koml_Part *ktc_OmlFrameSource(Koml_Part *frame);
void *ktc_OmlFrameContext(Koml_Part *frame);

/* State of a part; texts stay valid until the part changes. Null or -1/0
 * for a part that is not live. Enabled asks the part's `enable` line, as a
 * person's action does. */
const char *ktc_OmlPartValue(Koml_Part *part);
const char *ktc_OmlPartKind(Koml_Part *part);
const char *ktc_OmlPartName(Koml_Part *part);
const char *ktc_OmlPartTitle(Koml_Part *part);
const char *ktc_OmlPartCommand(Koml_Part *part);
int32_t ktc_OmlPartIsHidden(Koml_Part *part);
int32_t ktc_OmlPartIsEnabled(Koml_Part *part);
int32_t ktc_OmlPartIsArmed(Koml_Part *part);
/* 1 while the part is realized (0 between unrealize and realize, and for a
 * dead part); a number part's format ("" the default). */
int32_t ktc_OmlPartIsRealized(Koml_Part *part);
const char *ktc_OmlPartFormat(Koml_Part *part);
int32_t ktc_OmlPartChosen(Koml_Part *part);
int32_t ktc_OmlPartItemCount(Koml_Part *part);
const char *ktc_OmlPartItem(Koml_Part *part, int32_t index);
/* A script setting the runtime does not interpret itself (e.g. "format"). */
const char *ktc_OmlPartAttribute(Koml_Part *part, const char *key);
/* The parts a frame or group holds, in script order. */
int32_t ktc_OmlPartChildCount(Koml_Part *part);
Koml_Part *ktc_OmlPartChild(Koml_Part *part, int32_t index);
/* The commands that the lines of a part and of every part inside it invoke
 * (each `command`, `fill` and `enable` line, the first word of each of its
 * commands, after the "!" of an enable line): each name once, in the order
 * first met in script order. The count (0 for a part that is not live)
 * and the index-th name (null outside the count; valid until the next
 * call). */
int32_t ktc_OmlInvokedCommandCount(Koml_Part *part);
const char *ktc_OmlInvokedCommandAt(Koml_Part *part, int32_t index);
/* Registrations for `event` (null: all). */
int32_t ktc_OmlPartCallbackCount(Koml_Part *part, const char *event);
/* The controls a person presses in a frame (a part's frame is taken): its
 * buttons, menu items and icons at any depth, in script order, hidden and
 * disabled ones included. The count (0 for a part that is not live) and the
 * index-th control (null outside the count). */
int32_t ktc_OmlControlCount(Koml_Part *frame);
Koml_Part *ktc_OmlControlAt(Koml_Part *frame, int32_t index);

#ifdef __cplusplus
}
#endif

#endif
