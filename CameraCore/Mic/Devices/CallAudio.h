#pragma once
// The call-app watcher: when a known call app starts or quits while the phone
// sends, it pins the call microphone as the default input for a few seconds
// (call apps like to pick their own), and after a call moves the system output
// off phone and loopback devices. Runs on one queue, its own in the app: a
// look at /proc and the sound server's answers take what they take, never
// the main thread's time. It looks at the running apps only while the phone
// sends: launches and quits change nothing while it does not, and the look
// costs a /proc listing.
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>

#include "CameraCore/Mic/Devices/RunningApps.h"
#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class DefaultMic;

class CallAudio : public std::enable_shared_from_this<CallAudio> {
    struct Pass {};

public:
    static constexpr double pinInterval = 0.25;
    static constexpr double appPollInterval = 1.0;  // how often /proc is looked at while the phone sends

    static bool isCallApp(const RunningApp& app);

    // queue: where timers and app events run; clock: wall-clock seconds.
    static std::shared_ptr<CallAudio> create(std::shared_ptr<Queue> queue, DefaultMic& mic,
                                             std::shared_ptr<const RunningApps> apps, ClockFn clock);
    CallAudio(Pass, std::shared_ptr<Queue> queue, DefaultMic& mic, std::shared_ptr<const RunningApps> apps,
              ClockFn clock);
    ~CallAudio();

    void start();  // once; later calls do nothing
    // The name of the first running call app ("call" when it has none).
    std::optional<std::string> callAppRunning() const;
    void pin(double seconds);
    void pinOnce();
    void fixOutput();
    bool pinning() const;  // the pin timer runs
    bool looking() const;  // the running apps are looked at

private:
    void pollApps(bool first);
    void pinTick();
    // Starts or stops the looks with the phone's sending.
    void follow(bool sending);

    const std::shared_ptr<Queue> queue_;
    DefaultMic& mic_;
    const std::shared_ptr<const RunningApps> apps_;
    const ClockFn clock_;

    mutable std::mutex lock_;  // guards pinUntil_ and started_
    double pinUntil_ = -1e300;
    bool started_ = false;

    // Queue only.
    std::shared_ptr<TimerSource> pinTimer_;
    std::shared_ptr<TimerSource> appTimer_;
    std::map<int, std::string> callApps_;  // call apps seen at the last look
    std::optional<AudioSystem::ListenerToken> inputListener_;
};

}  // namespace mirola
