// The real queues: their threads, sync, lifetime, timers racing other
// threads, descriptor sources. Waits are for events, with a generous bound
// only so a broken build fails instead of hanging.
#include "Platform/Dispatch/SerialQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Log/Log.h"
#include "tests/Support/RealTime.h"

namespace mirola {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, at most 10 s.
template <class Pred>
bool eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SerialQueue, RunsInOrderOnOneThreadAndSyncFromItselfRunsInline) {
    auto q = SerialQueue::create("test.order");
    EXPECT_EQ(q->label(), "test.order");
    EXPECT_FALSE(q->isCurrent());
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 1000; ++i) {
        q->async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    bool nested = false;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { nested = true; });  // would deadlock if it waited for itself
    });
    EXPECT_TRUE(nested);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialQueue, AsyncAfterKeepsDeadlineOrderAcrossThreads) {
    auto q = SerialQueue::create("test.after");
    std::mutex m;
    std::vector<int> order;
    // Each deadline lies within the queue's clock read around its post plus
    // its delay: a loaded machine can hold a post up (starting a thread can
    // take a long while), so the order due is the one those deadlines give.
    std::map<int, std::pair<double, double>> deadlines;
    const auto post = [&](int v, double delay) {
        const double from = q->now() + delay;
        q->asyncAfter(delay, [&, v] {
            std::lock_guard l(m);
            order.push_back(v);
        });
        std::lock_guard l(m);
        deadlines[v] = {from, q->now() + delay};
    };
    post(3, 0.3);
    std::thread([&] { post(1, 0.1); }).join();  // an earlier deadline from another thread
    post(2, 0.2);
    post(22, 0.2);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return order.size() == 4;
    }));
    std::lock_guard l(m);
    for (size_t i = 0; i < order.size(); ++i)
        for (size_t j = i + 1; j < order.size(); ++j)
            EXPECT_FALSE(deadlines[order[j]].second < deadlines[order[i]].first)
                << order[j] << " was due before " << order[i] << " and ran after it";
    // Equal delays from one thread: in the order posted.
    EXPECT_LT(std::find(order.begin(), order.end(), 2), std::find(order.begin(), order.end(), 22));
}

// Timed work that keeps re-posting itself with no delay must not shut out
// async() work (nor socket completions, which travel the same way).
TEST(SerialQueue, SelfRepostingTimedWorkDoesNotStarveAsyncWork) {
    auto q = SerialQueue::create("test.fair");
    std::atomic<bool> stop{false};
    std::function<void()> spin;
    spin = [&] {
        if (!stop) q->asyncAfter(0, spin);
    };
    q->asyncAfter(0, spin);
    std::promise<void> reached;
    q->asyncAfter(0.001, [&] { q->async([&] { reached.set_value(); }); });
    EXPECT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
    stop = true;
    q->sync([] {});
}

