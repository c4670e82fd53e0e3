#pragma once
// Buffers of one format and size, recycled: a buffer returns to its pool only
// when its last user drops it, so a frame still read elsewhere is never
// overwritten. A steady stream of one size allocates nothing after warm-up.
// A free buffer nobody took for `maxFreeAge` is let go, so a burst (a slow
// reader holding a few more frames for a moment) does not keep the pool at
// its largest size for the rest of the process: at the pool's next take or
// give-back, or when its owner lets go of the stale ones (a pool nobody
// takes from any more, as after a take, is still let go of that way).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    static constexpr double maxFreeAge = 1.0;
    // Seconds on a steady clock; the default reads std::chrono::steady_clock.
    using Clock = std::function<double()>;

    // None for a bad format or size.
    static std::shared_ptr<PixelBufferPool> make(PixelFormat format, int64_t width, int64_t height,
                                                 Clock clock = {});

    // A free buffer, or a new one when all are in use; none when memory
    // cannot be had. Tags of an earlier use are gone.
    PixelBufferRef take();

    PixelFormat format() const { return format_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

    // Lets go of the free buffers nobody took for maxFreeAge; answers how
    // many buffers the pool still holds, free or in use.
    size_t letGoOfStale();

    // Buffers this pool ever made, those free now, and those let go after
    // lying unused (made minus let go is in use plus free).
    size_t allocatedCount() const;
    size_t freeCount() const;
    size_t releasedCount() const;

    PixelBufferPool(PixelFormat format, int64_t width, int64_t height, Clock clock);

private:
    struct Free {
        std::unique_ptr<PixelBuffer> buffer;
        double since = 0;
    };
    void giveBack(PixelBuffer* buffer);
    // Moves the free buffers unused for longer than maxFreeAge into `gone`,
    // to be freed after the lock is released.
    void takeOutStale(double now, std::vector<std::unique_ptr<PixelBuffer>>& gone);

    const PixelFormat format_;
    const int64_t width_;
    const int64_t height_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::deque<Free> free_;  // the longest unused first; taken from the back
    size_t allocated_ = 0;
    size_t released_ = 0;
};

using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

}  // namespace mirola
