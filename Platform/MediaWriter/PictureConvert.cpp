#include "Platform/MediaWriter/PictureConvert.h"

#include <cstddef>
#include <vector>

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
[[gnu::always_inline]] inline void bgraTo420(const uint8_t* bgra, int bgraStride, int width, int height, uint8_t* y,
                                             int yStride, uint8_t* cb, int cbStride, uint8_t* cr, int crStride) {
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

// JFIF's Y'CbCr (BT.601 matrix, full range) to BT.709 video range, as the
// matrix that goes through R'G'B' and back. Luma takes a share of the chroma:
// the two matrices weigh green differently. 16-bit lanes throughout, so a
// vector holds twice the samples: coefficients in 1/256 steps, luma in 1/64.
constexpr double kb = -0.7152 * 0.344136 + 0.0722 * 1.772;  // Cb's share in BT.709 luma
constexpr double kr = 0.2126 * 1.402 - 0.7152 * 0.714136;   // Cr's share
constexpr double lumaScale = 219.0 / 255.0, chromaScale = 224.0 / 255.0;
constexpr int16_t steps(double v) { return int16_t(v * 256 + (v < 0 ? -0.5 : 0.5)); }
constexpr int16_t jYcb = steps(lumaScale * kb), jYcr = steps(lumaScale * kr);
constexpr int16_t jCbCb = steps(chromaScale * (1.772 - kb) / 1.8556), jCbCr = steps(chromaScale * -kr / 1.8556);
constexpr int16_t jCrCb = steps(chromaScale * -kb / 1.5748), jCrCr = steps(chromaScale * (1.402 - kr) / 1.5748);
// Both chroma sums stay within 16 bits for any Cb and Cr.
static_assert(127 * (jCbCb + jCbCr) + 128 < 32768 && 128 * (jCbCb + jCbCr) <= 32768);
static_assert(127 * (jCrCb + jCrCr) + 128 < 32768 && 128 * (jCrCb + jCrCr) <= 32768);
constexpr int16_t jY64 = 55;                 // lumaScale in 1/64 steps, off by a seventh of a step at white
constexpr int16_t lumaBase = 16 * 64 + 32;  // the offset and the rounding

inline uint8_t chromaOf(int16_t v) {
    const auto c = int16_t(128 + (v >> 8));
    return uint8_t(c < 16 ? 16 : c > 240 ? 240 : c);
}

// One row pair's chroma: the NV12 samples and luma's share per pixel.
__attribute__((target_clones("avx2", "default"))) void jfifChromaRow(const uint8_t* __restrict cb,
                                                                     const uint8_t* __restrict cr, int samples,
                                                                     uint8_t* __restrict out,
                                                                     int16_t* __restrict share) {
    for (int x = 0; x < samples; ++x) {
        const auto b = int16_t(cb[x] - 128), r = int16_t(cr[x] - 128);
        const auto s = int16_t(int16_t(jYcb * b + jYcr * r + 2) >> 2);
        share[2 * x] = s;
        share[2 * x + 1] = s;
        out[2 * x] = chromaOf(int16_t(jCbCb * b + jCbCr * r + 128));
        out[2 * x + 1] = chromaOf(int16_t(jCrCb * b + jCrCr * r + 128));
    }
}

__attribute__((target_clones("avx2", "default"))) void jfifLumaRow(const uint8_t* __restrict in,
                                                                   const int16_t* __restrict share, int width,
                                                                   uint8_t* __restrict out) {
    for (int x = 0; x < width; ++x) {
        const auto v = int16_t(int16_t(in[x] * jY64) + share[x] + lumaBase);
        out[x] = uint8_t(v < 16 * 64 ? 16 : v > 235 * 64 ? 235 : v >> 6);
    }
}

}  // namespace

void jfif420ToNV12(const uint8_t* y, int yStride, const uint8_t* cb, int cbStride, const uint8_t* cr, int crStride,
                   int width, int height, uint8_t* outY, int outYStride, uint8_t* outCbCr, int outCbCrStride) {
    // Luma's chroma share per pixel of the row pair, from its 2x2 block's
    // chroma sample; one row of it so the luma loop stays a plain vector loop.
    std::vector<int16_t> share(static_cast<std::size_t>(width));
    for (int row = 0; row + 1 < height; row += 2) {
        jfifChromaRow(cb + int64_t(row / 2) * cbStride, cr + int64_t(row / 2) * crStride, width / 2,
                      outCbCr + int64_t(row / 2) * outCbCrStride, share.data());
        for (int half = 0; half < 2; ++half)
            jfifLumaRow(y + int64_t(row + half) * yStride, share.data(), width,
                        outY + int64_t(row + half) * outYStride);
    }
}

// AVX2 where the processor has it: the loops take twice the pixels per step.
__attribute__((target_clones("avx2", "default"))) void bgraToI420(const uint8_t* bgra, int bgraStride, int width,
                                                                  int height, uint8_t* y, int yStride, uint8_t* cb,
                                                                  int cbStride, uint8_t* cr, int crStride) {
    bgraTo420<1>(bgra, bgraStride, width, height, y, yStride, cb, cbStride, cr, crStride);
}

__attribute__((target_clones("avx2", "default"))) void bgraToNV12(const uint8_t* bgra, int bgraStride, int width,
                                                                  int height, uint8_t* y, int yStride, uint8_t* cbcr,
                                                                  int cbcrStride) {
    bgraTo420<2>(bgra, bgraStride, width, height, y, yStride, cbcr, cbcrStride, cbcr + 1, cbcrStride);
}

}  // namespace mirola
