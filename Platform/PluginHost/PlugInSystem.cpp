#include "Platform/PluginHost/PlugInSystem.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <time.h>

namespace mirola::plugin {

uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

namespace {

// One thread running tasks and timers in order. Never destroyed: the plug-in
// may use it until the process ends.
class RealQueue {
public:
    struct Timer {
        RealQueue* queue;
        uint64_t interval;
        uint64_t due;
        uint64_t fires = 0;
        void (*handler)(void*);
    };

    RealQueue() { std::thread([this] { run(); }).detach(); }

    void runSync(void (*work)(void*), void* arg) {
        std::mutex doneLock;
        std::condition_variable doneCv;
        bool done = false;
        {
            std::lock_guard guard(lock_);
            tasks_.push_back([&] {
                work(arg);
                std::lock_guard g(doneLock);
                done = true;
                doneCv.notify_one();
            });
        }
        cv_.notify_one();
        std::unique_lock wait(doneLock);
        doneCv.wait(wait, [&] { return done; });
    }

    Timer* addTimer(uint64_t interval, void (*handler)(void*)) {
        auto* timer = new Timer{this, interval, monotonicNanoseconds() + interval, 0, handler};
        {
            std::lock_guard guard(lock_);
            timers_.push_back(timer);
        }
        cv_.notify_one();
        return timer;
    }

    // On the queue's own thread, so the handler is not running.
    void cancel(Timer* timer) {
        std::lock_guard guard(lock_);
        timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
        delete timer;
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                guard.unlock();
                task();
                guard.lock();
                continue;
            }
            Timer* next = nullptr;
            for (Timer* t : timers_) {
                if (next == nullptr || t->due < next->due) next = t;
            }
            if (next == nullptr) {
                cv_.wait(guard);
                continue;
            }
            uint64_t now = monotonicNanoseconds();
            if (now < next->due) {
                cv_.wait_for(guard, std::chrono::nanoseconds(next->due - now));
                continue;
            }
            uint64_t fires = 1 + (now - next->due) / next->interval;
            next->due += fires * next->interval;
            next->fires = fires;
            guard.unlock();
            next->handler(next);
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Timer*> timers_;
};

uint64_t realHostTime(void*) { return monotonicNanoseconds(); }
void realTimebase(void*, uint32_t* numer, uint32_t* denom) {
    if (numer) *numer = 1;
    if (denom) *denom = 1;
}
void* realQueueCreate(void*, const char*) { return new RealQueue(); }
void realRunSync(void*, void* queue, void (*work)(void*), void* arg) {
    static_cast<RealQueue*>(queue)->runSync(work, arg);
}
void* realTimerCreate(void*, void* queue, uint64_t intervalNs, uint64_t, void (*handler)(void*)) {
    if (queue == nullptr || intervalNs == 0 || handler == nullptr) return nullptr;
    return static_cast<RealQueue*>(queue)->addTimer(intervalNs, handler);
}
void realTimerCancel(void*, void* timer) {
    auto* t = static_cast<RealQueue::Timer*>(timer);
    if (t) t->queue->cancel(t);
}
uint64_t realTimerFires(void*, void* timer) { return timer ? static_cast<RealQueue::Timer*>(timer)->fires : 0; }

}  // namespace

const PlugInSystem* realPlugInSystem() {
    static const PlugInSystem table{nullptr,         realHostTime,    realTimebase,    realQueueCreate,
                                    realRunSync,     realTimerCreate, realTimerCancel, realTimerFires};
    return &table;
}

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
    std::lock_guard queue(queue_);
    for (;;) {
        Timer* next = nullptr;
        uint64_t now = this->now();
        {
            std::lock_guard guard(timersLock_);
            for (const auto& t : timers_) {
                if (!t->cancelled && t->due <= now && (next == nullptr || t->due < next->due)) next = t.get();
            }
            if (next == nullptr) {
                // Cancelled timers are freed here, never under their own handler.
                std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
                return;
            }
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
        if (t.get() == timer) t->cancelled = true;
    }
}

uint64_t ManualPlugInSystem::timerFires(void*, void* timer) {
    return timer ? static_cast<Timer*>(timer)->fires : 0;
}

}  // namespace mirola::plugin
