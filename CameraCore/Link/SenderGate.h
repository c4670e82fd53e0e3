#pragma once
// Names the device that sent a request or datagram: the app's own cable
// bridge by the device it names, anybody else by a paired phone's token.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CameraCore/Link/BridgePorts.h"
#include "CameraCore/Link/PairingToken.h"

namespace mirola {

namespace DeviceIdentity {
// The device id of a cable-bridge sender that names no device.
inline constexpr std::string_view loopback = "loopback";
}  // namespace DeviceIdentity

struct SenderGate {
    // The id of the paired phone holding a token, or none. The pairing desk
    // supplies its lookup, taken under its own lock.
    using PhoneLookup = std::function<std::optional<std::string>(const PairingToken&)>;

    bool exemptsLoopback = true;
    PhoneLookup phoneID;
    // Registry that tells the cable bridge's sockets from other loopback
    // senders; the process-wide one unless a test gives its own.
    const BridgePorts* bridge = &BridgePorts::shared();

    // Trusts the cable bridge, knows no phone.
    static SenderGate loopbackOnly();
    // Names a phone by its token's fingerprint when isValid(token) holds.
    static SenderGate validating(bool exemptsLoopback, std::function<bool(const PairingToken&)> isValid);

    bool isCableBridge(const SenderAddress& sender) const;

    std::optional<std::string> identify(const SenderAddress& sender, std::optional<std::string_view> tokenText,
                                        std::optional<std::string_view> deviceHeader) const;
    std::optional<std::string> identify(const SenderAddress& sender, const std::optional<PairingToken>& token,
                                        std::optional<std::string_view> deviceHeader) const;
    bool admits(const SenderAddress& sender, std::optional<std::string_view> tokenText) const;
    bool admits(const SenderAddress& sender, const std::optional<PairingToken>& token) const;
};

}  // namespace mirola
