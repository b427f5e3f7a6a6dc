/*
 * Headless progress meters. Owns Kmet_MeterInfo records (toolkit heap). The
 * cancel button is pressed only by test control; a pressed button stays
 * pressed until reset, as a real button would.
 */
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kstr.h"

#include <cstdio>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// Each meter is a toolkit-heap record whose pointer also sits in openMeters, in order of creation,
// so that a call given a null meter can fall back on the newest one still open. Creating, renaming
// and printing leave a trace in file-level statics, which the ktc_ functions can still read once
// the meters are gone. A cancel query combines the meter's own button with a process-wide
// countdown that test control arms. The strings in a record are its own copies and are freed with
// it.
struct Kmet_MeterInfo {
    char *task;
    char *title;
    double percent;
    int32_t cancelPressed;
};

static std::vector<Kmet_MeterInfo *> openMeters;
// Polls left until the button is pressed; 0 means disarmed.
static int64_t pressAtPoll = 0;
static int64_t pollCount = 0;
static int64_t createdCount = 0;
static std::string lastTask;
// Tells a null task from an empty one, which lastTask alone cannot: both are stored there as an
// empty string.
static bool haveLastTask = false;
static double lastPercent = -1.0;
static Ktc_MeterPrintHook printHook = nullptr;
static void *printHookData = nullptr;

// Null comes back only when no meter was given and none is open, so callers must check the result.
static Kmet_MeterInfo *resolve(Kmet_MeterInfo *meter)
{
    if (meter) return meter;
    return openMeters.empty() ? nullptr : openMeters.back();
}

/* Gives the meter a copy of `task` and records it as the last task shown;
 * false (the meter and the record as they were) when no room is found. */
static bool setTask(Kmet_MeterInfo *m, const char *task)
{
    // Both steps that can run out of memory, this copy and the assignment to lastTask, come before
    // the old task is freed; a failure therefore leaves the old name in place.
    char *copy = kstr_Duplicate(task);
    if (task && !copy) return false;
    try {
        lastTask = task ? task : "";
    } catch (const std::bad_alloc &) {
        kmsc_HeapFree(copy);
        return false;
    }
    kmsc_HeapFree(m->task);
    m->task = copy;
    haveLastTask = task != nullptr;
    return true;
}

static void meterFree(Kmet_MeterInfo *m)
{
    kmsc_HeapFree(m->task);
    kmsc_HeapFree(m->title);
    kmsc_HeapFree(m);
}

extern "C" Kmet_MeterInfo *kmet_MeterInfoCreate(const char *task, const char *title, int32_t flags, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    (void)flags;
    Kmet_MeterInfo *m = (Kmet_MeterInfo *)kmsc_HeapMalloc(sizeof *m);
    if (!m) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a progress meter");
        return nullptr;
    }
    m->task = nullptr;
    m->title = kstr_Duplicate(title);
    m->percent = 0.0;
    m->cancelPressed = 0;
    bool made = !title || m->title;
    if (made) {
        try {
            openMeters.push_back(m);
        } catch (const std::bad_alloc &) {
            made = false;
        }
    }
    // The meter was pushed last, so pop_back takes out exactly this one before it is freed.
    if (made && task && !setTask(m, task)) {
        openMeters.pop_back();
        made = false;
    }
    if (!made) {
        meterFree(m);
        KERR_RAISE(err, 2, nullptr, "Out of memory for a progress meter");
        return nullptr;
    }
    createdCount++;
    return m;
}

extern "C" void kmet_MeterInfoDestroy(Kmet_MeterInfo *meter, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!meter) return;
    for (size_t i = 0; i < openMeters.size(); i++)
        if (openMeters[i] == meter) {
            openMeters.erase(openMeters.begin() + (long)i);
            break;
        }
    meterFree(meter);
}

extern "C" void kmet_MeterInfoChangeTaskName(Kmet_MeterInfo *meter, const char *task, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kmet_MeterInfo *m = resolve(meter);
    if (m && !setTask(m, task)) KERR_RAISE(err, 2, nullptr, "Out of memory naming a progress meter's task");
}

extern "C" void kmet_MeterInfoPrint(Kmet_MeterInfo *meter, double percent, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kmet_MeterInfo *m = resolve(meter);
    if (!m) return;
    m->percent = percent;
    lastPercent = percent;
    // A hook replaces the terminal line altogether. Without one, the carriage return redraws the
    // same line, and nothing is written when stderr is not a terminal.
    if (printHook) printHook(m->task, percent, printHookData);
    else if (isatty(2)) fprintf(stderr, "\r%s %5.1f%%", m->task ? m->task : "", percent);
}

extern "C" int32_t kmet_MeterCancelQuery(Kmet_MeterInfo *meter, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    pollCount++;
    Kmet_MeterInfo *m = resolve(meter);
    // Counts down on every query, even with no meter open. Armed with 3, the polls leave 2, 1 and
    // 0, and the third one presses; at 0 the first test stops further counting.
    bool press = pressAtPoll > 0 && --pressAtPoll == 0;
    if (!m) return press ? 1 : 0;
    if (press) m->cancelPressed = 1;
    return m->cancelPressed;
}

extern "C" void kmet_MeterCancelReset(Kmet_MeterInfo *meter, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    Kmet_MeterInfo *m = resolve(meter);
    if (m) m->cancelPressed = 0;
}

extern "C" void ktc_MeterPressCancelAtPoll(int64_t n) { pressAtPoll = n > 0 ? n : 0; }
extern "C" int64_t ktc_MeterPollCount(void) { return pollCount; }
extern "C" int32_t ktc_MeterOpenCount(void) { return (int32_t)openMeters.size(); }
extern "C" int64_t ktc_MeterCreatedCount(void) { return createdCount; }
// The pointer refers to lastTask's own buffer, so a caller must copy the text if it is to outlast
// the next task change.
extern "C" const char *ktc_MeterLastTask(void) { return haveLastTask ? lastTask.c_str() : nullptr; }
extern "C" double ktc_MeterLastPercent(void) { return lastPercent; }
extern "C" void ktc_MeterPrintHookSet(Ktc_MeterPrintHook hook, void *clientData)
{
    printHook = hook;
    printHookData = clientData;
}
