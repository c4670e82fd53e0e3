#pragma once
// The buffer queue of one stream as a hardware-side client holds it. A sink
// queue is filled by the client and emptied by the provider: its count is
// what the provider has not consumed yet, so a full queue means the provider
// is behind and the client should drop, not wait. A source queue is filled
// by the provider and emptied by the client.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/MediaIO/MediaIO.h"

namespace mirola::mediaio {

class BufferQueue {
public:
    // Sends one sink buffer to the provider; false when it cannot go.
    using Sender = std::function<bool(const SampleBuffer&)>;

    BufferQueue(Direction direction, size_t capacity, Sender sender = {});

    Direction direction() const { return direction_; }
    size_t capacity() const { return capacity_; }
    size_t count() const;

    // Sink: true when the buffer went to the provider. False when the queue
    // is full, the stream is gone, or it is a source queue. Never blocks.
    bool enqueue(const SampleBuffer& sample);
    // Source: the oldest frame, none when empty.
    std::optional<SampleBuffer> dequeue();
    // Runs on the bus thread after each frame that arrives in a source
    // queue; keep it short (it may dequeue).
    void setAlteredHandler(std::function<void()> handler);

    // --- for the bus
    void providerTook();           // sink: one buffer left the provider's queue
    bool arrived(SampleBuffer s);  // source: false (dropped) when full
    void invalidate();             // the stream or its provider went away

private:
    const Direction direction_;
    const size_t capacity_;
    const Sender sender_;
    mutable std::mutex mutex_;
    size_t outstanding_ = 0;
    std::deque<SampleBuffer> frames_;
    std::function<void()> altered_;
    bool valid_ = true;
};

using BufferQueueRef = std::shared_ptr<BufferQueue>;

}  // namespace mirola::mediaio
