#include "CameraCore/Mic/Hub/HubWatchdog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Mic/Hub/MicUse.h"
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
    for (const char* driver : HubWatchdog::driverNames) {
        if (containsNoCase(name, driver)) return true;
    }
    return false;
}

}  // namespace

HubWatchdog::HubWatchdog(Setup setup)
    : queue_(std::move(setup.queue)),
      hubQueue_(std::move(setup.hubQueue)),
      fileQueue_(std::move(setup.fileQueue)),
      wall_(std::move(setup.wall)),
      camera_(std::move(setup.camera)),
      continued_(std::move(setup.continued)),
      defaultInput_(std::move(setup.defaultInput)),
      outputRoad_(std::move(setup.outputRoad)),
      devices_(std::move(setup.devices)),
      defaults_(setup.defaults ? *setup.defaults : Defaults::standard()),
      lastContinued_(continued_ ? continued_() : 0) {}

HubWatchdog::~HubWatchdog() {
    if (timer_) timer_->cancel();
    if (wake_) wake_->cancel();
}

void HubWatchdog::own(std::weak_ptr<void> owner, Hooks hooks) {
    owner_ = std::move(owner);
    hooks_ = std::move(hooks);
}

void HubWatchdog::onQueue(std::function<void()> task) {
    if (queue_->isCurrent()) {
        task();
        return;
    }
    queue_->async([owner = owner_, this, task = std::move(task)] {
        auto o = owner.lock();
        if (!o) return;
        const double from = camera_();
        task();
        workSeconds_ += camera_() - from;
    });
}

// --- The default input's hold

// The hold of the first datagram, or a later try at it while the call
// microphone was not there to hold or the server had not taken it yet.
void HubWatchdog::takeHold() {
    if (holdWanted_ && hooks_.micActive() && defaultInput_->holdDefaultMic()) holdWanted_ = false;
}

void HubWatchdog::sendingChanged() {
    onQueue([this] { tellKeeperSending(); });
}

void HubWatchdog::tellKeeperSending() {
    // Told of each change in turn, it reads what holds now: a look that
    // comes late says no more than the latest state.
    const bool sending = hooks_.micActive();
    if (sending == keeperSending_) return;
    keeperSending_ = sending;
    holdWanted_ = sending;
    defaultInput_->setSending(sending);
    if (sending) defaultInput_->wantHold();
    takeHold();
}

void HubWatchdog::callMicPublished() {
    onQueue([this] {
        if (!hooks_.micActive()) return;
        // A phone sends: a hold it waits for, or one the sound server took
        // with our microphone when it went (a restart), is taken now, but
        // never over an input somebody chose since the phone started.
        if (!holdWanted_ && !defaultInput_->holding()) return;
        holdWanted_ = defaultInput_->holdAgain();
        takeHold();
    });
}

void HubWatchdog::setSession(bool on) {
    onQueue([this, on] {
        sessionActive_ = on;
        defaultInput_->enforceInput(on);
        resume();
    });
}

// --- The beat and its rest

void HubWatchdog::start() {
    timer_ = queue_->makeTimer([owner = owner_, this] {
        if (auto o = owner.lock()) tick(false);
    });
    wake_ = queue_->makeSignal([owner = owner_, this] {
        if (auto o = owner.lock()) tick(true);
    });
    auto raise = [signal = std::weak_ptr<Signal>(wake_)] {
        if (auto s = signal.lock()) s->raise();
    };
    devices_->watchChanges(raise);
    defaultInput_->watchChanges(raise);
    defaultsWatch_ = FileWatch::create(fileQueue_, defaults_.file(), raise);
    timer_->schedule(interval, interval);
}

void HubWatchdog::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (wake_) {
        wake_->cancel();
        ActivityBell::shared().forget(wake_);
    }
    wake_.reset();
    defaultsWatch_.reset();
}

void HubWatchdog::lookAtOutputRoad() {
    // Only when the road would look, and one look waits at a time: datagrams
    // come far faster than the road changes, each look may ask the sound
    // server, and each hand-over wakes the watchdog's thread.
    if (!outputRoad_->lookDue() || outputRoadLookPosted_.exchange(true)) return;
    onQueue([this] {
        outputRoadLookPosted_ = false;
        outputRoad_->setupEngine();
    });
}

