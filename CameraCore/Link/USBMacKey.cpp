/*
 * Turns raw bytes or hex text into Ed25519 keys, and a private key into its public hex; a wrong
 * length or digit gives nullopt, so a half-decoded key never gets out.
 */
#include "CameraCore/Link/USBMacKey.h"

#include "CameraCore/Link/WireText.h"

namespace mirola {

std::optional<USBMacKey> USBMacKey::fromRaw(std::span<const uint8_t> raw) {
    auto key = crypto::Ed25519PrivateKey::fromRaw(raw);
    if (!key) return std::nullopt;
    return USBMacKey{*key};
}

std::string USBMacKey::publicHex() const { return wiretext::hexLower(key.publicKey()); }

namespace USBProof {

std::optional<crypto::Ed25519PublicKey> publicKey(std::string_view text) {
    crypto::Ed25519PublicKey key{};
    if (!wiretext::hexDecode(text, key, /*lowerOnly=*/true)) return std::nullopt;
    return key;
}

}  // namespace USBProof

}  // namespace mirola
