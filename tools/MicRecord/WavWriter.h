#pragma once
// A 16-bit PCM WAV file written as the sound arrives; the sizes in the header
// are filled in when it is finished.
#include <cstdint>
#include <cstdio>
#include <string>

namespace mirola {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, uint32_t sampleRate, uint16_t channels);
    // Interleaved float samples, full scale 1.0; clamped to 16 bits.
    bool append(const float* interleaved, uint32_t frames);
    // Writes the final sizes and closes; false when any write failed.
    bool finish();

    uint64_t frames() const { return frames_; }

private:
    std::FILE* file_ = nullptr;
    uint16_t channels_ = 0;
    uint64_t frames_ = 0;
    bool failed_ = false;
};

}  // namespace mirola
