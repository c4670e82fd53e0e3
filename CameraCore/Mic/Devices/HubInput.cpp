#include "CameraCore/Mic/Devices/HubInput.h"

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/PhoneDevices.h"
#include "Platform/Log/Log.h"

namespace mirola::HubInput {

bool holdDefaultMic(DefaultMic& mic) {
    const auto inputs = mic.hal().allInputs();
    const std::string call = audioname::lower(CallMic::callMicName(inputs, mic.defaults()));
    for (const auto& d : inputs) {
        if (audioname::lower(d.name).find(call) == std::string::npos) continue;
        mic.hold(d);
        log::info("Orvanex audio: default input → " + d.name);
        return true;
    }
    return false;
}

void enforceInput(DefaultMic& mic, bool busy) {
    if (!busy) return;
    const auto inputs = mic.hal().allInputs();
    const auto phone = PhoneDevices::input(inputs);
    const auto current = mic.hal().defaultInputID();
    if (!phone || current != phone->id) return;
    // The phone's own microphone is the call microphone unless the user
    // named another; only then does it give way.
    const auto target = CallMic::target(inputs, mic.defaults());
    if (target && target->id != phone->id) {
        mic.hold(*target);
        log::info("Orvanex router: phone busy → " + target->name);
    }
}

}  // namespace mirola::HubInput
