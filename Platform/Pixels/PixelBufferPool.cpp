#include "Platform/Pixels/PixelBufferPool.h"

#include <chrono>

namespace mirola {

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(PixelFormat format, int64_t width, int64_t height,
                                                       Clock clock) {
    // The same checks as a buffer: a pool that could never give one is refused now.
    if (!PixelBuffer::minimumBytesPerRow(format, width) || height <= 0 || height > PixelBuffer::maxEdge ||
        (format == PixelFormat::yuv422 && width % 2 != 0))
        return nullptr;
    return std::make_shared<PixelBufferPool>(format, width, height, std::move(clock));
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int64_t width, int64_t height, Clock clock)
    : format_(format), width_(width), height_(height), clock_(clock ? std::move(clock) : Clock([] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      })) {}

void PixelBufferPool::takeOutStale(double now, std::vector<std::unique_ptr<PixelBuffer>>& gone) {
    while (!free_.empty() && now - free_.front().since > maxFreeAge) {
        gone.push_back(std::move(free_.front().buffer));
        free_.pop_front();
        ++released_;
    }
}

PixelBufferRef PixelBufferPool::take() {
    std::unique_ptr<PixelBuffer> buffer;
    std::vector<std::unique_ptr<PixelBuffer>> gone;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        // The most recently returned buffer first, however long it lay:
        // a slow stream keeps reusing its one buffer.
        if (!free_.empty()) {
            buffer = std::move(free_.back().buffer);
            free_.pop_back();
        }
        takeOutStale(clock_(), gone);
    }
    if (!buffer) {
        buffer = PixelBuffer::allocate(format_, width_, height_);
        if (!buffer) return nullptr;
        std::lock_guard lock(mutex_);
        ++allocated_;
    }
    buffer->removeAllAttachments();
    // The buffer comes home when its last user lets go; a pool already gone
    // just frees it.
    std::weak_ptr<PixelBufferPool> home = weak_from_this();
    return PixelBufferRef(buffer.release(), [home](PixelBuffer* b) {
        if (auto pool = home.lock()) {
            pool->giveBack(b);
        } else {
            delete b;
        }
    });
}

void PixelBufferPool::giveBack(PixelBuffer* buffer) {
    std::vector<std::unique_ptr<PixelBuffer>> gone;
    std::lock_guard lock(mutex_);
    const double now = clock_();
    free_.push_back(Free{std::unique_ptr<PixelBuffer>(buffer), now});
    takeOutStale(now, gone);
}

size_t PixelBufferPool::letGoOfStale() {
    std::vector<std::unique_ptr<PixelBuffer>> gone;  // freed outside the lock
    std::lock_guard lock(mutex_);
    takeOutStale(clock_(), gone);
    return allocated_ - released_;
}

size_t PixelBufferPool::allocatedCount() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}

size_t PixelBufferPool::freeCount() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

size_t PixelBufferPool::releasedCount() const {
    std::lock_guard lock(mutex_);
    return released_;
}

}  // namespace mirola
