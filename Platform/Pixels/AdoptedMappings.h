#pragma once
// The maps of buffers another process sends again and again. A sender's pool
// hands over the same few memfds frame after frame; mapping each anew costs
// a page fault per few pages on first touch (most of a core at 1080p30 in a
// virtual machine), so each is mapped once and reused while it keeps coming.
// The least recently seen maps go once more than `capacity` are held; a
// buffer made from a map keeps it alive.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class AdoptedMappings {
public:
    explicit AdoptedMappings(size_t capacity = 16) : capacity_(capacity == 0 ? 1 : capacity) {}
    AdoptedMappings(const AdoptedMappings&) = delete;
    AdoptedMappings& operator=(const AdoptedMappings&) = delete;

    // PixelBuffer::adopt, with the same checks, over the map already held
    // for the same memfd when it spans this picture. The descriptor is
    // taken over either way.
    PixelBufferRef adopt(int fd, PixelFormat format, int64_t width, int64_t height, size_t bytesPerRow);

    size_t held() const;
    // Maps made so far (a figure for tests and benchmarks).
    uint64_t mapsMade() const;
    void clear();

private:
    struct Mapping;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Mapping>> maps_;
    uint64_t tick_ = 0;
    uint64_t made_ = 0;
};

}  // namespace mirola