TEST(SerialQueue, DestroyedFromItsOwnThreadDoesNotDeadlockAndDrainsPostedWork) {
    std::atomic<int> ran{0};
    {
        auto q = SerialQueue::create("test.drain");
        for (int i = 0; i < 100; ++i) q->async([&] { ++ran; });
        q->asyncAfter(60, [&] { ran += 1000; });  // timed work is dropped
    }
    EXPECT_EQ(ran.load(), 100);

    std::promise<void> done;
    {
        auto q = SerialQueue::create("test.self");
        // The only reference moves into a task: it drops on the queue's thread.
        auto* raw = q.get();
        raw->async([q = std::move(q), &done]() mutable {
            q.reset();
            done.set_value();
        });
    }
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// A service that lives as long as the process ends its queue when it stops:
// what it was handed runs first, and once end() returns nothing runs there
// again, while others still holding the queue may sync on it.
TEST(SerialQueue, EndRunsWhatItWasHandedJoinsTheThreadAndRunsNothingAfter) {
    auto q = SerialQueue::create("test.end");
    std::atomic<int> ran{0};
    std::atomic<bool> running{false}, ending{false};
    std::thread::id worker;
    q->sync([&] { worker = std::this_thread::get_id(); });
    q->async([&] {
        running = true;
        // Running on while end() is called.
        eventually([&] { return ending.load(); });
        ++ran;
    });
    for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
    q->asyncAfter(60, [&] { ran += 1000; });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    ending = true;
    q->end();
    EXPECT_EQ(ran.load(), 11) << "the work handed over before the end ran, the timed work did not";

    q->async([&] { ran += 100; });
    bool onCaller = false;
    q->sync([&] { onCaller = std::this_thread::get_id() != worker && q->isCurrent(); });
    EXPECT_TRUE(onCaller) << "sync runs in the ended queue's place";
    q->end();  // a second end does nothing
    q.reset();
    EXPECT_EQ(ran.load(), 11);
}

// A service's stop hands work on, and that work hands on more: a watch
// cancelled by a teardown the stop posted posts its finish, whose aborted
// wait completes a round later, and only then are the watch's captures let
// go. end() runs all of it, however many rounds deep, and no longer waits
// for a wait that will never be ready nor for work other threads post.
TEST(SerialQueue, EndRunsWhatItsWorkHandsOnUntilNothingIsLeft) {
    log::CaptureLines said;
    auto q = SerialQueue::create("test.handon");
    int fds[2], idle[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(idle, O_NONBLOCK | O_CLOEXEC), 0);
    auto captured = std::make_shared<int>(0);
    const std::weak_ptr<int> watchCaptures = captured;
    std::atomic<int> cancels{0};
    auto watch = FdSource::create(
        q, fds[0], FdSource::Kind::read, [captured] {}, [&] {
            ++cancels;
            ::close(fds[0]);
        });
    ASSERT_TRUE(watch);
    // A socket nobody closed, never readable: its wait is not waited for.
    // Held by pointer so it goes before the queue's context does.
    auto never = std::make_unique<asio::posix::stream_descriptor>(q->context(), idle[0]);
    captured.reset();
    q->sync([&] { never->async_wait(asio::posix::descriptor_base::wait_read, [](const asio::error_code&) {}); });

    std::atomic<int> handedOn{0};
    std::function<void(int)> handOn = [&](int left) {
        ++handedOn;
        if (left > 0) q->async([&, left] { handOn(left - 1); });
    };
    // Other threads keep posting while the queue ends.
    std::atomic<bool> stopping{false};
    std::thread other([&] {
        while (!stopping) {
            q->async([&] { handedOn += 1000; });
            std::this_thread::sleep_for(100us);
        }
    });
    q->sync([&] {
        // The stop's teardown and more work, each a round later, with the
        // queue's end right behind them.
        q->async([&] {
            watch->cancel();
            watch.reset();
        });
        q->async([&] { handOn(20); });
        q->end();
    });
    q->end();  // from another thread: waits for the queue's thread
    stopping = true;
    other.join();
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_TRUE(watchCaptures.expired()) << "the watch's captures outlived the queue's end";
    EXPECT_EQ(handedOn.load() % 1000, 21) << "work handed on twenty rounds deep";
    EXPECT_FALSE(said.contains("still busy")) << "the end waited out its bound";
    never.reset();
    q.reset();
    ::close(fds[1]);
    ::close(idle[1]);
}

TEST(SerialQueue, TimerReArmedFromManyThreadsFiresOncePerArming) {
    auto q = SerialQueue::create("test.rearm");
    std::atomic<int> runs{0};
    auto timer = q->makeTimer([&] { ++runs; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) timer->schedule(0.0005);
        });
    }
    for (auto& t : threads) t.join();
    // Every arming so far is void once re-armed; park and let a run already
    // under way finish, then one more arming must give exactly one run.
    timer->park();
    q->sync([] {});
    int before = runs.load();
    timer->schedule(0.02);
    ASSERT_TRUE(eventually([&] { return runs.load() == before + 1; }));
    q->sync([] {});
    EXPECT_FALSE(timer->isArmed());

    // Cancel racing a repeating beat: after cancel() and a pass through the
    // queue, nothing runs any more.
    auto beat = q->makeTimer([&] { ++runs; });
    beat->schedule(0, 0.001);
    ASSERT_TRUE(eventually([&] { return runs.load() >= before + 5; }));
    beat->cancel();
    q->sync([] {});
    int frozen = runs.load();
    std::promise<void> later;
    q->asyncAfter(0.02, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_EQ(runs.load(), frozen);
    EXPECT_TRUE(beat->isCancelled());
}

