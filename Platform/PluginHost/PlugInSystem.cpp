/*
 * Supplies the clock, queue and timer functions behind a PlugInSystem table in two forms. The real
 * form runs on the monotonic clock and a SerialQueue for each queue created, and its timers keep
 * themselves alive until cancelled. The manual form holds a clock and a list of timers that a
 * driver advances with setNow and then fires with runDueTimers, on the driver's own thread. In
 * both, a late timer runs its handler once and reports the ticks it covers through timerFires.
 */
#include "Platform/PluginHost/PlugInSystem.h"

#include <algorithm>
#include <time.h>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/RealTime/RealTime.h"

namespace mirola::plugin {

uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

namespace {

// A serial queue the plug-in keeps until the process ends, as the system's.
struct RealQueue {
    // Shared because each timer made on the queue also holds it.
    std::shared_ptr<SerialQueue> queue;
};

// A repeating timer on a RealQueue. The source merges beats that fall due
// while the queue is busy; the beats passed since the last run are counted
// here so the plug-in learns how many ticks it missed.
struct RealTimer : std::enable_shared_from_this<RealTimer> {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<TimerSource> source;
    void (*handler)(void*) = nullptr;
    double anchor = 0;
    double interval = 0;
    uint64_t beatsSeen = 0;
    uint64_t fires = 0;
    // The plug-in holds only a raw pointer, so the timer owns itself through this reference;
    // cancelling drops it.
    std::shared_ptr<RealTimer> self;  // kept until cancelled
};

uint64_t realHostTime(void*) { return monotonicNanoseconds(); }
void realTimebase(void*, uint32_t* numer, uint32_t* denom) {
    if (numer) *numer = 1;
    if (denom) *denom = 1;
}
void* realQueueCreate(void*, const char* label) {
    auto queue = SerialQueue::create(label ? label : "plug-in");
    // A plug-in's queues keep audio time (its ring reader copies every
    // 10 ms): real-time, as an audio server runs them, so a busy machine
    // does not make it late.
    queue->runRealTime(realtime::soundPriority);
    return new RealQueue{std::move(queue)};
}
void realRunSync(void*, void* queue, void (*work)(void*), void* arg) {
    // The lambda may hold bare pointers because sync returns only after the work has run.
    static_cast<RealQueue*>(queue)->queue->sync([work, arg] { work(arg); });
}
void* realTimerCreate(void*, void* queue, uint64_t intervalNs, uint64_t, void (*handler)(void*)) {
    if (queue == nullptr || intervalNs == 0 || handler == nullptr) return nullptr;
    auto timer = std::make_shared<RealTimer>();
    timer->queue = static_cast<RealQueue*>(queue)->queue;
    timer->handler = handler;
    timer->interval = double(intervalNs) / 1e9;
    // The anchor is the due time of the first beat, so beats are counted from there and not from
    // creation.
    timer->anchor = timer->queue->now() + timer->interval;
    timer->self = timer;
    RealTimer* raw = timer.get();
    // The timer owns the source and the source owns this lambda, so a strong capture would form a
    // cycle. The locked copy also keeps the timer alive while its handler cancels it.
    timer->source = timer->queue->makeTimer([weak = std::weak_ptr<RealTimer>(timer)] {
        auto t = weak.lock();
        if (!t || !t->self) return;
        // With a 10 ms interval and a run 35 ms after the anchor, 3 whole intervals plus the first
        // beat make 4; if 1 was seen before, fires is 3.
        auto beats = uint64_t(std::max(0.0, (t->queue->now() - t->anchor) / t->interval)) + 1;
        t->fires = beats > t->beatsSeen ? beats - t->beatsSeen : 1;
        // A run slightly ahead of its beat still reports 1 and counts it as seen, so the next run
        // does not report that beat again.
        t->beatsSeen = std::max(beats, t->beatsSeen + 1);
        t->handler(t.get());
    });
    timer->source->schedule(timer->interval, timer->interval);
    return raw;
}
// Called on the timer's queue, so no run of the handler is under way.
void realTimerCancel(void*, void* timer) {
    auto* t = static_cast<RealTimer*>(timer);
    if (t == nullptr) return;
    t->source->cancel();
    t->self.reset();
}
uint64_t realTimerFires(void*, void* timer) { return timer ? static_cast<RealTimer*>(timer)->fires : 0; }

}  // namespace

const PlugInSystem* realPlugInSystem() {
    static const PlugInSystem table{nullptr,         realHostTime,    realTimebase,    realQueueCreate,
                                    realRunSync,     realTimerCreate, realTimerCancel, realTimerFires};
    return &table;
}

// The table carries this object's address as its context, so the object must outlive any plug-in
// using it.
ManualPlugInSystem::ManualPlugInSystem(uint64_t startNs) : now_(startNs) {
    table_ = PlugInSystem{this,         &hostTime,    &hostTimebase, &queueCreate,
                          &queueRunSync, &timerCreate, &timerCancel,  &timerFires};
}

ManualPlugInSystem::~ManualPlugInSystem() = default;

void ManualPlugInSystem::setNow(uint64_t ns) {
    uint64_t current = now_.load(std::memory_order_acquire);
    if (ns > current) now_.store(ns, std::memory_order_release);
}

std::optional<uint64_t> ManualPlugInSystem::nextTimerDue() const {
    std::lock_guard guard(timersLock_);
    std::optional<uint64_t> due;
    for (const auto& t : timers_) {
        if (!t->cancelled && (!due || t->due < *due)) due = t->due;
    }
    return due;
}

void ManualPlugInSystem::runDueTimers() {
    // Held for the whole pass, so work from another thread waits. The mutex is recursive, which
    // lets a handler call queueRunSync on this same thread.
    std::lock_guard queue(queue_);
    for (;;) {
        Timer* next = nullptr;
        uint64_t now = this->now();
        {
            // Released before the handler runs, because a handler may create or cancel timers, and
            // both take this lock.
            std::lock_guard guard(timersLock_);
            for (const auto& t : timers_) {
                if (!t->cancelled && t->due <= now && (next == nullptr || t->due < next->due)) next = t.get();
            }
            if (next == nullptr) {
                // Cancelled timers are freed here, never under their own handler.
                std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
                return;
            }
            // With interval 10, due 20 and now 45, fires is 1 + 25 / 10 = 3 and due becomes 50.
            // That lies past now, so the loop ends.
            uint64_t fires = 1 + (now - next->due) / next->interval;
            next->due += fires * next->interval;
            next->fires = fires;
        }
        next->handler(next);
    }
}

uint64_t ManualPlugInSystem::hostTime(void* context) { return static_cast<ManualPlugInSystem*>(context)->now(); }

void ManualPlugInSystem::hostTimebase(void*, uint32_t* numer, uint32_t* denom) {
    if (numer) *numer = 1;
    if (denom) *denom = 1;
}

void* ManualPlugInSystem::queueCreate(void* context, const char*) {
    // All queues are this one mutex, so work given to different queues still runs one at a time.
    return &static_cast<ManualPlugInSystem*>(context)->queue_;
}

void ManualPlugInSystem::queueRunSync(void* context, void*, void (*work)(void*), void* arg) {
    std::lock_guard guard(static_cast<ManualPlugInSystem*>(context)->queue_);
    work(arg);
}

void* ManualPlugInSystem::timerCreate(void* context, void*, uint64_t intervalNs, uint64_t, void (*handler)(void*)) {
    if (intervalNs == 0 || handler == nullptr) return nullptr;
    auto* self = static_cast<ManualPlugInSystem*>(context);
    auto timer = std::make_unique<Timer>();
    timer->interval = intervalNs;
    timer->due = self->now() + intervalNs;
    timer->handler = handler;
    Timer* raw = timer.get();
    std::lock_guard guard(self->timersLock_);
    self->timers_.push_back(std::move(timer));
    return raw;
}

void ManualPlugInSystem::timerCancel(void* context, void* timer) {
    auto* self = static_cast<ManualPlugInSystem*>(context);
    std::lock_guard guard(self->timersLock_);
    for (auto& t : self->timers_) {
        // Only marked here, since the caller may be inside this timer's handler and still use it.
        if (t.get() == timer) t->cancelled = true;
    }
}

uint64_t ManualPlugInSystem::timerFires(void*, void* timer) {
    return timer ? static_cast<Timer*>(timer)->fires : 0;
}

}  // namespace mirola::plugin
