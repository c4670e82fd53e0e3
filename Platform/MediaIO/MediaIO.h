#pragma once
// The camera bus: how camera devices hosted by one process (the provider) are
// seen and used by others. Two views of one object model:
// - the provider side (Provider.h): devices with custom properties, source
//   and sink streams, client admission, consuming from sink clients and
//   sending to source clients;
// - the hardware side (CameraSystem.h): numbered objects with properties and
//   listeners, streams with buffer queues, starting and stopping a stream.
// Frames are pixel buffers in shared memory; they cross processes as
// descriptors, never as copies.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola::mediaio {

constexpr uint32_t code4(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
           uint32_t(uint8_t(c[3]));
}

// Result of a hardware-side call: 0 is success, anything else a four-letter
// reason.
using Status = int32_t;
namespace status {
inline constexpr Status ok = 0;
inline constexpr Status badObject = int32_t(code4("!obj"));        // no such object (any more)
inline constexpr Status unknownProperty = int32_t(code4("who?"));  // the object lacks the property
inline constexpr Status badStream = int32_t(code4("!str"));        // the stream is gone or not usable
inline constexpr Status illegalOperation = int32_t(code4("nope")); // wrong kind of object or value
inline constexpr Status notAuthorized = int32_t(code4("!aut"));    // the provider refused this client
inline constexpr Status notRunning = int32_t(code4("stop"));       // the stream is not started by this client
inline constexpr Status unavailable = int32_t(code4("!svc"));      // no provider answers
inline constexpr Status timedOut = int32_t(code4("!tmo"));         // the provider did not answer in time
}  // namespace status

// Object ids of the hardware view. The system object is always 1; devices
// and streams get ids that are never reused within the process, so a device
// that goes away and comes back has a new id.
using ObjectID = uint32_t;
inline constexpr ObjectID systemObject = 1;
inline constexpr ObjectID noObject = 0;

inline constexpr uint32_t scopeGlobal = code4("glob");
inline constexpr uint32_t elementMain = 0;

struct PropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = scopeGlobal;
    uint32_t element = elementMain;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// Selectors the bus itself answers.
namespace selector {
inline constexpr uint32_t devices = code4("dev#");          // system: device ids
inline constexpr uint32_t defaultDevice = code4("dIn ");    // system: default camera id (0: none)
inline constexpr uint32_t name = code4("lnam");             // device: name
inline constexpr uint32_t uid = code4("uid ");              // device: UID
inline constexpr uint32_t runningSomewhere = code4("gone"); // device: some client runs one of its streams
inline constexpr uint32_t streams = code4("stm#");          // device: stream ids
inline constexpr uint32_t direction = code4("sdir");        // stream: 0 out of the device, 1 into it
}  // namespace selector

// A property value: numbers, texts and id lists are all the bus carries.
using PropertyValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint32_t>>;

enum class Direction : uint8_t { source = 0, sink = 1 };

// Host time: CLOCK_MONOTONIC in nanoseconds, the time base of sample buffers.
int64_t hostTimeNanos();

// Frame timing as the camera road uses it: a duration of value/timescale
// seconds and a presentation time in host nanoseconds.
struct SampleTiming {
    int64_t durationValue = 1;
    int32_t durationTimescale = 30;
    int64_t presentationNanos = 0;
};

// One frame on the bus. The pixel buffer is shared, not copied; its receiver
// only reads it.
struct SampleBuffer {
    PixelBufferRef image;
    SampleTiming timing;
};

// Who a streaming client is, as the provider learns it from the kernel
// (socket peer credentials and /proc), never from the client's own words.
struct ClientIdentity {
    int32_t pid = 0;
    uint32_t uid = 0;
    // The resolved path the client's program was started from, also after
    // an update replaced that file (process::programOf); empty when unknown.
    std::string executable;
    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

}  // namespace mirola::mediaio
