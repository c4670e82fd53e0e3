#pragma once
// Where a sending phone's pictures, sound and requests go: the computer's
// ports over the network, or the cable.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "CameraCore/Phone/MicPacketizer.h"
#include "tools/Phone/PhoneLink.h"

namespace mirola::phonetool {

class CableLink;
struct PhoneState;

class Transport {
public:
    virtual ~Transport() = default;
    struct PictureAnswer {
        std::optional<int> status;       // none when no answer came
        std::string error;               // why none came
        std::optional<int64_t> maxEdge;  // the computer's picture-size hint
        bool unreached = false;          // nothing took the connection at the picture port
    };
    virtual PictureAnswer picture(std::span<const uint8_t> jpeg, uint32_t seq, const std::string& mount) = 0;
    // One piece of sound; empty when it went out, else why it cannot get there.
    virtual std::string sound(const MicChunk& chunk, uint32_t session, uint32_t seq, bool clocked) = 0;
    // The heartbeat ("/mount/next"), telling the record state when there is one.
    virtual PhoneLink::Beat heartbeat(const std::optional<std::string>& recordState) = 0;
    // A request the route takes as POST ("/mic/on"; the cable relay lets
    // the microphone's routes through only so); its status, 0 without an
    // answer.
    virtual int post(const std::string& path) = 0;
};

// The paired computer of `state` (which must hold a token) at its address:
// requests to its command port, pictures and sound to the frame and sound
// ports the state holds, the standard ones where it holds none. `state`
// outlives the transport.
std::unique_ptr<Transport> networkTransport(const PhoneState& state);

// Everything over the cable `link`, which outlives the transport.
std::unique_ptr<Transport> cableTransport(CableLink& link);

}  // namespace mirola::phonetool
