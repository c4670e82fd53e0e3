#pragma once
// The app's writer of the sound ring. One shared instance, fed by the
// microphone hub's 10 ms ring clock; tests make their own over a temp path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CameraCore/Mic/Ring/MicRing.h"

namespace mirola {

class ShmAudio {
public:
    static ShmAudio& shared();

    explicit ShmAudio(std::filesystem::path path);
    ShmAudio(const ShmAudio&) = delete;
    ShmAudio& operator=(const ShmAudio&) = delete;
    // The mapping lives as long as the writer; the shared one never goes away.
    ~ShmAudio();

    // Opens or creates the ring, checks it is a plain file of ours, sizes it,
    // maps it and writes the header. Does nothing once mapped; a failure
    // leaves the ring absent (logged) and later writes do nothing.
    void setup();

    // Appends count mono samples (each stored in both channels), then
    // publishes the new write index.
    void write(const float* mono, size_t count);

    // Silences the ring when it holds sound and the ring clock stopped writing.
    void wipe(bool stillWriting);

    // Quit step: no further writes, and the ring is left silent.
    void retire();

    const std::filesystem::path& path() const { return path_; }
    bool isMapped() const;
    uint32_t writeIndex() const;

private:
    using Lines = std::vector<std::pair<bool, std::string>>;  // (is an error, line)
    void setupLocked(Lines& lines);
    bool intactLocked() const;

    const std::filesystem::path path_;
    mutable std::mutex lock_;
    MicRingResidue residue_;
    unsigned char* base_ = nullptr;
    // Kept open to notice a file cut short behind our back: touching mapped
    // pages past its end would kill the app with SIGBUS.
    int fd_ = -1;
    uint32_t writeIdx_ = 0;
};

}  // namespace mirola
