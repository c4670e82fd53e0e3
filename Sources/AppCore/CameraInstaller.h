#pragma once
// Asks the extension manager to activate, deactivate or describe the camera
// extension, answers its questions, and turns what happens into one
// ActivationSnapshot that the pipeline, the menu and the panel read. Its care
// is the replacement of an installed extension: it counts the cameras'
// watchers and postpones a replacement while anybody watches.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Queue.h"
#include "Platform/ExtensionManager/ExtensionManager.h"
#include "Sources/AppCore/ActivationPolicy.h"

namespace mirola {

enum class CameraAuthorization { notDetermined, restricted, denied, authorized };
std::string_view caseName(CameraAuthorization authorization);

enum class CameraAccess { granted, notAsked, refused };
CameraAccess cameraAccess(CameraAuthorization authorization);

class CameraInstaller final : public ext::RequestDelegate, public std::enable_shared_from_this<CameraInstaller> {
    struct Pass {};

public:
    static constexpr std::string_view extensionIdentifier = "ex.mirola.mac.camera";
    static constexpr std::string_view approvalURL =
        "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier=com.apple.system_extension."
        "cmio.extension-point";
    static constexpr std::string_view privacyCameraURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
    static constexpr std::string_view settingsURL = "x-apple.systempreferences:";
    static constexpr double deferredCheckInterval = 5;
    static constexpr double deviceCheckInterval = 1;

    struct Environment {
        std::shared_ptr<ext::ExtensionManager> manager;
        std::shared_ptr<Queue> queue;      // all request work and callbacks
        std::shared_ptr<Queue> mainQueue;  // presence, URLs, camera access
        std::function<WatcherReading()> readWatchers;
        std::function<bool()> landscapeListed;
        std::function<CameraAuthorization()> authorization;
        std::function<void()> requestAccess;
        std::function<bool(std::string_view url)> openURL;
        // Regular (true: shown like a window app) or accessory presence.
        std::function<void(bool regular)> setRegularPresence;
        std::function<bool()> titledWindowVisible;
    };

    static std::shared_ptr<CameraInstaller> create(Environment environment);
    CameraInstaller(Pass, Environment environment);

    // Any thread.
    ActivationSnapshot snapshot() const;
    // Called on the installer queue after each change of the snapshot.
    void setOnSnapshotChange(std::function<void()> onChange);
    CameraAccess cameraAccess() const;

    void activate();
    void deactivate();
    // upToDate: an installed extension that is not the one this app brings
    // (another version, or another build of it) is replaced, as an
    // activation replaces it.
    void refresh(bool upToDate = false);
    void refreshUnlessActivating();
    void allowCameraAccess();
    void openApprovalSettings();
    void requestCameraAccessIfNeeded();

    // Delegate callbacks, on the installer queue.
    void replacing(ext::RequestID request, const ext::ExtensionRecord& existing, const ext::ExtensionRecord& offered,
                   std::function<void(ext::ReplaceAnswer)> reply) override;
    void needsUserApproval(ext::RequestID request) override;
    void finished(ext::RequestID request, int result) override;
    void failed(ext::RequestID request, const ext::RequestError& error) override;
    void foundProperties(ext::RequestID request, const std::vector<ext::ExtensionRecord>& records) override;

    bool deferredRetryRunning() const;
    // Between requests the state follows the extension's process as the
    // manager reports it. Installer queue.
    void processChanged(const ext::ProcessEvent& event);

private:
    struct Pending {
        ext::RequestKind kind;
        std::optional<ReplaceDecision> decision;
        bool upToDate = false;  // a properties request of refresh(true)
    };

    void submit(ext::RequestKind kind, ActivationState state);
    void send(ext::RequestKind kind, bool upToDate = false);
    void endRequest(ext::RequestID request);
    void setSnapshot(ActivationSnapshot snapshot);
    void watchersForReplace(std::function<void(std::optional<int64_t>)> then);
    void stateAfterActivation(double deadline, std::function<void(ActivationState)> then);
    void startDeferredRetry();
    void checkDeferredRetry();
    void stopDeferredRetry();
    void openWithFallback(std::string_view url, std::string_view failureLine);

    const Environment env_;
    mutable std::mutex snapshotLock_;
    ActivationSnapshot storedSnapshot_;
    std::function<void()> onSnapshotChange_;  // under snapshotLock_
    // Installer queue only.
    std::map<ext::RequestID, Pending> pending_;
    std::shared_ptr<TimerSource> deferredRetry_;
    WatcherReading deferredPreviousReading_;
};

}  // namespace mirola
