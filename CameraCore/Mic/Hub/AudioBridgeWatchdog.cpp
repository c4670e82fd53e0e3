// The hub and the sound system's devices: its watchdog, the default input's
// hold while a phone sends, and the virtual microphone's driver. All of it
// runs on the watchdog queue, which may wait on the sound server; what it
// needs of the hub's own state it reads on the hub queue.
#include "CameraCore/Mic/Hub/AudioBridge.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/FileWatch.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool containsNoCase(std::string_view haystack, std::string_view needle) {
    return lowered(haystack).find(lowered(needle)) != std::string::npos;
}

// A tick this much later than the beat means the app stood still (SIGSTOP,
// a debugger, a paused virtual machine, a suspend), not that it ran late.
constexpr double standStillBeyond = 1.0;

bool isDriverName(std::string_view name) {
    for (const char* driver : AudioBridge::micDriverNames) {
        if (containsNoCase(name, driver)) return true;
    }
    return false;
}

}  // namespace

// The hold of the first datagram, or a later try at it while the call
// microphone was not there to hold or the server had not taken it yet.
void AudioBridge::takeHold() {
    if (holdWanted_ && micActive_.load() && defaultInput_->holdDefaultMic()) holdWanted_ = false;
}

void AudioBridge::tellKeeperSending() {
    // Told of each change in turn, it reads what holds now: a look that
    // comes late says no more than the latest state.
    const bool sending = micActive_.load();
    if (sending == keeperSending_) return;
    keeperSending_ = sending;
    holdWanted_ = sending;
    defaultInput_->setSending(sending);
    if (sending) defaultInput_->wantHold();
    takeHold();
}

void AudioBridge::callMicPublished() {
    watchdogQueue_->async([weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s || !s->micActive_.load()) return;
        // A phone sends: a hold it waits for, or one the sound server took
        // with our microphone when it went (a restart), is taken now.
        if (s->defaultInput_->holding()) s->holdWanted_ = true;
        if (!s->holdWanted_) return;
        s->defaultInput_->wantHold();
        s->takeHold();
    });
}
// --- Watchdog

void AudioBridge::startWatchdog() {
    std::weak_ptr<AudioBridge> weak = weak_from_this();
    watchdog_ = watchdogQueue_->makeTimer([weak] {
        if (auto s = weak.lock()) s->watchdogTick(false);
    });
    watchdogWake_ = watchdogQueue_->makeSignal([weak] {
        if (auto s = weak.lock()) s->watchdogTick(true);
    });
    auto raise = [signal = std::weak_ptr<Signal>(watchdogWake_)] {
        if (auto s = signal.lock()) s->raise();
    };
    devices_->watchChanges(raise);
    defaultInput_->watchChanges(raise);
    defaultsWatch_ = FileWatch::create(socketQueue_, defaults_.file(), raise);
    watchdog_->schedule(watchdogInterval, watchdogInterval);
}

void AudioBridge::stopWatchdog() {
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
    if (watchdogWake_) {
        watchdogWake_->cancel();
        ActivityBell::shared().forget(watchdogWake_);
    }
    watchdogWake_.reset();
    defaultsWatch_.reset();
}

void AudioBridge::lookAtOutputRoad() {
    // Only when the road would look, and one look waits at a time: datagrams
    // come far faster than the road changes, each look may ask the sound
    // server, and each hand-over wakes the watchdog's thread.
    if (!outputRoad_->lookDue() || outputRoadLookPosted_.exchange(true)) return;
    onWatchdogQueue([weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        s->outputRoadLookPosted_ = false;
        s->outputRoad_->setupEngine();
    });
}

void AudioBridge::silenceWhenNoneHeard() {
    {
        std::lock_guard lock(ringLock_);
        stopRingClockLocked();
        ring_->wipe(ringTimer_ != nullptr);
    }
    // No beat takes the datagrams now: the next one wakes the hub.
    watchSocketUnlessBeatsTake();
}

