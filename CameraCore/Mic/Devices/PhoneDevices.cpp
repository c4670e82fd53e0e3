#include "CameraCore/Mic/Devices/PhoneDevices.h"

#include "CameraCore/Mic/Devices/CallRouting.h"

namespace mirola::PhoneDevices {

bool isInput(std::string_view name) {
    for (const auto& driver : CallMic::micDriverNames()) {
        if (audioname::contains(name, driver)) return true;
    }
    return false;
}

std::optional<AudioInputDevice> input(const std::vector<AudioInputDevice>& inputs) {
    for (const auto& d : inputs) {
        if (isInput(d.name)) return d;
    }
    return std::nullopt;
}

bool sending(bool picturesStreaming, double secondsSinceSound) {
    return picturesStreaming || !CallRouting::shouldGiveBackMic(false, secondsSinceSound);
}

}  // namespace mirola::PhoneDevices
