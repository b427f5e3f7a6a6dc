/*
 * The process-wide FrameStack. Owns only the stack record; never owns,
 * shows or closes the frames whose handles it keeps.
 */
#include "blockkit/core/framestack.h"

static FrameStack frameStack = {-1, {0}};

extern "C" int32_t kpho_FrameStackPush(void *frame)
{
    if (frameStack.Top < FRAME_STACK_SLOTS - 1) frameStack.Frames[++frameStack.Top] = frame;
    return frameStack.Top;
}

extern "C" void *kpho_FrameStackGet(Kerr_ErrorReport **err)
{
    KERR_CLEAR(err);
    if (frameStack.Top >= 0 && frameStack.Top < FRAME_STACK_SLOTS) return frameStack.Frames[frameStack.Top];
    return nullptr;
}

extern "C" void kpho_FrameStackPop(void)
{
    if (frameStack.Top >= 0 && frameStack.Top < FRAME_STACK_SLOTS) frameStack.Top--;
}