// A check pushed back from the queue itself (a stale check moved by every
// beat) must not wake the thread at the deadline it no longer has.
TEST(SerialQueue, ATimerMovedLaterFromItsQueueDoesNotWakeItAtTheOldDeadline) {
    auto queue = SerialQueue::create("test.moved");
    std::atomic<int> fired{0};
    auto timer = queue->makeTimer([&] { ++fired; });
    pid_t thread = 0;
    queue->sync([&] {
        thread = ::gettid();
        timer->schedule(0.2);
        timer->schedule(600);
    });
    const std::string task = "/proc/self/task/" + std::to_string(thread) + "/";
    const auto read = [&](const std::string& name) {
        std::ifstream in(task + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto switches = [&] {
        const std::string status = read("status");
        long long n = 0;
        for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            const auto at = status.find(key);
            if (at != std::string::npos) n += std::atoll(status.c_str() + at + std::strlen(key));
        }
        return n;
    };
    // Asleep in its wait again after the sync.
    ASSERT_TRUE(eventually([&] {
        const std::string stat = read("stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "S") == 0;
    }));
    const long long before = switches();
    std::this_thread::sleep_for(600ms);  // well past the old deadline
    EXPECT_EQ(switches(), before);
    EXPECT_EQ(fired.load(), 0);
    timer->cancel();
}

TEST(SerialQueue, SignalRaisedFromManyThreadsIsNeverLost) {
    auto q = SerialQueue::create("test.signal");
    std::atomic<int> produced{0};
    std::atomic<int> seen{0};
    std::atomic<int> runs{0};
    auto signal = q->makeSignal([&] {
        ++runs;
        seen.store(produced.load());
    });
    constexpr int perThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                ++produced;
                signal->raise();
            }
        });
    }
    for (auto& t : threads) t.join();
    // The last raise came after the last increment, so some run after it
    // must see the full count.
    ASSERT_TRUE(eventually([&] { return seen.load() == 4 * perThread; }));
    EXPECT_LE(runs.load(), 4 * perThread);
}

// A queue that keeps audio time asks for real-time priority; where the
// system refuses, it runs on as before.
TEST(SerialQueue, RunsAtRealTimePriorityWhereTheSystemAllows) {
    auto queue = SerialQueue::create("realtime");
    const bool raised = queue->runRealTime(10);
    int policy = -1;
    queue->sync([&] { policy = test::policyHere(); });
    // The kernel's SCHED_FIFO where this process may ask it; else what
    // RealtimeKit grants (SCHED_RR), when it runs here.
    EXPECT_EQ(raised, policy == SCHED_FIFO || policy == SCHED_RR);
    if (test::realTimeAllowed()) {
        EXPECT_EQ(policy, SCHED_FIFO);
    }
    EXPECT_FALSE(queue->runRealTime(0)) << "not a real-time priority";
    std::promise<void> ran;
    queue->async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(FdSource, ReadableUntilDrainedThenCancelRunsOnceAndClosesDescriptor) {
    auto q = SerialQueue::create("test.fd");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<int> bytes{0};
    std::atomic<int> calls{0};
    std::atomic<int> cancels{0};
    std::atomic<bool> onQueue{true};
    // Reads one byte per event: the source must keep firing while bytes wait.
    auto source = FdSource::create(
        q, fds[0], FdSource::Kind::read,
        [&] {
            onQueue = onQueue && q->isCurrent();
            ++calls;
            char c;
            if (read(fds[0], &c, 1) == 1) ++bytes;
        },
        [&] {
            ++cancels;
            close(fds[0]);
        });
    ASSERT_TRUE(source);
    ASSERT_EQ(write(fds[1], "abcde", 5), 5);
    ASSERT_TRUE(eventually([&] { return bytes.load() == 5; }));
    EXPECT_TRUE(onQueue.load());
    source->cancel();
    source->cancel();
    q->sync([] {});
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed by onCancel
    close(fds[1]);

    // Regular files and closed descriptors cannot be watched.
    char path[] = "/tmp/mirola-fdsource-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    EXPECT_FALSE(FdSource::create(q, file, FdSource::Kind::read, [] {}));
    close(file);
    EXPECT_FALSE(FdSource::create(q, file, FdSource::Kind::read, [] {}));
}

TEST(FdSource, WritableSourceAndDroppingTheLastReferenceCancels) {
    auto q = SerialQueue::create("test.fdw");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<int> writable{0};
    std::promise<void> cancelled;
    auto source = FdSource::create(
        q, fds[1], FdSource::Kind::write, [&] { ++writable; }, [&] { cancelled.set_value(); });
    ASSERT_TRUE(eventually([&] { return writable.load() > 0; }));
    source.reset();
    EXPECT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), FD_CLOEXEC);  // still open: not ours to close
    close(fds[0]);
    close(fds[1]);
}

TEST(MainQueue, RunUntilStopPollAndWakeHandler) {
    auto main = MainQueue::create("test.main");
    std::atomic<int> wakes{0};
    main->setWakeHandler([&] { ++wakes; });
    std::vector<int> order;
    main->async([&] { order.push_back(1); });
    main->asyncAfter(60, [&] { order.push_back(99); });
    EXPECT_EQ(wakes.load(), 1);  // the far task does not move the next deadline closer
    auto next = main->poll();
    EXPECT_EQ(order, (std::vector<int>{1}));
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, 50);

    // run() returns once another thread stops it, after running what that
    // thread posted; sync from the loop's own thread runs inline.
    std::thread other([&] {
        main->sync([&] { order.push_back(2); });
        main->async([&] {
            EXPECT_TRUE(main->isCurrent());
            main->sync([&] { order.push_back(3); });
            main->stop();
        });
    });
    main->run();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace mirola
