#include "Platform/Dispatch/WorkCrew.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace mirola
