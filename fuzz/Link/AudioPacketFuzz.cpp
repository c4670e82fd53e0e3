// Microphone datagrams: opening never fails, the views stay inside the
// datagram, and a cable wrapper reseals to the same bytes.
#include <cstdlib>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/AudioSenders.h"
#include "CameraCore/Link/WireText.h"

using namespace mirola;

// Opens arbitrary bytes as an audio packet, aborts if the result breaks a rule, then has the same
// bytes judged from two ports. An opened packet may carry a token or a device name, but not both.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> datagram(data, size);
    OpenedAudioPacket opened = AudioPacket::open(datagram);
    const uint8_t* end = data + size;
    // The body must be the tail of the datagram, ending on its last byte. Empty input skips the
    // pointer checks.
    if (opened.body.size() > size || (size && (opened.body.data() < data || opened.body.data() + opened.body.size() != end)))
        std::abort();
    if (opened.token && opened.device) std::abort();
    if (opened.token && opened.body.size() + AudioPacket::headerBytes != size) std::abort();
    if (opened.device) {
        if (opened.device->empty() || opened.device->size() > AudioPacket::maxDeviceBytes) std::abort();
        if (!wiretext::isValidUtf8(*opened.device)) std::abort();
        auto resealed = AudioPacket::sealCable(opened.body, *opened.device);
        if (resealed.size() != size || !std::equal(resealed.begin(), resealed.end(), data)) std::abort();
    }

    static BridgePorts bridge;
    static bool once = (bridge.add(Transport::udp, 9), true);
    (void)once;
    // Tokens with an odd first byte pass, so inputs can reach both outcomes.
    SenderGate gate = SenderGate::validating(true, [](const PairingToken& t) { return t.bytes()[0] & 1; });
    gate.bridge = &bridge;
    AudioSenders senders;
    // Port 9 is registered with the bridge and port 10 is not.
    for (uint16_t port : {uint16_t(9), uint16_t(10)}) {
        auto verdict = senders.judge(datagram, port, {"127.0.0.1", port, Transport::udp}, gate, 2);
        if (verdict.kind == AudioVerdict::Kind::play && verdict.device.empty()) std::abort();
    }
    return 0;
}
