#pragma once
// Switches the default camera and microphone to the phone's own devices
// (PhoneDevices.h: the app's "Mirola Camera" and "Mirola Mic") and back, and
// judges whether the phone is there and in use. It looks on a 2.5 s tick
// while a phone sends, and again the moment the phone would count as gone:
// with auto-connect on, a phone that comes is switched to; a phone that went
// gives the microphone from before back, however ours became the default
// (ours stays, silent, as the phone goes). While none sends, the tick waits
// for a phone's arrival or an announced device change instead (the clock
// runs where changes go unannounced). The app tells
// whether a phone sends through the user defaults, where a command-line run
// beside it reads it. Also writes the device report of the command line's
// --status.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class ActivityBell;
class DefaultMic;
class Defaults;

// The cameras as the link manager needs them; the app hands in the camera
// device list (LinkCamerasOnCameraHAL.h), tests a list of their own.
class LinkCameras {
public:
    struct Camera {
        uint32_t id = 0;
        std::string name, uid;
    };
    virtual ~LinkCameras() = default;
    virtual std::vector<Camera> all() const = 0;
    // The phone's camera as this desktop has it: the app's own "Mirola Camera".
    virtual std::optional<Camera> phoneCamera() const = 0;
    virtual std::string defaultName() const = 0;  // "none" when there is none
    virtual bool setDefault(uint32_t id) const = 0;
    // Runs `changed` on `queue` whenever the list or the default camera may
    // have changed, for as long as these cameras live; false when they
    // cannot tell.
    virtual bool watch(std::shared_ptr<Queue> /*queue*/, std::function<void()> /*changed*/) const { return false; }
};

class LinkManager : public std::enable_shared_from_this<LinkManager> {
    struct Pass {};

public:
    static constexpr double tickInterval = 2.5;
    // How long after a phone's time ran out it is looked at: a clock a hair
    // apart from the phone's never finds it still there.
    static constexpr double goneLookAfter = 0.01;
    // Where the app tells whether a phone sends (a Bool in the user defaults).
    static constexpr const char* phoneSendingKey = "phoneSending";

    // Whether the phone's devices stand for a phone now.
    struct Presence {
        bool camera = false;
        bool mic = false;
        bool any() const { return camera || mic; }
    };

    // queue: where the tick runs; in the app a queue of its own, where the
    // menu reads the presence and takes its actions too, since all of it
    // may wait on the sound server and the camera bus.
    static std::shared_ptr<LinkManager> create(std::shared_ptr<Queue> queue, DefaultMic& mic,
                                               std::shared_ptr<const LinkCameras> cameras, Defaults& defaults);
    LinkManager(Pass, std::shared_ptr<Queue> queue, DefaultMic& mic, std::shared_ptr<const LinkCameras> cameras,
                Defaults& defaults);
    ~LinkManager();

    // Whether a paired phone sends now: how long it still counts as sending
    // if nothing more comes (PhoneDevices::sendingFor; infinity where that
    // is not known), none when none sends; unset, no phone is known to send.
    // Set before start (a look of the menu's may come before it).
    // arrivals, when given, rings as a phone starts to send: the tick, which
    // then tells the answer to the user defaults, waits for it while none does.
    // It must outlive this manager.
    using SendingFor = std::function<std::optional<double>()>;
    void setPhoneSending(SendingFor sending, ActivityBell* arrivals = nullptr);
    // What the app last told of a phone sending (a process beside it reads it).
    static bool toldSending(const Defaults& defaults);

    void start();  // once per process; the app's, which tells the defaults
    // Makes the phone's microphone and camera the defaults: "Mirola Mic" and
    // "Mirola Camera", whether or not a phone sends. True when each asked for
    // is there and is the default now.
    bool useIPhone(bool includeMic, bool includeCamera);
    bool autoConnect() const;
    Presence presence() const;
    // The default input is the phone's microphone; the default camera its camera.
    bool micIsIPhone() const;
    bool cameraIsIPhone() const;
    // Both: the phone is in use.
    bool inUse() const { return micIsIPhone() && cameraIsIPhone(); }
    std::string statusJSON() const;
    void setOnChange(std::function<void()> onChange);
    void tick();
    // Queue: true while the tick waits for announced changes instead of the clock.
    bool waitsForChanges() const { return timer_ && !timer_->isArmed(); }

private:
    bool phoneSends() const;
    std::optional<double> sendingFor() const;
    // Looks again when the phone that sends would count as gone.
    void lookWhenGone(std::optional<double> sendingFor);
    void lookIfGone();
    Presence presence(bool sending) const;
    std::optional<AudioInputDevice> phoneInput() const;
    std::string defaultInputName() const;
    // Present and not in use: a loopback or another phone app's microphone
    // as the default input is taken back, unless it is the call microphone
    // the microphone hub holds.
    bool takesBackInput() const;
    void tell(bool sending);
    void changed();
    void watchChanges();
    void rearm(bool sending);

    const std::shared_ptr<Queue> queue_;
    DefaultMic& mic_;
    const std::shared_ptr<const LinkCameras> cameras_;
    Defaults& defaults_;
    mutable std::mutex lock_;
    std::function<void()> onChange_;
    std::shared_ptr<const SendingFor> sending_;  // under lock_
    ActivityBell* arrivals_ = nullptr;
    std::optional<bool> told_;  // queue only
    bool wasSending_ = false;   // queue only: a phone sent at the last tick
    bool lastPresent_ = false;
    bool started_ = false;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<TimerSource> goneLook_;
    std::shared_ptr<Signal> wake_;
    bool watching_ = false;  // queue only
    uint64_t soundToken_ = 0;
};

}  // namespace mirola
