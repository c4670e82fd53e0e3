/*
 * Adapts the hub's hook interfaces to the device layer, mostly by forwarding. Default-input calls
 * are split between the hold's state machine, which decides when to ask, and the
 * default-microphone keeper, which does the switching; both must see the same keeper. Device lists
 * are reduced to id, name and uid on the way out, so a device handed back is looked up again by
 * id.
 */
#include "CameraCore/Mic/Devices/HubDevices.h"

#include "CameraCore/Mic/Devices/CallAudio.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"
#include "CameraCore/Mic/Devices/HubInput.h"

namespace mirola {

namespace {

std::vector<MicAudioDevice> forHub(const std::vector<AudioInputDevice>& devices) {
    std::vector<MicAudioDevice> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back({d.id, d.name, d.uid});
    return out;
}

}  // namespace

HubDefaultInput::HubDefaultInput(DefaultMic& mic, std::shared_ptr<CallAudio> callAudio,
                                 std::function<bool()> cameraStreaming, ClockFn clock)
    : mic_(mic), callAudio_(std::move(callAudio)), cameraStreaming_(std::move(cameraStreaming)), hold_(std::move(clock)) {}

bool HubDefaultInput::holdDefaultMic() {
    using HubInput::HoldOutcome;
    const auto outcome = hold_.look(mic_);
    // True means there is nothing more to ask for, not that the microphone is held: a user's
    // choice or a quit ends the asking too.
    return outcome == HoldOutcome::taken || outcome == HoldOutcome::chosen || outcome == HoldOutcome::quitting;
}

void HubDefaultInput::wantHold() { hold_.begin(); }
// Unlike begin, this keeps a choice made since the phone started, and returns false after one.
bool HubDefaultInput::holdAgain() { return hold_.again(); }
bool HubDefaultInput::followHold() { return hold_.follow(mic_); }
void HubDefaultInput::setSending(bool sending) { mic_.setSending(sending); }
void HubDefaultInput::giveBack() { mic_.giveBack(); }
bool HubDefaultInput::giveBackWaits() { return mic_.giveBackWaits(); }

void HubDefaultInput::enforceInput(bool sessionActive) { HubInput::enforceInput(mic_, busy(sessionActive)); }

bool HubDefaultInput::busy(bool sessionActive) {
    // Sound arriving is the hub's micActive, mirrored in the keeper.
    return sessionActive || (cameraStreaming_ && cameraStreaming_()) || mic_.sending();
}

bool HubDefaultInput::holding() { return mic_.handover().heldUID.has_value(); }

void HubDefaultInput::watchChanges(std::function<void()> onChange) { mic_.addHoldListener(std::move(onChange)); }

void HubDefaultInput::fixOutput() {
    if (callAudio_) callAudio_->fixOutput();
}

bool HubDefaultInput::hold(const MicAudioDevice& device) {
    // A device that has left the list since the hub saw it yields false, and no switch is asked
    // for.
    const auto input = AudioHAL::withID(device.id, mic_.hal().allInputs());
    return input && mic_.hold(*input);
}

void HubOutputRoad::setupEngine() { road_->setupEngine(); }
bool HubOutputRoad::lookDue() const { return road_->lookDue(); }
void HubOutputRoad::checkHealth() { road_->healthCheck(); }
void HubOutputRoad::fill(std::span<const float> mix) { road_->fill(mix.data(), mix.size()); }
void HubOutputRoad::setDelay(double ms) { road_->setDelay(ms); }

MicOutputRoadStats HubOutputRoad::stats() const {
    const auto s = road_->stats();
    // Filled by position: playing comes after scheduled here, unlike in the road's own Stats, and
    // swapped integers would still compile.
    return {s.engineReady, s.currentDevice, s.targetDevice, s.rebuilds, s.scheduled, s.playing, s.delayMs,
            s.backlog,     s.underruns};
}

HubDeviceList::~HubDeviceList() {
    for (const auto token : listeners_) hal_.system()->removeListener(token);
}

std::optional<std::vector<MicAudioDevice>> HubDeviceList::inputs() {
    const auto listed = hal_.listInputs();
    // Nullopt means the list could not be read; an empty vector means it was read and holds no
    // inputs.
    if (!listed) return std::nullopt;
    return forHub(*listed);
}

std::optional<bool> HubDeviceList::driverInstalled() {
    if (!pluginInstalled_) return std::nullopt;
    return pluginInstalled_();
}

void HubDeviceList::watchChanges(std::function<void()> onChange) {
    // Only a valid token is stored, so a non-empty listeners_ proves a registration succeeded,
    // which changesWatched relies on.
    if (const auto token = hal_.system()->addChangeListener(std::move(onChange))) listeners_.push_back(token);
}

bool HubDeviceList::changesWatched() { return !listeners_.empty() && hal_.system()->reportsChanges(); }
std::vector<MicAudioDevice> HubDeviceList::outputs() { return forHub(hal_.allOutputs()); }

}  // namespace mirola
