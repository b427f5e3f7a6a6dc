/*
 * Test control of file access: tests run with every permission, so a file is
 * made unwritable for this process here. For tests and tools only.
 */
#ifndef HOSTCORE_KFIO_TESTCTL_H
#define HOSTCORE_KFIO_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `deny` 1: kfio_FileWritable answers 0 for exactly this path text; 0 lifts
 * it. A null path lifts every refusal. */
void ktc_FileWriteDeny(const char *path, int32_t deny);

#ifdef __cplusplus
}
#endif

#endif
