#pragma once
// Messages of the camera bus socket. One message per packet of a Unix
// sequenced-packet socket; frames carry their memory as one descriptor beside
// the packet. Little-endian fields; decode() checks every length against the
// packet and the limits below, so a peer's bytes can never read past it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/MediaIO/MediaIO.h"

namespace mirola::mediaio::wire {

inline constexpr uint32_t magic = code4("MCB1");
inline constexpr size_t maxPacket = 64 * 1024;
inline constexpr size_t maxText = 4096;
inline constexpr size_t maxList = 1024;

struct FrameMeta {
    uint32_t pixelFormat = 0;
    int64_t width = 0;
    int64_t height = 0;
    uint64_t bytesPerRow = 0;
    friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

struct StreamInfo {
    uint32_t key = 0;
    std::string name;
    std::string streamID;
    Direction direction = Direction::source;
    uint32_t queueSize = 1;
    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

struct DeviceInfo {
    uint32_t key = 0;
    std::string name;
    std::string uid;
    std::vector<PropertyAddress> customProperties;
    std::vector<StreamInfo> streams;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Client to provider.
struct ListDevices { uint32_t request = 0; };
struct GetProperty { uint32_t request = 0; uint32_t object = 0; PropertyAddress address; };
struct SetProperty { uint32_t request = 0; uint32_t object = 0; PropertyAddress address; PropertyValue value; };
struct StartStream { uint32_t request = 0; uint32_t stream = 0; };
struct StopStream { uint32_t request = 0; uint32_t stream = 0; };
// Both ways: a frame (sink frames from clients, source frames to them).
struct Frame {
    uint32_t stream = 0;
    uint64_t sequence = 0;
    uint64_t bufferID = 0;
    SampleTiming timing;
    FrameMeta meta;
};
// Both ways: the receiver dropped its last reference to a lent frame.
struct Release { uint64_t bufferID = 0; };

// Provider to client.
struct DeviceList { uint32_t request = 0; std::vector<DeviceInfo> devices; };
struct PropertyReply { uint32_t request = 0; Status status = 0; PropertyValue value; };
struct StatusReply { uint32_t request = 0; Status status = 0; };
// values runs beside addresses: the new value when the provider sent it, so
// a listener need not ask for it; empty (monostate) when it did not.
struct PropertiesChanged {
    uint32_t object = 0;
    std::vector<PropertyAddress> addresses;
    std::vector<PropertyValue> values;
};
struct DevicesChanged {};
struct SinkTaken { uint32_t stream = 0; };

using Message = std::variant<ListDevices, GetProperty, SetProperty, StartStream, StopStream, Frame, Release,
                             DeviceList, PropertyReply, StatusReply, PropertiesChanged, DevicesChanged, SinkTaken>;

std::vector<uint8_t> encode(const Message& message);
// None for anything malformed, truncated, too long or of an unknown type.
std::optional<Message> decode(std::span<const uint8_t> packet);

}  // namespace mirola::mediaio::wire
