#pragma once
// The hub's ring clock: every 10 ms on its own grid a beat pulls what is due
// from the phones' playout, mixes it and hands it to the recorder's tap, the
// sound ring and the output road. It beats on the hub queue, and each beat
// pulls at its own time after exactly the datagrams that arrived before it,
// each taken at the time the kernel stamped it on arrival. What the ring
// gets is then the same whenever the beat runs, so the queue's thread need
// not wake for every datagram (while the clock runs the socket wakes nobody:
// each wake takes what came), and while nothing takes the sound as it is
// made (no recorder of the call microphone told through listen, no tap, no
// output road playing) the clock wakes only every tenth beat and runs the
// ten together. Anything that changes what a beat does first runs the beats
// due before it. A hub that stood still for a second or more skips to the
// last beat due and drops what came meanwhile as stale, instead of running
// every beat it missed back to back at real-time priority.
//
// Hub queue only, but for running(), stats() and fit(), which may be called
// from any thread. The playout and the mixer sit behind the ring lock, which
// the recorder's tap runs under.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "CameraCore/Mic/Hub/MicHooks.h"
#include "CameraCore/Mic/Hub/MicSocket.h"
#include "CameraCore/Mic/Hub/RecentMax.h"
#include "CameraCore/Mic/Hub/SoundTapSlot.h"
#include "CameraCore/Mic/Playout/MicMixer.h"
#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class ShmAudio;

class RingClock {
public:
    static constexpr double interval = 0.010;
    static constexpr int mixerHoldbackSamples = 5760;
    // Datagrams a wake takes at most: a full receive buffer, a phone's
    // backlog after a stall among them.
    static constexpr int takenPerWake = 1024;

    struct Stats {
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

    struct Setup {
        std::shared_ptr<Queue> queue;  // the hub queue
        ClockFn uptime;
        ClockFn camera;  // the tap's block times
        ShmAudio* ring = nullptr;
        std::shared_ptr<SoundTapSlot> tapSlot;
        std::shared_ptr<MicOutputRoad> outputRoad;
        MicPlayout::Tuning tuning;
    };

    // What the beats ask of the hub, on the hub queue.
    struct Hooks {
        using Sink = std::function<void(MicSocket::Datagram, double at)>;
        // Up to `limit` datagrams waiting at the socket into `sink`, each
        // with when it arrived (uptime, never after the uptime clock's
        // reading); those that arrived before `staleBefore` are read and let
        // go uncopied, only counted (returned).
        std::function<int64_t(double now, const Sink& sink, int limit, double staleBefore)> drain;
        // One datagram that arrived at `at`, before the beats after it.
        Sink take;
        // This many datagrams dropped as stale after a stand-still.
        std::function<void(int64_t)> dropped;
        // A mixed beat's lanes, while the clock aligns phones, at its time.
        std::function<void(LaneBlocks, double at)> align;
    };

    explicit RingClock(Setup setup);
    ~RingClock();
    RingClock(const RingClock&) = delete;
    RingClock& operator=(const RingClock&) = delete;

    // Before any other call: the object whose life holds this one (work
    // the clock hands its queue runs only while it lives), and the hooks.
    void own(std::weak_ptr<void> owner, Hooks hooks);

    // Any thread.
    bool running() const;
    // Any thread. Called from inside the recorder's tap (which runs under
    // the ring lock) it cannot wait for that lock: it logs the misuse and
    // answers an empty snapshot instead of hanging the clock.
    Stats stats() const;
    // Hub queue: the playout's counters since the start, those of the
    // playouts made anew at each stop among them.
    MicPlayout::Stats playoutTotals() const;
    // Any thread: the playout's slack for a reader of `clientFrames` per
    // cycle, set on the hub queue after the beats due before it.
    void fit(int clientFrames);

    // One datagram's samples into the phone's lane, at its arrival time;
    // the clock starts with it when stopped (true then).
    bool push(const std::string& device, uint32_t session, uint32_t seq, std::span<const int16_t> samples,
              double at);
    // A datagram that arrived at `at` while the clock runs waits for the
    // next run of beats; false (kept by the caller) while it stops.
    bool defer(MicSocket::Datagram& datagram, double at);
    // Stops the clock: the playout and mixer go, their counters carried.
    void stop();
    // Stops it and silences the ring.
    void silence();
    // The beats due by now, each after the datagrams that arrived before
    // it, then the rest of them; woken: by the clock, whose lateness is
    // noted.
    void runDue(bool woken);
    // A recorder of the call microphone is about to read the ring (true),
    // or stopped: from before it reads until it stops, every beat is
    // written when it falls due.
    void listen(bool listening);
    // A tap is about to be set: the beats due before it are written first,
    // the following ones as each falls due.
    void tapComing();

    // The path's settings: whether phones are aligned, and each live phone's.
    struct Phone {
        std::string id;
        bool heard = true;
        int delay = 0;
    };
    void apply(bool aligning, const std::vector<Phone>& phones);
    void setTrims(const std::vector<std::pair<std::string, int>>& trims);
    void remove(const std::vector<std::string>& ids);
    // The trim the phone's lane is read at now; none without a lane.
    std::optional<int> trimInForce(const std::string& id) const;
    // How late the hub queue took up a datagram: from its arrival to now.
    void noteQueueLate(double late, double now);
    // How many times the playout and mixer were made anew (each stop).
    uint64_t made() const { return made_; }

private:
    // The thread's clock whose recorder's tap runs now.
    static thread_local const RingClock* tapRunningFor_;

    struct Pending {
        MicSocket::Datagram datagram;
        double at = 0;
    };

    void stopLocked();
    // The f samples just pulled, mixed, to the recorder's tap, the ring and
    // the output road.
    void mixPulledLocked(int f);
    void runBeat(double at);
    // Beat n's time, as the clock's timer reckons its n-th beat.
    double beatTime(uint64_t beat) const { return (clockStart_ + interval) + double(beat) * interval; }
    // Beats run one per wake while something takes the sound as it is made.
    bool liveNeeded() const;
    // The clock's wakes on the grid: every beat, or every tenth (live: one
    // comes that is not told yet, a tap about to be set).
    void retime(bool live = false);

    const std::shared_ptr<Queue> queue_;
    const ClockFn uptime_;
    const ClockFn camera_;
    ShmAudio* const ring_;
    const std::shared_ptr<SoundTapSlot> tapSlot_;
    const std::shared_ptr<MicOutputRoad> outputRoad_;
    std::weak_ptr<void> owner_;
    Hooks hooks_;

    // Hub queue only.
    std::vector<Pending> pending_;
    bool runningBeats_ = false;
    double clockStart_ = 0;  // beat n falls due (n + 1) * interval after it
    uint64_t beatsRun_ = 0;
    int beatsPerWake_ = 1;
    int liveListeners_ = 0;
    uint64_t made_ = 0;

    // Under the ring lock.
    mutable std::mutex lock_;
    MicPlayout playout_;
    MicMixer mixer_{mixerHoldbackSamples};
    std::shared_ptr<TimerSource> timer_;  // present while the clock runs
    LaneBlocks lanes_;
    std::vector<float> mix_;
    bool aligning_ = false;
    mutable RecentMax beatLate_;
    // The hub queue's lateness: from a datagram's arrival to its handling.
    mutable RecentMax queueLate_;
    MicPlayout::Stats carried_;
};

}  // namespace mirola
