/*
 * Splits a microphone datagram into the sender it claims and its audio, and builds the two wrapped
 * forms. Opening tries the token wrapper first, then the cable wrapper, and otherwise hands the
 * whole datagram back as a bare body. The claim is only read here, not matched against paired
 * phones; that is left to the caller.
 */
#include "CameraCore/Link/AudioPacket.h"

#include <cstring>

#include "CameraCore/Link/WireText.h"

namespace mirola::AudioPacket {

namespace {
bool beginsWith(std::span<const uint8_t> d, std::string_view m) {
    return d.size() >= m.size() && wiretext::textOf(d.first(m.size())) == m;
}
}  // namespace

OpenedAudioPacket open(std::span<const uint8_t> datagram) {
    // At least one byte must follow the header, so a header alone comes back whole as a bare body.
    if (datagram.size() > headerBytes && beginsWith(datagram, magic)) {
        return {PairingToken::fromBytes(datagram.subspan(4, PairingToken::byteCount)), std::nullopt,
                datagram.subspan(headerBytes)};
    }
    if (datagram.size() > 5 && beginsWith(datagram, cableMagic)) {
        const size_t n = datagram[4];
        // With a length byte of 3, the datagram needs 5 + 3 bytes and at least one of audio, 9 in
        // all.
        if (n >= 1 && n <= maxDeviceBytes && datagram.size() > 5 + n) {
            std::string_view device = wiretext::textOf(datagram.subspan(5, n));
            if (wiretext::isValidUtf8(device)) return {std::nullopt, device, datagram.subspan(5 + n)};
        }
    }
    return {std::nullopt, std::nullopt, datagram};
}

std::vector<uint8_t> sealCable(std::span<const uint8_t> body, std::string_view device) {
    if (device.empty() || device.size() > maxDeviceBytes) return {body.begin(), body.end()};
    std::vector<uint8_t> out(5 + device.size() + body.size());
    std::memcpy(out.data(), cableMagic.data(), 4);
    out[4] = static_cast<uint8_t>(device.size());
    std::memcpy(out.data() + 5, device.data(), device.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(out.data() + 5 + device.size(), body.data(), body.size());
    return out;
}

std::vector<uint8_t> seal(std::span<const uint8_t> body, const PairingToken& token) {
    std::vector<uint8_t> out(headerBytes + body.size());
    std::memcpy(out.data(), magic.data(), 4);
    std::memcpy(out.data() + 4, token.bytes().data(), PairingToken::byteCount);
    if (!body.empty()) std::memcpy(out.data() + headerBytes, body.data(), body.size());
    return out;
}

}  // namespace mirola::AudioPacket
