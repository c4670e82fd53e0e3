// Costs of the queue layer: a hop onto a serial queue and back, raising a
// coalescing signal, and how late timers fire on an idle queue.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {
namespace {

void AsyncRoundTrip(benchmark::State& state) {
    auto queue = SerialQueue::create("bench.roundtrip");
    for (auto _ : state) {
        queue->sync([] {});
    }
}
BENCHMARK(AsyncRoundTrip);

// Many posts, then one wait: throughput of async.
void AsyncThroughput(benchmark::State& state) {
    auto queue = SerialQueue::create("bench.throughput");
    std::atomic<int64_t> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) queue->async([&] { ran.fetch_add(1, std::memory_order_relaxed); });
        queue->sync([] {});
    }
    state.SetItemsProcessed(ran.load());
}
BENCHMARK(AsyncThroughput);

void SignalRaise(benchmark::State& state) {
    auto queue = SerialQueue::create("bench.signal");
    std::atomic<int64_t> runs{0};
    auto signal = queue->makeSignal([&] { runs.fetch_add(1, std::memory_order_relaxed); });
    for (auto _ : state) signal->raise();
    queue->sync([] {});
    state.counters["runs"] = static_cast<double>(runs.load());
}
BENCHMARK(SignalRaise)->Threads(1)->Threads(4);

// A repeating timer at the given period (microseconds): how far behind its
// beat each run starts.
void TimerLateness(benchmark::State& state) {
    const double period = static_cast<double>(state.range(0)) * 1e-6;
    auto queue = SerialQueue::create("bench.timer");
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> late;
    double first = 0;
    size_t wanted = 0;
    auto timer = queue->makeTimer([&] {
        double now = queue->now();
        std::lock_guard lock(m);
        // Beats are first + k * period; a merged (skipped) beat shows as lateness too.
        double k = std::round((now - first) / period);
        late.push_back(std::max(0.0, now - (first + k * period)));
        if (late.size() >= wanted) cv.notify_one();
    });
    for (auto _ : state) {
        {
            std::lock_guard lock(m);
            late.clear();
            wanted = 200;
            first = queue->now() + period;
        }
        timer->schedule(period, period);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return late.size() >= wanted; });
        timer->park();
    }
    std::lock_guard lock(m);
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double v : late) sum += v;
    state.counters["late_mean_us"] = late.empty() ? 0 : sum / static_cast<double>(late.size()) * 1e6;
    state.counters["late_p99_us"] = late.empty() ? 0 : late[late.size() * 99 / 100] * 1e6;
    state.counters["late_max_us"] = late.empty() ? 0 : late.back() * 1e6;
}
BENCHMARK(TimerLateness)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirola

BENCHMARK_MAIN();
