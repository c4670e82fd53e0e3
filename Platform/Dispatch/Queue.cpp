/*
 * Gives the queues their shared parts: a per-thread mark of the queue whose work is running, and
 * timers and signals built on scheduleAt() and async(). A timer names its waiting task by key and
 * generation, so a new schedule can replace the old one; a signal folds many raises into one run.
 * Both own their queue but hand it tasks that hold them weakly, so waiting work keeps neither
 * alive.
 */
#include "Platform/Dispatch/Queue.h"

#include <cmath>

namespace mirola {

namespace {
thread_local const void* tlsCurrentQueue = nullptr;
}

namespace detail {
// Scopes nest: when a task runs another queue's work on the same thread, the outer queue is
// current again afterwards.
CurrentQueueScope::CurrentQueueScope(const void* queue) : previous_(tlsCurrentQueue) { tlsCurrentQueue = queue; }
CurrentQueueScope::~CurrentQueueScope() { tlsCurrentQueue = previous_; }
const void* CurrentQueueScope::current() { return tlsCurrentQueue; }
}  // namespace detail

double Queue::clampDelay(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    return seconds < maxDelay ? seconds : maxDelay;
}

void Queue::asyncAfter(double seconds, Task task) { scheduleAt(now() + clampDelay(seconds), std::move(task)); }

std::shared_ptr<TimerSource> Queue::makeTimer(Task handler) {
    return std::make_shared<TimerSource>(TimerSource::Pass{}, shared_from_this(), std::move(handler));
}

std::shared_ptr<Signal> Queue::makeSignal(Task handler) {
    return std::make_shared<Signal>(Signal::Pass{}, shared_from_this(), std::move(handler));
}

// --- TimerSource. Lock order: the timer's lock, then the queue's.

TimerSource::TimerSource(Pass, std::shared_ptr<Queue> queue, Task handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

TimerSource::~TimerSource() {
    std::lock_guard lock(mutex_);
    disarmLocked();
}

void TimerSource::disarmLocked() {
    // A task already taken off the queue cannot be unscheduled; the new generation makes fire()
    // ignore it.
    ++generation_;
    if (key_) {
        queue_->unschedule(*key_);
        key_.reset();
    }
}

void TimerSource::armLocked(double deadline) {
    // The timer's lock is held until key_ is set, so a task that starts at once on another thread
    // waits in fire() and finds the key.
    key_ = queue_->scheduleAt(deadline, [weak = weak_from_this(), generation = generation_] {
        if (auto self = weak.lock()) self->fire(generation);
    });
}

void TimerSource::schedule(double delay, double interval) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    disarmLocked();
    // Tested before the clamp, which would turn infinity into maxDelay.
    if (std::isinf(delay) && delay > 0) return;  // parked
    anchor_ = queue_->now() + Queue::clampDelay(delay);
    interval_ = interval > 0 ? Queue::clampDelay(interval) : 0;
    beats_ = 0;
    armLocked(anchor_);
}

void TimerSource::scheduleOnBeat(double interval) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    disarmLocked();
    interval_ = Queue::clampDelay(interval);
    if (interval_ <= 0) {
        anchor_ = queue_->now();
        interval_ = 0;
    } else {
        const double now = queue_->now();
        // With an interval of 0.5 and now at 3.2 this gives beat 7, due at 3.5; at exactly 3.5 it
        // gives beat 8, due at 4.0.
        double beat = std::floor(now / interval_) + 1;
        // Whole beats keep every deadline an exact multiple of the interval.
        while (beat * interval_ <= now) beat += 1;
        anchor_ = beat * interval_;
    }
    beats_ = 0;
    armLocked(anchor_);
}

void TimerSource::park() {
    std::lock_guard lock(mutex_);
    disarmLocked();
}

void TimerSource::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    disarmLocked();
}

bool TimerSource::isArmed() const {
    std::lock_guard lock(mutex_);
    return key_.has_value();
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void TimerSource::fire(uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_ || !key_) return;
        key_.reset();
        if (interval_ > 0) {
            // Next beat strictly after now; beats missed while the queue was
            // busy are skipped rather than run back to back.
            double now = queue_->now();
            uint64_t beats = beats_ + 1;
            // Anchored at 10 with an interval of 2 and now at 15.5, behind is 2.75, so beats
            // becomes 2 and the loop steps it to 3: the next run is at 16, and 12 and 14 are
            // skipped.
            double behind = (now - anchor_) / interval_;
            if (behind >= static_cast<double>(beats)) beats = static_cast<uint64_t>(behind);
            while (anchor_ + static_cast<double>(beats) * interval_ <= now) ++beats;
            beats_ = beats;
            armLocked(anchor_ + static_cast<double>(beats) * interval_);
        }
    }
    // Called unlocked and after the next beat is armed, so the handler may reschedule, park or
    // cancel its own timer.
    if (handler_) handler_();
}

// --- Signal

Signal::Signal(Pass, std::shared_ptr<Queue> queue, Task handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

void Signal::raise() {
    if (cancelled_.load()) return;
    if (pending_.exchange(true)) return;  // a run is already coming and will see this raise
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->run();
    });
}

void Signal::cancel() { cancelled_.store(true); }

void Signal::run() {
    // Cleared before the handler: a raise from now on asks for one more run.
    pending_.exchange(false);
    // Checked again, since cancel() may have come after the raise.
    if (cancelled_.load()) return;
    if (handler_) handler_();
}

}  // namespace mirola
