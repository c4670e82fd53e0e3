#pragma once
// Judges each microphone datagram by sender and by flow: a phone that
// reconnects wins over its own older connection, and the number of sending
// devices stays within a capacity. A plain value, used on one queue.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "CameraCore/Link/SenderGate.h"

namespace mirola {

// A flow number is given to each sender address by the microphone socket,
// counting up: a higher number is a newer connection.
using AudioFlow = uint64_t;

struct AudioVerdict {
    enum class Kind { play, stale, refused, full };
    Kind kind = Kind::refused;
    std::string device;              // play
    std::span<const uint8_t> body;   // play: points into the datagram

    static AudioVerdict play(std::string device, std::span<const uint8_t> body) {
        return {Kind::play, std::move(device), body};
    }
    static AudioVerdict stale() { return {Kind::stale, {}, {}}; }
    static AudioVerdict refused() { return {Kind::refused, {}, {}}; }
    static AudioVerdict full() { return {Kind::full, {}, {}}; }

    bool operator==(const AudioVerdict& other) const;
};

class AudioSenders {
public:
    // `sender` is the datagram's source address with Transport::udp.
    AudioVerdict judge(std::span<const uint8_t> datagram, AudioFlow flow, const SenderAddress& sender,
                       const SenderGate& gate, int capacity);
    void forget(const std::string& device) { flows_.erase(device); }

    const std::map<std::string, AudioFlow>& flows() const { return flows_; }
    std::optional<AudioFlow> activeFlow() const { return activeFlow_; }

private:
    std::map<std::string, AudioFlow> flows_;
    std::optional<AudioFlow> activeFlow_;
};

// Judge for a single sending flow.
class AudioSenderChoice {
public:
    struct Verdict {
        enum class Kind { play, stale, refused };
        Kind kind = Kind::refused;
        std::span<const uint8_t> body;
        bool operator==(const Verdict& other) const;
    };

    Verdict judge(std::span<const uint8_t> datagram, AudioFlow flow, const SenderAddress& sender,
                  const SenderGate& gate);
    std::optional<AudioFlow> activeFlow() const { return activeFlow_; }

private:
    std::optional<AudioFlow> activeFlow_;
};

}  // namespace mirola
