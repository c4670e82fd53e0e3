#pragma once
// Pixels compressed to JPEG with TurboJPEG, as the tests and benchmarks make
// their phone pictures.
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace mirola::test {

// `height` rows of `width` pixels in TurboJPEG's `format`, `pitch` bytes
// apart (0: packed); empty when TurboJPEG refuses them.
inline std::vector<uint8_t> jpegOf(const uint8_t* pixels, int width, int pitch, int height, TJPF format,
                                   TJSAMP sampling = TJSAMP_420, int quality = 90) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> jpeg;
    if (tjCompress2(handle, pixels, width, pitch, height, format, &out, &size, sampling, quality, 0) == 0)
        jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// A 1080p picture whose bytes ramp slowly across it, at a phone's quality,
// sampled as asked (phones send 4:2:0, USB cameras 4:2:2).
inline std::vector<uint8_t> rampJpeg1080(TJSAMP sampling) {
    std::vector<uint8_t> pixels(1920 * 1080 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 / 4096);
    return jpegOf(pixels.data(), 1920, 1920 * 4, 1080, TJPF_BGRA, sampling, 85);
}

}  // namespace mirola::test
