/*
 * Recognises the app's own microphone by its driver names and works out how long a phone still
 * counts as sending.
 */
#include "CameraCore/Mic/Devices/PhoneDevices.h"

#include <algorithm>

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

std::optional<double> sendingFor(std::optional<double> picturesFor, double secondsSinceSound) {
    std::optional<double> left = picturesFor;
    // The longer of the two windows counts: 2 s left for pictures and 5 s for sound give 5.
    if (!CallRouting::shouldGiveBackMic(false, secondsSinceSound))
        left = std::max(left.value_or(0), CallRouting::giveBackAfter - secondsSinceSound);
    return left;
}

}  // namespace mirola::PhoneDevices
