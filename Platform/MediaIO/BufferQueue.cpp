/*
 * Tracks one stream's buffers under a single mutex. In the sink direction no buffer is stored: a
 * counter goes up when one is sent and down when the provider reports taking it. In the source
 * direction frames wait in arrival order until dequeued, and are refused at capacity. Once
 * invalidated, a queue accepts nothing more.
 */
#include "Platform/MediaIO/BufferQueue.h"

namespace mirola::mediaio {

BufferQueue::BufferQueue(Direction direction, size_t capacity, Sender sender)
    : direction_(direction), capacity_(capacity == 0 ? 1 : capacity), sender_(std::move(sender)) {}

size_t BufferQueue::count() const {
    std::lock_guard lock(mutex_);
    return direction_ == Direction::sink ? outstanding_ : frames_.size();
}

bool BufferQueue::enqueue(const SampleBuffer& sample) {
    if (direction_ != Direction::sink || !sample.image || !sender_) return false;
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || outstanding_ >= capacity_) return false;
        // The slot is claimed before sending, outside the lock, so parallel callers cannot
        // overshoot the capacity; a failed send gives it back.
        ++outstanding_;
    }
    if (sender_(sample)) return true;
    std::lock_guard lock(mutex_);
    if (outstanding_ > 0) --outstanding_;
    return false;
}

std::optional<SampleBuffer> BufferQueue::dequeue() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    SampleBuffer s = std::move(frames_.front());
    frames_.pop_front();
    return s;
}

void BufferQueue::setAlteredHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    altered_ = std::move(handler);
}

void BufferQueue::providerTook() {
    std::lock_guard lock(mutex_);
    if (outstanding_ > 0) --outstanding_;
}

bool BufferQueue::arrived(SampleBuffer s) {
    std::function<void()> altered;
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || direction_ != Direction::source || frames_.size() >= capacity_) return false;
        frames_.push_back(std::move(s));
        // Copied so that it runs without the lock and may call dequeue.
        altered = altered_;
    }
    if (altered) altered();
    return true;
}

void BufferQueue::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
    frames_.clear();
}

}  // namespace mirola::mediaio
