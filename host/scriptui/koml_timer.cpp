/*
 * Headless timers on a clock of their own that only test control advances,
 * and the frame binding of progress meters.
 */
#include "host/scriptui/koml_timer.h"
#include "host/scriptui/koml_internal.h"

#include <vector>

namespace {
// A record exists only while its timer is pending: it is erased on removal, or just before its
// callback runs.
struct Timer {
    int32_t id;
    // An absolute time on the headless clock, not a delay.
    int64_t due;
    Koml_TimerCallback callback;
    void *clientData;
};
// Kept in the order added, not by due time; the tie rule in ktc_OmlTimersRun depends on this.
std::vector<Timer> timers;
// Starts at 1 because koml_TimerAdd returns 0 for failure.
int32_t nextId = 1;
int64_t now = 0;
Koml_Part *meterSource = nullptr;
bool doneDisabled = false;
}

extern "C" int32_t koml_TimerAdd(Koml_TimerCallback callback, int32_t milliseconds, void *clientData)
{
    if (!callback) return 0;
    if (milliseconds < 0) milliseconds = 0;
    try {
        timers.push_back({nextId, now + milliseconds, callback, clientData});
    } catch (const std::bad_alloc &) {
        return 0; /* no room for the timer: none is made */
    }
    return nextId++;
}

extern "C" void koml_TimerRemove(int32_t id)
{
    for (size_t i = 0; i < timers.size(); ++i)
        if (timers[i].id == id) {
            timers.erase(timers.begin() + (long)i);
            return;
        }
}

extern "C" int32_t ktc_OmlTimersRun(int32_t milliseconds)
{
    int64_t until = now + (milliseconds > 0 ? milliseconds : 0);
    int32_t run = 0;
    for (;;) {
        // The size stands for "none found". The search starts afresh each round because a callback
        // may add or remove timers.
        size_t best = timers.size();
        // The strict comparison lets the timer added first win a tie.
        for (size_t i = 0; i < timers.size(); ++i)
            if (timers[i].due <= until && (best == timers.size() || timers[i].due < timers[best].due)) best = i;
        if (best == timers.size()) break;
        // Copied and erased before the call, so the callback can change the list freely and the
        // timer cannot run twice.
        Timer t = timers[best];
        timers.erase(timers.begin() + (long)best);
        // Delays of timers added by the callback count from this due time: in a run of 100 from 0,
        // a timer due at 30 that adds one of 50 makes it due at 80, within the same run.
        if (t.due > now) now = t.due;
        OmlCommandScope scope;
        omlForeign([&] { t.callback(t.clientData); });
        ++run;
    }
    now = until;
    return run;
}

extern "C" int32_t ktc_OmlTimersPending(void) { return (int32_t)timers.size(); }

extern "C" void koml_ProgressMeterSourceSet(Koml_Part *frame, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (frame && !omlPartCheck(__func__, frame, err)) return;
    meterSource = frame ? omlFrameOf(frame) : nullptr;
}

extern "C" void kmet_DisableMeterDoneButton(void) { doneDisabled = true; }

extern "C" void kmet_MeterInfoDelete(Kmet_MeterInfo *meter, Kerr_ErrorReport **err)
{
    kmet_MeterInfoDestroy(meter, err);
}

// Liveness is checked on each read, so a frame freed after it was set reads as null.
extern "C" Koml_Part *ktc_OmlMeterSource(void) { return omlPartLive(meterSource) ? meterSource : nullptr; }

extern "C" int32_t ktc_OmlMeterDoneButtonDisabled(void)
{
    int32_t d = doneDisabled ? 1 : 0;
    doneDisabled = false;
    return d;
}
