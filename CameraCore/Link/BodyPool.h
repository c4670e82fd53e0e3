#pragma once
// Picture bodies come from a few recycled buffers: a phone streaming at one
// size keeps reusing the same memory, so steady traffic allocates nothing and
// touches no fresh pages. A body goes back to the pool when its last user
// (store, recorder, pipeline) drops it, so a body still read is never reused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mirola {

class BodyPool : public std::enable_shared_from_this<BodyPool> {
    struct Pass {};

public:
    // Free buffers kept; more are freed as they come back.
    static constexpr size_t keptBuffers = 16;
    // A buffer grown past this (a rare huge picture) is freed, not kept.
    static constexpr size_t keptCapacity = size_t{4} << 20;

    static std::shared_ptr<BodyPool> make();
    explicit BodyPool(Pass) {}

    // A buffer of exactly `length` bytes whose contents are left over from an
    // earlier body: the caller fills all of it.
    std::shared_ptr<std::vector<uint8_t>> take(size_t length);

    size_t freeCount() const;
    // Buffers made since the pool began (the rest were reused).
    size_t madeCount() const;

private:
    void giveBack(std::vector<uint8_t>* buffer);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
    size_t made_ = 0;
};

}  // namespace mirola
