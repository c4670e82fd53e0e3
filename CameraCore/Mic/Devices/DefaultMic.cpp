#include "CameraCore/Mic/Devices/DefaultMic.h"

#include <algorithm>
#include <utility>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

constexpr const char* kRealKey = "defaultMicReal";
constexpr const char* kHeldKey = "defaultMicHeld";

// The virtual microphone, under any of the names it has carried.
bool isOwnMic(std::string_view name) {
    for (const auto& driver : CallMic::micDriverNames()) {
        if (audioname::contains(name, driver)) return true;
    }
    return false;
}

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
    return refOf(hal_.freshDefaultInputID(), inputs);
}

std::optional<AudioDeviceRef> DefaultMic::refOf(std::optional<uint32_t> id,
                                                const std::vector<AudioInputDevice>& inputs) const {
    if (!id) return std::nullopt;
    if (auto d = AudioHAL::withID(*id, inputs)) return AudioDeviceRef{d->uid, d->name};
    return std::nullopt;
}

DefaultMic::InputsNow DefaultMic::inputsNow() const {
    // The list and the default are two reads, and a microphone can go or
    // come between them (ours, as a run starts after one that was killed):
    // the held microphone still listed beside a default that already fell
    // back would read as the user's choice. So the default is read on both
    // sides of the list, and all is read again, three times at most, until
    // the two agree.
    InputsNow now;
    bool beforeFresh = false, afterFresh = false;
    auto before = hal_.freshDefaultInputID(&beforeFresh);
    for (int attempt = 0; attempt < 3; ++attempt) {
        now.inputs = hal_.allInputs();
        const auto after = hal_.freshDefaultInputID(&afterFresh);
        now.current = refOf(after, now.inputs);
        now.fresh = beforeFresh && afterFresh;
        if (after == before) break;
        before = after;
        beforeFresh = afterFresh;
    }
    return now;
}

void DefaultMic::reloadLocked() {
    handover_.realMicUID = defaults_.string(kRealKey);
    handover_.heldUID = defaults_.string(kHeldKey);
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
    if (quitting()) return false;
    DefaultRead current;
    current.id = hal_.freshDefaultInputID(&current.fresh);
    return hold(device, current);
}

bool DefaultMic::hold(const AudioInputDevice& device, DefaultRead read, bool keepRemembered, std::string* why) {
    std::vector<std::function<void()>> listeners;
    bool moved = false;
    {
        // From the look at the quit to the server's answer: the way out's
        // give-back waits for an ask under way (see giveBack).
        std::lock_guard asking(asking_);
        if (quitting()) {
            if (why) *why = "the app's quit has begun";
            return false;
        }
        // Only a new client's read spares the ask: the app's own view may name
        // the device while the server has another as its default.
        if (read.fresh && read.id == device.id) return true;
        const auto current = refOf(read.id, hal_.allInputs());
        {
            std::lock_guard lock(lock_);
            startCheck_ = false;
            reloadLocked();
            const MicHandover before = handover_;
            const bool keep = keepRemembered && handover_.realMicUID.has_value();
            handover_.willHold({device.uid, device.name}, keep ? std::nullopt : current);
            if (handover_ != before) {
                storeLocked();
                listeners = holdListeners_;
            }
        }
        moved = hal_.setDefaultInputID(device.id, why);
    }
    for (const auto& l : listeners) l();
    return moved;
}

bool DefaultMic::handToIPhone(const AudioInputDevice& device) {
    std::lock_guard asking(asking_);
    if (quitting()) return false;
    const auto now = inputsNow();
    {
        std::lock_guard lock(lock_);
        startCheck_ = false;
        reloadLocked();
        const MicHandover before = handover_;
        // Only the app's own view answered: it may be behind, so what it
        // names is taken over only where nothing is remembered.
        const bool trusted = now.fresh || !handover_.realMicUID;
        handover_.willHandToIPhone(trusted ? now.current : std::nullopt);
        if (handover_ != before) storeLocked();
    }
    return hal_.setDefaultInputID(device.id);
}

