#pragma once
// Switches the system default camera and microphone to the iPhone devices
// the system itself presents (names containing "iPhone") and back; with
// auto-connect on, follows those devices appearing and disappearing on a
// 2.5 s tick. Where the cameras and the sound system announce their changes,
// the tick runs on those announcements instead while no iPhone is present.
// Also writes the device report of the command line's --status.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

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
    virtual std::optional<Camera> iphoneCamera() const = 0;  // not Desk View
    // The app's own camera, which shows the phone: "Mirola Camera".
    virtual std::optional<Camera> ownCamera() const { return std::nullopt; }
    virtual std::string defaultName() const = 0;             // "none" when there is none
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

    // queue: where the tick runs (the main queue in the app).
    static std::shared_ptr<LinkManager> create(std::shared_ptr<Queue> queue, DefaultMic& mic,
                                               std::shared_ptr<const LinkCameras> cameras, Defaults& defaults);
    LinkManager(Pass, std::shared_ptr<Queue> queue, DefaultMic& mic, std::shared_ptr<const LinkCameras> cameras,
                Defaults& defaults);
    ~LinkManager();

    void start();  // once per process
    // Makes the phone's microphone and camera the defaults: on this desktop
    // the app's own "Mirola Mic" and "Mirola Camera", else the devices a
    // phone presents to the system itself (names with "iPhone"). True when
    // each asked for is there and is the default now.
    bool useIPhone(bool includeMic, bool includeCamera);
    bool autoConnect() const;
    bool micIsIPhone() const;
    std::string statusJSON() const;
    void setOnChange(std::function<void()> onChange);
    void tick();
    // Queue: true while the tick waits for announced changes instead of the clock.
    bool waitsForChanges() const { return timer_ && !timer_->isArmed(); }

private:
    bool iphonePresent() const;
    std::optional<AudioInputDevice> phoneInput() const;
    std::optional<LinkCameras::Camera> phoneCamera() const;
    std::string defaultInputName() const;
    void changed();
    void watchChanges();
    void rearm();

    const std::shared_ptr<Queue> queue_;
    DefaultMic& mic_;
    const std::shared_ptr<const LinkCameras> cameras_;
    Defaults& defaults_;
    mutable std::mutex lock_;
    std::function<void()> onChange_;
    bool lastPresent_ = false;
    bool started_ = false;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<Signal> wake_;
    bool watching_ = false;  // queue only
    uint64_t soundToken_ = 0;
};

}  // namespace mirola