void AudioBridge::expireQuietMics() {
    const std::vector<std::string> gone = lineup_.expire(uptime_());
    if (!gone.empty()) {
        {
            std::lock_guard lock(ringLock_);
            for (const std::string& id : gone) {
                playout_.remove(id);
                mixer_.remove(id);
            }
        }
        for (const std::string& id : gone) {
            senders_.forget(id);
            aligner_.remove(id);
            levels_.erase(id);
            flowHeard_.erase(id);
        }
    }
    choosePath();
    const bool anyHeard = std::any_of(lineup_.live().begin(), lineup_.live().end(),
                                      [this](const std::string& id) { return lineup_.isHeard(id); });
    if (!anyHeard) silenceWhenNoneHeard();
    if (!gone.empty()) publishMics(true);
}

// Hub queue: quiet phones go, sound that stopped arriving is noticed, and
// what the watchdog needs of the hub after that.
AudioBridge::HubLook AudioBridge::lookAtHub(double stoodStill) {
    runDueBeats(false);
    if (stoodStill > 0) {
        // Nobody listened meanwhile: the phones' quiet counts from before
        // the stop and again from its end.
        lastPacket_ = std::min(wall_(), lastPacket_ + stoodStill);
        lineup_.excuse(stoodStill, uptime_());
    }
    expireQuietMics();
    if (micActive_.load() && wall_() - lastPacket_ > quietAfter) setMicActive(false);
    HubLook look;
    look.live = !lineup_.live().empty();
    look.lastPacket = lastPacket_;
    std::lock_guard lock(ringLock_);
    look.ringRuns = ringTimer_ != nullptr;
    return look;
}

void AudioBridge::watchdogTick(bool changed) {
    // The app's own stop shows as a gap from one tick to the next far beyond
    // the beat, on the clock that counts a suspend too (a tick that waited
    // on the sound server does not count: the gap runs from its end). It is
    // no phone's silence: judged by it, a phone that sent all along would
    // be given up and the default input given back.
    const double at = camera_();
    double stoodStill = 0;
    if (lastTickAt_ > 0 && at - lastTickAt_ > watchdogInterval + standStillBeyond) {
        stoodStill = at - lastTickAt_ - watchdogInterval;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", stoodStill);
        log::info(std::string("Mirola audio: the app stood still ") + seconds +
                  " s; that time is not counted as the phones' silence");
    }
    lastTickAt_ = 0;
    // Asked before anything is read, so pictures arriving after these reads
    // (the camera becoming busy) still wake a resting watchdog. A phone
    // heard, sending or busy keeps the beat anyway: its pictures and
    // datagrams ringing would only make ticks of their own.
    bool live = false;
    queue_->sync([&] { live = !lineup_.live().empty(); });
    const bool mayRest = !live && !micActive_.load() && !defaultInput_->busy(sessionActive_.load());
    if (watchdogWake_ && mayRest) ActivityBell::shared().await(watchdogWake_);
    HubLook hub;
    queue_->sync([&] { hub = lookAtHub(stoodStill); });
    tellKeeperSending();
    takeHold();
    if (!micActive_.load() && wall_() - hub.lastPacket >= giveBackAfter) defaultInput_->giveBack();
    outputRoad_->checkHealth();
    checkDriver(changed);
    noteMicDriverInUse();
    defaultInput_->enforceInput(sessionActive_.load());
    if (auto id = devices_->defaultOutput()) {
        for (const MicAudioDevice& out : devices_->outputs()) {
            if (out.id == *id) {
                if (containsNoCase(out.name, "blackhole")) defaultInput_->fixOutput();
                break;
            }
        }
    }
    // Rests only after a tick that listened for the bell from its start.
    if (mayRest && watchdogCanRest(hub)) {
        if (!watchdogResting_) {
            watchdogResting_ = true;
            watchdog_->park();
            log::info("Mirola audio: watchdog resting until a phone, a device or a setting changes");
        }
        return;
    }
    if (watchdogWake_ && mayRest) ActivityBell::shared().forget(watchdogWake_);
    resumeWatchdog();
    lastTickAt_ = camera_();
}

