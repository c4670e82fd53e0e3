#pragma once
// The panel model's readers bound to the app's own services.
#include <cstdint>
#include <functional>
#include <memory>

#include "Sources/Panel/MenuPanelModel.h"
#include "Sources/Panel/SetupCopy.h"

namespace mirola {

class AppHost;
class AppServices;
class Defaults;

// `commandPort` is the port the invite names.
PanelSources livePanelSources(AppServices& services, uint16_t commandPort);
// The pairing invite of a code, as the panel's QR code and every other
// pairing QR code of the app carry it.
std::function<std::string(const std::string&)> liveInvite(uint16_t commandPort);

// The setup wizard's readers, and its actions on the host (each does nothing
// once the host is gone); "I picked it" is kept in `defaults`.
SetupSources liveSetupSources(AppServices& services);
SetupActions liveSetupActions(std::weak_ptr<AppHost> host, Defaults& defaults);

}  // namespace mirola
