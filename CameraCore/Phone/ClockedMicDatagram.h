#pragma once
// The sender's wire names, and the clocked microphone datagram "MRA2":
// token, session, sequence, the phone-clock capture time of the first sample
// and the sound. Like "MRA1" it carries the pairing token in the clear: the
// format is fixed by the phones that speak it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CameraCore/Link/AudioPacket.h"

namespace mirola {

namespace LiveWire {
inline constexpr std::string_view videoField = "video";
inline constexpr std::string_view h264ContentType = "video/h264";
inline constexpr std::string_view captureTimeHeader = "X-Mirola-Capture-Time";
inline constexpr std::string_view sequenceHeader = "X-Mirola-Seq";
inline constexpr std::string_view keyframeHeader = "X-Mirola-Keyframe";
inline constexpr std::string_view roleKey = "role";
inline constexpr std::string_view hostRole = "host";
inline constexpr std::string_view clockHeader = "X-Mirola-Clock";
inline constexpr std::string_view clockAsk = "1";
inline constexpr std::string_view hostTimeHeader = "X-Mirola-Host-Time";

// The capability object's "video" entry is the text "h264", exactly.
bool acceptsH264(const nlohmann::json& capabilities);
}  // namespace LiveWire

struct ClockedMicDatagram {
    static constexpr size_t headerBytes = AudioPacket::clockedMagic.size() + 48;

    std::vector<uint8_t> token;
    uint32_t session = 0;
    uint32_t seq = 0;
    uint64_t captureMicros = 0;
    std::vector<int16_t> samples;

    std::vector<uint8_t> encoded() const;
    // Appends the encoding to `out` (cleared first), for senders that keep
    // one buffer.
    void encode(std::vector<uint8_t>& out) const;
    static std::optional<ClockedMicDatagram> decode(std::span<const uint8_t> data);

    bool operator==(const ClockedMicDatagram&) const = default;
};

}  // namespace mirola
