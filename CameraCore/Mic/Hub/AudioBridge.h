#pragma once
// The microphone hub: takes the phones' microphone datagrams on UDP, judges
// each sender, pushes the sound into that phone's playout lane and, every
// 10 ms on its ring clock, pulls and mixes what is due into the sound ring,
// the recorder's tap and the engine output road. A 1 s watchdog expires quiet
// phones, tracks whether sound arrives, gives the default input back and
// watches the virtual microphone's driver. With no phone, nothing held and
// nothing playing it rests, and runs again on a datagram, a control, the
// activity bell (pictures: the camera busy), the keeper taking the input, a
// change of the sound system's devices or of the user defaults file.
//
// Threads: the hub queue (listener, datagrams, ring clock, controls,
// alignment) keeps the sound on time, at real-time priority when the hub
// makes it itself. The watchdog queue runs the watchdog and everything that
// may wait on the sound server (the default-input keeper, the device lists,
// the output road's set-up), so a slow server never holds up a datagram or a
// beat. Controls and statistics may be called from any thread.
//
// The ring clock beats every 10 ms on its own grid, on the hub queue. Each
// beat pulls at its own time, after exactly the datagrams that arrived
// before it, each taken at the time the kernel stamped it on arrival. What
// the ring gets is then the same whenever the beat is run, so the queue's
// thread need not wake for every datagram (while the clock runs the socket
// wakes nobody: each wake takes what came), and while nothing takes the
// sound as it is made (no recorder of the call microphone told through
// listenLive, no tap, no output road playing) it wakes only every tenth beat
// and runs the ten together. Anything that changes what a beat does first
// runs the beats due before it. A hub that stood still for a second or more
// skips to the last beat due and drops what came meanwhile as stale, instead
// of running every beat it missed back to back at real-time priority.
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

#include "CameraCore/Link/AudioSenders.h"
#include "CameraCore/Link/ListenerBackoff.h"
#include "CameraCore/Link/SenderGate.h"
#include "CameraCore/Mic/Hub/MicHooks.h"
#include "CameraCore/Mic/Hub/MicSocket.h"
#include "CameraCore/Mic/Hub/RecentMax.h"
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
class FileWatch;
class ShmAudio;

// Wall-clock time of the last datagram that played, for the multi-camera model.
namespace MicSending {
double last();
void note(double wallTime);
}  // namespace MicSending

// Whether the virtual microphone runs for some client.
namespace MicDriverUse {
bool inUse();
void set(bool inUse);
}  // namespace MicDriverUse

class AudioBridge : public std::enable_shared_from_this<AudioBridge> {
    struct Pass {};

public:
    static constexpr uint16_t defaultPort = 8796;
    static constexpr double ringInterval = 0.010;
    static constexpr double watchdogInterval = 1.0;
    static constexpr double quietAfter = 3.0;       // micActive falls
    static constexpr double giveBackAfter = 10.0;   // default input goes back
    static constexpr double publishEvery = 0.1;
    static constexpr double shownLevelFor = 0.5;
    static constexpr int mixerHoldbackSamples = 5760;
    // Larger than any number of phones: every sending phone is admitted.
    static constexpr int senderCapacity = 1 << 20;
    static constexpr int driverCheckEvery = 5;
    // Datagrams a wake of the clock takes at most: a full receive buffer,
    // a phone's backlog after a stall among them.
    static constexpr int takenPerWake = 1024;
    static constexpr const char* micDriverNames[] = {"Mirola Mic", "Orvanex Mic"};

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

    struct RingStats {
        bool running = false;
        MicPlayout::Stats stats;
        int slack = 0;
        int delay = 0;
        int target = 0;
        int need = 0;
        std::vector<std::pair<std::string, MicPlayout::DeviceStats>> devices;
        double tickLateMaxMs = 0;
        double queueLateMaxMs = 0;
    };

    // The datagram counters read by "/audio/stats"; each member is read on
    // its own (atomics), so the set need not be consistent.
    struct Counters {
        int64_t packets = 0;
        bool micActive = false;
        double lastPeakDb = -120;
        int64_t lastPktBytes = 0;
        int64_t minPktBytes = 0;  // 0 until a datagram was counted
        int64_t maxPktBytes = 0;
        int64_t pktsPerSec = 0;
        int64_t conns = 0;
        uint32_t lastSeq = 0;
        int64_t staleDrops = 0;
        int64_t refused = 0;
        int64_t fullDrops = 0;
        int64_t truncated = 0;
        int64_t at9216 = 0;
        std::string lastSender;
    };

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
    ~AudioBridge();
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
    RingStats ringStats() const;
    Counters counters() const;
    std::vector<MicShown> micsShown() const;
    std::vector<MicDevice> micDevices() const;
    bool mixingShown() const;
    bool micActive() const { return micActive_.load(); }
    bool micActiveOnMain() const { return micActiveOnMain_.load(); }
    bool driverMissing() const { return driverMissing_.load(); }
    bool sessionActive() const { return sessionActive_.load(); }
    // Whether the watchdog rests for want of work (tests).
    bool watchdogResting() const;
    // The port listened on; 0 while no socket is up.
    uint16_t boundPort() const { return boundPort_.load(); }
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
    // The thread's hub whose recorder's tap runs now.
    static thread_local const AudioBridge* tapRunningFor_;