MicRestore DefaultMic::giveBack() {
    // An ask for the default that began before the quit (the hub's watchdog
    // and the link manager ask on queues of their own) lands first, and is
    // given back here; none begins from the quit on. Given back first, it
    // would make our microphone the default again for good.
    { std::lock_guard asking(asking_); }
    bool startLook = false;
    {
        std::lock_guard lock(lock_);
        reloadLocked();
        if (!handover_.heldUID) {
            settledLocked();
            // Nothing held; early in a run our own microphone may be the
            // default by no choice of anybody's: an earlier run's left
            // behind, or the server's own move as ours appeared.
            if (!startLookOnLocked()) return MicRestore::nothingToRestore;
            startLook = true;
        }
    }
    if (startLook) return leaveOwnMicIf(true);
    const auto now = inputsNow();
    std::optional<std::string> held;
    {
        std::lock_guard lock(lock_);
        reloadLocked();
        held = handover_.heldUID;
        if (!held) settledLocked();
    }
    if (!held) return MicRestore::nothingToRestore;
    // Another default than the held one is somebody's choice, which ends
    // the memory of both microphones: only a default read as it is now
    // says so.
    if (!readable(now, now.current && now.current->uid == *held)) return MicRestore::nothingToRestore;
    std::optional<std::string> uid;
    MicHandover before;
    {
        std::lock_guard lock(lock_);
        reloadLocked();
        before = handover_;
        uid = handover_.phoneStopped(now.current, refsOf(now.inputs));
        if (handover_ != before) storeLocked();
    }
    const MicRestore outcome = move(uid, now.inputs, before);
    if (outcome != MicRestore::failed) {
        std::lock_guard lock(lock_);
        settledLocked();
    }
    return outcome;
}

void DefaultMic::settledLocked() {
    waitsForServer_ = false;
    saidUnreadable_ = saidRefused_ = false;
}

bool DefaultMic::giveBackWaits() const {
    std::lock_guard lock(lock_);
    return waitsForServer_;
}

bool DefaultMic::readable(const InputsNow& now, bool movesOffIt) {
    // The app's own view of the default may be behind the server's; it is
    // acted on only to move off what this call gives back anyway.
    const bool ok = now.current && (now.fresh || movesOffIt);
    if (ok) return true;
    {
        std::lock_guard lock(lock_);
        waitsForServer_ = true;
        if (std::exchange(saidUnreadable_, true)) return false;
    }
    log::info(std::string("Mirola mic: the sound server's default input cannot be read now (") +
              (now.fresh ? "it names no input" : "no new client gets an answer in time") +
              "); the microphone from before stays remembered and goes back once it can be read");
    return false;
}

MicRestore DefaultMic::phoneGone() {
    const auto now = inputsNow();
    const auto& [inputs, current, fresh] = now;
    MicHandover owed;
    {
        std::lock_guard lock(lock_);
        // A phone sends again: its hold stands.
        if (sending_) return MicRestore::nothingToRestore;
        reloadLocked();
        owed = handover_;
    }
    const bool ours = current && ((owed.heldUID && current->uid == *owed.heldUID) || isOwnMic(current->name));
    if (owed == MicHandover{} && !ours) return MicRestore::nothingToRestore;
    if (!readable(now, ours)) return MicRestore::nothingToRestore;
    std::optional<std::string> uid;
    MicHandover before;
    {
        std::lock_guard lock(lock_);
        if (sending_) return MicRestore::nothingToRestore;
        reloadLocked();
        before = handover_;
        const bool held = handover_.heldUID && current->uid == *handover_.heldUID;
        if (!held && !isOwnMic(current->name)) {
            // Somebody chose another input meanwhile (or it went back
            // already): that stands, and nothing is owed back any more.
            // Unless what was held went away: the server moved the default
            // then, and the microphone stays remembered for its return.
            const bool heldListed =
                handover_.heldUID && std::any_of(inputs.begin(), inputs.end(),
                                                 [&](const AudioInputDevice& d) { return d.uid == *handover_.heldUID; });
            if (!handover_.heldUID || heldListed) handover_ = MicHandover{};
            if (handover_ != before) storeLocked();
            return MicRestore::nothingToRestore;
        }
        uid = handover_.leaveOwnMic(refsOf(inputs), systemMicUID_);
        // No real microphone to go to: what is remembered waits for it.
        if (!uid) return MicRestore::nothingToRestore;
        startCheck_ = false;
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
        reloadLocked();
        before = handover_;
        uid = handover_.restore(refsOf(inputs));
        if (handover_ != before) storeLocked();
    }
    return move(uid, inputs, before);
}

void DefaultMic::noteStartDefault() {
    const auto current = currentRef(hal_.allInputs());
    std::lock_guard lock(lock_);
    startCheck_ = !sending_;
    published_ = false;
    serverOwn_ = false;
    systemMicUID_.reset();
    if (current && MicHandover::canGoBack(current->name)) systemMicUID_ = current->uid;
}

void DefaultMic::ownMicPublished() {
    std::lock_guard lock(lock_);
    published_ = true;
}

