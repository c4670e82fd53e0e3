/*
 * Keeps one timed list of work and runs it on whichever thread drives the loop, through run(),
 * runFor() or poll(). Plain async work goes in as timed work due now, so both kinds take one path:
 * scheduleAt() adds it and wakes the loop, runOneDue() takes it out and runs it. The mutex is
 * released while a task runs, so that tasks can schedule more.
 */
#include "Platform/Dispatch/MainQueue.h"

#include <chrono>

namespace mirola {

namespace {
double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::shared_ptr<MainQueue> MainQueue::shared() {
    static const std::shared_ptr<MainQueue> queue = create("main");
    return queue;
}

std::shared_ptr<MainQueue> MainQueue::create(std::string label) {
    return std::make_shared<MainQueue>(Pass{}, std::move(label));
}

MainQueue::MainQueue(Pass, std::string label) : label_(std::move(label)), thread_(std::this_thread::get_id()) {}

void MainQueue::async(Task task) { scheduleAt(now(), std::move(task)); }

void MainQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The caller waits until done is set, so the task and these locals may be captured by
    // reference. The notify comes under the lock, or the waiter could leave and destroy cv while
    // it is still in use.
    async([&] {
        task();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool MainQueue::isCurrent() const {
    std::lock_guard lock(mutex_);
    return thread_ == std::this_thread::get_id();
}

double MainQueue::now() const { return steadySeconds(); }

TimedKey MainQueue::scheduleAt(double deadline, Task task) {
    std::function<void()> wake;
    TimedKey key;
    {
        std::lock_guard lock(mutex_);
        auto before = timed_.earliest();
        key = timed_.add(deadline, std::move(task));
        // With the earliest work at 10.0, new work at 9.5 calls the handler and new work at 10.0
        // does not. The handler is copied out and called unlocked, so it may use the queue.
        if (!before || deadline < *before) wake = wake_;
    }
    cv_.notify_all();
    if (wake) wake();
    return key;
}

void MainQueue::unschedule(const TimedKey& key) {
    std::lock_guard lock(mutex_);
    timed_.remove(key);
}

void MainQueue::bindToCallingThread() {
    std::lock_guard lock(mutex_);
    thread_ = std::this_thread::get_id();
}

bool MainQueue::runOneDue(double cutoff) {
    std::optional<std::pair<double, Task>> due;
    {
        std::lock_guard lock(mutex_);
        due = timed_.popDue(cutoff);
    }
    if (!due) return false;
    detail::CurrentQueueScope scope(this);
    if (due->second) due->second();
    return true;
}

void MainQueue::run() {
    bindToCallingThread();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Looked at before each task, so a stop() leaves the remaining work in the list for a
            // later run.
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
            auto earliest = timed_.earliest();
            double t = steadySeconds();
            if (!earliest) {
                cv_.wait(lock);
                continue;
            }
            if (*earliest > t) {
                cv_.wait_for(lock, std::chrono::duration<double>(*earliest - t));
                continue;
            }
        }
        runOneDue(steadySeconds());
    }
}

void MainQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
}

std::optional<double> MainQueue::poll() {
    bindToCallingThread();
    // Read once: with a cutoff of 5.0, work that a task adds at 5.001 waits for the next poll, so
    // a task that queues itself again cannot hold up the GUI loop.
    double cutoff = steadySeconds();
    while (runOneDue(cutoff)) {
    }
    std::lock_guard lock(mutex_);
    auto earliest = timed_.earliest();
    if (!earliest) return std::nullopt;
    double wait = *earliest - steadySeconds();
    return wait > 0 ? wait : 0;
}

void MainQueue::runFor(double seconds) {
    bindToCallingThread();
    // Zero, negative and NaN all clamp to 0, and the call then returns without running work.
    double end = steadySeconds() + clampDelay(seconds);
    for (;;) {
        double t = steadySeconds();
        if (t >= end) return;
        runOneDue(t);
        std::unique_lock lock(mutex_);
        if (stopRequested_) {
            stopRequested_ = false;
            return;
        }
        auto earliest = timed_.earliest();
        t = steadySeconds();
        if (earliest && *earliest <= t) continue;
        double until = earliest ? std::min(*earliest, end) : end;
        if (until > t) cv_.wait_for(lock, std::chrono::duration<double>(until - t));
    }
}

void MainQueue::setWakeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(handler);
}

}  // namespace mirola
