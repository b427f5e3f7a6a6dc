/*
 * Time stamps as text in the ctime form.
 */
#include "host/hostcore/ktim.h"
#include "host/hostcore/kstr.h"

#include <ctime>

extern "C" char *ktim_TimeConvert(int64_t seconds, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    char buffer[64];
    time_t t = (time_t)seconds;
    if (!ctime_r(&t, buffer)) {
        KERR_RAISE(err, 2, nullptr, "Cannot convert the time %lld", (long long)seconds);
        return nullptr;
    }
    char *text = kstr_Duplicate(buffer);
    if (!text) KERR_RAISE(err, 2, nullptr, "Out of memory");
    return text;
}

/* Seconds the test clock stands at; 0 while the system clock runs. */
static int64_t testClock = 0;

extern "C" int64_t ktim_Now(void)
{
    return testClock ? testClock : (int64_t)time(nullptr);
}

extern "C" void ktc_TimeClockSet(int64_t seconds)
{
    testClock = seconds > 0 ? seconds : 0;
}
