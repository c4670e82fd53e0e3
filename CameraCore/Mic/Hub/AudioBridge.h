#pragma once
// The microphone hub: the phones' microphone datagrams come in on UDP (its
// intake judges each sender), each phone's sound goes into its playout lane,
// the line-up decides between one microphone and a mix and aligns the
// phones, and every 10 ms the ring clock pulls and mixes what is due into
// the sound ring, the recorder's tap and the engine output road. A 1 s
// watchdog expires quiet phones, tracks whether sound arrives, holds and
// gives back the default input and watches the virtual microphone's driver.
// This class ties those parts together and keeps the line-up, what is shown
// of each phone and the controls.
//
// Threads: the hub queue (intake, datagrams, ring clock, line-up, controls,
// alignment) keeps the sound on time, at real-time priority when the hub
// makes it itself. The watchdog queue runs the watchdog and everything that
// may wait on the sound server (the default-input keeper, the device lists,
// the output road's set-up), so a slow server never holds up a datagram or a
// beat. Controls and statistics may be called from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "CameraCore/Link/SenderGate.h"
#include "CameraCore/Mic/Hub/HubWatchdog.h"
#include "CameraCore/Mic/Hub/MicHooks.h"
#include "CameraCore/Mic/Hub/MicIntake.h"
#include "CameraCore/Mic/Hub/MicSocket.h"
#include "CameraCore/Mic/Hub/MicUse.h"
#include "CameraCore/Mic/Hub/RecentMax.h"
#include "CameraCore/Mic/Hub/RingClock.h"
#include "CameraCore/Mic/Hub/SoundTapSlot.h"
#include "CameraCore/Mic/Playout/MicLineup.h"
#include "CameraCore/Mic/Playout/MicMixer.h"
#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Net/UdpSocket.h"

namespace mirola {

class Defaults;
class ShmAudio;

class AudioBridge : public std::enable_shared_from_this<AudioBridge> {
    struct Pass {};

public:
    static constexpr uint16_t defaultPort = 8796;
    static constexpr double ringInterval = RingClock::interval;
    static constexpr double watchdogInterval = HubWatchdog::interval;
    static constexpr double quietAfter = 3.0;  // micActive falls
    static constexpr double giveBackAfter = HubWatchdog::giveBackAfter;
    static constexpr double publishEvery = 0.1;
    static constexpr double shownLevelFor = 0.5;

    struct Setup {
        // Hub queue, the ring clock's too; a new SerialQueue at real-time
        // priority when none.
        std::shared_ptr<Queue> queue;
        // The watchdog and the calls into the sound system; a new SerialQueue
        // when the hub queue is new too, else the hub queue.
        std::shared_ptr<Queue> watchdogQueue;
        // Where the socket's reads run while the ring clock stops (while it
        // runs, its beats take the datagrams): the hub queue when that is a
        // SerialQueue, else a queue of its own that hands them over.
        std::shared_ptr<SerialQueue> socketQueue;
        std::shared_ptr<Queue> mainQueue;  // micActiveOnMain; skipped when none
        ClockFn uptime = clocks::monotonic();
        ClockFn wall = clocks::wallClock();
        ClockFn camera = clocks::camera();
        // The clock of datagrams' arrival stamps (MicSocket::Datagram::arrival).
        ClockFn arrivalClock = net::UdpSocket::arrivalClock;
        SenderGate gate = SenderGate::loopbackOnly();  // names senders
        ShmAudio* ring = nullptr;  // the shared ring when none
        std::shared_ptr<SoundTapSlot> tapSlot;
        std::shared_ptr<MicDefaultInput> defaultInput;
        std::shared_ptr<MicOutputRoad> outputRoad;
        std::shared_ptr<MicDeviceList> devices;
        bool loopbackOnly = false;               // listen on 127.0.0.1 only
        // Where the output road's device name ("audioDeviceName") is read,
        // on each look; the standard store when none.
        Defaults* defaults = nullptr;
        MicPlayout::Tuning tuning;
    };

    struct MicShown {
        std::string id;
        double level = MicMixer::silenceDb;
        double delayMs = 0;
        bool autoDelay = true;
        bool on = true;
        bool operator==(const MicShown&) const = default;
    };

    // What the multi-camera window shows of each live phone.
    struct MicDevice {
        std::string id;
        double level = MicMixer::silenceDb;
        double delayMs = 0;
        bool autoDelay = true;
        bool operator==(const MicDevice&) const = default;
    };

    using RingStats = RingClock::Stats;
    using Counters = MicIntake::Counters;

    struct Header {
        uint32_t session = 0;
        uint32_t seq = 0;
        std::span<const uint8_t> payload;
    };

    // The process's hub, made on first use from the setup given to
    // prepareShared, else with real queues and the pairing desk's gate.
    static AudioBridge& shared();
    // Before the first shared(): the pairing desk's gate, hooks, clocks.
    static void prepareShared(Setup setup);

    static std::shared_ptr<AudioBridge> create(Setup setup);
    AudioBridge(Pass, Setup setup);
    AudioBridge(const AudioBridge&) = delete;
    AudioBridge& operator=(const AudioBridge&) = delete;

    // Sets the ring up on the caller's thread, then listens on `port` (0 for
    // any free port) and starts the watchdog. Only the first call counts.
    void start(uint16_t port = defaultPort);
    // Stops listening, the watchdog and the ring clock.
    void shutdown();

