#pragma once
// The app side of the multi-camera Vantry: one object on the main thread,
// made at launch and kept for the process's life. Every 0.25 s it reads the
// phones sending pictures, the talking phones, the cable and the microphone
// road, brings the scene control in step, hands the program scene to the
// camera pipeline, sets the lip-sync picture hold, drives the computer's own
// camera, tells the command server whose cameras are off and publishes what
// the Vantry window shows. It carries the window's actions into the scene and
// the microphone road, keeps the saved scene, runs auto switching on a 0.1 s
// timer and pops the window up when the multi-camera program starts.
//
// Readers (the window, the take recorder) call the getters on the main
// thread and register with `observers` to hear of changes.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Vantry/VantryControl.h"
#include "Platform/Capture/CaptureDevices.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Sources/Vantry/ComputerCameraController.h"
#include "Sources/Vantry/Observers.h"
#include "Sources/Vantry/VantryFeed.h"

namespace mirola {

class AudioBridge;
class Defaults;
class PairingDesk;

struct CameraChoice {
    std::string id;  // the camera's unique id
    std::string name;
    bool selected = false;  // the camera in use
    bool shown = false;     // among the cameras offered
    bool operator==(const CameraChoice&) const = default;
};

// One device tile of the window.
struct VantryDevice {
    std::string id;
    std::string name;
    std::string route;  // "Wi-Fi", "Cable", or empty for the computer's camera
    bool cameraOn = true;
    bool micOn = true;
    float level = 0;     // 0...1
    double delayMs = 0;
    bool autoDelay = true;
    bool isComputer = false;
    std::optional<std::string> line;
    std::vector<CameraChoice> choices;
    bool operator==(const VantryDevice&) const = default;
};

// Pops the window up once per start of the multi-camera program.
struct VantryPopUp {
    bool wasActive = false;
    bool shouldOpen(bool vantryActive, bool windowOpen) {
        const bool open = vantryActive && !windowOpen && !wasActive;
        wasActive = vantryActive;
        return open;
    }
};

class VantryModel : public std::enable_shared_from_this<VantryModel> {
    struct Pass {};

public:
    static constexpr double pollInterval = 0.25;
    static constexpr double autoInterval = 0.1;
    static constexpr double recentSoundFor = 3.0;
    static constexpr double maxManualDelayMs = 300;
    static constexpr std::string_view computerName = "This computer";

    struct Environment {
        std::shared_ptr<Queue> main;
        std::shared_ptr<CameraPipeline> pipeline;
        // The microphone hub once it runs; none before (or without one).
        std::function<AudioBridge*()> hub;
        PairingDesk* desk = nullptr;
        Defaults* defaults = nullptr;  // the standard store when none
        std::function<USBBridge::Status()> cableStatus;            // idle when none
        std::function<void(std::set<std::string>)> setCameraOff;   // the command server's
        std::function<std::string(const std::string&)> invite;    // code -> invite link
        std::function<bool()> micInUse;                            // MicDriverUse when none
        std::function<double()> lastSound;                         // MicSending (wall time) when none
        ClockFn wall;                                              // wall clock when none
        ClockFn uptime;                                            // system uptime when none
        // The computer's own cameras; none: no computer camera at all.
        std::shared_ptr<CaptureSystem> cameras;
        std::shared_ptr<SerialQueue> cameraQueue;  // the capture's; a new one when none
        std::shared_ptr<Queue> feedQueue;          // the picture feed's; a new one when none
        ClockFn cameraClock;                       // camera clock when none
    };

    static std::shared_ptr<VantryModel> create(Environment environment);
    VantryModel(Pass, Environment environment);
    ~VantryModel();

    // Once, after the command server is up; later calls do nothing.
    void start();
    // The poll stopped: nothing connected, nothing shown, nothing recorded;
    // it starts again on the first picture, datagram, request, cable or
    // camera (see ActivityBell), or the window opening.
    bool parked() const { return parked_; }

