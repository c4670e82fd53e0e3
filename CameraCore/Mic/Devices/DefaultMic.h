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
    // Refused (false, nothing asked) once the quit has begun.
    bool hold(const AudioInputDevice& device);
    // The default input as just read: its id, and whether a new client read
    // it (else it is the app's own view, which may be behind).
    struct DefaultRead {
        std::optional<uint32_t> id;
        bool fresh = false;
    };
    // The same, the default input just read as `read`. Asked of the server
    // unless a new client read `device` as the default already. With
    // keepRemembered, a microphone remembered already stays so: the hold is asked again after the server moved the default on its
    // own, and what it moved to is nobody's microphone from before. Where
    // the server did not take it, `why` says what stood in the way.
    bool hold(const AudioInputDevice& device, DefaultRead current, bool keepRemembered = false,
              std::string* why = nullptr);
    // Makes the phone's own microphone the default (also when it is the
    // default already); nothing is held after it. The default it takes over
    // is remembered when it is a real microphone, as read afresh; read as
    // nothing, or ours already, what was remembered stays. Refused once the
    // quit has begun.
    bool handToIPhone(const AudioInputDevice& device);
    // After the phone stopped: back to the remembered or best real microphone.
    // A default that cannot be read now (the server names none, as
    // PipeWire's does while its session manager is away, or only the app's
    // own view answers and that is not the held one) decides nothing: what
    // is held and remembered stays, for a later try (giveBackWaits). An
    // ask for the default under way on another thread is waited for first.
    MicRestore giveBack();
    // The last give-back found the default unreadable and owes another try
    // once the server can be read.
    bool giveBackWaits() const;
    // A phone that was sending has gone: our own microphone (or the device
    // held for the phone) as the default goes back to the microphone from
    // before, whoever made it the default (the hub's hold, `mirola --use`,
    // the menu's switch, auto-connect); another input as the default is
    // somebody's choice and stays. On PulseAudio or PipeWire the phone's
    // microphone stays when the phone goes, silent: nothing else moves the
    // default off it.
    MicRestore phoneGone();
    // Back to the remembered real microphone.
    MicRestore restore();

    // At start, before this run's own microphone is published: notes the
    // default input then (the system's microphone). From now until a phone
    // first sends (or a hold, or the phone handed the default), giveBack
    // also moves the default off our own microphone when it finds it there
    // with nothing held and it is not anybody's choice: before this run
    // published its own, an earlier run's left behind; after, only the
    // server's own doing (a default it kept from an earlier run), as
    // serverPick tells. Any other move onto our microphone is a choice (the
    // user's, the app's own commands) and stays, from the first moment.
    void noteStartDefault();
    // Our own microphone was published (again). Until the server's pick is
    // told, our microphone as the default is left as it is.
    void ownMicPublished();
    // What the server does with the default as our microphone appears:
    // made gives back what it did and ends the start's look; coming gives
    // back what it did and what it does later; none ends the look. Any
    // thread; made and coming read the sound server, none only notes it.
    void serverPick(ServerPick pick);
    // Returns once what the server told before now has reached serverPick
    // (a choice it tells on a way of its own, which may come later than the
    // default that choice brought); asked before our microphone as the
    // default is given back as the server's own doing. Never on the thread
    // that tells serverPick. True once caught up; false when the server did
    // not answer in time.
    void setServerCatchUp(std::function<bool()> catchUp);
    // The default input is being chosen through the app's own commands
    // (`mirola --mic`, the menu): whatever it becomes stands, ours too.
    void noteChoice();

    // What the server tells of the default input a user chose, apart from
    // what it makes the default on its own (PipeWire's session manager
    // keeps the two apart: a default device that comes back, or the one it
    // kept, is its own doing). `chosen`: the device (UID) a user's latest
    // choice named since the server's defaults were last read ("" for
    // none); none: the server tells no choices (PulseAudio), and every
    // default somebody made is a choice. Any thread.
    void userChoice(std::optional<std::string> chosen);
    // Whether `uid` as the default input is a user's choice, as far as the
    // server tells: where it tells choices, only the one a user's latest
    // choice named (what it told before now is heard first); elsewhere,
    // any. None when the server's word could not be heard now: that moment
    // decides nothing. Never on the thread that tells userChoice.
    std::optional<bool> userChose(const std::string& uid);
    // How many times userChoice was told: a told choice brings a move of
    // the default a moment later. Any thread.
    uint64_t choicesTold() const;

    // The quit has begun: no hold is taken and nothing is handed to the
    // phone from now on (the way out gives the microphone back). Any thread.
    void quitBegan();
    bool quitting() const;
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
    // The default input as the server has it now (read afresh).
    std::optional<AudioDeviceRef> currentRef(const std::vector<AudioInputDevice>& inputs) const;
    std::optional<AudioDeviceRef> refOf(std::optional<uint32_t> id, const std::vector<AudioInputDevice>& inputs) const;
    struct InputsNow {
        std::vector<AudioInputDevice> inputs;
        std::optional<AudioDeviceRef> current;
        bool fresh = false;  // every read of the default was a new client's
    };
    // The inputs and the default among them as of one moment.
    InputsNow inputsNow() const;
    // What the defaults hold now: another process (`mirola --use`,
    // `--revert`) may have changed it since.
    void reloadLocked();
    void storeLocked();
    MicRestore leaveOwnMicIf(bool startCheck);
    bool startLookOnLocked() const;
    // The start's look still on once the server's word has caught up.
    bool startLookStands();
    MicRestore move(const std::optional<std::string>& uid, const std::vector<AudioInputDevice>& inputs,
                    const MicHandover& before);
    // Whether `now` can be decided on: a default read, and afresh unless the
    // call moves off it anyway (movesOffIt: the held one, or ours). Says
    // once when it cannot.
    bool readable(const InputsNow& now, bool movesOffIt);
    // A give-back decided: nothing more is owed, and the next wait is said.
    void settledLocked();

    const AudioHAL hal_;
    Defaults& defaults_;
    mutable std::mutex lock_;
    // Held by an ask to make a device the default (hold, handToIPhone) from
    // its look at the quit to the server's answer; taken before lock_.
    std::mutex asking_;
    MicHandover handover_;
    bool sending_ = false;
    std::optional<std::string> systemMicUID_;  // the default at start, when real
    bool startCheck_ = false;                  // see noteStartDefault
    bool published_ = false;                   // our microphone was published since the start
    bool serverOwn_ = false;                   // our microphone as the default is the server's doing
    std::function<bool()> serverCatchUp_;
    std::optional<std::string> userChoice_;  // see userChoice
    uint64_t choicesTold_ = 0;
    bool quitting_ = false;
    // The last give-back found the default unreadable, or the server did not
    // take the microphone back: another try is owed. What was said of it.
    bool waitsForServer_ = false;
    bool saidUnreadable_ = false, saidRefused_ = false;
    std::function<void(bool)> sendingListener_;
    std::vector<std::function<void()>> holdListeners_;
};

std::vector<AudioDeviceRef> refsOf(const std::vector<AudioInputDevice>& devices);

}  // namespace mirola
