#pragma once
// Serial task queues, timers and coalescing signals. Components take a
// Queue so that the same code runs on a real thread (SerialQueue, MainQueue)
// and, in tests, on a ManualQueue whose clock only moves when told.
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirola {

using Task = std::function<void()>;

class TimerSource;
class Signal;

// Place of a timed task: earlier deadline first, then the order scheduled.
struct TimedKey {
    double deadline = 0;
    uint64_t seq = 0;
    auto operator<=>(const TimedKey&) const = default;
};

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    virtual const std::string& label() const = 0;
    // Runs task on the queue, after everything already enqueued.
    virtual void async(Task task) = 0;
    // Runs task on the queue once `seconds` have passed on its clock.
    void asyncAfter(double seconds, Task task);
    // Runs task on the queue and waits for it; inline when called from the
    // queue itself, so a queue can never wait for itself.
    virtual void sync(const Task& task) = 0;
    // True while the calling thread is running this queue's work.
    virtual bool isCurrent() const = 0;
    // The queue's clock in seconds (system uptime for real queues).
    virtual double now() const = 0;

    // A parked timer whose handler runs on this queue; see TimerSource.
    std::shared_ptr<TimerSource> makeTimer(Task handler);
    // A coalescing signal whose handler runs on this queue; see Signal.
    std::shared_ptr<Signal> makeSignal(Task handler);

    // Delays are cut to this (about 31 years): later is "never" in practice and
    // keeps deadline arithmetic finite.
    static constexpr double maxDelay = 1e9;
    // NaN and negative delays mean "now"; huge ones are capped.
    static double clampDelay(double seconds);

protected:
    friend class TimerSource;
    // Runs task on the queue at or after deadline (queue clock); the key takes
    // it back with unschedule (which does nothing once it ran).
    virtual TimedKey scheduleAt(double deadline, Task task) = 0;
    virtual void unschedule(const TimedKey& key) = 0;
};

// A timer on a queue. Made parked (no deadline). schedule() arms it and
// replaces any earlier arming, so one arming never fires twice and an old
// arming never fires after a new one; park() keeps it for later; cancel() ends
// it for good. The handler is given at creation and should hold its owner
// weakly. State changes made on the timer's own queue take effect exactly; a
// change from another thread cannot stop a run that already began.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
    struct Pass {};

public:
    TimerSource(Pass, std::shared_ptr<Queue> queue, Task handler);
    ~TimerSource();
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // First run `delay` seconds from now; then every `interval` seconds when
    // interval > 0 (runs that fall due while the queue is busy are merged into
    // one, and the beat keeps its phase). An infinite delay parks the timer.
    void schedule(double delay, double interval = 0);
    // Every `interval` seconds on the queue clock's multiples of it, so timers
    // of one queue whose intervals divide each other (0.25 s, 1 s, 2.5 s...)
    // wake it together instead of one by one. The first run is the next such
    // multiple: never later than `interval` from now.
    void scheduleOnBeat(double interval);
    void park();
    void cancel();

    bool isArmed() const;
    bool isCancelled() const;

private:
    friend class Queue;
    void disarmLocked();
    void armLocked(double deadline);
    void fire(uint64_t generation);

    const std::shared_ptr<Queue> queue_;
    const Task handler_;
    mutable std::mutex mutex_;
    uint64_t generation_ = 0;  // bumped by every change: older armings are void
    std::optional<TimedKey> key_;
    double anchor_ = 0;     // first deadline of a repeating arming
    double interval_ = 0;   // 0 = one shot
    uint64_t beats_ = 0;    // repeats fired since anchor_
    bool cancelled_ = false;
};

// Coalescing signal: raise() from any thread; any number of raises before the
// handler runs give one run; a raise while the handler runs gives exactly one
// more run. The handler should hold its owner weakly.
class Signal : public std::enable_shared_from_this<Signal> {
    struct Pass {};

public:
    Signal(Pass, std::shared_ptr<Queue> queue, Task handler);
    void raise();
    // No run starts after cancel() returns on the signal's own queue.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    friend class Queue;
    void run();

    const std::shared_ptr<Queue> queue_;
    const Task handler_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> cancelled_{false};
};

namespace detail {

// Timed tasks of one queue in deadline order; the owner holds the lock.
class TimedTasks {
public:
    TimedKey add(double deadline, Task task) {
        TimedKey key{deadline, nextSeq_++};
        entries_.emplace(key, std::move(task));
        return key;
    }
    void remove(const TimedKey& key) { entries_.erase(key); }
    std::optional<double> earliest() const {
        if (entries_.empty()) return std::nullopt;
        return entries_.begin()->first.deadline;
    }
    // The earliest task if it is due at `now`, taken out.
    std::optional<std::pair<double, Task>> popDue(double now) {
        if (entries_.empty() || entries_.begin()->first.deadline > now) return std::nullopt;
        auto node = entries_.extract(entries_.begin());
        return std::make_pair(node.key().deadline, std::move(node.mapped()));
    }
    size_t size() const { return entries_.size(); }

private:
    std::map<TimedKey, Task> entries_;
    uint64_t nextSeq_ = 0;
};

// Marks the calling thread as running `queue` for the scope's life.
class CurrentQueueScope {
public:
    explicit CurrentQueueScope(const void* queue);
    ~CurrentQueueScope();
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
    static const void* current();

private:
    const void* previous_;
};

}  // namespace detail

}  // namespace mirola
