#pragma once
// What the command-line phone sends: pictures from the test pattern, a JPEG
// file or a folder of them, and sound from a WAV file or a tone, cut into
// 10 ms pieces of 48 kHz mono 16-bit samples.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirola::phonetool {

class PictureSource {
public:
    // "pattern", a .jpg/.jpeg file or a folder holding some. None and an
    // error when nothing can be sent.
    static std::unique_ptr<PictureSource> open(const std::string& what, int width, int height, std::string& error);
    virtual ~PictureSource() = default;
    // The picture to send as number `seq`, `ms` after the start.
    virtual std::optional<std::vector<uint8_t>> picture(uint32_t seq, uint32_t ms) = 0;
    // Later pictures at this size; only the pattern can follow.
    virtual void resize(int /*width*/, int /*height*/) {}
};

class SoundSource {
public:
    static constexpr int sampleRate = 48000;
    static constexpr size_t samplesPerPiece = 480;

    // "tone" or "tone:HZ", or a WAV file (PCM 16-bit, 48 kHz, mono or
    // stereo, which is mixed down); the file repeats.
    static std::unique_ptr<SoundSource> open(const std::string& what, std::string& error);
    virtual ~SoundSource() = default;
    // The next 10 ms.
    virtual std::vector<int16_t> next() = 0;
};

// WAV reading, shared with the tests: mono samples of a 16-bit 48 kHz file.
struct WavRead {
    std::vector<int16_t> samples;
    std::string error;
};
WavRead readWav(const std::string& path);

}  // namespace mirola::phonetool
