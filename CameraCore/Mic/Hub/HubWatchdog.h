#pragma once
// The hub and the sound system's devices, every second: quiet phones expire
// (the hub's own look), what the playout skipped is logged, the default
// input is held while a phone sends and given back once it was quiet long
// enough, the output road's health is checked, the virtual microphone's
// driver is watched and the ring fitted to its reader, and a default output
// that would swallow call sound is moved.
// With no phone, nothing held and nothing playing it rests, and runs again
// on a datagram, a control, the activity bell (pictures: the camera busy),
// the keeper taking the input, a change of the sound system's devices or of
// the user defaults file.
//
// All of it runs on the watchdog queue, which may wait on the sound server;
// what it needs of the hub's own state it reads on the hub queue. The calls
// below may come from any thread unless said otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "CameraCore/Mic/Hub/MicHooks.h"
#include "CameraCore/Mic/Hub/PlayoutSkipLog.h"
#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class Defaults;
class FileWatch;

class HubWatchdog {
public:
    static constexpr double interval = 1.0;
    static constexpr double giveBackAfter = 10.0;  // default input goes back
    static constexpr int driverCheckEvery = 5;
    static constexpr const char* driverNames[] = {"Mirola Mic", "Orvanex Mic"};

    struct Setup {
        std::shared_ptr<Queue> queue;     // the watchdog queue
        std::shared_ptr<Queue> hubQueue;  // where the hooks' looks run
        // Where the defaults file is watched.
        std::shared_ptr<SerialQueue> fileQueue;
        ClockFn wall;
        ClockFn camera;  // counts a suspend too
        std::shared_ptr<MicDefaultInput> defaultInput;
        std::shared_ptr<MicOutputRoad> outputRoad;
        std::shared_ptr<MicDeviceList> devices;
        Defaults* defaults = nullptr;
        // Times the process was continued after a stop.
        std::function<uint64_t()> continued = clocks::continued();
    };

    // What a tick reads of the hub, on the hub queue.
    struct Look {
        bool live = false;      // some phone is in the lineup
        bool ringRuns = false;  // the ring clock runs
        double lastPacket = 0;  // wall-clock time of the last datagram that played
        MicPlayout::Stats playout;  // the playout's counters since the start
    };
    struct Hooks {
        // Hub queue: whether some phone is in the lineup.
        std::function<bool()> live;
        // Hub queue: quiet phones go, sound that stopped arriving is noticed,
        // and the look after that. stoodStill: seconds the app itself stood
        // still since the last look, which are no phone's silence.
        std::function<Look(double stoodStill)> look;
        // Any thread: whether a phone's sound arrives.
        std::function<bool()> micActive;
        // Any thread: the ring fitted to a reader of this many frames a cycle.
        std::function<void(int frames)> fitRing;
    };

    explicit HubWatchdog(Setup setup);
    ~HubWatchdog();
    HubWatchdog(const HubWatchdog&) = delete;
    HubWatchdog& operator=(const HubWatchdog&) = delete;

    // Before any other call: the object whose life holds this one (its
    // timers and the work it hands its queue run only while it lives), and
    // the hooks.
    void own(std::weak_ptr<void> owner, Hooks hooks);

    // Watchdog queue.
    void start();
    void stop();

    // Whether a phone's sound arrives changed: the keeper hears of it.
    void sendingChanged();
    // The call microphone was published (again): while a phone sends, the
    // default input it holds, or waits to hold, is taken now.
    void callMicPublished();
    // "/mic/on" and "/mic/off".
    void setSession(bool on);
    bool sessionActive() const { return sessionActive_.load(); }
    // After a played datagram: the output road looks whether it is due.
    void lookAtOutputRoad();
    // Back on the beat when it rests.
    void wake();
    // Whether it rests for want of work (tests).
    bool resting() const;
    bool driverMissing() const { return driverMissing_.load(); }

private:
    // Runs `task` on the watchdog queue, at once when that is the calling
    // queue, else after what it holds; only while the owner lives.
    void onQueue(std::function<void()> task);
    // changed: woken by a change rather than the beat.
    void tick(bool changed);
    bool canRest(const Look& hub);
    void resume();
    // The keeper learns whether sound arrives as it is now.
    void tellKeeperSending();
    void takeHold();
    void checkDriver(bool now);
    void noteDriverInUse();
    void fitRingToClientReads(uint32_t device);

    const std::shared_ptr<Queue> queue_;
    const std::shared_ptr<Queue> hubQueue_;
    const std::shared_ptr<SerialQueue> fileQueue_;
    const ClockFn wall_;
    const ClockFn camera_;
    const std::function<uint64_t()> continued_;
    const std::shared_ptr<MicDefaultInput> defaultInput_;
    const std::shared_ptr<MicOutputRoad> outputRoad_;
    const std::shared_ptr<MicDeviceList> devices_;
    Defaults& defaults_;
    std::weak_ptr<void> owner_;
    Hooks hooks_;

    // Watchdog queue only.
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<Signal> wake_;
    std::shared_ptr<FileWatch> defaultsWatch_;
    bool driverWarned_ = false;
    PlayoutSkipLog skipLog_;
    int64_t healthTick_ = 0;
    bool keeperSending_ = false;  // what the keeper was told last
    // When the last tick that left the watchdog beating ended (camera
    // clock); 0 while it rests. The next tick far later than the beat
    // means the app stood still.
    double lastTickAt_ = 0;
    // When that tick started (camera clock).
    double lastTickStartedAt_ = 0;
    // How long the queue spent on work handed to it since the last tick
    // (camera clock): the next tick may wait behind it, on the sound
    // server, without the app standing still.
    double workSeconds_ = 0;
    // Times the process was continued after a stop, as of the last tick.
    uint64_t lastContinued_ = 0;
    // A phone sends and the call microphone was not there to hold, or the
    // server has not taken the hold yet: every tick, each change of the
    // devices and each time it is published, tries again.
    bool holdWanted_ = false;

    // Written on the watchdog queue, read anywhere.
    std::atomic<bool> resting_{false};
    std::atomic<bool> driverMissing_{false};
    std::atomic<bool> sessionActive_{false};
    // A look of the output road is posted and has not run yet.
    std::atomic<bool> outputRoadLookPosted_{false};
};

}  // namespace mirola