void HubWatchdog::tick(bool changed) {
    // The app's own stop shows as a gap from one tick to the next far beyond
    // the beat, on the clock that counts a suspend too. The time the queue
    // spent on other work between the ticks does not count: such work may
    // wait on the sound server, and a server that stands still is not the
    // app; unless the process was stopped and continued meanwhile, when
    // work that spanned the stop stood still with the rest of the app, and
    // so may the last tick itself have: the gap then runs from that tick's
    // start. It is no phone's silence: judged by it, a phone that sent all
    // along would be given up and the default input given back.
    // The count is read before the clock: a stop between the two reads then
    // shows in this tick's gap rather than in none.
    const uint64_t continued = continued_ ? continued_() : 0;
    const double at = camera_();
    double stoodStill = 0;
    const bool wasStopped = continued != lastContinued_;
    lastContinued_ = continued;
    const double idle = wasStopped ? at - lastTickStartedAt_ : at - lastTickAt_ - workSeconds_;
    if (lastTickAt_ > 0 && idle > interval + standStillBeyond) {
        stoodStill = idle - interval;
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
    hubQueue_->sync([&] { live = hooks_.live(); });
    const bool mayRest = !live && !hooks_.micActive() && !defaultInput_->busy(sessionActive_.load());
    if (wake_ && mayRest) ActivityBell::shared().await(wake_);
    Look hub;
    hubQueue_->sync([&] { hub = hooks_.look(stoodStill); });
    if (auto line = skipLog_.look(hub.playout, at)) log::info(*line);
    tellKeeperSending();
    takeHold();
    // The server made another input the default on its own: asked again.
    if (keeperSending_ && !holdWanted_ && defaultInput_->followHold()) {
        holdWanted_ = true;
        takeHold();
    }
    if (!hooks_.micActive() && wall_() - hub.lastPacket >= giveBackAfter) defaultInput_->giveBack();
    outputRoad_->checkHealth();
    checkDriver(changed);
    noteDriverInUse();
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
    if (mayRest && canRest(hub)) {
        if (!resting_) {
            resting_ = true;
            timer_->park();
            log::info("Mirola audio: watchdog resting until a phone, a device or a setting changes");
        }
        return;
    }
    if (wake_ && mayRest) ActivityBell::shared().forget(wake_);
    resume();
    lastTickStartedAt_ = at;
    lastTickAt_ = camera_();
    workSeconds_ = 0;
}

// Everything the tick looks at either changes only by time while a phone is
// heard, held or playing, or is told when it changes: datagrams (the bell)
// and controls, pictures (the bell), the keeper's holds, the device lists and
// the defaults file.
bool HubWatchdog::canRest(const Look& hub) {
    if (!timer_ || !defaultsWatch_ || !devices_->changesWatched()) return false;
    if (hub.live || hub.ringRuns || hooks_.micActive()) return false;
    if (outputRoad_->stats().engineReady) return false;
    // What the playout skipped is told first, once a minute allows.
    if (skipLog_.owes(hub.playout)) return false;
    if (defaultInput_->busy(sessionActive_.load())) return false;
    // Quiet long enough, the give-back was tried this tick; what it left
    // (a remembered microphone unplugged) waits for a device change. A
    // server whose default could not be read may tell no change when it
    // can be again (one that stood still): that one is looked at each beat.
    if (wall_() - hub.lastPacket < giveBackAfter && defaultInput_->holding()) return false;
    if (defaultInput_->giveBackWaits()) return false;
    return true;
}

void HubWatchdog::resume() {
    if (!resting_ || !timer_) return;
    resting_ = false;
    timer_->schedule(interval, interval);
}

// A datagram that comes while the watchdog is deciding to rest rings the
// bell it listens for, so it is not missed where this finds it awake.
void HubWatchdog::wake() {
    if (!resting_.load()) return;
    onQueue([this] { resume(); });
}

bool HubWatchdog::resting() const {
    bool r = false;
    queue_->sync([&] { r = resting_; });
    return r;
}

// --- The virtual microphone's driver

void HubWatchdog::checkDriver(bool now) {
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

void HubWatchdog::noteDriverInUse() {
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

void HubWatchdog::fitRingToClientReads(uint32_t device) {
    auto frames = devices_->bufferFrameSize(device);
    if (!frames || *frames == 0) return;
    hooks_.fitRing(static_cast<int>(std::min<uint32_t>(*frames, 1u << 20)));
}

}  // namespace mirola