    // Controls, from any thread: the command routes "/mic/on" and "/mic/off"
    // (setSession), "/audio/delay" (setDelay, clamped by the output road),
    // and the multi-camera window (setMicOn, setManualDelay; none = automatic).
    void setSession(bool on);
    void setDelay(double ms);
    void setMicOn(const std::string& id, bool on);
    void setManualDelay(const std::string& id, std::optional<double> ms);
    // Any thread: the call microphone was published (again: a sound server
    // that came late or restarted). While a phone sends, the default input
    // it holds, or waits to hold, is taken now.
    void callMicPublished();
    // Any thread but the hub queue: a recorder of the call microphone is
    // about to read the ring (true), or stopped (false). From before it
    // reads until it stops, every beat is written when it falls due; every
    // reader of the ring that hears it live is told so.
    void listenLive(bool listening);

    // Statistics, from any thread. Called from inside the recorder's tap
    // (which runs under the ring lock) it cannot wait for that lock: it logs
    // the misuse and answers an empty snapshot instead of hanging the clock.
    RingStats ringStats() const { return clock_.stats(); }
    Counters counters() const;
    std::vector<MicShown> micsShown() const;
    std::vector<MicDevice> micDevices() const;
    bool mixingShown() const;
    bool micActive() const { return micActive_.load(); }
    bool micActiveOnMain() const { return micActiveOnMain_.load(); }
    bool driverMissing() const { return watchdog_.driverMissing(); }
    bool sessionActive() const { return watchdog_.sessionActive(); }
    // Whether the watchdog rests for want of work (tests).
    bool watchdogResting() const { return watchdog_.resting(); }
    // The port listened on; 0 while no socket is up.
    uint16_t boundPort() const { return intake_.boundPort(); }
    MicOutputRoadStats outputRoadStats() const;

    const std::shared_ptr<Queue>& queue() const { return queue_; }
    const std::shared_ptr<Queue>& watchdogQueue() const { return watchdogQueue_; }
    const std::shared_ptr<SoundTapSlot>& tapSlot() const { return tapSlot_; }

    // Hub queue only: one received datagram (the socket's callback).
    void receive(MicSocket::Datagram datagram);

    static std::optional<Header> header(std::span<const uint8_t> body);
    // A body's RMS level and peak level in dB (-140 at most quiet).
    static double levelDb(std::span<const uint8_t> body);
    static double peakDb(std::span<const uint8_t> body);
    // round(samples * 1000 / 48000)
    static double samplesToMs(double samples);
    // ms as samples, rounded, the integer range's nearest end beyond it.
    static int msToSamples(double ms);

private:
    struct Levels {
        double level = MicMixer::silenceDb;
        double peak = MicMixer::silenceDb;
    };
    // A payload's samples (signed 16-bit little-endian) into out.
    static void samplesOf(std::span<const uint8_t> payload, std::vector<int16_t>& out);
    static Levels levelsOf(std::span<const int16_t> samples);
    static Levels levelsOf(std::span<const uint8_t> body);

    // The parts' hooks back into the hub, and their owner: this hub.
    void wire();

    // Hub queue.
    // A datagram that arrived at `at`, on the uptime clock: judged, played.
    void take(MicSocket::Datagram datagram, double at);
    void play(const std::string& device, std::span<const uint8_t> body, double at);
    void setMicActive(bool v);
    void choosePath();
    void publishMics(bool force);
    // One beat's pulled lanes into the aligner, at `now` (uptime).
    void align(LaneBlocks lanes, double now);
    void expireQuietMics();
    // When no phone is heard: the clock stops and the ring goes silent, and
    // the next datagram wakes the hub.
    void silenceWhenNoneHeard();
    // What the watchdog reads of the hub; see HubWatchdog::Hooks::look.
    HubWatchdog::Look lookAtHub(double stoodStill);

    const std::shared_ptr<Queue> queue_;
    const std::shared_ptr<Queue> watchdogQueue_;
    const std::shared_ptr<Queue> mainQueue_;
    const ClockFn uptime_;
    const ClockFn wall_;
    ShmAudio* const ring_;
    const std::shared_ptr<SoundTapSlot> tapSlot_;
    const std::shared_ptr<MicOutputRoad> outputRoad_;

    MicIntake intake_;
    RingClock clock_;
    HubWatchdog watchdog_;

    // Hub queue only.
    bool running_ = false;
    std::map<std::string, double> levels_;
    MicLineup lineup_;
    MicAligner aligner_;
    // What choosePath last set in the ring clock, and how many times its
    // playout and mixer were made anew by then (each stop of the clock).
    struct AppliedPath {
        bool mixing = false;
        uint64_t made = 0;
        std::vector<RingClock::Phone> phones;
    };
    AppliedPath appliedPath_;
    bool pathApplied_ = false;
    bool mixing_ = false;
    double lastPublish_ = 0;

    // Written on the hub queue, read anywhere.
    std::atomic<bool> micActive_{false};
    std::atomic<bool> micActiveOnMain_{false};

    // Shown to other threads.
    mutable std::mutex micsLock_;
    std::vector<MicShown> micsShown_;
    bool mixingShown_ = false;
};

}  // namespace mirola
