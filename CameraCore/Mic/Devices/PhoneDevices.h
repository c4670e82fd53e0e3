#pragma once
// The phone's own microphone and camera as this desktop has them. A phone
// never shows up here as devices of its own: it reaches programs only
// through the app's "Mirola Mic" and "Mirola Camera", the devices
// `mirola --use` makes the defaults. They stand for a phone while a paired
// one sends pictures or sound and they are there to take it; before one
// sends and after it went quiet they stand for none. Every reader of "the
// phone is there" or "the phone is in use" goes by these rules.
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola::PhoneDevices {

// The app's own microphone, under any of the names it has carried.
bool isInput(std::string_view name);
// The first such input.
std::optional<AudioInputDevice> input(const std::vector<AudioInputDevice>& inputs);

// Whether a paired phone sends, and how long it still counts as sending if
// nothing more comes: pictures arriving now (what is left of the camera's
// streaming window after the last one, `picturesFor`; none once it ran out),
// or sound heard within the time after which the microphone hub gives the
// default input back. None: no phone sends. A phone counts as gone exactly
// when the hub lets the microphone go, so what follows the phone's going
// never moves the default before or against the hub.
std::optional<double> sendingFor(std::optional<double> picturesFor, double secondsSinceSound);

}  // namespace mirola::PhoneDevices
