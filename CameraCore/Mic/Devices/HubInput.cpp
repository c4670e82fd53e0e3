#include "CameraCore/Mic/Devices/HubInput.h"

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/PhoneDevices.h"
#include "Platform/Log/Log.h"

namespace mirola::HubInput {

const char* describe(HoldOutcome outcome) {
    switch (outcome) {
        case HoldOutcome::taken: return "taken";
        case HoldOutcome::waiting: return "waiting";
        case HoldOutcome::refused: return "refused";
        case HoldOutcome::kept: return "kept";
        case HoldOutcome::chosen: return "chosen";
        case HoldOutcome::noCallMic: return "no call microphone";
    }
    return "?";
}

DefaultMicHold::DefaultMicHold(ClockFn clock) : clock_(std::move(clock)) {}

void DefaultMicHold::begin() { reset(); }

void DefaultMicHold::reset() {
    askedAt_.reset();
    beforeUID_.reset();
    asks_ = 0;
    saidRefused_ = saidKept_ = saidMissing_ = false;
}

HoldOutcome DefaultMicHold::look(DefaultMic& mic) {
    const AudioHAL& hal = mic.hal();
    const auto inputs = hal.allInputs();
    const auto target = CallMic::target(inputs, mic.defaults());
    if (!target) {
        if (!saidMissing_) {
            saidMissing_ = true;
            std::string names;
            for (const auto& d : inputs) names += (names.empty() ? "" : ", ") + d.name;
            log::info("Orvanex audio: a phone sends and no input is the call microphone yet (inputs: " +
                      (names.empty() ? std::string("none") : names) + "); the default input is held once it is");
        }
        return HoldOutcome::noCallMic;
    }
    const auto taken = [&] {
        log::info("Orvanex audio: default input → " + target->name +
                  (asks_ > 1 ? " (the sound server took it at ask " + std::to_string(asks_) + ")" : std::string()));
        reset();
        return HoldOutcome::taken;
    };
    const auto currentID = hal.defaultInputID();
    if (currentID == target->id) return taken();
    const auto current = currentID ? AudioHAL::withID(*currentID, inputs) : std::nullopt;
    // Another input than the one before the ask: somebody chose it. A
    // default where there was none, or the one from before again, is the
    // server's: it did not take the ask, or left it.
    if (beforeUID_ && current && current->uid != *beforeUID_) {
        log::info("Orvanex audio: " + current->name + " was made the default input while " + target->name +
                  " was asked for; that choice stands");
        reset();
        return HoldOutcome::chosen;
    }
    const double now = clock_();
    if (askedAt_) {
        if (now - *askedAt_ < answerWithin) return HoldOutcome::waiting;
        if (!saidKept_) {
            saidKept_ = true;
            log::info("Orvanex audio: the sound server said yes to " + target->name +
                      " as the default input, but its default input is " +
                      (current ? current->name : std::string("none of the inputs")) + "; asking again");
        }
    }
    const bool again = askedAt_.has_value();
    beforeUID_ = current ? std::optional<std::string>(current->uid) : std::nullopt;
    ++asks_;
    const bool yes = mic.hold(*target);
    if (hal.defaultInputID() == target->id) return taken();
    if (!yes) {
        askedAt_.reset();
        if (!saidRefused_) {
            saidRefused_ = true;
            log::info("Orvanex audio: the sound server did not take " + target->name +
                      " as the default input (it said no or did not answer); asking again while a phone sends");
        }
        return HoldOutcome::refused;
    }
    askedAt_ = now;
    return again ? HoldOutcome::kept : HoldOutcome::waiting;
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
