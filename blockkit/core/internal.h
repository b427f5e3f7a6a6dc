/*
 * What blockkit's own files share and nothing outside blockkit may call: the
 * plug-in registry and the two forwarders of code-only block building. Each
 * is hidden from the library's exported symbols, so the host and the
 * plug-ins reach a model only through the exported kblk_ operations.
 */
#ifndef BLOCKKIT_CORE_INTERNAL_H
#define BLOCKKIT_CORE_INTERNAL_H

#include <stdint.h>
#include "blockkit/core/loader.h"

#define KBLK_INTERNAL __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif

/* The registry, built on the first call of the process. */
KBLK_INTERNAL const InterfaceRegistry *kblk_InterfaceRegistryGet(void);

/* Forwarders to the plug-in's ExternalSetup and ExternalFrameAdd; 0 for a
 * null handle or a plug-in without the entry. */
KBLK_INTERNAL int32_t kblk_ExternalSetup(BlockModelHandle *handle, ExternalSetupData *setup);
KBLK_INTERNAL int32_t kblk_ExternalFrameAdd(BlockModelHandle *handle, ExternalFrameData *frame, int32_t imageId);

/* Clears what a block's model left in its Warpinfo: the model record, the
 * automatic tie-point results, which point into that record's arrays, and
 * the failure of its last triangulation run. Called
 * wherever the model ends while the Warpinfo lives on. Null accepted. */
KBLK_INTERNAL void kblk_WarpinfoModelForget(struct Warpinfo *warpinfo);

#ifdef __cplusplus
}
#endif

#endif