void DefaultMic::serverPick(ServerPick pick) {
    {
        std::lock_guard lock(lock_);
        if (!startCheck_ || !published_) return;
        serverOwn_ = pick != ServerPick::none;
        if (pick == ServerPick::none) {
            startCheck_ = false;
            return;
        }
    }
    // What the server did (or may have done already) is given back now.
    leaveOwnMicIf(true);
    if (pick == ServerPick::made) {
        std::lock_guard lock(lock_);
        startCheck_ = false;
        serverOwn_ = false;
    }
}

void DefaultMic::noteChoice() {
    std::lock_guard lock(lock_);
    startCheck_ = false;
}

void DefaultMic::userChoice(std::optional<std::string> chosen) {
    std::lock_guard lock(lock_);
    userChoice_ = std::move(chosen);
    ++choicesTold_;
}

uint64_t DefaultMic::choicesTold() const {
    std::lock_guard lock(lock_);
    return choicesTold_;
}

std::optional<bool> DefaultMic::userChose(const std::string& uid) {
    std::function<bool()> catchUp;
    {
        std::lock_guard lock(lock_);
        if (!userChoice_) return true;
        catchUp = serverCatchUp_;
    }
    // A choice reaches the server's default a moment before it is told on
    // its own way: what was told before now is heard first.
    if (catchUp && !catchUp()) return std::nullopt;
    std::lock_guard lock(lock_);
    return !userChoice_ || *userChoice_ == uid;
}

void DefaultMic::quitBegan() {
    std::lock_guard lock(lock_);
    quitting_ = true;
}

bool DefaultMic::quitting() const {
    std::lock_guard lock(lock_);
    return quitting_;
}

bool DefaultMic::startLookOnLocked() const { return startCheck_ && !sending_ && (!published_ || serverOwn_); }

bool DefaultMic::startLookStands() {
    std::function<void()> catchUp;
    {
        std::lock_guard lock(lock_);
        if (!startLookOnLocked()) return false;
        if (published_) catchUp = serverCatchUp_;
    }
    // The server tells a choice on its own way, which a busy machine may
    // make slower than the news of the default it brought: what it told
    // before now is heard first.
    if (catchUp) catchUp();
    std::lock_guard lock(lock_);
    return startLookOnLocked();
}

void DefaultMic::setServerCatchUp(std::function<bool()> catchUp) {
    std::lock_guard lock(lock_);
    serverCatchUp_ = std::move(catchUp);
}

MicRestore DefaultMic::leaveOwnMic() { return leaveOwnMicIf(false); }

MicRestore DefaultMic::leaveOwnMicIf(bool startCheck) {
    const auto inputs = hal_.allInputs();
    // The start's look reads the app's own view first (it comes every
    // watchdog tick while pictures stream); what is to be moved is read
    // afresh. The way out reads afresh at once: the app's own view may be
    // behind, and this is the last look.
    auto current = startCheck ? refOf(hal_.defaultInputID(), inputs) : std::nullopt;
    if (!startCheck || (current && isOwnMic(current->name))) current = currentRef(inputs);
    if (!current || !isOwnMic(current->name)) {
        // Early in a run a real default seen before ours takes over is the
        // system's microphone too (the server's own pick once a crashed
        // run's microphone went).
        if (startCheck && current && MicHandover::canGoBack(current->name)) {
            std::lock_guard lock(lock_);
            if (!systemMicUID_) systemMicUID_ = current->uid;
        }
        return MicRestore::nothingToRestore;
    }
    if (startCheck && !startLookStands()) return MicRestore::nothingToRestore;
    std::optional<std::string> uid;
    MicHandover before;
    {
        std::lock_guard lock(lock_);
        // A phone may have started meanwhile; what it holds goes back by the
        // ordinary give-back.
        reloadLocked();
        if (handover_.heldUID || (startCheck && !startLookOnLocked())) return MicRestore::nothingToRestore;
        before = handover_;
        uid = handover_.leaveOwnMic(refsOf(inputs), systemMicUID_);
        if (!uid) return MicRestore::nothingToRestore;
        startCheck_ = false;
        if (handover_ != before) storeLocked();
    }
    log::info("Mirola mic: " + current->name + " is the default input with no phone sending; giving it back");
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
        bool said = false;
        {
            std::lock_guard lock(lock_);
            if (handover_ == MicHandover{}) {
                handover_ = before;
                storeLocked();
            }
            waitsForServer_ = true;
            said = std::exchange(saidRefused_, true);
        }
        if (!said)
            log::info("Mirola mic: the sound server did not take " + d.name +
                      " back as the default input (it said no or did not answer); asking again");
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
        if (sending) startCheck_ = false;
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
    // As stored, which another process may have changed.
    return MicHandover{defaults_.string(kRealKey), defaults_.string(kHeldKey)};
}

}  // namespace mirola
