#pragma once
// The two systems a plug-in can run on: the real one (monotonic clock, one
// thread per serial queue) and a manual one whose clock only moves when the
// host says so, so that a minute of sound can be driven in milliseconds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/PluginHost/PlugInInterface.h"

namespace mirola::plugin {

// Real monotonic clock in nanoseconds (timebase 1/1).
uint64_t monotonicNanoseconds();

// The real system: a process-wide table that lives for good (queues it makes
// keep their thread until the process ends, as the system's would).
const PlugInSystem* realPlugInSystem();

class ManualPlugInSystem {
public:
    explicit ManualPlugInSystem(uint64_t startNs);
    ~ManualPlugInSystem();
    ManualPlugInSystem(const ManualPlugInSystem&) = delete;
    ManualPlugInSystem& operator=(const ManualPlugInSystem&) = delete;

    const PlugInSystem* table() const { return &table_; }

    uint64_t now() const { return now_.load(std::memory_order_acquire); }
    // Moves the clock forward (never back) without running anything.
    void setNow(uint64_t ns);
    // When the earliest live timer fires next.
    std::optional<uint64_t> nextTimerDue() const;
    // Runs, in order of their due time, every timer due at now.
    void runDueTimers();

private:
    struct Timer {
        uint64_t interval = 0;
        uint64_t due = 0;
        uint64_t fires = 0;
        void (*handler)(void*) = nullptr;
        bool cancelled = false;
    };

    static uint64_t hostTime(void* context);
    static void hostTimebase(void* context, uint32_t* numer, uint32_t* denom);
    static void* queueCreate(void* context, const char* label);
    static void queueRunSync(void* context, void* queue, void (*work)(void*), void* arg);
    static void* timerCreate(void* context, void* queue, uint64_t intervalNs, uint64_t leewayNs,
                             void (*handler)(void*));
    static void timerCancel(void* context, void* timer);
    static uint64_t timerFires(void* context, void* timer);

    PlugInSystem table_{};
    std::atomic<uint64_t> now_;
    // The plug-in's queue: work runs inline on the caller, one at a time.
    std::recursive_mutex queue_;
    mutable std::mutex timersLock_;
    std::vector<std::unique_ptr<Timer>> timers_;
};

}  // namespace mirola::plugin
