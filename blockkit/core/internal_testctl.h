/*
 * Test control of blockkit's internal calls: the same calls under exported
 * names, so that tests reach what the library hides. For tests and tools only.
 */
#ifndef BLOCKKIT_CORE_INTERNAL_TESTCTL_H
#define BLOCKKIT_CORE_INTERNAL_TESTCTL_H

#include <stdint.h>
#include "blockkit/core/loader.h"

#ifdef __cplusplus
extern "C" {
#endif

const InterfaceRegistry *ktc_InterfaceRegistryGet(void);
int32_t ktc_ExternalSetup(BlockModelHandle *handle, ExternalSetupData *setup);
int32_t ktc_ExternalFrameAdd(BlockModelHandle *handle, ExternalFrameData *frame, int32_t imageId);

#ifdef __cplusplus
}
#endif

#endif
