#include "Platform/Pixels/PixelBufferPool.h"

namespace mirola {

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(PixelFormat format, int64_t width, int64_t height) {
    // The same checks as a buffer: a pool that could never give one is refused now.
    if (!PixelBuffer::minimumBytesPerRow(format, width) || height <= 0 || height > PixelBuffer::maxEdge ||
        (format == PixelFormat::yuv422 && width % 2 != 0))
        return nullptr;
    return std::make_shared<PixelBufferPool>(format, width, height);
}

PixelBufferRef PixelBufferPool::take() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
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
    std::lock_guard lock(mutex_);
    free_.emplace_back(buffer);
}

size_t PixelBufferPool::allocatedCount() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}

size_t PixelBufferPool::freeCount() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

}  // namespace mirola
