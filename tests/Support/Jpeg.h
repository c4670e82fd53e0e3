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

}  // namespace mirola::test
