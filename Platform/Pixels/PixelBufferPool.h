#pragma once
// Buffers of one format and size, recycled: a buffer returns to its pool only
// when its last user drops it, so a frame still read elsewhere is never
// overwritten. A steady stream of one size allocates nothing after warm-up.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // None for a bad format or size.
    static std::shared_ptr<PixelBufferPool> make(PixelFormat format, int64_t width, int64_t height);

    // A free buffer, or a new one when all are in use; none when memory
    // cannot be had. Tags of an earlier use are gone.
    PixelBufferRef take();

    PixelFormat format() const { return format_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

    // Buffers this pool ever made (in use plus free), and those free now.
    size_t allocatedCount() const;
    size_t freeCount() const;

    PixelBufferPool(PixelFormat format, int64_t width, int64_t height) : format_(format), width_(width), height_(height) {}

private:
    void giveBack(PixelBuffer* buffer);

    const PixelFormat format_;
    const int64_t width_;
    const int64_t height_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> free_;
    size_t allocated_ = 0;
};

using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

}  // namespace mirola
