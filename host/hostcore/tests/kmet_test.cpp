// Progress meters: task, percentage, the cancel button pressed at the n-th
// poll, and a creation or a renaming that finds no room.
#include "host/hostcore/kerr_testctl.h"
#include "host/hostcore/kmet.h"
#include "host/hostcore/kmet_testctl.h"
#include "host/hostcore/kmsc_testctl.h"
#include "host/hostcore/tests/support/failing_new.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// A long loop as the system writes one: print, poll, stop on cancel.
static int runLoop(Kmet_MeterInfo *meter, int iterations)
{
    Kerr_ErrorReport *err = nullptr;
    for (int i = 0; i < iterations; i++) {
        // Writing 100.0 first makes the division a floating-point one. The last print is short of
        // 100: with 30 iterations it is 100 * 29 / 30.
        kmet_MeterInfoPrint(meter, 100.0 * i / iterations, &err);
        // Each turn polls once, after its print, so a cancel at poll n returns n - 1, the number
        // of turns finished before it.
        if (kmet_MeterCancelQuery(meter, &err)) return i;
    }
    return iterations;
}

TEST(Meter, cancelPressedAtTheNthPollStopsTheLoopThere)
{
    for (int n : {1, 2, 7}) {
        Kerr_ErrorReport *err = nullptr;
        Kmet_MeterInfo *meter = kmet_MeterInfoCreate("Triangulating", "Busy", 0, &err);
        ASSERT_NE(meter, nullptr);
        // The poll count runs on across meters and tests, so it is compared with its value just
        // before the loop.
        int64_t polls = ktc_MeterPollCount();
        // The count to n starts here, not at the creation of the meter. For n = 7 the polls of
        // turns 0 to 6 are used up and the loop returns 6.
        ktc_MeterPressCancelAtPoll(n);
        EXPECT_EQ(runLoop(meter, 20), n - 1) << "pressed at poll " << n;
        // Exactly n polls: the loop must not ask again once it has been told to stop.
        EXPECT_EQ(ktc_MeterPollCount(), polls + n);
        // The button stays pressed until reset.
        EXPECT_NE(kmet_MeterCancelQuery(meter, &err), 0);
        kmet_MeterCancelReset(meter, &err);
        EXPECT_EQ(kmet_MeterCancelQuery(meter, &err), 0);
        kmet_MeterInfoDestroy(meter, &err);
    }
}

TEST(Meter, unarmedLoopRunsToTheEnd)
{
    Kerr_ErrorReport *err = nullptr;
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("Matching", nullptr, 0, &err);
    // 0 disarms the button, so that nothing left from an earlier test can stop this loop.
    ktc_MeterPressCancelAtPoll(0);
    EXPECT_EQ(runLoop(meter, 30), 30);
    EXPECT_DOUBLE_EQ(ktc_MeterLastPercent(), 100.0 * 29 / 30);
    kmet_MeterInfoDestroy(meter, &err);
}

TEST(Meter, nullMeterMeansTheNewestOpenOne)
{
    Kerr_ErrorReport *err = nullptr;
    // Meters open before the test are allowed for by comparing with this count.
    int32_t open = ktc_MeterOpenCount();
    Kmet_MeterInfo *outer = kmet_MeterInfoCreate("outer", nullptr, 0, &err);
    Kmet_MeterInfo *inner = kmet_MeterInfoCreate("inner", nullptr, 0, &err);
    EXPECT_EQ(ktc_MeterOpenCount(), open + 2);
    // A null meter is resolved at each call, so here it is the inner one, created last.
    kmet_MeterInfoChangeTaskName(nullptr, "renamed", &err);
    EXPECT_STREQ(ktc_MeterLastTask(), "renamed");
    ktc_MeterPressCancelAtPoll(1);
    EXPECT_NE(kmet_MeterCancelQuery(nullptr, &err), 0);
    EXPECT_NE(kmet_MeterCancelQuery(inner, &err), 0) << "the null query pressed the newest meter";
    // The pressed state belongs to one meter, so the outer one is still unpressed.
    EXPECT_EQ(kmet_MeterCancelQuery(outer, &err), 0);
    kmet_MeterInfoDestroy(inner, &err);
    EXPECT_EQ(kmet_MeterCancelQuery(nullptr, &err), 0) << "now the outer meter answers";
    kmet_MeterInfoDestroy(outer, &err);
    // No meter of this test is left, and the count below shows that this null call takes none
    // away.
    kmet_MeterInfoDestroy(nullptr, &err);
    EXPECT_EQ(ktc_MeterOpenCount(), open);
}

