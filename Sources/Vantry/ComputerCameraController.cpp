/*
 * Decides on each poll whether one camera should be capturing, and drives a ComputerCameraSession
 * to match. refreshCameras() narrows the system's devices to listed_, then cameras_, then chosen_;
 * update() calls it first, then stops, starts or keeps the capture and leaves the outcome in
 * state_, which line() turns into text. running_ records that start() succeeded, while
 * interrupted_ and failed_ are set later by session hooks. A change of chosen_ stops the capture,
 * and the next update() starts the new camera.
 */
#include "Sources/Vantry/ComputerCameraController.h"

#include "Platform/Defaults/Defaults.h"

namespace mirola {

namespace {
std::map<std::string, bool> readChoices(const Defaults& d) {
    std::map<std::string, bool> out;
    auto v = d.value(ComputerCamera::shownKey);
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        // One wrong entry discards those already read as well: {"a": true, "b": 1} gives an empty
        // map, not one holding "a".
        if (!it.value().is_boolean()) return {};  // not such a dictionary: empty
        out[it.key()] = it.value().get<bool>();
    }
    return out;
}
}  // namespace

std::shared_ptr<ComputerCameraController> ComputerCameraController::create(Environment environment) {
    auto controller = std::make_shared<ComputerCameraController>(Pass{}, std::move(environment));
    // A weak reference to the controller can be had only after make_shared returns, so the session
    // is built here and not in the constructor. The controller owns the session and the session
    // owns the hooks; a strong reference in a hook would close that circle and keep both alive.
    std::weak_ptr<ComputerCameraController> weak = controller;
    ComputerCameraSession::Hooks hooks;
    hooks.deliver = controller->env_.deliver;
    hooks.clear = controller->env_.clear;
    hooks.interrupted = [weak](bool on) {
        if (auto self = weak.lock()) self->interrupted_ = on;
    };
    hooks.failed = [weak] {
        if (auto self = weak.lock()) self->failed_ = true;
    };
    controller->capture_ = ComputerCameraSession::create(controller->env_.system, controller->env_.main,
                                                         controller->env_.queue, controller->env_.clock, std::move(hooks));
    controller->refreshCameras();
    return controller;
}

ComputerCameraController::ComputerCameraController(Pass, Environment environment) : env_(std::move(environment)) {
    settingOn_ = defaults().boolean(ComputerCamera::onKey).value_or(true);
    choices_ = readChoices(defaults());
}

ComputerCameraController::~ComputerCameraController() {
    if (capture_ && running_) capture_->stop();
}

Defaults& ComputerCameraController::defaults() const { return env_.defaults ? *env_.defaults : Defaults::standard(); }

ComputerCamera::Description ComputerCameraController::describe(const CaptureDeviceInfo& info) {
    ComputerCamera::Description d;
    d.uniqueID = info.uniqueID;
    d.name = info.name;
    d.modelID = info.modelID;
    switch (info.bus) {
        case CaptureBus::builtIn: d.kind = ComputerCamera::Kind::builtIn; break;
        case CaptureBus::external: d.kind = ComputerCamera::Kind::external; break;
        case CaptureBus::software:
            d.kind = ComputerCamera::Kind::external;
            d.isVirtual = true;
            break;
        case CaptureBus::other: d.kind = ComputerCamera::Kind::other; break;
    }
    return d;
}

void ComputerCameraController::refreshCameras() {
    std::vector<ComputerCamera::Description> all;
    if (env_.system)
        for (const auto& info : env_.system->devices()) all.push_back(describe(info));
    auto listed = ComputerCamera::eligible(all);
    // With no capture system the list is empty, so the steps below also clear an earlier choice.
    if (listed != listed_) listed_ = std::move(listed);
    auto shown = ComputerCamera::shown(listed_, choices_);
    if (shown != cameras_) cameras_ = std::move(shown);
    auto pick = ComputerCamera::choose(cameras_, defaults().string(ComputerCamera::chosenKey));
    if (pick == chosen_) return;
    chosen_ = std::move(pick);
    // The failure belonged to the previous camera; left set, it would keep the new one from being
    // tried.
    failed_ = false;
    stopCapture();
}

