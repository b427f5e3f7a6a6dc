/*
 * The toolkit heap over the C heap. Each block carries a small header so that
 * the heap can count live blocks; failure injection counts allocations down
 * to the one that must fail. The header keeps the 16-byte alignment of malloc.
 * The counters are atomic: the tie-point matcher's threads share the heap.
 */
#include "host/hostcore/kmsc.h"
#include "host/hostcore/kmsc_testctl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
struct alignas(16) BlockHeader {
    size_t size;
    size_t magic;
};
const size_t kMagic = 0x6b6d7363u;
std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> allocationCount{0};
std::atomic<int64_t> failCountdown{0};

bool allocationMayProceed()
{
    allocationCount++;
    int64_t left = failCountdown.load();
    while (left > 0 && !failCountdown.compare_exchange_weak(left, left - 1)) {}
    return left != 1;
}
} // namespace

extern "C" void *kmsc_HeapMalloc(size_t size)
{
    if (!allocationMayProceed()) return nullptr;
    BlockHeader *h = (BlockHeader *)malloc(sizeof(BlockHeader) + size);
    if (!h) return nullptr;
    h->size = size;
    h->magic = kMagic;
    liveBlocks++;
    return h + 1;
}

extern "C" void *kmsc_HeapRealloc(void *block, size_t size)
{
    if (!block) return kmsc_HeapMalloc(size);
    if (size == 0) {
        kmsc_HeapFree(block);
        return nullptr;
    }
    BlockHeader *h = (BlockHeader *)block - 1;
    if (size > h->size && !allocationMayProceed()) return nullptr;
    BlockHeader *n = (BlockHeader *)realloc(h, sizeof(BlockHeader) + size);
    if (!n) return nullptr;
    n->size = size;
    return n + 1;
}

extern "C" void kmsc_HeapFree(void *block)
{
    if (!block) return;
    BlockHeader *h = (BlockHeader *)block - 1;
    if (h->magic != kMagic) abort(); /* not a block of this heap, or freed twice */
    h->magic = 0;
    liveBlocks--;
    free(h);
}

extern "C" int64_t ktc_HeapLiveBlocks(void) { return liveBlocks; }
extern "C" int64_t ktc_HeapAllocationCount(void) { return allocationCount; }
extern "C" void ktc_HeapFailAt(int64_t n) { failCountdown = n > 0 ? n : 0; }
extern "C" int32_t ktc_HeapFailPending(void) { return failCountdown > 0; }
