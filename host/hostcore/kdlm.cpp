/*
 * Lists of record pointers over one growable array on the toolkit heap.
 * Owns the Kdlm_List record and its item storage; never frees, copies deeply
 * or dereferences the records that pointer items name.
 */
#include "host/hostcore/kdlm.h"
#include "host/hostcore/kmsc.h"

#include <cstring>

// Only the first count of the capacity slots hold items; the rest is allocated but unset. items is
// null exactly while capacity is 0, and itemSize is never 0.
struct Kdlm_List {
    size_t itemSize;
    int32_t growth;
    int32_t count;
    int32_t capacity;
    unsigned char *items;
};

extern "C" Kdlm_List *kdlm_InitList(size_t itemSize, int32_t growth, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (itemSize == 0) {
        KERR_RAISE(err, 2, nullptr, "Item size 0 is not allowed");
        return nullptr;
    }
    Kdlm_List *list = (Kdlm_List *)kmsc_HeapMalloc(sizeof *list);
    if (!list) {
        KERR_RAISE(err, 2, nullptr, "Out of memory for a list");
        return nullptr;
    }
    list->itemSize = itemSize;
    // A step of at least 1 means that growing a full list always makes room for another item.
    list->growth = growth > 0 ? growth : 1;
    list->count = 0;
    list->capacity = 0;
    list->items = nullptr;
    return list;
}

// Grows only when full, then copies the item in. With growth 4 the capacity runs 0, 4, 8, 16, 32:
// the step is the larger of growth and the present capacity.
extern "C" int32_t kdlm_Add(Kdlm_List *list, const void *item, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!list || !item) {
        KERR_RAISE(err, 2, nullptr, "No list or no item to add");
        return -1;
    }
    if (list->count == INT32_MAX) {
        KERR_RAISE(err, 2, nullptr, "List is full");
        return -1;
    }
    if (list->count == list->capacity) {
        /* Geometric growth keeps a run of adds linear in time; when that
         * much memory is not to be had, the list still grows by its step. */
        int64_t step = list->capacity > list->growth ? list->capacity : list->growth;
        // Worked out in 64 bits, since doubling a large capacity would overflow 32 bits. The cap
        // still leaves a free slot, because a list of INT32_MAX items was turned away above.
        int64_t wanted = (int64_t)list->capacity + step;
        if (wanted > INT32_MAX) wanted = INT32_MAX;
        // The result is kept apart from list->items, so a failed attempt leaves the old array and
        // its items in use. The first add passes null here and gets a fresh block.
        void *grown = kmsc_HeapRealloc(list->items, (size_t)wanted * list->itemSize);
        if (!grown && step > list->growth) {
            // Second try with the smaller step: at capacity 1024 and growth 16, 2048 slots are
            // asked for first, then 1040.
            wanted = (int64_t)list->capacity + list->growth;
            if (wanted > INT32_MAX) wanted = INT32_MAX;
            grown = kmsc_HeapRealloc(list->items, (size_t)wanted * list->itemSize);
        }
        if (!grown) {
            KERR_RAISE(err, 2, nullptr, "Out of memory growing a list to %d items", (int)wanted);
            return -1;
        }
        list->items = (unsigned char *)grown;
        list->capacity = (int32_t)wanted;
    }
    // Copies the bytes of the item itself; for a pointer list that is the pointer, not the record
    // behind it.
    memcpy(list->items + (size_t)list->count * list->itemSize, item, list->itemSize);
    return list->count++;
}

extern "C" void *kdlm_GetAddr(Kdlm_List *list, int32_t index, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!list || index < 0 || index >= list->count) return nullptr;
    // Points into the array itself, so an add that moves the array or a delete that shifts items
    // makes it stale.
    return list->items + (size_t)index * list->itemSize;
}

extern "C" int32_t kdlm_Delete(Kdlm_List *list, int32_t index, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!list || index < 0 || index >= list->count) {
        KERR_RAISE(err, 2, nullptr, "No list item %d to delete", (int)index);
        return -1;
    }
    unsigned char *at = list->items + (size_t)index * list->itemSize;
    // Source and target overlap, hence memmove. Deleting index 1 of 5 moves 3 items down; deleting
    // the last moves none.
    memmove(at, at + list->itemSize, (size_t)(list->count - index - 1) * list->itemSize);
    // The capacity stays as it was, so the freed slot serves the next add without an allocation.
    list->count--;
    return 0;
}

extern "C" int32_t kdlm_Count(const Kdlm_List *list) { return list ? list->count : 0; }

extern "C" void kdlm_FreeList(Kdlm_List *list, Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (!list) return;
    kmsc_HeapFree(list->items);
    kmsc_HeapFree(list);
}
