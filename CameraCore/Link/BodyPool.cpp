/*
 * Lends out byte buffers and takes them back through the shared pointer's deleter. The lock guards
 * the free list and the counter, while allocating and resizing happen outside it.
 */
#include "CameraCore/Link/BodyPool.h"

#include <algorithm>

namespace mirola {

std::shared_ptr<BodyPool> BodyPool::make() { return std::make_shared<BodyPool>(Pass{}); }

std::shared_ptr<std::vector<uint8_t>> BodyPool::take(size_t length) {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard g(mutex_);
        // The smallest buffer that holds the body, else the largest (grown
        // once): sizes of one stream stay together.
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            const size_t capacity = (*it)->capacity();
            if (best == free_.end()) {
                best = it;
                continue;
            }
            const size_t bestCapacity = (*best)->capacity();
            const bool fits = capacity >= length, bestFits = bestCapacity >= length;
            // For 100 bytes and free capacities 50, 300 and 120, the choice moves from 50 to 300,
            // which fits, and then to 120, the tighter fit.
            if ((fits && (!bestFits || capacity < bestCapacity)) || (!fits && !bestFits && capacity > bestCapacity))
                best = it;
        }
        if (best != free_.end()) {
            buffer = std::move(*best);
            free_.erase(best);
        } else {
            ++made_;
        }
    }
    if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>();
    // Shrinking keeps the memory; growing writes only the new tail.
    buffer->resize(length);
    // A weak reference lets a body outlive the pool: its deleter then frees the buffer instead of
    // returning it.
    std::weak_ptr<BodyPool> weak = weak_from_this();
    return std::shared_ptr<std::vector<uint8_t>>(buffer.release(), [weak](std::vector<uint8_t>* b) {
        if (auto pool = weak.lock()) {
            pool->giveBack(b);
        } else {
            delete b;
        }
    });
}

void BodyPool::giveBack(std::vector<uint8_t>* buffer) {
    // Ownership is taken first, so both early returns free the buffer. Being declared before the
    // guard, it is destroyed after the lock is released.
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    if (owned->capacity() > keptCapacity) return;
    std::lock_guard g(mutex_);
    if (free_.size() >= keptBuffers) return;
    free_.push_back(std::move(owned));
}

size_t BodyPool::freeCount() const {
    std::lock_guard g(mutex_);
    return free_.size();
}

size_t BodyPool::madeCount() const {
    std::lock_guard g(mutex_);
    return made_;
}

}  // namespace mirola
