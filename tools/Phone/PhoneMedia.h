#pragma once
// What the command-line phone sends: pictures from the test pattern, a JPEG
// file or a folder of them, and sound from a WAV file or a tone, cut into
// 10 ms pieces of 48 kHz mono 16-bit samples.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola::phonetool {

// One picture as it goes out.
struct Picture {
    std::vector<uint8_t> jpeg;
    int width = 0;
    int height = 0;
};

// How pictures go out: turned to the mount's shape (upright codes are taller
// than wide, sideways ones wider), then scaled by the factor `scale` gives
// for the turned size (never up), down to even edges.
struct PictureShape {
    std::string mount;  // empty: as the source has it
    std::function<double(double width, double height)> scale;
};

class PictureSource {
public:
    // "pattern" (drawn at width x height before turning and scaling), a
    // .jpg/.jpeg file or a folder holding some (each at its own size). Every
    // file is decoded first: none and an error naming the first that does
    // not decode whole, or when there is nothing to send.
    static std::unique_ptr<PictureSource> open(const std::string& what, int width, int height, std::string& error);
    virtual ~PictureSource() = default;
    // The picture to send as number `seq`, at the camera's `beat`th beat
    // (counted from the start of the run, also while nothing is sent), `ms`
    // after the start; none, and why (naming the file), when it cannot be
    // made, as when a file was cut short or went away since it was opened.
    // A folder's pictures follow the beats, as a camera's follow the time,
    // so they keep in step with the sound.
    virtual std::optional<Picture> picture(uint32_t seq, uint32_t beat, uint32_t ms, const PictureShape& shape,
                                           std::string& problem) = 0;
};

// Why a JPEG picture would not be shown, empty when it decodes whole. The
// computer's decoder stops at any warning, so this one does too: a picture
// cut short (an interrupted download) decodes with one, its end filled grey.
std::string jpegProblem(const std::vector<uint8_t>& jpeg);

// Scales and turns one JPEG picture; the bytes as they are when neither is
// needed, once they decode whole. None, and why, when the picture cannot be
// read or made.
std::optional<Picture> shapedJPEG(const std::vector<uint8_t>& jpeg, const PictureShape& shape, std::string& problem);

// A number as people write one: decimal digits with an optional fraction
// ("440", "29.97"); none for anything else strtod would take (a sign, an
// exponent, hexadecimal, spaces, "inf").
std::optional<double> plainDecimal(std::string_view text);

class SoundSource {
public:
    static constexpr int sampleRate = 48000;
    static constexpr size_t samplesPerPiece = 480;
    // What a person hears.
    static constexpr int lowestTone = 20;
    static constexpr int highestTone = 20000;

    // "tone" or "tone:HZ" (HZ from lowestTone to highestTone), or a WAV
    // file (PCM 16-bit, 48 kHz, mono or stereo, which is mixed down); the
    // file repeats.
    static std::unique_ptr<SoundSource> open(const std::string& what, std::string& error);
    virtual ~SoundSource() = default;
    // The next 10 ms.
    virtual std::vector<int16_t> next() = 0;
};

// WAV reading, shared with the tests: mono samples of a 16-bit 48 kHz file,
// or what is wrong with the file (the caller names it).
struct WavRead {
    std::vector<int16_t> samples;
    std::string error;
};
WavRead readWav(const std::string& path);

}  // namespace mirola::phonetool
