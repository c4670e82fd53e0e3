#pragma once
// Rules for the call microphone: which device calls should record from, when
// the microphone goes back, and when the system output must leave a phone or
// loopback device. Pure functions; the callers read the devices.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

class Defaults;

namespace CallRouting {

constexpr double giveBackAfter = 10;  // seconds of silence before the microphone goes back

bool shouldGiveBackMic(bool sending, double silentFor);
bool isPhoneOrLoopback(std::string_view name);
bool outputNeedsMoving(std::string_view name, bool phoneSending, bool callsUseMicDriver);
// Whether the first input whose name contains `name` is the virtual microphone.
bool callMicIsDriver(std::string_view name, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& drivers);

}  // namespace CallRouting

// The call microphone's names, as the microphone hub and the call watcher use them.
namespace CallMic {

// Input names of the virtual microphone, this system's own first.
const std::vector<std::string>& micDriverNames();
// The loopback device of the output road ("audioDeviceName", else "BlackHole").
std::string audioDeviceName(const Defaults& defaults);
// "pinDeviceName", else "audioDeviceName", else "BlackHole".
std::string pinName(const Defaults& defaults);
// "defaultInputName" when set and not empty; else the first driver name some
// input carries; else pinName.
std::string callMicName(const std::vector<AudioInputDevice>& inputs, const Defaults& defaults);
bool callsUseMicDriver(const std::vector<AudioInputDevice>& inputs, const Defaults& defaults);
// The first input whose name contains the call microphone's name.
std::optional<AudioInputDevice> target(const std::vector<AudioInputDevice>& inputs, const Defaults& defaults);

}  // namespace CallMic

}  // namespace mirola
