/*
 * Test control of blockkit's internal calls: plain forwarders to the hidden
 * calls of internal.h. Nothing of the library itself calls these; they are
 * built only into the library's test form, never into the production library.
 */
#include "blockkit/core/internal_testctl.h"
#include "blockkit/core/internal.h"

extern "C" const InterfaceRegistry *ktc_InterfaceRegistryGet(void) { return kblk_InterfaceRegistryGet(); }

extern "C" int32_t ktc_ExternalSetup(BlockModelHandle *handle, ExternalSetupData *setup)
{
    return kblk_ExternalSetup(handle, setup);
}

extern "C" int32_t ktc_ExternalFrameAdd(BlockModelHandle *handle, ExternalFrameData *frame, int32_t imageId)
{
    return kblk_ExternalFrameAdd(handle, frame, imageId);
}
