#pragma once
// The Mac's cable signing key (Ed25519) and the reading of a signing public
// key from its hex text.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Crypto/Crypto.h"

namespace mirola {

struct USBMacKey {
    crypto::Ed25519PrivateKey key;

    // A 32-byte raw private key; none for any other length.
    static std::optional<USBMacKey> fromRaw(std::span<const uint8_t> raw);
    // The public half as 64 lower-case hex digits.
    std::string publicHex() const;
};

namespace USBProof {
// Exactly 64 lower-case hex digits spelling a 32-byte public key.
std::optional<crypto::Ed25519PublicKey> publicKey(std::string_view text);
}  // namespace USBProof

}  // namespace mirola
