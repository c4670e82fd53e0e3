#pragma once
// Bit rates, frame rate and fragment length of take files, and the byte rates
// that the room estimate and the disk-full rule use.
#include <cstdint>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

struct TakeSettings {
    int64_t videoBitRate = 0;
    int64_t audioBitRate = 0;
    int fps = 30;
    double fragmentSeconds = 2.0;

    static constexpr double maxKeyFrameInterval = 2.0;

    static constexpr TakeSettings program() { return {10'000'000, 128'000, 30, 2.0}; }
    static constexpr TakeSettings camera() { return {6'000'000, 128'000, 30, 2.0}; }

    // Twice the bytes of one minute at the two bit rates.
    constexpr int64_t bytesPerMinute() const { return (videoBitRate + audioBitRate) / 8 * 60 * 2; }

    SoundSettings audioSettings(int sampleRate, int channels) const { return {sampleRate, channels, audioBitRate}; }
    VideoEncodeSettings videoSettings(int width, int height, PictureLayout layout) const {
        return {width, height, layout, videoBitRate, fps, maxKeyFrameInterval};
    }
};

static_assert(TakeSettings::program().bytesPerMinute() == 151'920'000);
static_assert(TakeSettings::camera().bytesPerMinute() == 91'920'000);

}  // namespace mirola