    struct Levels {
        double level = MicMixer::silenceDb;
        double peak = MicMixer::silenceDb;
    };
    // A payload's samples (signed 16-bit little-endian) into out.
    static void samplesOf(std::span<const uint8_t> payload, std::vector<int16_t>& out);
    static Levels levelsOf(std::span<const int16_t> samples);
    static Levels levelsOf(std::span<const uint8_t> body);

    // What the watchdog reads of the hub, on the hub queue.
    struct HubLook {
        bool live = false;      // some phone is in the lineup
        bool ringRuns = false;  // the ring clock runs
        double lastPacket = 0;  // wall-clock time of the last datagram that played
    };

    // Hub queue.
    void buildListener();
    void rebuildListener(const std::string& reason);
    // A judged datagram that arrived at `now`, on the uptime clock.
    void take(MicSocket::Datagram datagram, double now);
    // now: when the datagram arrived, on the uptime clock.
    void play(const std::string& device, std::span<const uint8_t> body, double now);
    // When a datagram arrived, on the uptime clock (now when not known).
    double arrivedAt(const MicSocket::Datagram& datagram, double now) const;
    // Whether waiting datagrams wake the hub queue: not while beats take them.
    void watchSocketUnlessBeatsTake();
    void feed(const std::string& device, const Header& h, std::span<const int16_t> samples, double now);
    void countPacket(int64_t bytes, int64_t payloadBytes);
    void setMicActive(bool v);
    void choosePath();
    void publishMics(bool force);
    // One beat's pulled lanes into the aligner, at `now` (uptime).
    void align(LaneBlocks lanes, double now);
    void expireQuietMics();
    void silenceWhenNoneHeard();
    // stoodStill: seconds the app itself stood still since the last look,
    // which are no phone's silence.
    HubLook lookAtHub(double stoodStill);
    // Any queue: the watchdog back on the beat when it rests.
    void wakeWatchdog();
    // Any queue: runs `task` on the watchdog queue, at once when that is
    // the calling queue, else after what it holds.
    void onWatchdogQueue(Task task);
    // After a played datagram: the output road looks whether it is due.
    void lookAtOutputRoad();

    // Watchdog queue.
    void startWatchdog();
    void stopWatchdog();
    // changed: woken by a change rather than the beat.
    void watchdogTick(bool changed);
    bool watchdogCanRest(const HubLook& hub);
    void resumeWatchdog();
    // The keeper learns whether sound arrives as it is now (micActive).
    void tellKeeperSending();
    void takeHold();
    void checkDriver(bool now);
    void noteMicDriverInUse();
    void fitRingToClientReads(uint32_t device);

    // Caller holds ringLock_. True when the clock started (it was stopped).
    bool startRingClockLocked();
    void stopRingClockLocked();
    // The f samples just pulled, mixed, to the recorder's tap, the ring and
    // the output road.
    void mixPulledLocked(int f);
    // Hub queue only: the beats due by now, each after the datagrams that
    // arrived before it, then the rest of them; woken: by the clock, whose
    // lateness is noted.
    void runDueBeats(bool woken);
    void runBeat(double at);
    // Beat n's time, as the clock's timer reckons its n-th beat.
    double beatTime(uint64_t beat) const { return (clockStart_ + ringInterval) + double(beat) * ringInterval; }
    // Beats run one per wake while something takes the sound as it is made.
    bool liveNeeded();
    // The clock's wakes on the grid: every beat, or every tenth (live: one
    // comes that is not told yet, a tap about to be set).
    void retime(bool live = false);

    const std::shared_ptr<Queue> queue_;
    const std::shared_ptr<Queue> watchdogQueue_;
    const std::shared_ptr<SerialQueue> socketQueue_;
    const std::shared_ptr<Queue> mainQueue_;
    const ClockFn uptime_;
    const ClockFn wall_;
    const ClockFn camera_;
    const ClockFn arrivalClock_;
    ShmAudio* const ring_;
    const std::shared_ptr<SoundTapSlot> tapSlot_;
    const std::shared_ptr<MicDefaultInput> defaultInput_;
    const std::shared_ptr<MicOutputRoad> outputRoad_;
    const std::shared_ptr<MicDeviceList> devices_;
    const bool loopbackOnly_;
    Defaults& defaults_;

