#pragma once
// Small JPEG pictures for the panel tests.
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace mirola::paneltest {

// A flat grey JPEG of the given size.
inline std::vector<uint8_t> jpeg(int width, int height, uint8_t grey = 128) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3, grey);
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(h, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(h);
    return bytes;
}

}  // namespace mirola::paneltest
