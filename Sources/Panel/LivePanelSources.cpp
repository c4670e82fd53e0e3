#include "Sources/Panel/LivePanelSources.h"

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Link/LocalAddress.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "Sources/Panel/MacInvite.h"

namespace mirola {

PanelSources livePanelSources(AppServices& services, uint16_t commandPort) {
    AppServices* app = &services;
    PanelSources s;
    s.micLive = [] { return AudioBridge::shared().micActiveOnMain(); };
    s.cable = [] {
        USBBridge::Status st = USBBridge::shared()->status();
        return PanelCable{st.connected, st.phoneName, st.askingOwner};
    };
    s.talkingPhoneName = [] { return PairingDesk::shared().talkingPhoneName(); };
    s.talkingPhoneIDs = [] { return PairingDesk::shared().talkingPhoneIDs(); };
    s.seatedDevices = [] { return CameraPipeline::shared().seatedDevices(); };
    s.pairedCount = [] { return int64_t(PairingDesk::shared().pairedCount()); };
    s.showCode = [] { return PairingDesk::shared().showCode(); };
    s.invite = [commandPort](const std::string& code) { return MacInvite::link(code, commandPort); };
    s.micDriver = [app] { return app->micDriverStatus(); };
    s.activation = [app] { return app->cameraInstaller().snapshot(); };
    s.cameraAccess = [app] { return app->cameraInstaller().cameraAccess(); };
    s.recording = [app] { return app->hasTake(); };
    s.loginEnabled = [app] { return app->loginItemEnabled(); };
    s.devices = [app] { return app->menuInputs(); };
    s.address = [] { return LocalAddress::current().value_or(""); };
    return s;
}

}  // namespace mirola
