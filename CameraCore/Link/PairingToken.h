#pragma once
// The 32-byte secret a phone receives when it pairs. The Mac keeps only its
// fingerprint (SHA-256, lower-case hex).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirola {

class PairingToken {
public:
    static constexpr size_t byteCount = 32;
    using Bytes = std::array<uint8_t, byteCount>;

    static std::optional<PairingToken> fromBytes(std::span<const uint8_t> bytes);
    // Exactly 64 hex digits, either case.
    static std::optional<PairingToken> fromHex(std::string_view hex);
    // From the system's secure random source.
    static PairingToken random();
    // Each byte uniform in 0...255 from the given generator.
    template <class Generator>
    static PairingToken random(Generator& generator) {
        Bytes b{};
        for (auto& x : b) x = static_cast<uint8_t>(generator() & 0xFF);
        return PairingToken(b);
    }

    const Bytes& bytes() const { return bytes_; }
    std::string hex() const;
    std::string fingerprint() const;

    // Constant time: tokens are secrets.
    bool operator==(const PairingToken& other) const;

private:
    explicit PairingToken(const Bytes& b) : bytes_(b) {}
    Bytes bytes_{};
};

// Constant-time equality of two texts (token hashes, codes).
bool secretTextEqual(std::string_view a, std::string_view b);

}  // namespace mirola

template <>
struct std::hash<mirola::PairingToken> {
    size_t operator()(const mirola::PairingToken& t) const noexcept {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(t.bytes().data()), t.bytes().size()));
    }
};