TEST(Meter, outOfMemoryLeaksNothing)
{
    // An n larger than the number of allocations simply never fires. The check below therefore
    // asks for a meter or a report, one without the other, and not for a failure each time.
    for (int n = 1; n <= 3; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        Kerr_ErrorReport *err = nullptr;
        ktc_HeapFailAt(n);
        Kmet_MeterInfo *meter = kmet_MeterInfoCreate("task", "title", 0, &err);
        // Disarmed before the checks, so that a failure still waiting can't strike in the test's
        // own code.
        ktc_HeapFailAt(0);
        EXPECT_EQ(meter == nullptr, err != nullptr) << "allocation " << n;
        kerr_DeleteErrorReportEx(&err);
        kmet_MeterInfoDestroy(meter, &err);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "allocation " << n;
    }
}

/* Each operator new of a creation (the list of open meters, the record of
 * the last task) and of a renaming failing in turn: the call's report, no
 * exception, nothing kept, the list of open meters and the renamed meter's
 * task as they were. */
TEST(Meter, aCreationOrRenamingThatFindsNoRoomIsReportedAndKeepsNothing)
{
    int32_t open = ktc_MeterOpenCount();
    int32_t silent = 0;
    failnew::Sweep made = failnew::sweep([] {}, [&](Kerr_ErrorReport **err) {
        // The task name is too long for the buffer inside a std::string, so storing it needs an
        // operator new that can fail.
        Kmet_MeterInfo *meter = kmet_MeterInfoCreate("a task name longer than a short string holds", "title", 0, err);
        // From here to the end of the function the checks and the cleanup run with the failures
        // paused, since their allocations are not what is tested.
        failnew::Paused paused;
        // Counts runs that gave neither a meter nor a report; the total must stay 0.
        silent += !meter && !*err;
        EXPECT_EQ(ktc_MeterOpenCount(), open + (meter ? 1 : 0));
        kmet_MeterInfoDestroy(meter, nullptr);
    });
    failnew::expectContained(made, "kmet_MeterInfoCreate", {"Out of memory for a progress meter"});
    EXPECT_EQ(made.leaking, 0);
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(ktc_MeterOpenCount(), open);

    Kerr_ErrorReport *err = nullptr;
    Kmet_MeterInfo *meter = kmet_MeterInfoCreate("first", nullptr, 0, &err);
    ASSERT_NE(meter, nullptr);
    // The first function puts the task back to "first". The check in the second needs that,
    // because after a failed renaming the old name must still be there.
    failnew::Sweep renamed = failnew::sweep([&] { kmet_MeterInfoChangeTaskName(meter, "first", nullptr); },
                                            [&](Kerr_ErrorReport **e) {
        kmet_MeterInfoChangeTaskName(meter, "a second task name longer than a short string holds", e);
        failnew::Paused paused;
        EXPECT_STREQ(ktc_MeterLastTask(),
                     *e ? "first" : "a second task name longer than a short string holds");
    });
    failnew::expectContained(renamed, "kmet_MeterInfoChangeTaskName", {"Out of memory naming a progress meter's task"});
    EXPECT_EQ(renamed.leaking, 0);
    kmet_MeterInfoDestroy(meter, &err);
}

namespace {
struct Printed {
    // One entry per hook call, in call order. The hook reaches this object through its client data
    // pointer, so the object must outlive the time the hook is set.
    std::vector<std::pair<std::string, double>> lines;
};
void printHook(const char *task, double percent, void *clientData)
{
    ((Printed *)clientData)->lines.push_back({task ? task : "(none)", percent});
}
} // namespace

TEST(Meter, thePrintHookSeesEveryPrintOfEveryMeterUntilRemoved)
{
    Kerr_ErrorReport *err = nullptr;
    Printed printed;
    ktc_MeterPrintHookSet(printHook, &printed);
    Kmet_MeterInfo *named = kmet_MeterInfoCreate("matching", nullptr, 0, &err);
    // A meter without a task hands the hook a null name, which the hook turns into "(none)", as a
    // std::string can't be built from null.
    Kmet_MeterInfo *bare = kmet_MeterInfoCreate(nullptr, nullptr, 0, &err);
    kmet_MeterInfoPrint(named, 25.0, &err);
    kmet_MeterInfoPrint(bare, 50.0, &err);
    kmet_MeterInfoPrint(nullptr, 75.0, &err); /* the newest open meter */
    // Removed before the last print, so the list stays at three entries while the meter itself
    // still records 100.
    ktc_MeterPrintHookSet(nullptr, nullptr);
    kmet_MeterInfoPrint(named, 100.0, &err);
    kmet_MeterInfoDestroy(bare, &err);
    kmet_MeterInfoDestroy(named, &err);
    // An ASSERT, because the lines below index the list.
    ASSERT_EQ(printed.lines.size(), 3u);
    EXPECT_EQ(printed.lines[0], std::make_pair(std::string("matching"), 25.0));
    EXPECT_EQ(printed.lines[1], std::make_pair(std::string("(none)"), 50.0));
    EXPECT_EQ(printed.lines[2], std::make_pair(std::string("(none)"), 75.0));
    EXPECT_EQ(ktc_MeterLastPercent(), 100.0) << "the meter still records what it shows";
}
