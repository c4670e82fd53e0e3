#include "Sources/AppCore/MountWatch.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"

namespace mirola {
namespace {

TEST(MountWatch, LooksOnTheClockOnlyWhileAPhoneSends) {
    auto queue = ManualQueue::create();
    ActivityBell bell;
    bool sending = false;
    int looks = 0;
    auto watch = MountWatch::start(queue, [&] { return sending; }, [&] { ++looks; }, bell);
    queue->runUntilIdle();
    EXPECT_EQ(looks, 1);
    EXPECT_TRUE(watch->waiting());
    queue->advance(60);
    EXPECT_EQ(looks, 1);

    // The first picture wakes it; then the clock keeps it, and further
    // pictures add no looks.
    sending = true;
    bell.ring();
    queue->runUntilIdle();
    EXPECT_EQ(looks, 2);
    EXPECT_FALSE(watch->waiting());
    bell.ring();
    queue->runUntilIdle();
    EXPECT_EQ(looks, 2);
    queue->advance(MountWatch::interval);
    EXPECT_EQ(looks, 3);

    // The phone stops: one last look at its final mount, then waiting again.
    sending = false;
    queue->advance(MountWatch::interval);
    EXPECT_EQ(looks, 4);
    EXPECT_TRUE(watch->waiting());
    queue->advance(60);
    EXPECT_EQ(looks, 4);
    bell.ring();
    queue->runUntilIdle();
    EXPECT_EQ(looks, 5);
}

}  // namespace
}  // namespace mirola
