/*
 * Converts the clocked microphone datagram to and from bytes, and checks a capability object for
 * H.264. Integers travel big-endian, written byte by byte, while samples are copied as they lie in
 * memory. The encoder and the decoder each spell out the layout, so a change to one must be made
 * in the other: token at 4, session at 36, sequence at 40, capture time at 44, samples after the
 * header.
 */
#include "CameraCore/Phone/ClockedMicDatagram.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

namespace mirola {

// The samples are little-endian on the wire, as this host holds them.
static_assert(std::endian::native == std::endian::little);

bool LiveWire::acceptsH264(const nlohmann::json& capabilities) {
    if (!capabilities.is_object()) return false;
    auto it = capabilities.find(std::string(videoField));
    return it != capabilities.end() && it->is_string() && it->get_ref<const std::string&>() == "h264";
}

// The token must be 32 bytes long, because decode finds the later fields at fixed offsets.
void ClockedMicDatagram::encode(std::vector<uint8_t>& out) const {
    out.clear();
    out.reserve(headerBytes + 2 * samples.size());
    out.insert(out.end(), AudioPacket::clockedMagic.begin(), AudioPacket::clockedMagic.end());
    out.insert(out.end(), token.begin(), token.end());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(session >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(seq >> shift));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(captureMicros >> shift));
    const size_t at = out.size();
    out.resize(at + 2 * samples.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) std::memcpy(out.data() + at, samples.data(), 2 * samples.size());
}

std::vector<uint8_t> ClockedMicDatagram::encoded() const {
    std::vector<uint8_t> out;
    encode(out);
    return out;
}

std::optional<ClockedMicDatagram> ClockedMicDatagram::decode(std::span<const uint8_t> data) {
    // Checked first, so that the fixed-offset reads below stay within the data.
    if (data.size() < headerBytes) return std::nullopt;
    if (!std::equal(AudioPacket::clockedMagic.begin(), AudioPacket::clockedMagic.end(), data.begin())) return std::nullopt;
    auto be = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | data[at + static_cast<size_t>(i)];
        return v;
    };
    ClockedMicDatagram d;
    d.token.assign(data.begin() + 4, data.begin() + 36);
    d.session = static_cast<uint32_t>(be(36, 4));
    d.seq = static_cast<uint32_t>(be(40, 4));
    d.captureMicros = be(44, 8);
    // Integer division leaves out an odd trailing byte: 5 bytes of sound give 2 samples.
    const size_t count = (data.size() - headerBytes) / 2;
    d.samples.resize(count);
    if (count > 0) std::memcpy(d.samples.data(), data.data() + headerBytes, 2 * count);
    return d;
}

}  // namespace mirola