    // Published values.
    const VantryScene& scene() const { return scene_; }
    const std::vector<VantryDevice>& devices() const { return devices_; }
    const std::vector<std::string>& seated() const { return seated_; }
    bool vantryActive() const { return vantryActive_; }
    const std::string& pairingCode() const { return pairingCode_; }
    const std::string& invite() const { return invite_; }
    bool autoOn() const { return autoOn_; }
    bool windowKey() const { return windowKey_; }
    Observers observers;

    // The window's picture objects and the feed that fills them.
    const std::shared_ptr<VantryProgramPicture>& program() const { return program_; }
    const std::shared_ptr<VantryTilePictures>& tiles() const { return tiles_; }
    VantryFeed& feed();

    VantryControl& control() { return control_; }
    const VantryControl& control() const { return control_; }
    ComputerCameraController* computer() const { return computer_.get(); }
    const std::set<std::string>& micsOff() const { return micsOff_; }
    const std::map<std::string, double>& manualDelays() const { return manualDelays_; }
    int64_t computerPhones() const { return computerPhones_; }

    // Set by the window and the application.
    void setOnPopUp(std::function<void()> action) { onPopUp_ = std::move(action); }
    // The invite link of a code, as the panel's pairing QR code carries it.
    void setInvite(std::function<std::string(const std::string&)> invite) { env_.invite = std::move(invite); }
    bool windowOpen() const { return windowOpen_; }
    // The window opened or closed: starts or stops the picture feed.
    void setWindowOpen(bool open);
    void setWindowKey(bool key);
    // A take that records cameras watches the computer's camera like a
    // camera client does, so its copy gets pictures with no window open.
    void setRecordingCameras(bool on);
    bool recordingCameras() const { return recordingCameras_; }

    // Window actions.
    void tap(const std::string& id);
    void cut(int64_t number);
    void setCamera(const std::string& id, bool on);
    void setMic(const std::string& id, bool on);
    void setAutoDelay(const std::string& id, bool automatic);
    void setDelay(const std::string& id, double ms);
    bool canRemove(const std::string& id) const;
    bool hasBigSpot() const;

    // Steps, also run by the window and the remote desk after their edits.
    void apply();
    void syncAuto();
    void poll();

    // The picture hold target of a poll, seconds.
    static double holdTarget(bool recentSound, int ringDelaySamples);

private:
    bool soundIsRecent() const;
    // After a poll: stop while it finds nothing that can change without
    // word from outside, else keep the beat.
    void keepPolling(bool quiet);
    void wakeUp();
    void pollComputer(int64_t phones);
    void feedAuto();
    void refreshDevices();
    void watchFeed();
    VantryDevice computerTile() const;
    Defaults& defaults() const;
    AudioBridge* hub() const { return env_.hub ? env_.hub() : nullptr; }
    template <typename T>
    void publish(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        observers.notify();
    }

    Environment env_;
    VantryScene scene_;
    std::vector<VantryDevice> devices_;
    std::vector<std::string> seated_;
    bool vantryActive_ = false;
    std::string pairingCode_;
    std::string invite_;
    bool autoOn_ = false;
    bool windowKey_ = false;

    std::shared_ptr<VantryProgramPicture> program_ = std::make_shared<VantryProgramPicture>();
    std::shared_ptr<VantryTilePictures> tiles_ = std::make_shared<VantryTilePictures>();
    VantryControl control_;
    std::shared_ptr<ComputerCameraController> computer_;
    std::set<std::string> micsOff_;
    std::map<std::string, double> manualDelays_;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<Signal> wake_;  // rung by the activity bell
    bool parked_ = false;
    std::shared_ptr<TimerSource> autoTimer_;
    int64_t computerPhones_ = 0;
    std::optional<std::set<std::string>> toldCamerasOff_;
    std::optional<std::string> saved_;
    std::shared_ptr<VantryFeed> feed_;
    VantryPopUp popUp_;
    std::function<void()> onPopUp_;
    bool windowOpen_ = false;
    bool recordingCameras_ = false;
};

}  // namespace mirola
