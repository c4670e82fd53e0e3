/*
 * Holds timed work against a clock that is only a number, so time passes when the caller says so.
 * async() adds work due at the present number; advance() takes work out piece by piece, moves the
 * number up to its deadline and runs it with the lock released, so that the work can schedule
 * more.
 */
#include "Platform/Dispatch/ManualQueue.h"

namespace mirola {

std::shared_ptr<ManualQueue> ManualQueue::create(double start, std::string label) {
    return std::make_shared<ManualQueue>(Pass{}, start, std::move(label));
}

ManualQueue::ManualQueue(Pass, double start, std::string label) : label_(std::move(label)), now_(start) {}

void ManualQueue::async(Task task) {
    std::lock_guard lock(mutex_);
    timed_.add(now_, std::move(task));
}

void ManualQueue::sync(const Task& task) {
    // Like a real queue, work already due runs first.
    if (!isCurrent()) runUntilIdle();
    detail::CurrentQueueScope scope(this);
    task();
}

bool ManualQueue::isCurrent() const { return detail::CurrentQueueScope::current() == this; }

double ManualQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualQueue::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        // The target is fixed before any work runs: from 0, advance(10) with work due at 3 that
        // adds more due in 2 runs them at 3 and 5, then leaves the clock at 10.
        target = now_ + clampDelay(seconds);
    }
    for (;;) {
        std::optional<std::pair<double, Task>> due;
        {
            std::lock_guard lock(mutex_);
            due = timed_.popDue(target);
            if (!due) {
                if (target > now_) now_ = target;  // a nested advance may have gone further
                return;
            }
            // Work whose deadline has already passed runs at the present time; the clock is not
            // set back for it.
            if (due->first > now_) now_ = due->first;
        }
        detail::CurrentQueueScope scope(this);
        if (due->second) due->second();
    }
}

size_t ManualQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return timed_.size();
}

std::optional<double> ManualQueue::nextDeadline() const {
    std::lock_guard lock(mutex_);
    return timed_.earliest();
}

ClockFn ManualQueue::clock() {
    return [weak = std::weak_ptr<ManualQueue>(std::static_pointer_cast<ManualQueue>(shared_from_this()))] {
        auto self = weak.lock();
        return self ? self->now() : 0.0;
    };
}

TimedKey ManualQueue::scheduleAt(double deadline, Task task) {
    std::lock_guard lock(mutex_);
    return timed_.add(deadline, std::move(task));
}

void ManualQueue::unschedule(const TimedKey& key) {
    std::lock_guard lock(mutex_);
    timed_.remove(key);
}

}  // namespace mirola
