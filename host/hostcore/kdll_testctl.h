/*
 * Test control of plug-in libraries: how often instances were opened and how
 * many are open now. For tests and tools only.
 */
#ifndef HOSTCORE_KDLL_TESTCTL_H
#define HOSTCORE_KDLL_TESTCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of kdll_InstanceOpenByClassName since the process started. */
int32_t ktc_DllOpenCalls(void);
/* Instances open now. */
int32_t ktc_DllOpenInstances(void);

#ifdef __cplusplus
}
#endif

#endif
