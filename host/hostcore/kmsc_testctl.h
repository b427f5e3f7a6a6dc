/*
 * Test control of the toolkit heap: the number of live blocks, and failure
 * injection. For tests and tools only.
 */
#ifndef HOSTCORE_KMSC_TESTCTL_H
#define HOSTCORE_KMSC_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks allocated and not yet freed. */
int64_t ktc_HeapLiveBlocks(void);
/* Allocations (malloc and growing realloc) made since the process started. */
int64_t ktc_HeapAllocationCount(void);
/* Makes the n-th allocation from now fail (n = 1: the next one); 0 disarms.
 * Only that one allocation fails; later ones succeed again. */
void ktc_HeapFailAt(int64_t n);
/* Non-zero while an armed failure has not yet fired. */
int32_t ktc_HeapFailPending(void);

#ifdef __cplusplus
}
#endif

#endif
