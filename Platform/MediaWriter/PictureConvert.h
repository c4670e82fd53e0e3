#pragma once
// BGRA to 4:2:0 planar Y'CbCr with the BT.709 matrix in video range, the
// form the H.264 encoder takes. Our own loop: swscale's BGRA input path
// costs several times as much per picture.
#include <cstdint>

namespace mirola {

// Converts the top-left width x height pixels (both even); each chroma sample
// is the average of its 2x2 pixels. Alpha is ignored: pictures are opaque.
void bgraToI420(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* y, int yStride, uint8_t* cb,
                int cbStride, uint8_t* cr, int crStride);
// The same into 4:2:0 with Cb and Cr interleaved in one plane (NV12).
void bgraToNV12(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* y, int yStride, uint8_t* cbcr,
                int cbcrStride);

// A JPEG's own 4:2:0 planes (JFIF: BT.601 matrix, full range; each chroma
// sample covers its 2x2 pixels) to BT.709 video-range NV12, the same colours
// as decoding to R'G'B' and converting that, without the round trip. Width
// and height even; values outside video range are clamped into it.
void jfif420ToNV12(const uint8_t* y, int yStride, const uint8_t* cb, int cbStride, const uint8_t* cr, int crStride,
                   int width, int height, uint8_t* outY, int outYStride, uint8_t* outCbCr, int outCbCrStride);

}  // namespace mirola
