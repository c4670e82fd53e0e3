#pragma once
// The Mac's cable proof: an Ed25519 signature over a byte string that binds
// the phone's challenge to the Mac's own hello (key, id, name). The key type
// and the reading of a key's hex text live with the pairing code in
// CameraCore/Link; this adds the hello, the signed message, signing and the
// phone's check.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CameraCore/Cable/USBMessage.h"
#include "CameraCore/Link/USBMacKey.h"
#include "Platform/Crypto/Crypto.h"

namespace mirola {

namespace USBProof {

inline constexpr size_t nonceBytes = 32;
// Names cable proofs and their version; the phone uses the same 19 bytes, so
// a signature made for anything else never passes as a cable proof.
inline constexpr std::string_view label = "mirola-usb-proof-v1";
static_assert(label.size() == 19);
// Label, zero byte, nonce, key and the id's 2-byte length.
inline constexpr size_t fixedBytes = label.size() + 1 + nonceBytes + 32 + 2;

// The signed bytes; none unless the nonce is 32 bytes, the hello's key is 64
// hex digits (either case) and the id fits its 2-byte length.
std::optional<USBBytes> message(std::span<const uint8_t> nonce, const USBHello& hello);
bool isValidKey(std::string_view text);
// The phone's check of a Mac's proof against the hello that Mac sent.
bool isValid(std::span<const uint8_t> signature, std::span<const uint8_t> nonce, const USBHello& hello);

}  // namespace USBProof

// The Mac's side of the proof, over the key the pairing desk keeps.
namespace USBMacKeys {

USBMacKey generate();
// The Mac's hello: name and id cut like every hello, key = the public half.
USBHello hello(const USBMacKey& key, std::string_view name, std::string_view id,
               std::optional<std::string> kind = std::nullopt);
// The signature for a challenge, over the hello this Mac sent on the same
// tunnel; none when no message can be built.
std::optional<crypto::Ed25519Signature> proof(const USBMacKey& key, std::span<const uint8_t> nonce,
                                              const USBHello& hello);

}  // namespace USBMacKeys

}  // namespace mirola
