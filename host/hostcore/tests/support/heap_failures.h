// The heap-failure sweep shared by hostcore tests: a call is run with its
// n-th toolkit-heap allocation failing, n = 1, 2, ..., until a run no
// longer reaches the armed failure. Header-only (a template over the call).
#ifndef HOST_HOSTCORE_TESTS_SUPPORT_HEAP_FAILURES_H
#define HOST_HOSTCORE_TESTS_SUPPORT_HEAP_FAILURES_H

#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

#include <cstdint>

/* Runs `attempt` with the n-th allocation failing until a run no longer
 * reaches the armed failure. Every run must leave the live-block count
 * where it found it; a run in which the failure fired must report failure
 * (attempt returns false), the run past the last allocation must succeed.
 * Returns the number of allocations the call makes. */
template <class Attempt> int failEachAllocation(Attempt attempt)
{
    for (int64_t n = 1; n < 1000; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        bool ok = attempt();
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "leak when allocation " << n << " failed";
        if (!fired) {
            EXPECT_TRUE(ok) << "the call failed with no allocation failing";
            return (int)n - 1;
        }
        EXPECT_FALSE(ok) << "allocation " << n << " failed but the call claimed success";
    }
    ADD_FAILURE() << "failure injection did not end";
    return -1;
}

/* Runs `run` with the n-th allocation failing, n = 1, 2, ... below `limit`,
 * until a run no longer reaches the armed failure. Every run must leave the
 * live-block count where it found it; what the call reports is not judged.
 * Returns the number of runs in which the failure fired. */
template <class Run> int failEachAllocationWithoutLeak(int64_t limit, Run run)
{
    int failures = 0;
    for (int64_t n = 1; n < limit; n++) {
        int64_t live = ktc_HeapLiveBlocks();
        ktc_HeapFailAt(n);
        run();
        bool fired = !ktc_HeapFailPending();
        ktc_HeapFailAt(0);
        EXPECT_EQ(ktc_HeapLiveBlocks(), live) << "leak with allocation " << n << " failing";
        if (!fired) break;
        failures++;
    }
    return failures;
}

#endif
