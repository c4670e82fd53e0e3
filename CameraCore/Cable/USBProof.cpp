/*
 * Builds the byte string that a cable proof signs, signs it with the Mac's key, and checks such a
 * signature against a nonce and a hello. Signing and checking both go through message(), so a
 * proof passes only when both sides used the same nonce, key, id and name.
 */
#include "CameraCore/Cable/USBProof.h"

#include <algorithm>

#include "CameraCore/Link/WireText.h"

namespace mirola {

namespace USBProof {

std::optional<USBBytes> message(std::span<const uint8_t> nonce, const USBHello& hello) {
    if (nonce.size() != nonceBytes) return std::nullopt;
    crypto::Ed25519PublicKey key{};
    // The message holds the decoded key, so a hello gives the same bytes whether its hex is in
    // upper or lower case.
    if (!wiretext::hexDecode(hello.key, key, /*lowerOnly=*/false)) return std::nullopt;
    // The id's length takes two bytes, high byte first: 300 is written as 1 and 44. The name needs
    // no length because it runs to the end of the message.
    if (hello.id.size() > 0xFFFF) return std::nullopt;
    // Laid out by offset: g++ 12 misreads a chain of inserts here as an overflow.
    USBBytes out(fixedBytes + hello.id.size() + hello.name.size());
    uint8_t* p = out.data();
    p = std::copy(label.begin(), label.end(), p);
    *p++ = 0;
    p = std::copy(nonce.begin(), nonce.end(), p);
    p = std::copy(key.begin(), key.end(), p);
    *p++ = static_cast<uint8_t>(hello.id.size() >> 8);
    *p++ = static_cast<uint8_t>(hello.id.size() & 0xFF);
    p = std::copy(hello.id.begin(), hello.id.end(), p);
    std::copy(hello.name.begin(), hello.name.end(), p);
    return out;
}

bool isValidKey(std::string_view text) { return publicKey(text).has_value(); }

bool isValid(std::span<const uint8_t> signature, std::span<const uint8_t> nonce, const USBHello& hello) {
    auto key = publicKey(hello.key);
    if (!key) return false;
    auto signed_ = message(nonce, hello);
    if (!signed_) return false;
    return crypto::ed25519Verify(*key, *signed_, signature);
}

}  // namespace USBProof

namespace USBMacKeys {

USBMacKey generate() { return USBMacKey{crypto::Ed25519PrivateKey::generate()}; }

USBHello hello(const USBMacKey& key, std::string_view name, std::string_view id, std::optional<std::string> kind) {
    return USBHello::make(name, id, key.publicHex(), std::move(kind));
}

std::optional<crypto::Ed25519Signature> proof(const USBMacKey& key, std::span<const uint8_t> nonce,
                                              const USBHello& hello) {
    auto signed_ = USBProof::message(nonce, hello);
    if (!signed_) return std::nullopt;
    return key.key.sign(*signed_);
}

}  // namespace USBMacKeys

}  // namespace mirola
