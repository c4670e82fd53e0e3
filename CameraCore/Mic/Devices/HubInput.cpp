#include "CameraCore/Mic/Devices/HubInput.h"

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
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
    const auto inputs = mic.hal().allInputs();
    std::string current;
    if (const auto id = mic.hal().defaultInputID()) {
        if (auto d = AudioHAL::withID(*id, inputs)) current = audioname::lower(d->name);
    }
    const auto target = CallMic::target(inputs, mic.defaults());
    if (busy && current.find("iphone microphone") != std::string::npos && target) {
        mic.hold(*target);
        log::info("Orvanex router: phone busy → " + target->name);
    }
}

}  // namespace mirola::HubInput
