/*
 * The process-wide stack of dialog-frame handles from which the block
 * dialogs take their source frame. At most 20 frames; the host pushes and
 * pops, the dialogs read the top.
 */
#ifndef BLOCKKIT_CORE_FRAMESTACK_H
#define BLOCKKIT_CORE_FRAMESTACK_H

#include <stdint.h>
#include "host/hostcore/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRAME_STACK_SLOTS 20

typedef struct FrameStack {
    int32_t Top; /* index of the top frame, -1 when empty */
    void *Frames[FRAME_STACK_SLOTS];
} FrameStack;

/* Pushes when fewer than 20 frames are on the stack; returns Top. */
int32_t kpho_FrameStackPush(void *frame);
/* The top frame, or null when the stack is empty; err is not used. */
void *kpho_FrameStackGet(Kerr_ErrorReport **err);
/* Removes the top frame; an empty stack stays empty. */
void kpho_FrameStackPop(void);

#ifdef __cplusplus
}
#endif

#endif
