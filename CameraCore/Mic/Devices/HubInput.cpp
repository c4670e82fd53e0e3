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
        case HoldOutcome::quitting: return "quitting";
    }
    return "?";
}

DefaultMicHold::DefaultMicHold(ClockFn clock) : clock_(std::move(clock)) {}

void DefaultMicHold::begin() {
    reset();
    held_.reset();
    chosen_ = false;
    asked_ = false;
}

bool DefaultMicHold::again() {
    reset();
    held_.reset();
    return !chosen_;
}

void DefaultMicHold::reset() {
    askedAt_.reset();
    beforeUID_.reset();
    beforeName_.reset();
    asks_ = 0;
    said_.clear();
}

void DefaultMicHold::sayOnce(const std::string& cause, const std::string& line) {
    if (said_.insert(cause).second) log::info(line);
}

HoldOutcome DefaultMicHold::chose(const std::string& name, const std::string& target) {
    log::info("Orvanex audio: " + name + " was made the default input while " + target +
              " was asked for; that choice stands");
    reset();
    held_.reset();
    chosen_ = true;
    return HoldOutcome::chosen;
}

bool DefaultMicHold::follow(DefaultMic& mic) {
    if (!held_ || chosen_) return false;
    const AudioHAL& hal = mic.hal();
    const auto inputs = hal.allInputs();
    const auto target = CallMic::target(inputs, mic.defaults());
    // Gone, or published anew (a new id, a new connection to the server):
    // whatever moved the default then was no choice, and the hold is asked
    // for again as it is published.
    if (!target || target->id != held_->id || hal.system()->connection() != held_->connection) {
        held_.reset();
        return false;
    }
    // The app's own view is told of each change and costs nothing to read;
    // while it names the held microphone a new client reads the default
    // only now and then, as that view may be kept behind, and at each look
    // for a while after a choice was told. Only a new client's read decides.
    const double at = clock_();
    if (const uint64_t told = mic.choicesTold(); told != held_->told) {
        held_->told = told;
        held_->toldAt = at;
    }
    const bool due = at - held_->readAt >= freshEvery || (held_->toldAt && at - *held_->toldAt < freshEvery);
    if (!due && hal.defaultInputID() == held_->id) return false;
    held_->readAt = at;
    bool fresh = false;
    const auto current = hal.freshDefaultInputID(&fresh);
    if (!fresh || !current || *current == held_->id) return false;
    const auto now = AudioHAL::withID(*current, inputs);
    if (!now) return false;
    // The server's word that cannot be heard now decides nothing: the next
    // look judges it.
    const auto byUser = mic.userChose(now->uid);
    if (!byUser) return false;
    held_.reset();
    if (!*byUser) {
        log::info("Orvanex audio: the sound server made " + now->name +
                  " the default input on its own while a phone sends (no user chose it); asking for " +
                  target->name + " again");
        reset();
        return true;
    }
    log::info("Orvanex audio: " + now->name + " was made the default input while a phone sends; that choice stands");
    chosen_ = true;
    return false;
}

HoldOutcome DefaultMicHold::look(DefaultMic& mic) {
    const AudioHAL& hal = mic.hal();
    const auto listed = hal.listInputs();
    if (!listed) {
        sayOnce("unread", "Orvanex audio: a phone sends and the sound server's inputs cannot be read yet; "
                          "the default input is held once they can");
        return HoldOutcome::noCallMic;
    }
    const auto& inputs = *listed;
    const auto target = CallMic::target(inputs, mic.defaults());
    if (!target) {
        std::string names;
        for (const auto& d : inputs) names += (names.empty() ? "" : ", ") + d.name;
        sayOnce("missing", "Orvanex audio: a phone sends and no input is the call microphone yet (inputs: " +
                               (names.empty() ? std::string("none") : names) + "); the default input is held once it is");
        return HoldOutcome::noCallMic;
    }
    const auto taken = [&] {
        // What it took the place of is said too: after a restart, what the
        // server made the default by itself is asked over like this.
        log::info("Orvanex audio: default input → " + target->name +
                  (asks_ > 1 ? " (the sound server took it at ask " + std::to_string(asks_) + ")" : std::string()) +
                  (beforeName_ && *beforeName_ != target->name ? " in place of " + *beforeName_ : std::string()));
        reset();
        held_ = Held{target->id, hal.system()->connection(), clock_(), mic.choicesTold(), std::nullopt};
        return HoldOutcome::taken;
    };
    // Not after a choice made while the phone sends, nor once the quit began.
    if (chosen_) return HoldOutcome::chosen;
    if (mic.quitting()) return HoldOutcome::quitting;
    // Whether the server's yes had its while is judged from the look's
    // start: reading the server may take a while itself.
    const double now = clock_();
    // Taken only on what a new client reads: the app's own view may be
    // behind, and is all there is while the server answers no new client.
    bool fresh = false;
    const auto currentID = hal.freshDefaultInputID(&fresh);
    if (fresh && currentID == target->id) return taken();
    const auto current = currentID ? AudioHAL::withID(*currentID, inputs) : std::nullopt;
    if (!fresh) {
        sayOnce("unread default", "Orvanex audio: the sound server's default input cannot be read as a program that "
                                  "connects now sees it (no new client gets an answer in time); asking for " +
                                      target->name + " anyway, and again until it can be read as held");
    }
    // Another input than the one before the ask: somebody chose it, where
    // the server tells that it was a user. A default where there was none,
    // or the one from before again, is the server's: it did not take the
    // ask, or left it.
    if (fresh && beforeUID_ && current && current->uid != *beforeUID_) {
        const auto byUser = mic.userChose(current->uid);
        if (!byUser) {
            sayOnce("unheard", "Orvanex audio: " + current->name + " became the default input while " + target->name +
                                   " was asked for, and the sound server does not say now whether a user chose it; "
                                   "asking again once it does");
            return HoldOutcome::waiting;
        }
        if (*byUser) return chose(current->name, target->name);
    }
    if (askedAt_) {
        if (now - *askedAt_ < answerWithin) return HoldOutcome::waiting;
        sayOnce("kept", "Orvanex audio: the sound server said yes to " + target->name +
                            " as the default input, but its default input is " +
                            (current ? current->name : std::string("none of the inputs")) + "; asking again");
    }
    const bool again = askedAt_.has_value();
    // What was the default before the ask, as far as it can be read: the
    // app's own view where no new client gets an answer, unless it names
    // the call microphone, which only tells that it is behind (a new
    // client would have read it so).
    if (fresh || currentID != target->id) {
        beforeUID_ = current ? std::optional<std::string>(current->uid) : std::nullopt;
        beforeName_ = current ? std::optional<std::string>(current->name) : std::nullopt;
    }
    ++asks_;
    const bool keepRemembered = asked_;
    asked_ = true;
    std::string why;
    if (!mic.hold(*target, {currentID, fresh}, keepRemembered, &why)) {
        askedAt_.reset();
        if (why.empty()) why = "it said no or did not answer";
        sayOnce("refused: " + why, "Orvanex audio: the sound server did not take " + target->name +
                                       " as the default input (" + why + "); asking again while a phone sends");
        return HoldOutcome::refused;
    }
    if (hal.freshDefaultInputID(&fresh) == target->id && fresh) return taken();
    askedAt_ = clock_();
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
