#pragma once
// The microphone hub's second road: the mixed phone sound, held back by the
// lip-sync delay and shaped by the equaliser, played into a loopback output
// device whose input side call apps can record. Runs only while calls do not
// use the virtual microphone. The hub owns one and drives it: set-up on
// played datagrams, fill on ring ticks, health on the watchdog, the delay
// from "/audio/delay".
//
// Threads: set-up, teardown and health on the hub queue; fill on the ring
// queue; render on the sound system's thread; setDelay and stats from any
// thread. The fifo, its hold-back and the delay sit behind the fifo's lock,
// the only lock render takes.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Clock/Clock.h"

namespace mirola {

class Defaults;
class Equaliser;

class EngineOutputRoad {
public:
    static constexpr double sampleRate = 48000;
    static constexpr double searchAgainAfter = 5;  // s, while the device is missing or calls use the driver
    // While the road runs, the device list is looked at again at most this
    // often by set-up (the watchdog checks it every second anyway): a scan
    // per datagram is too dear.
    static constexpr double recheckAfter = 1;
    static constexpr double defaultDelayMs = 120;
    static constexpr double maxDelayMs = 500;
    static constexpr size_t compactAfter = 48000;
    static constexpr size_t keepBeyondHoldback = 4800;   // 100 ms left after a skip
    static constexpr size_t skipBeyondHoldback = 9600;   // 200 ms queued beyond the hold-back

    struct Stats {
        bool engineReady = false;
        bool playing = false;
        uint32_t currentDevice = 0, targetDevice = 0, boundDevice = 0;
        int rebuilds = 0;
        int scheduled = 0;
        int underruns = 0;
        double delayMs = defaultDelayMs;
        int holdbackSamples = 0;
        int backlog = 0;  // samples waiting in the fifo
        int channels = 2;
    };

    // wallClock: seconds; defaults: where "audioDeviceName" and the call
    // microphone settings are read.
    EngineOutputRoad(AudioHAL hal, const Defaults& defaults, ClockFn wallClock);
    ~EngineOutputRoad();
    EngineOutputRoad(const EngineOutputRoad&) = delete;
    EngineOutputRoad& operator=(const EngineOutputRoad&) = delete;

    bool setupEngine();
    // Any thread: whether set-up would look at anything now; until then it
    // returns at once, so the hub need not hand it a datagram's look.
    bool lookDue() const { return clock_() >= lookFrom_.load(std::memory_order_relaxed); }
    void teardownEngine();
    // The loopback device among the outputs: what is played into it is
    // what its input side records.
    std::optional<AudioInputDevice> resolveTargetDevice(const std::vector<AudioInputDevice>& outputs) const;
    void setDelay(double ms);
    // One ring tick's mix (filled whether or not the road plays).
    void fill(const float* mix, size_t count);
    void healthCheck();
    Stats stats() const;

    // The render step, open for tests and benchmarks: n frames into out,
    // shaped by eq (none: flat).
    struct Fifo;
    static void render(Fifo& fifo, Equaliser* eq, float* out, size_t frames, int channels);
    Fifo& fifo() { return *fifo_; }

private:
    std::string deviceName() const;

    const AudioHAL hal_;
    const Defaults& defaults_;
    const ClockFn clock_;
    const std::shared_ptr<Fifo> fifo_;

    // Hub queue only.
    std::unique_ptr<AudioOutputStream> stream_;
    int channels_ = 2;
    bool engineReady_ = false;
    uint32_t boundDevice_ = 0, targetDevice_ = 0, currentDevice_ = 0;
    int rebuilds_ = 0;
    double nextDeviceSearch_ = -1e300;
    double nextRecheck_ = -1e300;
    bool deviceMissingLogged_ = false;
    // When set-up looks again: the search or the recheck, whichever applies.
    std::atomic<double> lookFrom_{-1e300};
    void noteNextLook() { lookFrom_ = engineReady_ ? nextRecheck_ : nextDeviceSearch_; }
    bool lookNow(double now);
    mutable std::mutex statsLock_;  // a copy of the above for readers on other threads
    Stats shown_;
    void publish();
};

struct EngineOutputRoad::Fifo {
    std::mutex lock;
    std::vector<float> samples;
    size_t head = 0;
    size_t holdback = 5760;
    double delayMs = defaultDelayMs;
    int underruns = 0;
};

}  // namespace mirola
