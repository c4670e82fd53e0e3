#pragma once
// Which real microphone to give the default input back to, and which device
// this app made the default: the rules only, no device access. Both fields
// are kept in the user defaults so a later run can still give back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

// A microphone named by UID and name.
struct AudioDeviceRef {
    std::string uid;
    std::string name;
    friend bool operator==(const AudioDeviceRef&, const AudioDeviceRef&) = default;
};

struct MicHandover {
    std::optional<std::string> realMicUID;  // the user's real microphone
    std::optional<std::string> heldUID;     // the device this app made the default

    friend bool operator==(const MicHandover&, const MicHandover&) = default;

    // Lower-cased name contains none of the phone, product or loopback words
    // that must never be handed back to.
    static bool canGoBack(std::string_view name);

    void willHold(const AudioDeviceRef& device, const std::optional<AudioDeviceRef>& current);
    void willHandToIPhone(const std::optional<AudioDeviceRef>& current);
    std::optional<AudioDeviceRef> remembered(const std::vector<AudioDeviceRef>& inputs) const;
    // A real, preferably built-in microphone among the inputs.
    static std::optional<AudioDeviceRef> bestRealMic(const std::vector<AudioDeviceRef>& inputs);
    // The UID to move the default input to after the phone stopped, if any.
    std::optional<std::string> phoneStopped(const std::optional<AudioDeviceRef>& current,
                                            const std::vector<AudioDeviceRef>& inputs);
    std::optional<std::string> restore(const std::vector<AudioDeviceRef>& inputs);
    // The default input is this app's own microphone while nothing is held
    // (the sound server gave it back to us on its own): the remembered
    // microphone, else the system's microphone from before (when it may be
    // gone back to), else the best real one. Clears both fields when one is
    // found.
    std::optional<std::string> leaveOwnMic(const std::vector<AudioDeviceRef>& inputs,
                                           const std::optional<std::string>& systemMicUID);

private:
    void clear() { realMicUID.reset(), heldUID.reset(); }
};

}  // namespace mirola
