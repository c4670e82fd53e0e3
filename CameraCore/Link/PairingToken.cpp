/*
 * Makes 32-byte tokens from raw bytes, hex or the random source, and gives back their hex,
 * fingerprint or equality. Input of the wrong shape yields none, so an existing token always holds
 * exactly 32 bytes.
 */
#include "CameraCore/Link/PairingToken.h"

#include <cstdlib>

#include "CameraCore/Link/WireText.h"
#include "Platform/Crypto/Crypto.h"

namespace mirola {

std::optional<PairingToken> PairingToken::fromBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != byteCount) return std::nullopt;
    Bytes b{};
    // std::copy does not check the destination, so the size test above is what keeps it inside the
    // array.
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return PairingToken(b);
}

std::optional<PairingToken> PairingToken::fromHex(std::string_view hex) {
    Bytes b{};
    if (!wiretext::hexDecode(hex, b)) return std::nullopt;
    return PairingToken(b);
}

PairingToken PairingToken::random() {
    Bytes b{};
    // A token from a failed generator would be guessable: stop instead.
    if (!crypto::randomBytes(b)) std::abort();
    return PairingToken(b);
}

std::string PairingToken::hex() const { return wiretext::hexLower(bytes_); }

// Hashes the raw 32 bytes, not their hex text.
std::string PairingToken::fingerprint() const { return wiretext::hexLower(crypto::sha256(bytes_)); }

bool PairingToken::operator==(const PairingToken& other) const {
    return crypto::constantTimeEqual(bytes_, other.bytes_);
}

bool secretTextEqual(std::string_view a, std::string_view b) {
    return crypto::constantTimeEqual(wiretext::bytesOf(a), wiretext::bytesOf(b));
}

}  // namespace mirola
