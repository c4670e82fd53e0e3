#pragma once
// The sound ring: a fixed-size file that the app maps and fills with the mixed
// phone sound, and that the microphone plug-in reads. Both sides compile these
// constants so the layout cannot drift apart.
//
// Layout (little-endian):
//   0  magic 0x4F525658      4  version 2        8  capacity 96000 (frames)
//   12 write index (frames)  16 read index       20 twelve reserved bytes
//   32 96000 frames of two float32 samples (the same mono sample twice)
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sys/types.h>

namespace mirola {

static_assert(std::endian::native == std::endian::little, "the ring is little-endian and mapped as is");

struct MicRing {
    static constexpr uint32_t magic = 0x4F525658u;
    static constexpr uint32_t version = 2;
    static constexpr uint32_t headerBytes = 32;
    static constexpr uint32_t channels = 2;
    static constexpr uint32_t capacity = 96000;
    static constexpr uint32_t frameBytes = channels * 4;
    static constexpr uint32_t audioBytes = capacity * frameBytes;
    static constexpr uint32_t fileBytes = headerBytes + audioBytes;
    static constexpr uint32_t sampleRate = 48000;

    static constexpr size_t magicOffset = 0;
    static constexpr size_t versionOffset = 4;
    static constexpr size_t capacityOffset = 8;
    static constexpr size_t writeIndexOffset = 12;
    static constexpr size_t readIndexOffset = 16;

    static constexpr const char* fileName = "orvanex_audio.shm";

    // Where writer and reader meet: the per-user runtime directory, never a
    // shared world-writable folder.
    static std::filesystem::path path();

    // Slot of the frame whose free-running 32-bit count is n.
    static constexpr uint32_t slot(uint32_t n) { return n % capacity; }
    static constexpr size_t slotOffset(uint32_t n) { return headerBytes + size_t{slot(n)} * frameBytes; }

    // Zeroes the audio area after the header; the header is left alone.
    static void silence(void* base);

    // A file we may write into: a regular file of ours with exactly one link.
    static bool acceptsExisting(uint16_t mode, uid_t uid, uint16_t nlink, uid_t me);
};

// Whether the ring holds sound that would play again if nobody cleared it.
struct MicRingResidue {
    bool holdsSound = true;
    bool acceptsWrites = true;

    MicRingResidue() = default;
    explicit MicRingResidue(bool holds) : holdsSound(holds) {}

    void wrote(size_t count) {
        if (acceptsWrites && count > 0) holdsSound = true;
    }
    bool wipeDue(bool stillWriting) {
        if (!holdsSound || stillWriting) return false;
        holdsSound = false;
        return true;
    }
    bool retire() {
        acceptsWrites = false;
        bool held = holdsSound;
        holdsSound = false;
        return held;
    }
};

}  // namespace mirola
