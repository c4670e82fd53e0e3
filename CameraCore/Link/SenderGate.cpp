/*
 * Decides who a sender is, and admits exactly those it can name. Identification tries the cable
 * bridge first and a phone's token second; the text overloads parse the token and hand over to the
 * others.
 */
#include "CameraCore/Link/SenderGate.h"

namespace mirola {

namespace {
std::optional<PairingToken> readToken(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return PairingToken::fromHex(*text);
}
}  // namespace

SenderGate SenderGate::loopbackOnly() {
    // The lookup never finds a phone, so only the bridge gets a name.
    return {true, [](const PairingToken&) { return std::optional<std::string>(); }};
}

SenderGate SenderGate::validating(bool exemptsLoopback, std::function<bool(const PairingToken&)> isValid) {
    return {exemptsLoopback, [isValid = std::move(isValid)](const PairingToken& token) -> std::optional<std::string> {
                // An empty isValid names nobody; calling it would throw.
                if (isValid && isValid(token)) return token.fingerprint();
                return std::nullopt;
            }};
}

bool SenderGate::isCableBridge(const SenderAddress& sender) const {
    // Without the exemption or a registry, a bridge sender needs a token like any other.
    return exemptsLoopback && bridge && bridge->isBridge(sender);
}

std::optional<std::string> SenderGate::identify(const SenderAddress& sender, std::optional<std::string_view> tokenText,
                                                std::optional<std::string_view> deviceHeader) const {
    return identify(sender, readToken(tokenText), deviceHeader);
}

std::optional<std::string> SenderGate::identify(const SenderAddress& sender, const std::optional<PairingToken>& token,
                                                std::optional<std::string_view> deviceHeader) const {
    // The device header counts only for the bridge. For other senders it is ignored, and the name
    // comes from the token alone.
    if (isCableBridge(sender)) {
        if (deviceHeader && !deviceHeader->empty()) return std::string(*deviceHeader);
        return std::string(DeviceIdentity::loopback);
    }
    if (token && phoneID) return phoneID(*token);
    return std::nullopt;
}

bool SenderGate::admits(const SenderAddress& sender, std::optional<std::string_view> tokenText) const {
    // No header is needed: it changes the bridge's name, not whether there is one.
    return identify(sender, tokenText, std::nullopt).has_value();
}

bool SenderGate::admits(const SenderAddress& sender, const std::optional<PairingToken>& token) const {
    return identify(sender, token, std::nullopt).has_value();
}

}  // namespace mirola
