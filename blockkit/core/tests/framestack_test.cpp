// Frame stack: empty start, capacity of 20, popping an empty stack. Each
// scenario starts from a fresh process-wide stack in a forked child.
#include "blockkit/core/framestack.h"
#include "blockkit/core/tests/support/harness.h"

#include <gtest/gtest.h>

// Only the addresses matter: they serve as distinct frame pointers and the ints are not read here.
// There are 21, one more than the capacity, so index 20 is the push the stack has to ignore.
static int frames[21];

TEST(FrameStack, newProcessHasNoTopFrame)
{
    harness::inFreshProcess("new process", [] {
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == nullptr, "top of an empty stack");
        CHILD_CHECK(kpho_FrameStackPush(&frames[0]) == 0, "first push returns 0");
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == &frames[0], "top after one push");
        kpho_FrameStackPop();
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == nullptr, "top after popping it");
    });
}

TEST(FrameStack, holdsTwentyFramesAndIgnoresTheTwentyFirst)
{
    harness::inFreshProcess("21 pushes", [] {
        int32_t top = -1;
        for (int i = 0; i < 21; i++) top = kpho_FrameStackPush(&frames[i]);
        // A push returns the index of the top entry: 0 for the first, 19 for the 20th. The ignored
        // 21st also reports 19 and leaves frames[19] on top.
        CHILD_CHECK(top == 19, "21st push returned " << top);
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == &frames[19], "top is the 20th frame");
        kpho_FrameStackPop();
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == &frames[18], "pop uncovers the 19th");
    });
}

TEST(FrameStack, poppingAnEmptyStackLeavesItEmpty)
{
    harness::inFreshProcess("pop empty", [] {
        kpho_FrameStackPop();
        kpho_FrameStackPop();
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == nullptr, "still empty");
        // A depth that had dropped below zero in the two pops would show here as a return value
        // other than 0.
        CHILD_CHECK(kpho_FrameStackPush(&frames[3]) == 0, "a later push returns 0");
        CHILD_CHECK(kpho_FrameStackGet(nullptr) == &frames[3], "and is the top");
    });
}
