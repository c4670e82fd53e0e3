/*
 * Keeps one picture of the phones, cable, microphones and computer camera in step with what the
 * window shows. poll() reads those sources, refreshes control_ from them, and lets apply() and
 * syncAuto() carry the result to the pipeline, the saved store, the picture feed and the auto
 * timer. The window's actions edit control_ or the two microphone maps and end in the same steps.
 * Values reach readers through publish(), which stays silent when nothing changed. The beat timer
 * is parked when a poll finds nothing that time alone could change, and the wake signal starts it
 * again.
 */
#include "Sources/Vantry/VantryModel.h"

#include <algorithm>
#include <cmath>

#include "CameraCore/Link/PairingCode.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Vantry/ComputerCamera.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ActivityBell.h"

namespace mirola {

namespace {
// Bottom of the level meter: this many decibels draws an empty bar and 0 dB a full one.
constexpr double levelFloorDb = -60;
}

// The camera controller is made after the model, because the constructor fills in the clock copied
// here. Its two callbacks hold the pipeline weakly, so a running capture does not keep the
// pipeline alive.
std::shared_ptr<VantryModel> VantryModel::create(Environment environment) {
    auto model = std::make_shared<VantryModel>(Pass{}, std::move(environment));
    if (model->env_.cameras) {
        ComputerCameraController::Environment cam;
        cam.system = model->env_.cameras;
        cam.defaults = &model->defaults();
        cam.main = model->env_.main;
        cam.queue = model->env_.cameraQueue;
        cam.clock = model->env_.cameraClock;
        std::weak_ptr<CameraPipeline> pipeline = model->env_.pipeline;
        cam.deliver = [pipeline](PixelBufferRef buffer, double at) {
            if (auto p = pipeline.lock()) p->localFrame(std::move(buffer), std::string(ComputerCamera::id), at);
        };
        cam.clear = [pipeline] {
            if (auto p = pipeline.lock()) p->clearLocal();
        };
        model->computer_ = ComputerCameraController::create(std::move(cam));
    }
    return model;
}

VantryModel::VantryModel(Pass, Environment environment) : env_(std::move(environment)) {
    if (!env_.wall) env_.wall = clocks::wallClock();
    if (!env_.uptime) env_.uptime = clocks::monotonic();
    if (!env_.cameraClock) env_.cameraClock = clocks::camera();
    if (!env_.micInUse) env_.micInUse = [] { return MicDriverUse::inUse(); };
    if (!env_.lastSound) env_.lastSound = [] { return MicSending::last(); };
    // The stored text is kept beside the control built from it, so apply() writes to the store
    // again only once the scene differs.
    saved_ = VantryControl::loadSaved(defaults());
    control_ = VantryControl(saved_, env_.pipeline ? env_.pipeline->scene() : VantryScene());
    scene_ = control_.arranged();
}

// The bell lets go of the signal before it is cancelled. The timer blocks hold weak pointers, so
// one that still runs finds no model and does nothing.
VantryModel::~VantryModel() {
    if (wake_) {
        ActivityBell::shared().forget(wake_);
        wake_->cancel();
    }
    if (timer_) timer_->cancel();
    if (autoTimer_) autoTimer_->cancel();
}

Defaults& VantryModel::defaults() const { return env_.defaults ? *env_.defaults : Defaults::standard(); }

// Made on the first request and then kept. A null feed_ therefore means that nobody has needed
// pictures yet, which apply() and setWindowOpen() rely on.
VantryFeed& VantryModel::feed() {
    if (!feed_) {
        VantryFeed::Source source;
        if (env_.pipeline) source = VantryFeed::Source::of(env_.pipeline);
        source.clock = env_.cameraClock;
        feed_ = VantryFeed::create(program_, tiles_, env_.main, std::move(source), env_.feedQueue);
    }
    return *feed_;
}

// timer_ doubles as the mark that the model has started. The model must already be owned by a
// shared_ptr, or weak_from_this() gives an empty pointer and the timer finds nothing to poll.
void VantryModel::start() {
    if (timer_) return;
    std::weak_ptr<VantryModel> weak = weak_from_this();
    timer_ = env_.main->makeTimer([weak] {
        if (auto self = weak.lock()) self->poll();
    });
    wake_ = env_.main->makeSignal([weak] {
        if (auto self = weak.lock(); self && self->parked_) self->poll();
    });
    // On the main queue's shared beat: the recorder's poll wakes it at the same instants.
    timer_->scheduleOnBeat(pollInterval);
    // Fills the published values now instead of after the first beat.
    poll();
}

// Raises the signal instead of calling poll() directly, so callers such as syncAuto() do not start
// a second poll inside their own step.
void VantryModel::wakeUp() {
    if (parked_ && wake_) wake_->raise();
}

// Parks or resumes the timer only when parked_ changes, since rescheduling at each poll would be
// wasted work. Going quiet leaves the bell registration made at the top of poll() in place, as
// that is what ends the parking.
void VantryModel::keepPolling(bool quiet) {
    if (!timer_) return;
    if (quiet) {
        if (!parked_) timer_->park();
        parked_ = true;
        return;
    }
    // Polling on the beat anyway: no word needed.
    ActivityBell::shared().forget(wake_);
    if (parked_) timer_->scheduleOnBeat(pollInterval);
    parked_ = false;
}

void VantryModel::setRecordingCameras(bool on) {
    recordingCameras_ = on;
    // Turning it off needs no wake-up: a recording of cameras keeps the beat running, so the next
    // poll sees the change.
    if (on) wakeUp();
}

void VantryModel::setWindowOpen(bool open) {
    if (open == windowOpen_) return;
    windowOpen_ = open;
    // The pairing code shows on the next poll.
    if (open) wakeUp();
    if (open) {
        // Watched first, so the first tick already makes thumbnails.
        watchFeed();
        feed().start();
    } else if (feed_) {
        feed_->stop();
    }
}

void VantryModel::setWindowKey(bool key) { publish(windowKey_, key); }

// Sound counts as recent when the microphone is in use and the last sound is under 3 s old; at
// exactly 3 s it no longer does.
bool VantryModel::soundIsRecent() const {
    return env_.micInUse() && env_.wall() - env_.lastSound() < recentSoundFor;
}

// Seconds to hold pictures back so that they meet the sound, from a delay counted at 48000 samples
// a second. 4800 samples are 0.1 s and give 0.2 s; 14400 samples or more reach the cap of 0.4 s.
// An unknown or zero delay gives 0.1 s, and no recent sound gives no hold.
double VantryModel::holdTarget(bool recent, int ringDelaySamples) {
    if (!recent) return 0;
    const double seconds = ringDelaySamples / 48000.0;
    if (seconds <= 0) return 0.1;
    return std::min(seconds + 0.1, 0.4);
}

void VantryModel::poll() {
    // Told of any arrival after the reads below, so stopping after them
    // misses nothing.
    if (wake_) ActivityBell::shared().await(wake_);
    std::vector<std::string> seated = env_.pipeline ? env_.pipeline->seatedDevices() : std::vector<std::string>{};
    publish(seated_, std::move(seated));

    const USBBridge::Status cable = env_.cableStatus ? env_.cableStatus() : USBBridge::Status::idle();
    // A set, so a phone that is seated, talking and on the cable at once counts as one.
    std::set<std::string> connected(seated_.begin(), seated_.end());
    if (env_.desk)
        for (auto& id : env_.desk->talkingPhoneIDs()) connected.insert(id);
    if (cable.connected && cable.phoneID) connected.insert(*cable.phoneID);
    const int64_t phones = int64_t(connected.size());

    AudioBridge* const mics = hub();
    const int delay = mics ? mics->ringStats().delay : 0;
    const bool recentSound = soundIsRecent();
    if (env_.pipeline) env_.pipeline->setPictureHoldTarget(holdTarget(recentSound, delay));

    // Comes before the control is refreshed, because the lines below read the camera list and
    // state that this update may change.
    pollComputer(phones);

    std::vector<std::string> unseated;
    if (computer_ && !computer_->listed().empty()) unseated.emplace_back(ComputerCamera::id);
    PairingDesk* desk = env_.desk;
    control_.refresh(seated_, [desk](const std::string& id) { return desk && desk->name(id).has_value(); }, unseated);

    if (computer_) {
        // The scene treats the computer's camera as on only while one is chosen, switched on and
        // really running. isOff equal to shouldBeOn means the two disagree: off while it should be
        // on, or the reverse.
        const bool shouldBeOn = computer_->chosen() && computer_->settingOn() &&
                                computer_->state() == HostCameraState::running;
        const bool isOff = control_.camerasOff().count(std::string(ComputerCamera::id)) > 0;
        if (isOff == shouldBeOn) control_.setCamera(std::string(ComputerCamera::id), shouldBeOn);
    }

    apply();
    syncAuto();

    publish(vantryActive_, env_.pipeline ? env_.pipeline->vantryActive() : false);
    // shouldOpen() stands first so that it runs on every poll: it remembers the last state, and
    // skipping it would lose a start of the program.
    if (popUp_.shouldOpen(vantryActive_, windowOpen_) && onPopUp_) onPopUp_();

    // No code is asked for while the window is closed, so none is made.
    const std::string code = windowOpen_ && env_.desk ? env_.desk->showCode() : std::string();
    publish(pairingCode_, PairingCode::display(code));
    // With the window closed the code is empty, so the length check also clears the invite.
    publish(invite_, code.size() == 6 && env_.invite ? env_.invite(code) : std::string());

    // What changes by time alone: a phone's seat, talk and sound run out,
    // a live microphone goes quiet, the shown code ages, auto switching and
    // the computer's camera run. Without any of them the next poll would
    // find what this one did until something arrives (a program of phones
    // that stopped sending stays as it is).
    const bool quiet = phones == 0 && !recentSound && !(mics && !mics->micDevices().empty()) && !windowOpen_ &&
                       !autoOn_ && !recordingCameras_ &&
                       (!computer_ || computer_->state() == HostCameraState::paused);
    keepPolling(quiet);
}

// Works out the hold for the computer's picture from the microphone road and passes it on with the
// phone count. Without a hub the road delay stays at 120 ms and no mixing is assumed.
void VantryModel::pollComputer(int64_t phones) {
    if (!computer_) return;
    std::vector<AudioBridge::MicShown> mics;
    bool mixing = false;
    double roadDelay = 120;
    if (AudioBridge* h = hub()) {
        mics = h->micsShown();
        mixing = h->mixingShown();
        roadDelay = h->outputRoadStats().delayMs;
    }
    double largest = 0;
    for (const auto& m : mics)
        if (std::isfinite(m.delayMs)) largest = std::max(largest, m.delayMs);
    const double hold = ComputerCamera::holdMs(soundIsRecent(), roadDelay, mixing && !mics.empty(), largest);
    const bool watched = recordingCameras_ || (env_.pipeline && env_.pipeline->cameraWatched());
    computer_->update(phones, watched, windowOpen_, hold);
    // Kept for computerTile(), which also runs between polls.
    computerPhones_ = phones;
}

// Safe to repeat after any edit, since each receiver is told only of a difference. scene_ is
// published first because watchFeed() reads it.
void VantryModel::apply() {
    VantryScene program = control_.program();
    publish(scene_, program);
    refreshDevices();
    if (env_.pipeline && env_.pipeline->scene() != program) env_.pipeline->setScene(program);
    // Empty until the first call, so the command server hears the first set even when no camera is
    // off.
    if (!toldCamerasOff_ || *toldCamerasOff_ != control_.camerasOff()) {
        toldCamerasOff_ = control_.camerasOff();
        if (env_.setCameraOff) env_.setCameraOff(*toldCamerasOff_);
    }
    auto data = control_.savedScene();
    if (data != saved_) {
        saved_ = data;
        VantryControl::storeSaved(defaults(), data);
    }
    if (feed_ || windowOpen_) watchFeed();
}

// The fallback picture is the camera cut to, else the scene's first camera, else none.
void VantryModel::watchFeed() {
    std::optional<std::string> fallback = scene_.cut;
    if (!fallback && !scene_.cameras.empty()) fallback = scene_.cameras.front();
    feed().watch(control_.devices(), fallback);
}

void VantryModel::syncAuto() {
    publish(autoOn_, control_.autoOn());
    // quiet in poll() requires auto switching to be off, so a parked model has to resume here.
    if (autoOn_) wakeUp();
    if (autoOn_ && !autoTimer_) {
        std::weak_ptr<VantryModel> weak = weak_from_this();
        autoTimer_ = env_.main->makeTimer([weak] {
            if (auto self = weak.lock()) self->feedAuto();
        });
        autoTimer_->schedule(autoInterval, autoInterval);
    } else if (!autoOn_ && autoTimer_) {
        autoTimer_->cancel();
        autoTimer_.reset();
    }
}

// A microphone counts as on when the hub says so and the window has not muted it. The scene is
// applied only when the new levels changed the control's choice.
void VantryModel::feedAuto() {
    std::map<std::string, double> levels;
    std::set<std::string> on;
    if (AudioBridge* h = hub()) {
        for (const auto& m : h->micsShown()) {
            // A level that is not a number counts as silence.
            levels[m.id] = std::isfinite(m.level) ? m.level : MicMixer::silenceDb;
            if (m.on && !micsOff_.count(m.id)) on.insert(m.id);
        }
    }
    if (control_.feedLevels(levels, on, env_.uptime())) apply();
}

// Builds the whole list afresh in the control's order and publishes it once, so observers never
// see a half-updated tile.
void VantryModel::refreshDevices() {
    const USBBridge::Status cable = env_.cableStatus ? env_.cableStatus() : USBBridge::Status::idle();
    std::map<std::string, std::pair<double, double>> live;
    if (AudioBridge* h = hub())
        for (const auto& m : h->micDevices()) live[m.id] = {m.level, m.delayMs};
    std::vector<VantryDevice> list;
    for (const auto& id : control_.devices()) {
        if (id == ComputerCamera::id && computer_) {
            list.push_back(computerTile());
            continue;
        }
        VantryDevice d;
        d.id = id;
        const bool onCable = cable.connected && cable.phoneID == id;
        // The name comes from the pairing desk, else from the cable, else from the id itself, with
        // the loopback id shown as this computer.
        auto name = env_.desk ? env_.desk->name(id) : std::nullopt;
        if (name) {
            d.name = *name;
            d.route = onCable ? "Cable" : "Wi-Fi";
        } else if (onCable) {
            d.name = cable.phoneName;
            d.route = "Cable";
        } else {
            d.name = id == DeviceIdentity::loopback ? std::string(computerName) : id;
            d.route = "Wi-Fi";
        }
        d.cameraOn = !control_.camerasOff().count(id);
        d.micOn = !micsOff_.count(id);
        auto mic = live.find(id);
        double db = mic != live.end() ? mic->second.first : MicMixer::silenceDb;
        if (!std::isfinite(db)) db = MicMixer::silenceDb;
        // Maps -60...0 dB to 0...1: -15 dB gives 0.75, and +6 dB is held at 1.
        d.level = float(std::clamp((db - levelFloorDb) / -levelFloorDb, 0.0, 1.0));
        if (auto manual = manualDelays_.find(id); manual != manualDelays_.end()) {
            d.delayMs = manual->second;
            d.autoDelay = false;
        } else {
            d.delayMs = mic != live.end() ? mic->second.second : 0;
            d.autoDelay = true;
        }
        list.push_back(std::move(d));
    }
    publish(devices_, std::move(list));
}

// Needs computer_ to be set. The tile has no microphone, so its level and delay stay at zero.
VantryDevice VantryModel::computerTile() const {
    VantryDevice d;
    d.id = ComputerCamera::id;
    const auto& chosen = computer_->chosen();
    d.name = chosen ? chosen->name : std::string(computerName);
    d.cameraOn = computer_->settingOn();
    d.micOn = false;
    d.level = 0;
    d.delayMs = 0;
    d.autoDelay = true;
    d.isComputer = true;
    d.line = computer_->line(computerPhones_);
    for (const auto& cam : computer_->listed()) {
        const bool shown = std::any_of(computer_->cameras().begin(), computer_->cameras().end(),
                                       [&](const auto& c) { return c.uniqueID == cam.uniqueID; });
        d.choices.push_back({cam.uniqueID, cam.name, chosen && chosen->uniqueID == cam.uniqueID, shown});
    }
    return d;
}

void VantryModel::tap(const std::string& id) {
    control_.tap(id);
    apply();
    syncAuto();
}

void VantryModel::cut(int64_t number) {
    control_.cut(number);
    apply();
    syncAuto();
}

void VantryModel::setCamera(const std::string& id, bool on) {
    const bool computer = id == ComputerCamera::id && computer_;
    if (computer) {
        computer_->setSettingOn(on);
        defaults().setBool(ComputerCamera::onKey, on);
    }
    control_.setCamera(id, on);
    apply();
    syncAuto();
    // Drives the camera at once instead of on the next beat. The poll may set the control back to
    // off until the camera is running.
    if (computer) poll();
}

void VantryModel::setMic(const std::string& id, bool on) {
    if (on)
        micsOff_.erase(id);
    else
        micsOff_.insert(id);
    if (AudioBridge* h = hub()) h->setMicOn(id, on);
    refreshDevices();
}

namespace {
// Whole milliseconds within what the control offers: 12.4 becomes 12, -3 becomes 0 and 512 becomes
// 300.
double settledDelay(double ms) { return std::clamp(std::round(ms), 0.0, VantryModel::maxManualDelayMs); }
}  // namespace

// Switching to manual freezes the delay now shown on the tile, or 0 for an unknown id. Switching
// back sends the hub an empty value.
void VantryModel::setAutoDelay(const std::string& id, bool automatic) {
    std::optional<double> manual;
    if (automatic) {
        manualDelays_.erase(id);
    } else {
        double shown = 0;
        for (const auto& d : devices_)
            if (d.id == id) shown = d.delayMs;
        // The live value may be anything the hub measured: hold it to what
        // the delay control can set.
        manual = std::isfinite(shown) ? settledDelay(shown) : 0.0;
        manualDelays_[id] = *manual;
    }
    if (AudioBridge* h = hub()) h->setManualDelay(id, manual);
    refreshDevices();
}

void VantryModel::setDelay(const std::string& id, double ms) {
    if (!std::isfinite(ms)) return;
    const double value = settledDelay(ms);
    // Compared after rounding, so dragging from 40.1 to 40.3 sends nothing new.
    if (auto it = manualDelays_.find(id); it != manualDelays_.end() && it->second == value) return;
    manualDelays_[id] = value;
    if (AudioBridge* h = hub()) h->setManualDelay(id, value);
    refreshDevices();
}

// Goes by the seats of the last poll; a phone still seated there cannot be removed.
bool VantryModel::canRemove(const std::string& id) const {
    return id != ComputerCamera::id && std::find(seated_.begin(), seated_.end(), id) == seated_.end();
}

bool VantryModel::hasBigSpot() const { return mirola::hasBigSpot(scene_.layout); }

}  // namespace mirola
