/*
 * Decides whether a microphone datagram is played: the wrapper is opened, the sender is checked
 * through the gate, and the flow number is compared with those already accepted. Flow state
 * changes only when the verdict is play, so a refused, stale or surplus datagram leaves no trace.
 */
#include "CameraCore/Link/AudioSenders.h"

#include <algorithm>

#include "CameraCore/Link/AudioPacket.h"

namespace mirola {

namespace {
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace

bool AudioVerdict::operator==(const AudioVerdict& other) const {
    return kind == other.kind && device == other.device && sameBytes(body, other.body);
}

bool AudioSenderChoice::Verdict::operator==(const Verdict& other) const {
    return kind == other.kind && sameBytes(body, other.body);
}

AudioVerdict AudioSenders::judge(std::span<const uint8_t> datagram, AudioFlow flow, const SenderAddress& sender,
                                 const SenderGate& gate, int capacity) {
    OpenedAudioPacket packet = AudioPacket::open(datagram);
    auto device = gate.identify(sender, packet.token, packet.device);
    if (!device) return AudioVerdict::refused();

    if (capacity > 1) {
        auto it = flows_.find(*device);
        if (it != flows_.end()) {
            // An equal flow is the same connection going on; only a lower one is stale.
            if (flow < it->second) return AudioVerdict::stale();
            it->second = flow;
        } else {
            if (flows_.size() >= static_cast<size_t>(capacity)) return AudioVerdict::full();
            flows_.emplace(*device, flow);
        }
    } else {
        // With room for one device the newest flow wins across devices: after flow 7 from one
        // phone, flow 5 from another is stale.
        if (activeFlow_ && flow < *activeFlow_) return AudioVerdict::stale();
        flows_.clear();
        flows_.emplace(*device, flow);
    }
    // Holds the highest flow played, so flows 9 and then 4 from two devices leave it at 9.
    // Forgetting a device does not lower it.
    if (!activeFlow_ || *activeFlow_ < flow) activeFlow_ = flow;
    return AudioVerdict::play(std::move(*device), packet.body);
}

AudioSenderChoice::Verdict AudioSenderChoice::judge(std::span<const uint8_t> datagram, AudioFlow flow,
                                                    const SenderAddress& sender, const SenderGate& gate) {
    OpenedAudioPacket packet = AudioPacket::open(datagram);
    bool passes = gate.isCableBridge(sender) || (packet.token && gate.phoneID && gate.phoneID(*packet.token));
    if (!passes) return {Verdict::Kind::refused, {}};
    if (activeFlow_ && flow < *activeFlow_) return {Verdict::Kind::stale, {}};
    activeFlow_ = flow;
    return {Verdict::Kind::play, packet.body};
}

}  // namespace mirola
