#pragma once
// Whether the machine stood still while a test of sound timing ran: a thread
// that asks to wake every millisecond, at a real-time priority above the
// sound threads' where this process may have one, and the longest it found
// between two wakes. Nothing of ours holds such a thread for long; a loaded
// virtual machine's host can hold every thread of the guest for a good part
// of a second. A test that finds its road's timing broken after such a
// stand-still says so and tries again, rather than blame the road.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace mirola::test {

class StallWatch {
public:
    StallWatch() : thread_([this] { run(); }) {}
    ~StallWatch() {
        stop_ = true;
        thread_.join();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The longest time between two wakes so far, in seconds.
    double longest() const { return double(longestNs_.load()) / 1e9; }

private:
    void run() {
        sched_param param{};
        param.sched_priority = 50;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // where allowed
        using Clock = std::chrono::steady_clock;
        auto last = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = Clock::now();
            const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
            longestNs_.store(std::max<int64_t>(longestNs_.load(), gap));
            last = now;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longestNs_{0};
    std::thread thread_;
};

}  // namespace mirola::test
