/*
 * Display histograms. Owns Khst_Histogram records and their count arrays;
 * the bin count is checked before it sizes the array.
 */
#include "host/hostcore/khst.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

// Allocates a histogram as two heap blocks, the record and its count array, and frees them as a
// pair. Creation returns either a complete, zeroed histogram or null with a report.
extern "C" Khst_Histogram *khst_HistogramCreate(int32_t binCount, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (binCount < 1 || binCount > 65536) {
        KERR_RAISE(err, 2, nullptr, "Invalid histogram bin count %d", (int)binCount);
        return nullptr;
    }
    Khst_Histogram *h = (Khst_Histogram *)kmsc_HeapMalloc(sizeof *h);
    int32_t *counts = (int32_t *)kmsc_HeapMalloc(sizeof(int32_t) * (size_t)binCount);
    // One test covers both allocations, so a block that was obtained is given back when the other
    // fails.
    if (!h || !counts) {
        kmsc_HeapFree(h);
        kmsc_HeapFree(counts);
        KERR_RAISE(err, 2, nullptr, "Out of memory for a histogram of %d bins", (int)binCount);
        return nullptr;
    }
    memset(h, 0, sizeof *h);
    memset(counts, 0, sizeof(int32_t) * (size_t)binCount);
    h->binCount = binCount;
    h->counts = counts;
    return h;
}

extern "C" void khst_HistogramDelete(Khst_Histogram *histogram, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!histogram) return;
    // The counts go first, because their address is held in the record.
    kmsc_HeapFree(histogram->counts);
    kmsc_HeapFree(histogram);
}
