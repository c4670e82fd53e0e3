#pragma once
// The panel model's readers bound to the app's own services.
#include <cstdint>

#include "Sources/Panel/MenuPanelModel.h"

namespace mirola {

class AppServices;

// `commandPort` is the port the invite names.
PanelSources livePanelSources(AppServices& services, uint16_t commandPort);

}  // namespace mirola
