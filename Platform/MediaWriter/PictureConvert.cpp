#include "Platform/MediaWriter/PictureConvert.h"

namespace mirola {
namespace {

// BT.709 in 16-bit fixed point, scaled to video range (219 luma, 224 chroma steps).
constexpr int32_t yR = 11966, yG = 40254, yB = 4064;
constexpr int32_t cbR = -6596, cbG = -22189, cbB = 28784;
constexpr int32_t crR = 28784, crG = -26145, crB = -2639;
constexpr int32_t half = 1 << 15;

inline uint8_t luma(int32_t b, int32_t g, int32_t r) {
    return uint8_t(16 + ((yR * r + yG * g + yB * b + half) >> 16));
}

inline uint8_t blueDiff(int32_t b, int32_t g, int32_t r) {
    // Sums of four: two more bits of shift.
    return uint8_t(128 + ((cbR * r + cbG * g + cbB * b + (half << 2)) >> 18));
}
inline uint8_t redDiff(int32_t b, int32_t g, int32_t r) {
    return uint8_t(128 + ((crR * r + crG * g + crB * b + (half << 2)) >> 18));
}

// Both 4:2:0 layouts: chroma sample x of a row pair lands at cb[step * x]
// and cr[step * x] of that pair's rows (planar: step 1; NV12: step 2 in one
// plane, cr a byte after cb).
template <int step>
void bgraTo420(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* y, int yStride, uint8_t* cb,
               int cbStride, uint8_t* cr, int crStride) {
    for (int row = 0; row + 1 < height; row += 2) {
        const uint8_t* top = bgra + int64_t(row) * bgraStride;
        const uint8_t* bottom = top + bgraStride;
        uint8_t* yTop = y + int64_t(row) * yStride;
        uint8_t* yBottom = yTop + yStride;
        uint8_t* cbRow = cb + int64_t(row / 2) * cbStride;
        uint8_t* crRow = cr + int64_t(row / 2) * crStride;
        for (int x = 0; x < width; ++x) {
            yTop[x] = luma(top[4 * x], top[4 * x + 1], top[4 * x + 2]);
            yBottom[x] = luma(bottom[4 * x], bottom[4 * x + 1], bottom[4 * x + 2]);
        }
        for (int x = 0; x < width / 2; ++x) {
            const uint8_t* a = top + 8 * x;
            const uint8_t* c = bottom + 8 * x;
            const int32_t b = a[0] + a[4] + c[0] + c[4];
            const int32_t g = a[1] + a[5] + c[1] + c[5];
            const int32_t r = a[2] + a[6] + c[2] + c[6];
            cbRow[step * x] = blueDiff(b, g, r);
            crRow[step * x] = redDiff(b, g, r);
        }
    }
}

}  // namespace

void bgraToI420(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* y, int yStride, uint8_t* cb,
                int cbStride, uint8_t* cr, int crStride) {
    bgraTo420<1>(bgra, bgraStride, width, height, y, yStride, cb, cbStride, cr, crStride);
}

void bgraToNV12(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* y, int yStride, uint8_t* cbcr,
                int cbcrStride) {
    bgraTo420<2>(bgra, bgraStride, width, height, y, yStride, cbcr, cbcrStride, cbcr + 1, cbcrStride);
}

}  // namespace mirola
