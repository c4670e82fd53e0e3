#pragma once
// The thin wrappers around a microphone datagram's body that say who sent
// it: "MRA1" + token (a phone on Wi-Fi), "MRD1" + device id (the cable
// bridge), or no wrapper at all.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "CameraCore/Link/PairingToken.h"

namespace mirola {

struct OpenedAudioPacket {
    std::optional<PairingToken> token;
    std::optional<std::string_view> device;  // points into the datagram
    std::span<const uint8_t> body;           // points into the datagram
};

namespace AudioPacket {

inline constexpr std::string_view magic = "MRA1";
inline constexpr std::string_view cableMagic = "MRD1";
// A clocked form the Mac never opens: taken as a bare body.
inline constexpr std::string_view clockedMagic = "MRA2";
inline constexpr size_t headerBytes = 4 + PairingToken::byteCount;
inline constexpr size_t maxDeviceBytes = 64;

// Never fails: a wrapper that does not hold up is taken as a bare body. The
// result refers to `datagram`, which must outlive it.
OpenedAudioPacket open(std::span<const uint8_t> datagram);

// "MRD1", the id's byte count, the id, the body; the body alone when the id
// is empty or longer than 64 bytes.
std::vector<uint8_t> sealCable(std::span<const uint8_t> body, std::string_view device);
std::vector<uint8_t> seal(std::span<const uint8_t> body, const PairingToken& token);

}  // namespace AudioPacket

}  // namespace mirola