    // Hub queue only.
    bool running_ = false;
    std::shared_ptr<MicSocket> micSocket_;
    uint16_t port_ = defaultPort;
    ListenerBackoff backoff_;
    int64_t listenerGeneration_ = 0;
    AudioSenders senders_;
    SenderGate gate_;
    std::map<std::string, uint64_t> flowHeard_;
    std::map<std::string, double> levels_;
    int64_t minPktBytesRaw_ = INT64_MAX;
    int64_t pktsWindow_ = 0;
    double windowStart_ = 0;
    double lastPacket_ = -1e300;  // the distant past
    MicLineup lineup_;
    MicAligner aligner_;
    // Datagrams waiting for the beats before them.
    struct Pending {
        MicSocket::Datagram datagram;
        double at = 0;
    };
    std::vector<Pending> pending_;
    bool runningBeats_ = false;
    double clockStart_ = 0;  // beat n falls due (n + 1) * ringInterval after it
    uint64_t beatsRun_ = 0;
    int beatsPerWake_ = 1;
    int liveListeners_ = 0;
    // What choosePath last set in the playout and the mixer, and how many
    // times those were made anew by then (each stop of the clock).
    struct AppliedPath {
        struct Phone {
            std::string id;
            bool heard = true;
            int delay = 0;
        };
        bool mixing = false;
        uint64_t rings = 0;
        std::vector<Phone> phones;
    };
    AppliedPath appliedPath_;
    bool pathApplied_ = false;
    uint64_t ringsMade_ = 0;
    bool mixing_ = false;
    double lastPublish_ = 0;

    // Watchdog queue only.
    std::shared_ptr<TimerSource> watchdog_;
    std::shared_ptr<Signal> watchdogWake_;
    std::shared_ptr<FileWatch> defaultsWatch_;
    bool driverWarned_ = false;
    int64_t healthTick_ = 0;
    bool keeperSending_ = false;  // what the keeper was told last
    // When the last tick that left the watchdog beating ended (camera
    // clock); 0 while it rests. The next tick far later than the beat
    // means the app stood still.
    double lastTickAt_ = 0;
    // A phone sends and the call microphone was not there to hold, or the
    // server has not taken the hold yet: every tick, each change of the
    // devices and each time it is published, tries again.
    bool holdWanted_ = false;
    // Written on the watchdog queue, read anywhere.
    std::atomic<bool> watchdogResting_{false};
    // A look of the output road is posted and has not run yet.
    std::atomic<bool> outputRoadLookPosted_{false};

    // Written on the hub queue, read anywhere.
    std::atomic<int64_t> conns_{0};
    std::atomic<int64_t> packets_{0};
    std::atomic<int64_t> lastPktBytes_{0};
    std::atomic<int64_t> minPktBytes_{0};
    std::atomic<int64_t> maxPktBytes_{0};
    std::atomic<int64_t> pktsPerSec_{0};
    std::atomic<uint32_t> lastSeq_{0};
    std::atomic<int64_t> staleDrops_{0};
    std::atomic<int64_t> refused_{0};
    std::atomic<int64_t> fullDrops_{0};
    std::atomic<int64_t> truncated_{0};
    std::atomic<int64_t> at9216_{0};
    std::atomic<double> lastPeakDb_{-120};
    std::atomic<bool> micActive_{false};
    std::atomic<bool> micActiveOnMain_{false};
    std::atomic<bool> driverMissing_{false};
    std::atomic<bool> sessionActive_{false};
    std::atomic<uint16_t> boundPort_{0};

    // Shown to other threads.
    mutable std::mutex micsLock_;
    std::vector<MicShown> micsShown_;
    bool mixingShown_ = false;
    std::string lastSender_;

    // The ring clock's state.
    mutable std::mutex ringLock_;
    MicPlayout playout_;
    MicMixer mixer_{mixerHoldbackSamples};
    std::shared_ptr<TimerSource> ringTimer_;
    LaneBlocks ringLanes_;
    std::vector<float> ringMix_;
    bool aligning_ = false;
    mutable RecentMax ringTickLate_;
    // The hub queue's lateness: from a datagram's arrival to its handling.
    mutable RecentMax queueLate_;
    MicPlayout::Stats ringCarried_;
};

}  // namespace mirola