void ComputerCameraController::setShown(const std::string& uniqueID, bool shown) {
    // choices_ also keeps entries for cameras not attached now, so writing the whole map preserves
    // their setting.
    choices_[uniqueID] = shown;
    nlohmann::json dict = nlohmann::json::object();
    for (const auto& [id, on] : choices_) dict[id] = on;
    defaults().setValue(ComputerCamera::shownKey, dict);
    refreshCameras();
}

void ComputerCameraController::choose(const std::string& uniqueID) {
    // Stored before the refresh, because refreshCameras() reads the chosen ID back from the
    // defaults.
    defaults().setString(ComputerCamera::chosenKey, uniqueID);
    failed_ = false;
    refreshCameras();
    // Picking the same camera again makes refreshCameras() return early; this stop still restarts
    // the capture at the next update().
    stopCapture();
}

void ComputerCameraController::stopCapture() {
    if (!running_) return;
    capture_->stop();
    running_ = false;
    // Once stopped, the old capture can no longer report that it is free again, so a flag left set
    // would show the next capture as busy.
    interrupted_ = false;
}

void ComputerCameraController::update(int64_t phonesConnected, bool appUsesCamera, bool vantryOpen,
                                      double holdTargetMs) {
    refreshCameras();
    capture_->setHoldMs(ComputerCamera::settledHoldMs(capture_->holdMs(), holdTargetMs));
    const bool chosen = chosen_.has_value();
    if (!ComputerCamera::shouldCapture(settingOn_, chosen, phonesConnected, appUsesCamera, vantryOpen)) {
        stopCapture();
        // A failed camera stays failed while only the watcher is missing, so
        // it is not started and failed again each time somebody looks.
        const bool onlyWatcherMissing = settingOn_ && chosen && phonesConnected > 0;
        // With the setting on, a camera chosen and 1 phone connected, failed_ survives this
        // branch. With 0 phones it is cleared, and the camera is tried anew when the conditions
        // return.
        if (!onlyWatcherMissing) failed_ = false;
        state_ = HostCameraState::paused;
        return;
    }
    // The failed hook can set this while running_ is still true, hence the stop before the state
    // is reported.
    if (failed_) {
        stopCapture();
        state_ = HostCameraState::failed;
        return;
    }
    if (!running_) {
        // start() answers for the opening alone. Trouble with the mode or the stream comes later
        // through the hooks, so running_ can be true before any picture has arrived.
        switch (capture_->start(chosen_->uniqueID)) {
            case CaptureError::none: running_ = true; break;
            case CaptureError::denied: state_ = HostCameraState::denied; return;
            case CaptureError::busy: state_ = HostCameraState::busy; return;  // tried again next poll
            case CaptureError::gone: state_ = HostCameraState::failed; return;  // tried again next poll
            // Unlike the answers above, this one latches: later polls do not reopen the camera
            // until failed_ is cleared.
            case CaptureError::failed: failed_ = true; state_ = HostCameraState::failed; return;
        }
    }
    state_ = interrupted_ ? HostCameraState::busy : HostCameraState::running;
}

std::optional<std::string> ComputerCameraController::line(int64_t phonesConnected) const {
    // Tested before state_: cameras exist but none is left to choose from, which no capture state
    // would explain.
    if (!chosen_ && !listed_.empty()) return std::string(ComputerCamera::allHiddenLine);
    if (state_ == HostCameraState::running) return std::nullopt;
    if (state_ == HostCameraState::paused) {
        if (settingOn_ && chosen_ && phonesConnected == 0) return std::string(ComputerCamera::waitingLine);
        return std::nullopt;
    }
    auto text = ComputerCamera::tileLine(state_);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace mirola
