/*
 * Lists of record pointers. A list holds items of a fixed size (the system
 * stores record pointers, item size sizeof(void *)) in insertion order;
 * removing an item closes the gap. The list owns its item storage, never the
 * records the items point to.
 */
#ifndef HOSTCORE_KDLM_H
#define HOSTCORE_KDLM_H

#include <stddef.h>
#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Kdlm_List Kdlm_List;

/* An empty list of items of `itemSize` bytes that grows by `growth` items
 * (below 1: by 1) or, once it holds more than that, by as many items as it
 * holds. Null and a report when itemSize is 0 or memory runs out. */
Kdlm_List *kdlm_InitList(size_t itemSize, int32_t growth, Kerr_ErrorReport **err);
/* Appends a copy of the item at `item` (itemSize bytes: for a pointer list,
 * the address of the pointer). Returns the new item's index, or -1 with a
 * report (null list or item, memory); on failure the list is unchanged. */
int32_t kdlm_Add(Kdlm_List *list, const void *item, Kerr_ErrorReport **err);
/* Address of item `index`, valid until the list next changes; null without
 * a report when the list is null or the index is outside 0 .. count - 1. */
void *kdlm_GetAddr(Kdlm_List *list, int32_t index, Kerr_ErrorReport **err);
/* Removes item `index`, moving the later items down. Returns 0, or -1 with
 * a report when the list is null or the index is outside the list. */
int32_t kdlm_Delete(Kdlm_List *list, int32_t index, Kerr_ErrorReport **err);
/* Number of items; 0 for a null list. */
int32_t kdlm_Count(const Kdlm_List *list);
/* Frees the list and its item storage (not the records); null accepted. */
void kdlm_FreeList(Kdlm_List *list, Kerr_ErrorReport **err);

#ifdef __cplusplus
}
#endif

#endif
