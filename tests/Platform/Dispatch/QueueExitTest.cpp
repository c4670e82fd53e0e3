// A process that exits while its queues still work: no queue handler runs
// once exit has begun destroying statics, work queued before exit runs, a
// queue dropped during exit waits for its work, and neither a stuck queue
// nor a late sync keeps the process from ending.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/SerialQueue.h"
#include "tests/Support/ChildProcess.h"

namespace mirola {
namespace {

TEST(QueueExit, EndsEveryQueueBeforeStaticsGoAndNeverHangs) {
    struct Case {
        std::string scenario;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"last-reference-during-exit", {}},
        {"late-sync", {"queued work ran", "late sync ran on the queue"}},
        {"stuck", {"late sync returned without running"}},
        {"dropped-during-exit", {}},
    };
    for (const auto& c : cases) {
        test::ChildProcess child({QUEUE_EXIT_CHILD, c.scenario}, test::ChildProcess::Talk{});
        ASSERT_TRUE(child.started()) << c.scenario;
        // Far above the time a stuck queue is given at exit.
        const auto code = child.waitFor(SerialQueue::exitWait + 60);
        if (!code) child.kill();
        std::vector<std::string> lines;
        for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) lines.push_back(line);
        EXPECT_EQ(code, 0) << c.scenario << " (none: still running)";
        EXPECT_EQ(lines, c.lines) << c.scenario;
    }
}

}  // namespace
}  // namespace mirola
