#pragma once
// A queue for tests: its clock moves only through advance(), and its work runs
// on the thread that calls advance(), in deadline order (then the order it was
// scheduled), so a test sees exactly which timers fire and when.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class ManualQueue final : public Queue {
    struct Pass {};

public:
    static std::shared_ptr<ManualQueue> create(double start = 0, std::string label = "manual");
    ManualQueue(Pass, double start, std::string label);

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    // Runs on the calling thread (after the work due now, unless called from
    // the queue's own work).
    void sync(const Task& task) override;
    bool isCurrent() const override;
    double now() const override;

    // Moves the clock forward by `seconds`, stepping to each deadline on the
    // way and running what falls due (also work that work adds, when due).
    void advance(double seconds);
    // Runs what is due now.
    void runUntilIdle() { advance(0); }
    size_t pendingCount() const;
    std::optional<double> nextDeadline() const;
    // This queue's clock as a function (holds the queue weakly; 0 once gone).
    ClockFn clock();

protected:
    TimedKey scheduleAt(double deadline, Task task) override;
    void unschedule(const TimedKey& key) override;

private:
    const std::string label_;
    mutable std::mutex mutex_;
    detail::TimedTasks timed_;
    double now_;
};

}  // namespace mirola
