#include "Platform/Dispatch/WorkCrew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mirola {
namespace {

// Every job runs once per batch, batches of any size, several callers at once,
// and the jobs of one batch run on more than one thread.
TEST(WorkCrew, RunsEveryJobOnceAndReturnsWhenAllFinished) {
    WorkCrew crew(3, "test.crew");
    EXPECT_EQ(crew.helpers(), 3);
    for (size_t count : {0u, 1u, 2u, 4u, 37u}) {
        std::vector<std::atomic<int>> ran(count);
        crew.run(count, [&](size_t i) { ran[i] += 1; });
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(ran[i].load(), 1) << count << " " << i;
    }

    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int b = 0; b < 50; ++b) crew.run(5, [&](size_t) { total += 1; });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4 * 50 * 5);

    // Four jobs that each wait until all four have started can only finish
    // when they run at the same time.
    std::atomic<int> started{0};
    std::mutex idsLock;
    std::set<std::thread::id> ids;
    crew.run(4, [&](size_t) {
        started += 1;
        while (started.load() < 4) std::this_thread::yield();
        std::lock_guard g(idsLock);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(ids.size(), 4u);
}

// Posted tasks run on the helpers, never on the poster, one helper's in the
// order posted, while batches go on; a crew ending with tasks waiting drops them.
TEST(WorkCrew, PostedTasksRunOnTheHelpers) {
    {
        WorkCrew crew(1, "test.crew");
        std::mutex lock;
        std::condition_variable ran;
        std::vector<int> order;
        std::set<std::thread::id> ids;
        for (int i = 0; i < 20; ++i)
            crew.post([&, i] {
                std::lock_guard g(lock);
                order.push_back(i);
                ids.insert(std::this_thread::get_id());
                ran.notify_all();
            });
        std::atomic<int> batch{0};
        crew.run(3, [&](size_t) { batch += 1; });
        EXPECT_EQ(batch.load(), 3);
        std::unique_lock g(lock);
        ASSERT_TRUE(ran.wait_for(g, std::chrono::seconds(30), [&] { return order.size() == 20; }));
        for (int i = 0; i < 20; ++i) EXPECT_EQ(order[size_t(i)], i);
        EXPECT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    }
    auto held = std::make_shared<int>(0);
    {
        WorkCrew crew(1, "test.crew");
        std::atomic<bool> release{false};
        crew.post([&] {
            while (!release.load()) std::this_thread::yield();
        });
        for (int i = 0; i < 5; ++i) crew.post([held] { *held += 1; });
        release = true;
    }
    EXPECT_EQ(held.use_count(), 1) << "every task is run or dropped";
}

}  // namespace
}  // namespace mirola