// Everything the tick looks at either changes only by time while a phone is
// heard, held or playing, or is told when it changes: datagrams (the bell)
// and controls, pictures (the bell), the keeper's holds, the device lists and
// the defaults file.
bool AudioBridge::watchdogCanRest(const HubLook& hub) {
    if (!watchdog_ || !defaultsWatch_ || !devices_->changesWatched()) return false;
    if (hub.live || hub.ringRuns || micActive_.load()) return false;
    if (outputRoad_->stats().engineReady) return false;
    if (defaultInput_->busy(sessionActive_.load())) return false;
    // Quiet long enough, the give-back was tried this tick; what it left
    // (a remembered microphone unplugged) waits for a device change.
    if (wall_() - hub.lastPacket < giveBackAfter && defaultInput_->holding()) return false;
    return true;
}

void AudioBridge::resumeWatchdog() {
    if (!watchdogResting_ || !watchdog_) return;
    watchdogResting_ = false;
    watchdog_->schedule(watchdogInterval, watchdogInterval);
}

// A datagram that comes while the watchdog is deciding to rest rings the
// bell it listens for, so it is not missed where this finds it awake.
void AudioBridge::wakeWatchdog() {
    if (!watchdogResting_.load()) return;
    onWatchdogQueue([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->resumeWatchdog();
    });
}

bool AudioBridge::watchdogResting() const {
    bool resting = false;
    watchdogQueue_->sync([&] { resting = watchdogResting_; });
    return resting;
}

void AudioBridge::checkDriver(bool now) {
    ++healthTick_;
    if (!now && healthTick_ % driverCheckEvery != 1) return;
    const auto listed = devices_->inputs();
    // No sound server to ask: nothing is known of the driver.
    if (!listed) return;
    const std::vector<MicAudioDevice>& inputs = *listed;
    const bool installed =
        std::any_of(inputs.begin(), inputs.end(), [](const MicAudioDevice& d) { return isDriverName(d.name); });
    driverMissing_ = !installed;
    if (installed) return;
    if (auto id = devices_->defaultInput()) {
        auto current = std::find_if(inputs.begin(), inputs.end(), [&](const MicAudioDevice& d) { return d.id == *id; });
        if (current != inputs.end() &&
            (containsNoCase(current->name, "orvanex") || containsNoCase(current->name, "mirola"))) {
            const std::string loopName = defaults_.string("audioDeviceName").value_or("BlackHole");
            auto loop = std::find_if(inputs.begin(), inputs.end(), [&](const MicAudioDevice& d) {
                return containsNoCase(d.name, loopName);
            });
            if (loop != inputs.end()) {
                defaultInput_->hold(*loop);
                log::info("Orvanex health: driver missing \u2192 default input back to " + loop->name);
            }
        }
    }
    // Installed but not listed yet (a sound server that just came or came
    // back) is no missing driver.
    if (!driverWarned_ && !devices_->driverInstalled().value_or(false)) {
        driverWarned_ = true;
        log::error("Orvanex health: audio driver NOT installed \u2014 calls will not hear the phone");
    }
}

void AudioBridge::noteMicDriverInUse() {
    std::vector<MicAudioDevice> drivers;
    for (MicAudioDevice& d : devices_->inputs().value_or(std::vector<MicAudioDevice>{})) {
        if (isDriverName(d.name)) drivers.push_back(std::move(d));
    }
    std::optional<uint32_t> running;
    for (const MicAudioDevice& d : drivers) {
        if (devices_->isRunningSomewhere(d.id).value_or(false)) {
            running = d.id;
            break;
        }
    }
    MicDriverUse::set(running.has_value());
    if (running) {
        fitRingToClientReads(*running);
    } else if (!drivers.empty()) {
        fitRingToClientReads(drivers.front().id);
    }
}

void AudioBridge::fitRingToClientReads(uint32_t device) {
    auto frames = devices_->bufferFrameSize(device);
    if (!frames || *frames == 0) return;
    const int n = static_cast<int>(std::min<uint32_t>(*frames, 1u << 20));
    std::lock_guard lock(ringLock_);
    // Beats run later than they fall due: a new slack goes in on the hub
    // queue, after the beats due before it.
    if (playout_.tuning().slack == MicPlayout::Tuning::slackFor(n)) return;
    queue_->async([weak = weak_from_this(), n] {
        auto s = weak.lock();
        if (!s) return;
        s->runDueBeats(false);
        std::lock_guard inner(s->ringLock_);
        s->playout_.fit(n);
    });
}

}  // namespace mirola
