/*
 * Timers and progress meters of dialogs. A timer calls its callback once,
 * after its delay, on the user-interface thread; headless, pending timers
 * run when test control says so (ktc_OmlTimersRun). Progress meters are the
 * host's meters (kmet.h) placed over a frame.
 */
#ifndef SCRIPTUI_KOML_TIMER_H
#define SCRIPTUI_KOML_TIMER_H

#include <stdint.h>
#include "host/hostcore/kmet.h"
#include "host/scriptui/koml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Koml_TimerCallback)(void *clientData);
/* A one-shot timer of `milliseconds` (below 0: 0); returns its id (above 0),
 * or 0 for a null callback. */
int32_t koml_TimerAdd(Koml_TimerCallback callback, int32_t milliseconds, void *clientData);
/* Cancels a pending timer; an unknown or spent id does nothing. */
void koml_TimerRemove(int32_t id);

/* The frame that progress meters made from now on are placed over (null:
 * none). A freed frame is reported. */
void koml_ProgressMeterSourceSet(Koml_Part *frame, Kerr_ErrorReport **err);
/* The next meter made shows no done button (recorded). */
void kmet_DisableMeterDoneButton(void);
/* Second spelling of kmet_MeterInfoDestroy. */
void kmet_MeterInfoDelete(Kmet_MeterInfo *meter, Kerr_ErrorReport **err);

/* Test control: runs the pending timers due within `milliseconds` from the
 * headless clock's now (in order of their due time, ties in order added),
 * advancing the clock; timers added while running wait for the next call
 * unless due within the same span. Returns the number run. */
int32_t ktc_OmlTimersRun(int32_t milliseconds);
int32_t ktc_OmlTimersPending(void);
/* The frame given to koml_ProgressMeterSourceSet, and whether the done
 * button was disabled since the last read (the read clears it). */
Koml_Part *ktc_OmlMeterSource(void);
int32_t ktc_OmlMeterDoneButtonDisabled(void);

#ifdef __cplusplus
}
#endif

#endif
