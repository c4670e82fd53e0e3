#pragma once
// The process's main queue. Programs without a GUI call run() on the main
// thread until stop(); the app instead drives it from its GUI loop: it sets a
// wake handler (called from any thread when work may be due sooner) that
// schedules a call to poll() on the main thread, and polls again after the
// delay poll() returns.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Dispatch/Queue.h"

namespace mirola {

class MainQueue final : public Queue {
    struct Pass {};

public:
    static std::shared_ptr<MainQueue> shared();
    // A separate loop (tests); bound to the creating thread until run or polled.
    static std::shared_ptr<MainQueue> create(std::string label = "main");

    MainQueue(Pass, std::string label);

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    void sync(const Task& task) override;
    bool isCurrent() const override;
    double now() const override;

    // Runs work as it falls due until stop(); then returns (a stop() made
    // before run() makes the next run() return at once).
    void run();
    void stop();
    // Runs the work due now (not work that this work adds), then gives the
    // seconds until the next timed work, or none when nothing waits.
    std::optional<double> poll();
    // run() for at most `seconds`.
    void runFor(double seconds);
    void setWakeHandler(std::function<void()> handler);

protected:
    TimedKey scheduleAt(double deadline, Task task) override;
    void unschedule(const TimedKey& key) override;

private:
    void bindToCallingThread();
    bool runOneDue(double cutoff);

    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    detail::TimedTasks timed_;
    std::thread::id thread_;
    bool stopRequested_ = false;
    std::function<void()> wake_;
};

}  // namespace mirola
