// The app's one bridge, apart from the rest so that only the app links the
// pairing desk it is made from.
#include <unistd.h>

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Link/PairingDesk.h"

namespace mirola {

namespace {
std::string computerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
    return name;
}

}  // namespace

std::shared_ptr<USBBridge> USBBridge::shared() {
    static const std::shared_ptr<USBBridge> bridge = [] {
        PairingDesk& desk = PairingDesk::shared();
        Who who = [&desk] { return std::make_pair(computerName(), desk.macID()); };
        return create(desk.cableKey(), std::move(who), Places::fromEnvironment());
    }();
    return bridge;
}

}  // namespace mirola
