/*
 * Connects the panel and the setup wizard to the running services by filling structs of small
 * lambdas. A reader asks its service afresh at each call, so the caller decides how often and on
 * which thread that happens. Readers that go through AppServices capture a bare pointer, so the
 * services must outlive the returned structs and their copies. The wizard's host actions hold a
 * weak pointer instead and lapse with the host.
 */
#include "Sources/Panel/LivePanelSources.h"

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Link/LocalAddress.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Sources/AppCore/HeadlessUi.h"
#include "Sources/Panel/MacInvite.h"

namespace mirola {

PanelSources livePanelSources(AppServices& services, uint16_t commandPort) {
    AppServices* app = &services;
    PanelSources s;
    s.micLive = [] { return AudioBridge::shared().micActiveOnMain(); };
    s.cable = [] {
        // One status is taken and all three fields come from it, so the name and the flags belong
        // to the same moment.
        USBBridge::Status st = USBBridge::shared()->status();
        return PanelCable{st.connected, st.phoneName, st.askingOwner};
    };
    s.talkingPhoneName = [] { return PairingDesk::shared().talkingPhoneName(); };
    s.talkingPhoneIDs = [] { return PairingDesk::shared().talkingPhoneIDs(); };
    s.seatedDevices = [] { return CameraPipeline::shared().seatedDevices(); };
    s.pairedCount = [] { return int64_t(PairingDesk::shared().pairedCount()); };
    s.showCode = [] { return PairingDesk::shared().showCode(); };
    s.invite = liveInvite(commandPort);
    s.micDriver = [app] { return app->micDriverStatus(); };
    s.activation = [app] { return app->cameraInstaller().snapshot(); };
    s.cameraAccess = [app] { return app->cameraInstaller().cameraAccess(); };
    s.recording = [app] { return app->hasTake(); };
    s.loginEnabled = [app] { return app->loginItemEnabled(); };
    s.devices = [app] { return app->menuInputs(); };
    // Having no address reads as empty text, since the details carry a plain string.
    s.address = [] { return LocalAddress::current().value_or(""); };
    return s;
}

// The port is captured by value, so the function can be kept after this call returns.
// MacInvite::link decides which codes give a link.
std::function<std::string(const std::string&)> liveInvite(uint16_t commandPort) {
    return [commandPort](const std::string& code) { return MacInvite::link(code, commandPort); };
}

SetupSources liveSetupSources(AppServices& services) {
    AppServices* app = &services;
    SetupSources s;
    s.micStatus = [app] { return app->micDriverStatus(); };
    s.activation = [app] { return app->cameraInstaller().snapshot(); };
    s.cameraAccess = [app] { return app->cameraInstaller().cameraAccess(); };
    // Pictures are asked of the stream server by the model itself; these are
    // the other signs of a phone, in the order the wizard tests them.
    s.phoneHeard = [] {
        // The tests stop at the first sign found: with the microphone live, neither the cable nor
        // the pairing desk is asked.
        return AudioBridge::shared().micActiveOnMain() || USBBridge::shared()->status().connected ||
               PairingDesk::shared().talkingPhoneName().has_value();
    };
    s.refreshUnlessActivating = [app] { app->cameraInstaller().refreshUnlessActivating(); };
    s.watchPhase = [app](std::function<void(const MicInstallPhase&)> f) { return app->watchMicPhase(std::move(f)); };
    return s;
}

SetupActions liveSetupActions(std::weak_ptr<AppHost> host, Defaults& defaults) {
    // Wraps an action so that the host is locked for as long as it runs. The shared pointer keeps
    // the host from being destroyed halfway through, and a failed lock skips the action.
    auto with = [host](auto f) {
        return [host, f] {
            if (auto h = host.lock()) f(*h);
        };
    };
    SetupActions a;
    a.openAppStore = [] {
        const std::string& url = SetupLinks::phoneApp();
        if (!openWithDesktop(url)) log::info("Mirola: cannot open " + url + " on this desktop");
    };
    a.activateCamera = with([](AppHost& h) { h.services().cameraInstaller().activate(); });
    a.openCameraApproval = with([](AppHost& h) { h.services().cameraInstaller().openApprovalSettings(); });
    a.allowCameraAccess = with([](AppHost& h) { h.services().cameraInstaller().allowCameraAccess(); });
    a.installMicDriver = with([](AppHost& h) { h.services().installMicIfNeeded(); });
    a.quit = with([](AppHost& h) { h.requestTermination(); });
    // Unlike the host, the store is held by bare pointer, so it has to outlive the actions.
    Defaults* store = &defaults;
    a.storePickedInCall = [store](bool on) { store->setBool(SetupCopyRules::pickedInCallKey, on); };
    return a;
}

}  // namespace mirola
