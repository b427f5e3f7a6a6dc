/*
 * The toolkit heap. Every record, array and string whose ownership crosses
 * an interface is allocated here, so that any library may free what another
 * made. The heap counts its live blocks and can be told to fail an
 * allocation, for leak and out-of-memory tests (kmsc_testctl.h).
 */
#ifndef HOSTCORE_KMSC_H
#define HOSTCORE_KMSC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of `size` bytes (size 0 gives a valid block of its own), or null. */
void *kmsc_HeapMalloc(size_t size);
/* As realloc: null `block` allocates, size 0 frees and returns null; on
 * failure null is returned and `block` stays valid. */
void *kmsc_HeapRealloc(void *block, size_t size);
/* Frees a block of this heap; null is accepted. */
void kmsc_HeapFree(void *block);

#ifdef __cplusplus
}
#endif

#endif
