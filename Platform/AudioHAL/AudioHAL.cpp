/*
 * Passes device questions and orders on to an AudioSystem, and holds the one instance shared by
 * the process. A default-constructed AudioHAL takes that instance from processSystem, which
 * connects on first use and guards the shared pointer with gProcessMutex. Each AudioHAL then keeps
 * its own reference, so a later setProcessSystem does not reach objects already built. Lookups by
 * id or UID read a fresh list on each call and take the first match.
 */
#include "Platform/AudioHAL/AudioHAL.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <mutex>

#include "Platform/AudioHAL/MemoryAudioSystem.h"
#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

std::mutex gProcessMutex;
AudioSystemRef gProcessSystem;

}  // namespace

namespace audioname {

// The root locale keeps the result independent of the user's language; under Turkish rules "MIC"
// would get a dotless i and no longer match "mic".
std::string lower(std::string_view utf8) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// Neither side is lowered here, so callers must pass both in lower case already.
bool containsAny(std::string_view lowerHaystack, std::initializer_list<std::string_view> lowerWords) {
    for (auto w : lowerWords) {
        if (lowerHaystack.find(w) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace audioname

AudioHAL::AudioHAL() : system_(processSystem()) {}
// The system must not be null: the calls below use it unchecked.
AudioHAL::AudioHAL(AudioSystemRef system) : system_(std::move(system)) {}

// An unreadable list looks the same as an empty one here; listInputs keeps them apart.
std::vector<AudioInputDevice> AudioHAL::allInputs() const {
    return system_->devices(AudioScope::input).value_or(std::vector<AudioInputDevice>{});
}

std::optional<std::vector<AudioInputDevice>> AudioHAL::listInputs() const {
    return system_->devices(AudioScope::input);
}

std::vector<AudioInputDevice> AudioHAL::allOutputs() const {
    return system_->devices(AudioScope::output).value_or(std::vector<AudioInputDevice>{});
}

// Inputs are searched first, and outputs are read only when the id is not among them. An unknown
// selector, an unknown id and an empty name all give the empty string.
std::string AudioHAL::stringProperty(uint32_t object, uint32_t selector) const {
    if (object == 0 || object == systemObject) return {};
    if (selector != nameSelector && selector != uidSelector) return {};
    auto found = withID(object, allInputs());
    if (!found) found = withID(object, allOutputs());
    if (!found) return {};
    return selector == nameSelector ? found->name : found->uid;
}

// The list and the change are separate calls, so a device can vanish in between; the result is
// then whatever the system answers.
bool AudioHAL::setDefaultInput(std::string_view uid) const {
    for (const auto& d : allInputs()) {
        if (d.uid == uid) return system_->setDefaultDevice(AudioScope::input, d.id);
    }
    return false;
}

std::optional<uint32_t> AudioHAL::defaultInputID() const { return system_->defaultDevice(AudioScope::input); }
std::optional<uint32_t> AudioHAL::freshDefaultInputID(bool* fresh) const {
    return system_->freshDefaultDevice(AudioScope::input, fresh);
}
std::optional<uint32_t> AudioHAL::defaultOutputID() const { return system_->defaultDevice(AudioScope::output); }
bool AudioHAL::setDefaultInputID(uint32_t id, std::string* why) const {
    return system_->setDefaultDevice(AudioScope::input, id, why);
}
bool AudioHAL::setDefaultOutputID(uint32_t id) const { return system_->setDefaultDevice(AudioScope::output, id); }
std::optional<bool> AudioHAL::isRunningSomewhere(uint32_t id) const { return system_->isRunningSomewhere(id); }
std::optional<uint32_t> AudioHAL::bufferFrameSize(uint32_t id) const { return system_->bufferFrameSize(id); }
AudioOutputStart AudioHAL::startOutput(AudioOutputRequest request) const {
    return system_->startOutput(std::move(request));
}

std::optional<AudioInputDevice> AudioHAL::withID(uint32_t id, const std::vector<AudioInputDevice>& list) {
    for (const auto& d : list) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

AudioSystemRef AudioHAL::processSystem() {
    {
        std::lock_guard lock(gProcessMutex);
        if (gProcessSystem) return gProcessSystem;
    }
    // Connecting can take a while; done outside the lock, first one wins.
    auto made = connectSystem();
    // Another thread may have connected, or setProcessSystem may have run, in the meantime. Their
    // system stays and this one is dropped, after the lock is released because made was declared
    // before it.
    std::lock_guard lock(gProcessMutex);
    if (!gProcessSystem) gProcessSystem = std::move(made);
    return gProcessSystem;
}

// Passing null makes the next processSystem call connect again.
void AudioHAL::setProcessSystem(AudioSystemRef system) {
    std::lock_guard lock(gProcessMutex);
    gProcessSystem = std::move(system);
}

AudioSystemRef AudioHAL::connectSystem(double timeoutSeconds) {
    std::string why;
    if (auto pulse = PulseAudioSystem::follow(timeoutSeconds, &why)) return pulse;
    log::error("Mirola audio: the sound server cannot be reached (" + why + "); there are no sound devices");
    return MemoryAudioSystem::create();
}

}  // namespace mirola
