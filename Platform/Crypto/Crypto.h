#pragma once
// Hashes, MACs, Ed25519 and randomness on OpenSSL 3.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mirola::crypto {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const uint8_t> data);
inline Digest sha256(std::string_view s) { return sha256(asBytes(s)); }
Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Cryptographically strong random bytes; false (and the buffer untouched
// meaning nothing) only when the generator fails.
bool randomBytes(std::span<uint8_t> out);
Bytes randomBytes(size_t count);  // aborts the process if the generator fails

// Constant-time for equal lengths; different lengths compare unequal.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

class Ed25519PrivateKey {
public:
    static Ed25519PrivateKey generate();
    // The 32-byte raw private key (seed); nullopt if it is not 32 bytes.
    static std::optional<Ed25519PrivateKey> fromRaw(std::span<const uint8_t> raw);

    const std::array<uint8_t, 32>& raw() const { return raw_; }
    Ed25519PublicKey publicKey() const;
    Ed25519Signature sign(std::span<const uint8_t> message) const;

private:
    std::array<uint8_t, 32> raw_{};
};

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace mirola::crypto
