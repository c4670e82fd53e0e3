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
#include "Platform/Clock/Clock.h"

namespace mirola {

class Defaults;

// What giving back or restoring did, so no caller reports success for nothing.
enum class MicRestore { moved, nothingToRestore, failed };
const char* describe(MicRestore outcome);

class DefaultMic {
public:
    // How long after our own microphone is first published a server's move
    // of the default onto it counts as its own doing (it remembers a
    // default that went away and brings it back with it); a move later is
    // somebody's choice.
    static constexpr double settleSeconds = 3.0;

    static DefaultMic& shared();  // the process's sound system and user defaults

    DefaultMic(AudioHAL hal, Defaults& defaults, ClockFn clock = clocks::monotonic());

    // Makes device the default input, remembering the real microphone.
    bool hold(const AudioInputDevice& device);
    // Makes the phone's own microphone the default; nothing is held after it.
    bool handToIPhone(const AudioInputDevice& device);
    // After the phone stopped: back to the remembered or best real microphone.
    MicRestore giveBack();
    // Back to the remembered real microphone.
    MicRestore restore();

    // At start, before this run's own microphone is published: notes the
    // default input then (the system's microphone). From now until a phone
    // first sends, and no longer than settleSeconds after our microphone is
    // first published, giveBack also moves the default off our own
    // microphone when it finds it there with nothing held: the sound server
    // handed it back on its own, or an earlier run left it. Once that time
    // is over, our microphone as the default is the user's choice and stays.
    void noteStartDefault();
    // Our own microphone was published (again).
    void ownMicPublished();
    // When our own microphone is the default and nothing is held: to the
    // remembered, the system's or the best real microphone. At quit, before
    // our microphone goes, so the server does not keep it as its default.
    MicRestore leaveOwnMic();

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
    MicRestore leaveOwnMicIf(bool startCheck);
    MicRestore move(const std::optional<std::string>& uid, const std::vector<AudioInputDevice>& inputs,
                    const MicHandover& before);

    const AudioHAL hal_;
    Defaults& defaults_;
    mutable std::mutex lock_;
    MicHandover handover_;
    bool sending_ = false;
    const ClockFn clock_;
    std::optional<std::string> systemMicUID_;  // the default at start, when real
    bool startCheck_ = false;                  // see noteStartDefault
    std::optional<double> settleUntil_;        // set once our microphone is published
    std::function<void(bool)> sendingListener_;
    std::vector<std::function<void()>> holdListeners_;
};

std::vector<AudioDeviceRef> refsOf(const std::vector<AudioInputDevice>& devices);

}  // namespace mirola
