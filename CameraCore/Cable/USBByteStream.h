#pragma once
// The byte stream under a cable channel, and the cable's timing constants.
#include <cstdint>
#include <functional>
#include <span>

namespace mirola {

// All calls and handler runs belong to the stream's one serial queue.
class USBByteStream {
public:
    using BytesHandler = std::function<void(std::span<const uint8_t>)>;
    using ClosedHandler = std::function<void()>;

    virtual ~USBByteStream() = default;
    virtual void setOnBytes(BytesHandler handler) = 0;
    virtual void setOnClosed(ClosedHandler handler) = 0;
    // Begin reading.
    virtual void start() = 0;
    // False when the stream is closed or refuses the bytes.
    virtual bool send(std::span<const uint8_t> bytes) = 0;
    // Close without calling the closed handler.
    virtual void close() = 0;
};

// Seconds.
struct USBTiming {
    double beatEvery = 1;
    double deadAfter = 4;
    double helloWithin = 3;
    double frameAckWithin = 3;
    double replyWithin = 6;

    static USBTiming standard() { return {}; }
};

}  // namespace mirola
