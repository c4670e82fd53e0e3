/*
 * Carries cable messages over a byte stream and decides when the link is dead. Incoming bytes pass
 * through the decoder to the message handler, while a repeating timer sends beats and measures the
 * silence. Lost framing, a closed stream or too long a silence shuts the channel down first and
 * then reports it; close() makes no report. closed_ is never cleared, so a channel serves one
 * connection.
 */
#include "CameraCore/Cable/USBChannel.h"

namespace mirola {

std::shared_ptr<USBChannel> USBChannel::create(std::shared_ptr<USBByteStream> stream, std::shared_ptr<Queue> queue,
                                               USBTiming timing, ClockFn clock) {
    return std::make_shared<USBChannel>(Pass{}, std::move(stream), std::move(queue), timing, std::move(clock));
}

USBChannel::USBChannel(Pass, std::shared_ptr<USBByteStream> stream, std::shared_ptr<Queue> queue, USBTiming timing,
                       ClockFn clock)
    : stream_(std::move(stream)),
      queue_(std::move(queue)),
      timing_(timing),
      clock_(clock ? std::move(clock) : clocks::monotonic()) {}

USBChannel::~USBChannel() {
    // A channel dropped without close() must not leave its timer beating.
    if (timer_) timer_->cancel();
}

void USBChannel::start() {
    if (started_ || closed_) return;
    started_ = true;
    lastHeard_ = clock_();
    // Weak, because the channel owns the stream and the timer: strong captures would keep it alive
    // through its own members.
    std::weak_ptr<USBChannel> weak = weak_from_this();
    stream_->setOnBytes([weak](std::span<const uint8_t> bytes) {
        if (auto self = weak.lock()) self->received(bytes);
    });
    stream_->setOnClosed([weak] {
        if (auto self = weak.lock()) self->streamClosed();
    });
    stream_->start();
    // The stream may have closed inside start(); a timer made after shutDown() would go on firing.
    if (closed_) return;
    timer_ = queue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->schedule(timing_.beatEvery, timing_.beatEvery);
}

bool USBChannel::send(const USBMessage& message) {
    if (closed_) return false;
    USBBytes bytes = message.encoded();
    if (bytes.size() - USBWire::lengthBytes > USBWire::maxBodyBytes) return false;
    return stream_->send(bytes);
}

void USBChannel::close() {
    if (!closed_) shutDown();
}

void USBChannel::received(std::span<const uint8_t> bytes) {
    if (closed_) return;
    // Any bytes count as life, even part of a message.
    lastHeard_ = clock_();
    auto result = decoder_.append(bytes);
    if (result.error) {
        // The stream has lost its framing; nothing after this can be trusted.
        shutDown();
        reportClosed();
        return;
    }
    for (const auto& message : result.messages) {
        // A handler may have closed the channel, and the messages left in this chunk are then
        // dropped.
        if (closed_) return;
        if (message.is<USBMessage::Beat>()) continue;
        if (auto handler = onMessage_) handler(message);
    }
}

void USBChannel::streamClosed() {
    if (closed_) return;
    shutDown();
    reportClosed();
}

void USBChannel::tick() {
    if (closed_) return;
    // With the standard timing, 3.9 seconds of silence still sends a beat and 4.0 ends the link.
    if (clock_() - lastHeard_ < timing_.deadAfter) {
        send(USBMessage{USBMessage::Beat{}});
        return;
    }
    shutDown();
    reportClosed();
}

void USBChannel::shutDown() {
    // Set first, so calls that come back in during the teardown return at once.
    closed_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    stream_->setOnBytes({});
    stream_->setOnClosed({});
    stream_->close();
}

void USBChannel::reportClosed() {
    // Taken out so it runs once, and so the owner may drop the channel from
    // inside it.
    auto handler = std::move(onClosed_);
    onClosed_ = {};
    onMessage_ = {};
    if (handler) handler();
}

}  // namespace mirola
