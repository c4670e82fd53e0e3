#pragma once
// Keeper of the system default input: makes the call microphone (or the
// phone's own microphone) the default while the phone sends, and gives the
// user's real microphone back afterwards, remembering it across launches.
// Usable from any thread; the lock is never held while devices are read or
// changed.
#include <functional>
#include <mutex>

#include "CameraCore/Mic/Devices/MicHandover.h"
#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

class Defaults;

// What giving back or restoring did, so no caller reports success for nothing.
enum class MicRestore { moved, nothingToRestore, failed };
const char* describe(MicRestore outcome);

class DefaultMic {
public:
    static DefaultMic& shared();  // the process's sound system and user defaults

    DefaultMic(AudioHAL hal, Defaults& defaults);

    // Makes device the default input, remembering the real microphone.
    bool hold(const AudioInputDevice& device);
    // Makes the phone's own microphone the default; nothing is held after it.
    bool handToIPhone(const AudioInputDevice& device);
    // After the phone stopped: back to the remembered or best real microphone.
    MicRestore giveBack();
    // Back to the remembered real microphone.
    MicRestore restore();

    bool sending() const;
    void setSending(bool sending);  // a phone's sound is arriving
    // Called with the new value, on the caller's thread of setSending, each
    // time it changes; one listener, replaced by the next.
    void setSendingListener(std::function<void(bool)> listener);
    // Called (on the caller's thread of hold) each time a device is taken
    // and remembered for giving back; listeners are never removed.
    void addHoldListener(std::function<void()> listener);
    MicHandover handover() const;
    const AudioHAL& hal() const { return hal_; }
    Defaults& defaults() const { return defaults_; }

private:
    std::optional<AudioDeviceRef> currentRef(const std::vector<AudioInputDevice>& inputs) const;
    void storeLocked();
    MicRestore move(const std::optional<std::string>& uid, const std::vector<AudioInputDevice>& inputs,
                    const MicHandover& before);

    const AudioHAL hal_;
    Defaults& defaults_;
    mutable std::mutex lock_;
    MicHandover handover_;
    bool sending_ = false;
    std::function<void(bool)> sendingListener_;
    std::vector<std::function<void()>> holdListeners_;
};

std::vector<AudioDeviceRef> refsOf(const std::vector<AudioInputDevice>& devices);

}  // namespace mirola
