/*
 * Keeps the call microphone the default input around the start and end of call apps, and moves the
 * output off phone and loopback devices when one quits. Device changes and the sending flag come
 * in through listeners and are handed to queue_, where follow starts or stops a poll of the
 * running apps. The poll compares process lists and calls pin, which sets a deadline and a timer
 * whose ticks run pinOnce until that deadline passes. The timers and callApps_ have no lock and
 * rely on the queue; pinUntil_ and started_ are read and written under lock_.
 */
#include "CameraCore/Mic/Devices/CallAudio.h"

#include <map>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

const std::vector<std::string_view> kCallBundles{"com.apple.facetime", "us.zoom.xos", "com.microsoft.teams2",
                                                 "com.microsoft.teams", "com.hnc.discord", "com.skype.skype",
                                                 "net.whatsapp.whatsapp", "com.tinyspeck.slackmacgap"};
const std::vector<std::string_view> kCallNames{"facetime", "zoom", "teams", "discord", "skype", "whatsapp"};

std::string shownName(const RunningApp& app) { return app.name.empty() ? "?" : app.name; }

}  // namespace

// A bundle ID has to match whole, while a name need only contain a listed word, so "Zoom
// Workplace" counts through "zoom" even under an unlisted bundle ID.
bool CallAudio::isCallApp(const RunningApp& app) {
    const std::string bundle = audioname::lower(app.bundleID);
    const std::string name = audioname::lower(app.name);
    // Has to come before the name test: a process with this bundle ID and "teams" in its name is
    // still no call app.
    if (bundle == "com.google.chrome") return false;
    for (auto b : kCallBundles) {
        if (bundle == b) return true;
    }
    for (auto n : kCallNames) {
        if (name.find(n) != std::string::npos) return true;
    }
    return false;
}

std::shared_ptr<CallAudio> CallAudio::create(std::shared_ptr<Queue> queue, DefaultMic& mic,
                                             std::shared_ptr<const RunningApps> apps, ClockFn clock) {
    // The object must be owned by a shared_ptr: otherwise weak_from_this would give empty pointers
    // and the queued jobs would do nothing.
    return std::make_shared<CallAudio>(Pass{}, std::move(queue), mic, std::move(apps), std::move(clock));
}

CallAudio::CallAudio(Pass, std::shared_ptr<Queue> queue, DefaultMic& mic, std::shared_ptr<const RunningApps> apps,
                     ClockFn clock)
    : queue_(std::move(queue)), mic_(mic), apps_(std::move(apps)), clock_(std::move(clock)) {}

CallAudio::~CallAudio() {
    if (inputListener_) mic_.hal().system()->removeListener(*inputListener_);
    if (pinTimer_) pinTimer_->cancel();
    if (appTimer_) appTimer_->cancel();
}

void CallAudio::start() {
    {
        // Test and set happen under one lock, so two threads calling start together still register
        // the listeners once.
        std::lock_guard lock(lock_);
        if (started_) return;
        started_ = true;
    }
    std::weak_ptr<CallAudio> weak = weak_from_this();
    // The sound system tells on a thread of its own, which must not wait on
    // /proc nor on the server: the pin runs on the watcher's queue.
    inputListener_ = mic_.hal().system()->addDefaultDeviceListener(AudioScope::input, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak] {
            if (auto s = weak.lock()) s->pinOnce();
        });
    });
    mic_.setSendingListener([weak](bool sending) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, sending] {
            if (auto s = weak.lock()) s->follow(sending);
        });
    });
    // Covers what was true before the listeners existed: a phone already sending starts the poll,
    // and a call app already running gets its pin here, because the first poll only records it.
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->follow(self->mic_.sending());
        if (self->callAppRunning()) self->pin(8);
    });
}

void CallAudio::follow(bool sending) {
    if (!sending) {
        if (appTimer_) appTimer_->cancel();
        appTimer_.reset();
        return;
    }
    if (appTimer_) return;
    // What runs now is where the next look starts from: apps that came or went
    // while the phone was silent are no launch or quit of this call.
    pollApps(true);
    std::weak_ptr<CallAudio> weak = weak_from_this();
    appTimer_ = queue_->makeTimer([weak] {
        if (auto s = weak.lock()) s->pollApps(false);
    });
    appTimer_->schedule(appPollInterval, appPollInterval);
}

bool CallAudio::looking() const {
    bool running = false;
    queue_->sync([&] { running = appTimer_ != nullptr; });
    return running;
}

