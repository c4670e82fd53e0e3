// The lateness probe times each block from its hand-off to its start, also
// while the watched queue is held up by work of its own, tells how much of
// that wait the queue's thread ran, and writes every block it timed.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Dispatch/LatenessProbe.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "tests/Support/QueueTeardown.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

double threadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(LatenessProbe, BlocksHandedToAQueueHeldUpByItsOwnWorkCountTheWholeWaitAndItsRun) {
    const auto file = std::filesystem::temp_directory_path() / ("lateness-probe-" + std::to_string(::getpid()));
    std::filesystem::remove(file);
    auto watched = SerialQueue::create("ex.mirola.test.watched");
    auto probe = LatenessProbe::start(watched, file, 0.01);
    ASSERT_TRUE(probe);
    // The first block tells the probe which thread the queue runs on.
    ASSERT_TRUE(test::waitFor([&] { return probe->handed() >= 2; }, 30));
    watched->sync([] {});
    // Work of the queue's own: 60 ms on a processor, and on until a few
    // blocks were handed over meanwhile.
    double began = 0, ended = 0, spun = 0;
    std::atomic<bool> done{false};
    watched->async([&] {
        began = LatenessProbe::now();
        const double cpu = threadSeconds();
        const size_t from = probe->handed();
        while (threadSeconds() - cpu < 0.06 || probe->handed() < from + 3) {
        }
        spun = threadSeconds() - cpu;
        ended = LatenessProbe::now();
        done = true;
    });
    ASSERT_TRUE(test::waitFor([&] { return done.load(); }, 60));
    // The blocks handed over meanwhile ran.
    watched->sync([] {});
    probe->stop();

    std::ifstream in(file);
    double handed = 0, late = 0, ran = 0;
    int held = 0;
    while (in >> handed >> late >> ran) {
        EXPECT_GE(late, 0);
        if (handed < began || handed >= ended) continue;
        SCOPED_TRACE("handed " + std::to_string((handed - began) * 1000) + " ms into " + std::to_string(spun * 1000) +
                     " ms of work");
        EXPECT_GE(late, (ended - handed) * 1000 - 0.01);
        EXPECT_LE(ran, spun * 1000 + 2) << "only the queue's own thread counts";
        // Of the work, what was left when the block was handed over ran
        // before it: the work's run less what it could have run by then.
        if (held++ == 0) {
            EXPECT_GE(ran, (spun - (handed - began)) * 1000 - 2);
        }
    }
    EXPECT_GE(held, 2) << "every block handed over while the queue was held up was written";
    std::filesystem::remove(file);
    probe.reset();
    EXPECT_TRUE(test::dropQueue(watched));
}

}  // namespace
}  // namespace mirola
