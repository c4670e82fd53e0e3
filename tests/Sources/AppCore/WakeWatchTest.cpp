#include "Sources/AppCore/WakeWatch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {
namespace {

TEST(WakeWatch, ASleepShowsAsTheBootClockRunningAheadOfTheMonotonicOne) {
    auto queue = ManualQueue::create();
    double asleep = 0;  // total time asleep so far
    int wakes = 0;
    auto watch = WakeWatch::polling(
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

// On a real queue nothing looks until the kernel reports a jump of the wall
// clock: a clock set leaves the gap alone, a resume grows it.
TEST(WakeWatch, LooksOnlyWhenTheClockJumps) {
    auto queue = SerialQueue::create("test.wake");
    std::atomic<double> asleep{0};
    std::atomic<int> wakes{0};
    auto monotonic = clocks::monotonic();
    auto watch = WakeWatch::start(
        queue, [&] { return monotonic() + asleep.load() + 100; }, monotonic, [&] { ++wakes; });
    ASSERT_TRUE(watch->onClockJumps());
    queue->sync([&] { watch->clockJumped(); });  // the clock was set
    EXPECT_EQ(wakes.load(), 0);
    asleep = 3600;
    queue->sync([&] { watch->clockJumped(); });  // resumed
    EXPECT_EQ(wakes.load(), 1);
    queue->sync([&] { watch->clockJumped(); });
    EXPECT_EQ(wakes.load(), 1);  // once per sleep
    watch.reset();
    SerialQueue::settle(queue);
}

}  // namespace
}  // namespace mirola
