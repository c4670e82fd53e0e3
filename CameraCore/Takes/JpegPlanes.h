#pragma once
// A phone's JPEG decoded into its own Y'CbCr planes, brought to 4:2:0: what
// a camera copy hands the encoder, without a trip through R'G'B'.
#include <cstdint>
#include <span>
#include <vector>

namespace mirola {

struct JpegPlanes {
    enum class Result {
        decoded,
        undecodable,  // not a JPEG, damaged, too small or too large
        otherLayout,  // RGB, CMYK or a rare subsampling: decode it to BGRA instead
    };

    // The picture's even part (an odd last row or column is left out);
    // chroma at half width and height. Planes are reused between pictures.
    int width = 0;
    int height = 0;
    const uint8_t* y = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    int yStride = 0;
    int chromaStride = 0;

    // Damaged data (a libjpeg warning) counts as undecodable, as it does
    // for the program's pictures.
    Result decode(std::span<const uint8_t> jpeg);
    // Lets go of planes larger than a 1920 x 1920 picture's once the last
    // picture is used: a rare huge one is not held for the whole take.
    void trim();

private:
    std::vector<uint8_t> planes_[3];
    std::vector<uint8_t> halved_[2];
};

}  // namespace mirola
