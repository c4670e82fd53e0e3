/*
 * Keeps track of two microphones by UID: the one to return to and the one the app made the
 * default. The will... calls record them from the default input as it stands before a change.
 * phoneStopped, leaveOwnMic and restore then choose a UID from the current inputs, and the caller
 * does the actual switching. Once one of them returns a UID both fields are cleared, so a handover
 * is given back only once.
 */
#include "CameraCore/Mic/Devices/MicHandover.h"

#include <algorithm>

#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

namespace {

bool neverGoBack(std::string_view lowerName) {
    return audioname::containsAny(lowerName, {"mirola", "orvanex", "iphone", "continuity", "camo"});
}

// Only bestRealMic asks this; canGoBack does not, so a loopback device that was the default can
// still be remembered.
bool notARealMic(std::string_view lowerName) {
    return audioname::containsAny(lowerName, {"blackhole", "loopback", "soundflower", "aggregate", "zoomaudio",
                                              "teams audio", "jump desktop"});
}

}  // namespace

bool MicHandover::canGoBack(std::string_view name) { return !neverGoBack(audioname::lower(name)); }

void MicHandover::willHold(const AudioDeviceRef& device, const std::optional<AudioDeviceRef>& current) {
    // Compared while heldUID still names the earlier device: going from one held device to another
    // must not replace the remembered microphone with the app's own choice.
    const bool remember = current && current->uid != device.uid && current->uid != heldUID && canGoBack(current->name);
    if (remember) realMicUID = current->uid;
    heldUID = device.uid;
}

void MicHandover::willHandToIPhone(const std::optional<AudioDeviceRef>& current) {
    if (current && current->uid != heldUID && canGoBack(current->name)) realMicUID = current->uid;
    heldUID.reset();
}

std::optional<AudioDeviceRef> MicHandover::remembered(const std::vector<AudioDeviceRef>& inputs) const {
    if (!realMicUID) return std::nullopt;
    for (const auto& d : inputs) {
        if (d.uid == *realMicUID) return d;
    }
    return std::nullopt;
}

// A built-in name wins at once, otherwise the first acceptable input does: "USB Mic" then
// "Built-in Audio" gives the second, "USB Mic" alone gives itself.
std::optional<AudioDeviceRef> MicHandover::bestRealMic(const std::vector<AudioDeviceRef>& inputs) {
    std::optional<AudioDeviceRef> first;
    for (const auto& d : inputs) {
        const std::string name = audioname::lower(d.name);
        if (neverGoBack(name) || notARealMic(name)) continue;
        if (audioname::containsAny(name, {"macbook", "imac", "built-in"})) return d;
        if (!first) first = d;
    }
    return first;
}

std::optional<std::string> MicHandover::phoneStopped(const std::optional<AudioDeviceRef>& current,
                                                     const std::vector<AudioDeviceRef>& inputs) {
    if (!heldUID) return std::nullopt;
    // The held device went away (our source is removed while the app quits
    // or restarts): the server moved the default, not the user. Nothing
    // moves and the real microphone stays remembered for when it is back.
    const bool heldListed = std::any_of(inputs.begin(), inputs.end(), [&](const AudioDeviceRef& d) { return d.uid == *heldUID; });
    if (!heldListed) return std::nullopt;
    if (current && current->uid == *heldUID) {
        if (auto r = remembered(inputs)) {
            // r is a copy, so its UID outlives the clearing.
            clear();
            return r->uid;
        }
        if (auto b = bestRealMic(inputs)) {
            clear();
            return b->uid;
        }
        // A remembered microphone that is only unplugged stays remembered.
        if (!realMicUID) clear();
        return std::nullopt;
    }
    // The default is no longer the held device, so that choice stands and the handover is
    // forgotten.
    clear();
    return std::nullopt;
}

std::optional<std::string> MicHandover::leaveOwnMic(const std::vector<AudioDeviceRef>& inputs,
                                                    const std::optional<std::string>& systemMicUID) {
    std::optional<std::string> uid;
    if (auto r = remembered(inputs)) {
        uid = r->uid;
    } else if (auto s = std::find_if(inputs.begin(), inputs.end(),
                                     [&](const AudioDeviceRef& d) { return systemMicUID && d.uid == *systemMicUID; });
               s != inputs.end() && canGoBack(s->name)) {
        uid = s->uid;
    } else if (auto b = bestRealMic(inputs)) {
        uid = b->uid;
    }
    // With no candidate both fields stay, so a later call can still find the remembered
    // microphone.
    if (uid) clear();
    return uid;
}

std::optional<std::string> MicHandover::restore(const std::vector<AudioDeviceRef>& inputs) {
    auto r = remembered(inputs);
    if (!r) return std::nullopt;
    clear();
    return r->uid;
}

}  // namespace mirola
