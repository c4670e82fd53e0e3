#pragma once
// The computer's own camera as the multi-camera device "this-computer": the
// list of usable cameras and the user's choices, the one capture session,
// its state and the line its tile shows. Main thread; the Vantry model calls
// update() on every poll.
//
// Access on this system is the camera node's permissions: opening it is the
// grant, EACCES is a refusal (the tile points to the "video" group), EBUSY
// means another program holds the camera.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Vantry/ComputerCamera.h"
#include "Platform/Capture/CaptureDevices.h"
#include "Sources/Vantry/ComputerCameraSession.h"

namespace mirola {

class Defaults;

class ComputerCameraController : public std::enable_shared_from_this<ComputerCameraController> {
    struct Pass {};

public:
    struct Environment {
        std::shared_ptr<CaptureSystem> system;
        Defaults* defaults = nullptr;          // the standard store when none
        std::shared_ptr<Queue> main;           // where the session's word arrives
        std::shared_ptr<SerialQueue> queue;    // the session's; a new one when none
        ClockFn clock;                         // camera clock when none
        // Session queue: a held picture is due; the capture stopped.
        std::function<void(PixelBufferRef, double)> deliver;
        std::function<void()> clear;
    };

    static std::shared_ptr<ComputerCameraController> create(Environment environment);
    ComputerCameraController(Pass, Environment environment);
    ~ComputerCameraController();

    static ComputerCamera::Description describe(const CaptureDeviceInfo& info);

    void refreshCameras();
    void setShown(const std::string& uniqueID, bool shown);
    void choose(const std::string& uniqueID);
    void update(int64_t phonesConnected, bool appUsesCamera, bool vantryOpen, double holdTargetMs);
    std::optional<std::string> line(int64_t phonesConnected) const;

    bool settingOn() const { return settingOn_; }
    // The model stores the setting; this only changes what the controller does.
    void setSettingOn(bool on) { settingOn_ = on; }
    HostCameraState state() const { return state_; }
    const std::vector<ComputerCamera::Description>& listed() const { return listed_; }
    const std::vector<ComputerCamera::Description>& cameras() const { return cameras_; }
    const std::optional<ComputerCamera::Description>& chosen() const { return chosen_; }
    const std::map<std::string, bool>& choices() const { return choices_; }
    bool running() const { return running_; }
    bool interrupted() const { return interrupted_; }
    bool failed() const { return failed_; }
    double holdMs() const { return capture_->holdMs(); }
    const std::shared_ptr<ComputerCameraSession>& session() const { return capture_; }

private:
    void stopCapture();
    Defaults& defaults() const;

    Environment env_;
    bool settingOn_ = true;
    std::vector<ComputerCamera::Description> listed_;
    std::vector<ComputerCamera::Description> cameras_;
    std::map<std::string, bool> choices_;
    std::optional<ComputerCamera::Description> chosen_;
    HostCameraState state_ = HostCameraState::paused;
    bool running_ = false;
    std::shared_ptr<ComputerCameraSession> capture_;
    bool interrupted_ = false;
    bool failed_ = false;
};

}  // namespace mirola
