/*
 * Turns raw datagrams into MicPackets, trying the clocked layout first and the sealed one second.
 * A packet comes back only once the caller's lookup has named its device, and that name also keys
 * the map of clocks. Clocked packets and round-trip measurements feed the same per-device clock,
 * which hostTime() then reads to place a capture time on the host's timeline.
 */
#include "CameraCore/Phone/MicIntake.h"

#include <bit>
#include <cstring>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"

namespace mirola {

// Creates the clock on first use. Map nodes do not move, so the reference survives other devices
// being added, but not forget() for this one.
DeviceClock& MicIntake::clock(const std::string& device) {
    auto it = clocks_.find(device);
    if (it == clocks_.end())
        it = clocks_
                 .emplace(device, DeviceClock(clockWindow, timedByPacketEnd_ ? std::optional<double>(slewLimit)
                                                                            : std::nullopt))
                 .first;
    return it->second;
}

std::optional<MicPacket> MicIntake::accept(std::span<const uint8_t> data, double receivedAt,
                                           const PhoneLookup& phoneID) {
    if (auto clocked = ClockedMicDatagram::decode(data)) {
        auto device = phoneID(clocked->token);
        // Unknown tokens leave before clock() runs, so they add no entry to the map.
        if (!device) return std::nullopt;
        DeviceClock& c = clock(*device);
        if (timedByPacketEnd_)
            c.observe(clocked->captureMicros, static_cast<int64_t>(clocked->samples.size()), 48000, receivedAt);
        else
            c.observe(clocked->captureMicros, receivedAt);
        return MicPacket{std::move(*device), clocked->session, clocked->seq, clocked->captureMicros,
                         std::move(clocked->samples)};
    }
    const OpenedAudioPacket opened = AudioPacket::open(data);
    if (!opened.token) return std::nullopt;
    auto device = phoneID(opened.token->bytes());
    // The body opens with two 4-byte numbers, so this check also keeps be(4) within bounds.
    if (!device || opened.body.size() <= 8) return std::nullopt;
    auto be = [&](size_t at) {
        // Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a
        // signed int.
        return uint32_t(opened.body[at]) << 24 | uint32_t(opened.body[at + 1]) << 16 | uint32_t(opened.body[at + 2]) << 8 |
               uint32_t(opened.body[at + 3]);
    };
    MicPacket packet{std::move(*device), be(0), be(4), std::nullopt, {}};
    // An odd last byte is ignored: a 13-byte body gives (13 - 8) / 2 = 2 samples.
    const size_t count = (opened.body.size() - 8) / 2;
    packet.samples.resize(count);
    // Little-endian samples, as this host holds them.
    static_assert(std::endian::native == std::endian::little);
    if (count > 0) std::memcpy(packet.samples.data(), opened.body.data() + 8, 2 * count);
    return packet;
}

// Looks up without creating, so asking about an unknown device gives none and leaves the map
// unchanged.
std::optional<double> MicIntake::hostTime(const std::string& device, uint64_t captureMicros) const {
    auto it = clocks_.find(device);
    if (it == clocks_.end()) return std::nullopt;
    return it->second.hostTime(captureMicros);
}

void MicIntake::observeRoundTrip(const std::string& device, uint64_t sentMicros, double hostTime,
                                 uint64_t answeredMicros) {
    clock(device).observeRoundTrip(sentMicros, hostTime, answeredMicros);
}

}  // namespace mirola
