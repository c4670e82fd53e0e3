#pragma once
// 'BGRA' to '2vuy' (8-bit 4:2:2 Cb Y'0 Cr Y'1) with the BT.709 matrix in
// video range, for camera clients that ask for Y'CbCr; and back, for readers
// that take only RGB while a client has the camera in '2vuy'.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "Platform/Pixels/PixelBufferPool.h"
#include "Shared/CameraContract.h"

namespace mirola {

class YUVConverter {
public:
    // Converts height rows of width pixels (width even). Alpha is ignored:
    // the pictures that reach here are opaque. Each pair's chroma is taken
    // from the average of its two pixels.
    static void convertRows(const uint8_t* bgra, size_t bgraBytesPerRow, uint8_t* yuv, size_t yuvBytesPerRow,
                            int64_t width, int64_t height);

    // The way back: each pair's chroma serves both its pixels; alpha 255.
    static void convertRowsToBGRA(const uint8_t* yuv, size_t yuvBytesPerRow, uint8_t* bgra, size_t bgraBytesPerRow,
                                  int64_t width, int64_t height);

    // A '2vuy' buffer from this converter's pool for the input's size,
    // carrying the input's propagated tags and BT.709 primaries and matrix;
    // none for a non-'BGRA' input, an odd or zero width, a zero height, or
    // when no buffer can be had.
    PixelBufferRef convert(const PixelBuffer& input);

    size_t poolCount() const { return pools_.size(); }

private:
    std::unordered_map<PixelSize, PixelBufferPoolRef> pools_;
};

}  // namespace mirola