// Launches and quits are seen as call-app processes appearing and vanishing.
void CallAudio::pollApps(bool first) {
    // Keyed by process, not by name: an app that restarts between two looks, say from pid 41 to
    // 57, counts as one launch and one quit.
    std::map<int, std::string> now;
    for (const auto& app : apps_->list()) {
        if (isCallApp(app)) now.emplace(app.pid, shownName(app));
    }
    if (!first) {
        for (const auto& [pid, name] : now) {
            if (callApps_.count(pid)) continue;
            log::info("Orvanex call: " + name + " launched → pinning the call mic");
            pin(8);
        }
        for (const auto& [pid, name] : callApps_) {
            if (now.count(pid)) continue;
            log::info("Orvanex call: " + name + " ended → repairing routing");
            pin(2);
            fixOutput();
        }
    }
    // Replaced after the first look too, so the next one compares against this list and reports
    // each change once.
    callApps_ = std::move(now);
}

std::optional<std::string> CallAudio::callAppRunning() const {
    for (const auto& app : apps_->list()) {
        if (isCallApp(app)) return app.name.empty() ? std::string("call") : app.name;
    }
    return std::nullopt;
}

// The newest call sets the deadline, even to an earlier time: pin(8) at 100 gives 108, and pin(2)
// at 103 then gives 105.
void CallAudio::pin(double seconds) {
    {
        std::lock_guard lock(lock_);
        pinUntil_ = clock_() + seconds;
    }
    std::weak_ptr<CallAudio> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The older timer is cancelled first so that one timer ticks at a time; pinOnce below then
        // acts at once instead of a quarter second later.
        if (self->pinTimer_) self->pinTimer_->cancel();
        self->pinTimer_ = self->queue_->makeTimer([weak] {
            if (auto s = weak.lock()) s->pinTick();
        });
        self->pinTimer_->schedule(pinInterval, pinInterval);
        self->pinOnce();
    });
}

void CallAudio::pinTick() {
    pinOnce();
    double until;
    {
        std::lock_guard lock(lock_);
        until = pinUntil_;
    }
    // The deadline is read afresh at each tick. The tick that finds it passed has already run
    // pinOnce, which by then moves the input only if a call app still runs.
    if (clock_() >= until && pinTimer_) {
        pinTimer_->cancel();
        pinTimer_.reset();
    }
}

bool CallAudio::pinning() const {
    bool running = false;
    queue_->sync([&] { running = pinTimer_ != nullptr; });
    return running;
}

void CallAudio::pinOnce() {
    const bool sending = mic_.sending();
    const bool running = callAppRunning().has_value();
    bool pinned;
    {
        std::lock_guard lock(lock_);
        pinned = clock_() < pinUntil_;
    }
    // A running call app is enough without a deadline, so a changed default input is taken back
    // for as long as the app runs and the phone sends. The deadline covers the seconds after a
    // quit, when no call app may be left.
    if (!sending || !(running || pinned)) return;
    const auto inputs = mic_.hal().allInputs();
    const auto target = CallMic::target(inputs, mic_.defaults());
    // Stopping when the target is already the default also keeps a change made here from going
    // round again through the input listener.
    if (!target || mic_.hal().defaultInputID() == target->id) return;
    // Refused (the quit has begun, or the server said no): nothing moved,
    // and this runs four times a second.
    if (mic_.hold(*target)) log::info("Orvanex call: default input → " + target->name);
}

void CallAudio::fixOutput() {
    const auto& hal = mic_.hal();
    const auto outputs = hal.allOutputs();
    const auto id = hal.defaultOutputID();
    const auto current = id ? AudioHAL::withID(*id, outputs) : std::nullopt;
    if (!current) return;
    const auto call = CallMic::callMicName(hal.allInputs(), mic_.defaults());
    const auto& drivers = CallMic::micDriverNames();
    const bool usesDriver = std::find(drivers.begin(), drivers.end(), call) != drivers.end();
    // This also returns when the phone is not sending, so a quit during silence leaves the output
    // as it is.
    if (!CallRouting::outputNeedsMoving(current->name, mic_.sending(), usesDriver)) return;
    std::optional<AudioInputDevice> target;
    for (const auto& d : outputs) {
        if (audioname::containsAny(audioname::lower(d.name), {"speakers", "built-in output", "external headphones"})) {
            target = d;
            break;
        }
    }
    // No output has a preferred name, so the first one that is neither phone nor loopback will do,
    // such as a USB headset. If there is none, the output stays.
    if (!target) {
        for (const auto& d : outputs) {
            if (!CallRouting::isPhoneOrLoopback(d.name)) {
                target = d;
                break;
            }
        }
    }
    if (!target) return;
    hal.setDefaultOutputID(target->id);
    log::info("Orvanex call: output " + current->name + " → " + target->name);
}

}  // namespace mirola
