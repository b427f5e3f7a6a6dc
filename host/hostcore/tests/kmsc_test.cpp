// The toolkit heap: live-block counting and failure injection.
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

// Exercises the heap wrappers through two test hooks: a count of live blocks and a countdown that
// makes one chosen allocation return null. Counts are compared with a starting value, so blocks
// that already exist don't matter.
TEST(Heap, countsLiveBlocks)
{
    int64_t start = ktc_HeapLiveBlocks();
    void *a = kmsc_HeapMalloc(10);
    // A zero-byte request still counts as a live block and needs its own free.
    void *b = kmsc_HeapMalloc(0);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start + 2);
    a = kmsc_HeapRealloc(a, 1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start + 2);
    kmsc_HeapFree(a);
    kmsc_HeapFree(b);
    kmsc_HeapFree(nullptr);
    EXPECT_EQ(ktc_HeapLiveBlocks(), start);
}

TEST(Heap, failsExactlyTheArmedAllocation)
{
    // Counting starts with the next allocation, so first is 1, second is 2 and fails, and third
    // succeeds because the failure fires once.
    ktc_HeapFailAt(2);
    void *first = kmsc_HeapMalloc(8);
    void *second = kmsc_HeapMalloc(8);
    void *third = kmsc_HeapMalloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_FALSE(ktc_HeapFailPending());
    kmsc_HeapFree(first);
    kmsc_HeapFree(third);
}

TEST(Heap, failedGrowthKeepsTheBlock)
{
    char *p = (char *)kmsc_HeapMalloc(4);
    p[0] = 'x';
    // Reallocation uses up the countdown too, so 1 hits the growth below; p stays valid and still
    // has to be freed.
    ktc_HeapFailAt(1);
    EXPECT_EQ(kmsc_HeapRealloc(p, 4096), nullptr);
    EXPECT_EQ(p[0], 'x');
    kmsc_HeapFree(p);
}
