#pragma once
// The services the host starts, each through its own API.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Sources/AppCore/AppHost.h"
#include "Sources/AppCore/LaunchAtLogin.h"

namespace mirola {

class CallAudio;

class HostServices final : public AppServices, public CommandLineDevices {
public:
    struct Options {
        std::filesystem::path executable;          // this program, for the login item
        std::filesystem::path cameraExecutable;    // the camera extension to install
        std::string version;                       // offered extension version
    };

    explicit HostServices(Options options);
    ~HostServices() override;

    // Where the camera extension is looked for: $MIROLA_CAMERA_EXECUTABLE,
    // else "mirola-camera" beside this program, else in the build tree's
    // CameraExtension folder beside ours.
    static std::filesystem::path findCameraExecutable(const std::filesystem::path& executable);

    // AppServices
    void startCameraPipeline(uint16_t framePort, std::function<ActivationSnapshot()> activation) override;
    void startVantry(std::function<void()> onPopUp) override;
    void startLinkManager(std::function<void()> onChange) override;
    void startCommandServer(uint16_t port) override;
    void startVantryPolling() override;
    void startMicHub(uint16_t port) override;
    void startCableBridge() override;
    void startCallAudio() override;
    CameraInstaller& cameraInstaller() override;
    std::shared_ptr<VantryModel> vantryModel() override;
    std::shared_ptr<VantryRecorder> vantryRecorder() override;
    bool hasTake() override;
    bool hasDelivery() override;
    void stopTake() override;
    void finishForQuit(std::function<void()> done) override;
    bool recorderBusy() override;
    void retireRing() override;
    void spendServerCallsWithin(double seconds) override;
    void quitBegan() override;
    void giveBackMic() override;
    void retireMicSource() override;
    void stopServices() override;
    std::shared_ptr<Queue> menuQueue() override;
    MenuInputs menuInputs() override;
    bool useIPhone() override;
    RestoreResult restoreMic() override;
    void selectMic(const std::string& uid) override;
    void toggleAutoConnect() override;
    void runLinkOnChange() override;
    void setLoginItem(bool on) override;
    bool loginItemEnabled() override;
    void installMic() override;
    void removeMic() override;
    void forgetPhones() override;
    void requestMount(CameraOrientation orientation) override;
    void refreshMounts() override;
    MicDriverStatus micDriverStatus() override;
    void installMicIfNeeded() override;
    std::shared_ptr<void> watchMicPhase(std::function<void(const MicInstallPhase&)> f) override;
    void watchStatusInputs(std::function<void()> changed) override;

    // The phone-mount memory lives with the panel; the app hands it in.
    struct MountHooks {
        std::function<void(CameraOrientation)> request;
        std::function<void()> refresh;
    };
    void setMountHooks(MountHooks hooks) { mounts_ = std::move(hooks); }
    // The app's presence lives with its windows; the camera installer goes
    // regular around its requests and back by the windows' rule.
    struct PresenceHooks {
        std::function<void(bool regular)> setRegular;
        std::function<bool()> titledWindowVisible;
    };
    void setPresenceHooks(PresenceHooks hooks) { presence_ = std::move(hooks); }

    // CommandLineDevices
    std::string statusJSON() override;
    std::vector<DeviceEntry> cameras() override;
    std::vector<DeviceEntry> inputs() override;
    std::optional<uint32_t> defaultInputID() override;
    bool setDefaultInput(uint32_t id) override;
    bool setDefaultCamera(uint32_t id) override;

private:
    std::shared_ptr<CallAudio> callAudio();
    // Ends the queues whose work moves the default input, before the way out
    // gives it back.
    void stopMovingTheDefault();
    // The hub's setup, handed over before anything can reach the hub (the
    // command server, whose phones may ask for it before it starts); once.
    void prepareMicHub();
    // Where the microphone plug-in is installed (its bundle).
    std::filesystem::path micBundle() const;

    struct State;
    const Options options_;
    LaunchAtLogin login_;
    MountHooks mounts_;
    PresenceHooks presence_;
    std::unique_ptr<State> state_;
};

}  // namespace mirola
