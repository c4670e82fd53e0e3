#pragma once
// Cable messages over a byte stream: a beat every second, and the peer is
// dead after four seconds without a single byte.
#include <functional>
#include <memory>

#include "CameraCore/Cable/USBByteStream.h"
#include "CameraCore/Cable/USBMessage.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class USBChannel : public std::enable_shared_from_this<USBChannel> {
    struct Pass {};

public:
    using MessageHandler = std::function<void(const USBMessage&)>;
    using ClosedHandler = std::function<void()>;

    // Nothing happens until start(). The clock defaults to system uptime.
    static std::shared_ptr<USBChannel> create(std::shared_ptr<USBByteStream> stream, std::shared_ptr<Queue> queue,
                                              USBTiming timing = USBTiming::standard(), ClockFn clock = {});
    USBChannel(Pass, std::shared_ptr<USBByteStream> stream, std::shared_ptr<Queue> queue, USBTiming timing,
               ClockFn clock);
    ~USBChannel();
    USBChannel(const USBChannel&) = delete;
    USBChannel& operator=(const USBChannel&) = delete;

    // Everything below runs on the queue.
    void setOnMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
    // Called at most once, and never after close().
    void setOnClosed(ClosedHandler handler) { onClosed_ = std::move(handler); }
    void start();
    // False when closed, when the stream refuses, or when the message is too
    // big for the wire (the peer would have to drop the link; this way only
    // the one message is lost).
    bool send(const USBMessage& message);
    // Shuts down without calling the closed handler.
    void close();
    bool isClosed() const { return closed_; }

private:
    void received(std::span<const uint8_t> bytes);
    void streamClosed();
    void tick();
    void shutDown();
    void reportClosed();

    MessageHandler onMessage_;
    ClosedHandler onClosed_;
    const std::shared_ptr<USBByteStream> stream_;
    const std::shared_ptr<Queue> queue_;
    const USBTiming timing_;
    const ClockFn clock_;
    USBDecoder decoder_;
    double lastHeard_ = 0;
    std::shared_ptr<TimerSource> timer_;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace mirola
