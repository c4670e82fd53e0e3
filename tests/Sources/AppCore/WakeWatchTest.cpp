#include "Sources/AppCore/WakeWatch.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"

namespace mirola {
namespace {

TEST(WakeWatch, ASleepShowsAsTheBootClockRunningAheadOfTheMonotonicOne) {
    auto queue = ManualQueue::create();
    double asleep = 0;  // total time asleep so far
    int wakes = 0;
    auto watch = WakeWatch::start(
        queue, [&] { return queue->now() + asleep + 100; }, [&] { return queue->now(); }, [&] { ++wakes; });
    queue->advance(10);
    EXPECT_EQ(wakes, 0);
    asleep += 0.5;  // too short to count
    queue->advance(2);
    EXPECT_EQ(wakes, 0);
    asleep += 3600;
    queue->advance(2);
    EXPECT_EQ(wakes, 1);
    queue->advance(10);
    EXPECT_EQ(wakes, 1);  // once per sleep
    watch.reset();
    asleep += 60;
    queue->advance(10);
    EXPECT_EQ(wakes, 1);  // gone: no more checks
}

}  // namespace
}  // namespace mirola
