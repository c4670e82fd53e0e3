/*
 * Decides from device names and settings which input calls record from and whether the output has
 * to move. Lists are searched in order and the first match wins. callMicName picks the name;
 * target and callsUseMicDriver then look it up among the inputs.
 */
#include "CameraCore/Mic/Devices/CallRouting.h"

#include "Platform/Defaults/Defaults.h"

namespace mirola {

namespace CallRouting {

// The limit itself counts: 10 seconds of silence give the microphone back, 9.9 do not.
bool shouldGiveBackMic(bool sending, double silentFor) { return !sending && silentFor >= giveBackAfter; }

bool isPhoneOrLoopback(std::string_view name) {
    return audioname::containsAny(audioname::lower(name), {"iphone", "continuity", "blackhole", "jump desktop", "camo"});
}

bool outputNeedsMoving(std::string_view name, bool phoneSending, bool callsUseMicDriver) {
    if (!phoneSending || !isPhoneOrLoopback(name)) return false;
    if (!callsUseMicDriver) return true;
    // While calls use the driver, a BlackHole output may stay, but an iPhone output still has to
    // move.
    return audioname::lower(name).find("blackhole") == std::string::npos;
}

bool callMicIsDriver(std::string_view name, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& drivers) {
    for (const auto& input : inputs) {
        if (!audioname::contains(input, name)) continue;
        for (const auto& d : drivers) {
            if (audioname::contains(input, d)) return true;
        }
        // The first matching input decides alone: for "Mic" among "USB Mic" and "Mirola Mic" the
        // answer is false.
        return false;
    }
    return false;
}

}  // namespace CallRouting

namespace CallMic {

const std::vector<std::string>& micDriverNames() {
    static const std::vector<std::string> names{"Mirola Mic", "Orvanex Mic"};
    return names;
}

std::string audioDeviceName(const Defaults& defaults) { return defaults.string("audioDeviceName").value_or("BlackHole"); }

std::string pinName(const Defaults& defaults) {
    if (auto pin = defaults.string("pinDeviceName")) return *pin;
    return audioDeviceName(defaults);
}

std::string callMicName(const std::vector<AudioInputDevice>& inputs, const Defaults& defaults) {
    if (auto chosen = defaults.string("defaultInputName"); chosen && !chosen->empty()) return *chosen;
    // Drivers form the outer loop, so their order beats the devices' order: "Mirola Mic" wins even
    // if "Orvanex Mic" is listed before it.
    for (const auto& driver : micDriverNames()) {
        for (const auto& d : inputs) {
            if (audioname::contains(d.name, driver)) return driver;
        }
    }
    return pinName(defaults);
}

bool callsUseMicDriver(const std::vector<AudioInputDevice>& inputs, const Defaults& defaults) {
    std::vector<std::string> names;
    for (const auto& d : inputs) names.push_back(d.name);
    return CallRouting::callMicIsDriver(callMicName(inputs, defaults), names, micDriverNames());
}

std::optional<AudioInputDevice> target(const std::vector<AudioInputDevice>& inputs, const Defaults& defaults) {
    const std::string call = callMicName(inputs, defaults);
    for (const auto& d : inputs) {
        if (audioname::contains(d.name, call)) return d;
    }
    return std::nullopt;
}

}  // namespace CallMic

}  // namespace mirola
