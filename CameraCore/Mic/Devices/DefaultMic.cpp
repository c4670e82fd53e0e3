#include "CameraCore/Mic/Devices/DefaultMic.h"

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

constexpr const char* kRealKey = "defaultMicReal";
constexpr const char* kHeldKey = "defaultMicHeld";

}  // namespace

const char* describe(MicRestore outcome) {
    switch (outcome) {
        case MicRestore::moved: return "moved";
        case MicRestore::nothingToRestore: return "nothing to restore";
        case MicRestore::failed: return "failed";
    }
    return "failed";
}

std::vector<AudioDeviceRef> refsOf(const std::vector<AudioInputDevice>& devices) {
    std::vector<AudioDeviceRef> refs;
    refs.reserve(devices.size());
    for (const auto& d : devices) refs.push_back({d.uid, d.name});
    return refs;
}

DefaultMic& DefaultMic::shared() {
    static DefaultMic* instance = new DefaultMic(AudioHAL(), Defaults::standard());
    return *instance;
}

DefaultMic::DefaultMic(AudioHAL hal, Defaults& defaults) : hal_(std::move(hal)), defaults_(defaults) {
    handover_.realMicUID = defaults_.string(kRealKey);
    handover_.heldUID = defaults_.string(kHeldKey);
}

std::optional<AudioDeviceRef> DefaultMic::currentRef(const std::vector<AudioInputDevice>& inputs) const {
    const auto id = hal_.defaultInputID();
    if (!id) return std::nullopt;
    if (auto d = AudioHAL::withID(*id, inputs)) return AudioDeviceRef{d->uid, d->name};
    return std::nullopt;
}

void DefaultMic::storeLocked() {
    if (handover_.realMicUID) {
        defaults_.setString(kRealKey, *handover_.realMicUID);
    } else {
        defaults_.remove(kRealKey);
    }
    if (handover_.heldUID) {
        defaults_.setString(kHeldKey, *handover_.heldUID);
    } else {
        defaults_.remove(kHeldKey);
    }
}

bool DefaultMic::hold(const AudioInputDevice& device) {
    if (hal_.defaultInputID() == device.id) return true;
    const auto current = currentRef(hal_.allInputs());
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(lock_);
        const MicHandover before = handover_;
        handover_.willHold({device.uid, device.name}, current);
        if (handover_ != before) {
            storeLocked();
            listeners = holdListeners_;
        }
    }
    const bool moved = hal_.setDefaultInputID(device.id);
    for (const auto& l : listeners) l();
    return moved;
}

bool DefaultMic::handToIPhone(const AudioInputDevice& device) {
    const auto current = currentRef(hal_.allInputs());
    {
        std::lock_guard lock(lock_);
        const MicHandover before = handover_;
        handover_.willHandToIPhone(current);
        if (handover_ != before) storeLocked();
    }
    return hal_.setDefaultInputID(device.id);
}

MicRestore DefaultMic::giveBack() {
    {
        std::lock_guard lock(lock_);
        if (!handover_.heldUID) return MicRestore::nothingToRestore;
    }
    const auto inputs = hal_.allInputs();
    const auto current = currentRef(inputs);
    std::optional<std::string> uid;
    MicHandover before;
    {
        std::lock_guard lock(lock_);
        before = handover_;
        uid = handover_.phoneStopped(current, refsOf(inputs));
        if (handover_ != before) storeLocked();
    }
    return move(uid, inputs, before);
}

MicRestore DefaultMic::restore() {
    const auto inputs = hal_.allInputs();
    std::optional<std::string> uid;
    MicHandover before;
    {
        std::lock_guard lock(lock_);
        before = handover_;
        uid = handover_.restore(refsOf(inputs));
        if (handover_ != before) storeLocked();
    }
    return move(uid, inputs, before);
}

MicRestore DefaultMic::move(const std::optional<std::string>& uid, const std::vector<AudioInputDevice>& inputs,
                            const MicHandover& before) {
    if (!uid) return MicRestore::nothingToRestore;
    for (const auto& d : inputs) {
        if (d.uid != *uid) continue;
        if (hal_.setDefaultInputID(d.id)) {
            log::info("Mirola mic: default input back on " + d.name);
            return MicRestore::moved;
        }
        // The microphone did not go back: keep remembering it so a later try
        // can still give it back, unless something else changed it meanwhile.
        std::lock_guard lock(lock_);
        if (handover_ == MicHandover{}) {
            handover_ = before;
            storeLocked();
        }
        return MicRestore::failed;
    }
    return MicRestore::nothingToRestore;
}

bool DefaultMic::sending() const {
    std::lock_guard lock(lock_);
    return sending_;
}

void DefaultMic::setSending(bool sending) {
    std::function<void(bool)> listener;
    {
        std::lock_guard lock(lock_);
        if (sending_ == sending) return;
        sending_ = sending;
        listener = sendingListener_;
    }
    if (listener) listener(sending);
}

void DefaultMic::setSendingListener(std::function<void(bool)> listener) {
    std::lock_guard lock(lock_);
    sendingListener_ = std::move(listener);
}

void DefaultMic::addHoldListener(std::function<void()> listener) {
    std::lock_guard lock(lock_);
    holdListeners_.push_back(std::move(listener));
}

MicHandover DefaultMic::handover() const {
    std::lock_guard lock(lock_);
    return handover_;
}

}  // namespace mirola
