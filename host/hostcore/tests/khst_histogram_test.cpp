// Display histograms: zero-filled creation, refused bin counts, no leaks.
#include "host/hostcore/khst.h"
#include "host/hostcore/kmsc_testctl.h"

#include <gtest/gtest.h>

TEST(DisplayHistogram, startsEmptyAndRefusesBadBinCounts)
{
    Kerr_ErrorReport *err = nullptr;
    // The count taken here is compared at the end, so a block kept by a refused or half-made
    // histogram shows as a difference.
    int64_t live = ktc_HeapLiveBlocks();
    Khst_Histogram *h = khst_HistogramCreate(256, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->binCount, 256);
    int nonZero = 0;
    for (int i = 0; i < 256; i++) nonZero += h->counts[i] != 0;
    EXPECT_EQ(nonZero, 0);
    EXPECT_EQ(h->firstBinValue, 0);
    EXPECT_EQ(h->upperLimit, 0.0);
    khst_HistogramDelete(h, &err);
    khst_HistogramDelete(nullptr, &err);
    // 65537 is one more than 65536, which puts the upper limit to the test from just outside.
    for (int32_t bad : {0, -1, 65537}) {
        EXPECT_EQ(khst_HistogramCreate(bad, &err), nullptr);
        EXPECT_NE(err, nullptr) << bad;
        kerr_DeleteErrorReportEx(&err);
    }
    // Failing allocation 1 and then 2 covers a creation stopped before it holds anything and one
    // stopped with a block in hand.
    for (int64_t n : {1, 2}) {
        ktc_HeapFailAt(n);
        EXPECT_EQ(khst_HistogramCreate(16, &err), nullptr);
        EXPECT_NE(err, nullptr);
        kerr_DeleteErrorReportEx(&err);
    }
    EXPECT_EQ(ktc_HeapLiveBlocks(), live);
}
