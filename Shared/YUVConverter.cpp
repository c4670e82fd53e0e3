/*
 * Converts between BGRA and UYVY (4:2:2) with BT.709 weights in 16-bit fixed point. The
 * coefficients are worked out at compile time, so the row loops use only integer multiplies, adds
 * and shifts. convert() wraps the forward loop for whole pixel buffers: it checks the input, takes
 * an output from a pool kept for that size, converts, and tags the result with its colour space.
 */
#include "Shared/YUVConverter.h"

#include <algorithm>

namespace mirola {

namespace {

// The cast truncates toward zero, so the half is added away from zero for either sign.
constexpr int32_t fixedRound(double v) { return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5); }

// BT.709 luma weights; full-range R'G'B' in, video range out
// (Y' 16-235 over 219 steps, Cb/Cr 16-240 over 224 steps).
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
// Derived from the other two so the weights sum to 1 and grey keeps its level.
constexpr double kg = 1.0 - kr - kb;
constexpr double yScale = 219.0 / 255.0 * 65536.0;
constexpr double cScale = 224.0 / 255.0 * 65536.0;

constexpr int32_t yR = fixedRound(kr * yScale);
constexpr int32_t yG = fixedRound(kg * yScale);
constexpr int32_t yB = fixedRound(kb * yScale);
// Each chroma row should sum to zero so that grey lands on 128. For Cb the rounded values are
// -6596 - 22189 + 28784 = -1, an error too small to move the result.
constexpr int32_t cbR = fixedRound(-kr / (2 * (1 - kb)) * cScale);
constexpr int32_t cbG = fixedRound(-kg / (2 * (1 - kb)) * cScale);
constexpr int32_t cbB = fixedRound(0.5 * cScale);
constexpr int32_t crR = fixedRound(0.5 * cScale);
constexpr int32_t crG = fixedRound(-kg / (2 * (1 - kr)) * cScale);
constexpr int32_t crB = fixedRound(-kb / (2 * (1 - kr)) * cScale);

// Video range back to full-range R'G'B'.
constexpr double yBack = 255.0 / 219.0 * 65536.0;
constexpr double cBack = 255.0 / 224.0 * 65536.0;
constexpr int32_t rFromY = fixedRound(yBack);
constexpr int32_t rFromCr = fixedRound(2 * (1 - kr) * cBack);
// Green has no difference signal of its own: it comes from solving the luma equation for G, hence
// the division by kg and the two negative terms.
constexpr int32_t gFromCb = fixedRound(-2 * (1 - kb) * kb / kg * cBack);
constexpr int32_t gFromCr = fixedRound(-2 * (1 - kr) * kr / kg * cBack);
constexpr int32_t bFromCb = fixedRound(2 * (1 - kb) * cBack);

inline uint8_t clampTo(int32_t v, int32_t lo, int32_t hi) { return static_cast<uint8_t>(std::clamp(v, lo, hi)); }

}  // namespace

void YUVConverter::convertRows(const uint8_t* bgra, size_t bgraBytesPerRow, uint8_t* yuv, size_t yuvBytesPerRow,
                               int64_t width, int64_t height) {
    // An odd last column would be left unwritten; convert() refuses odd widths before coming here.
    const int64_t pairs = width / 2;
    for (int64_t row = 0; row < height; ++row) {
        const uint8_t* s = bgra + static_cast<size_t>(row) * bgraBytesPerRow;
        uint8_t* d = yuv + static_cast<size_t>(row) * yuvBytesPerRow;
        for (int64_t i = 0; i < pairs; ++i, s += 8, d += 4) {
            const int32_t b0 = s[0], g0 = s[1], r0 = s[2];
            const int32_t b1 = s[4], g1 = s[5], r1 = s[6];
            // Adds the offset 16 and one half before the shift, so the result is rounded. The
            // weights sum to 56284: white gives (255 * 56284 + 1048576 + 32768) >> 16 = 235, and
            // black gives 16.
            const int32_t y0 = (yR * r0 + yG * g0 + yB * b0 + (16 << 16) + (1 << 15)) >> 16;
            const int32_t y1 = (yR * r1 + yG * g1 + yB * b1 + (16 << 16) + (1 << 15)) >> 16;
            // Sums of the pair, so one more bit of shift takes the average.
            const int32_t rs = r0 + r1, gs = g0 + g1, bs = b0 + b1;
            // Offset and half are doubled to match the shift by 17. A pure blue pair has bs = 510
            // and gives 240, the top of the range.
            const int32_t cb = (cbR * rs + cbG * gs + cbB * bs + (128 << 17) + (1 << 16)) >> 17;
            const int32_t cr = (crR * rs + crG * gs + crB * bs + (128 << 17) + (1 << 16)) >> 17;
            d[0] = clampTo(cb, 16, 240);
            d[1] = clampTo(y0, 16, 235);
            d[2] = clampTo(cr, 16, 240);
            d[3] = clampTo(y1, 16, 235);
        }
    }
}

void YUVConverter::convertRowsToBGRA(const uint8_t* yuv, size_t yuvBytesPerRow, uint8_t* bgra,
                                     size_t bgraBytesPerRow, int64_t width, int64_t height) {
    const int64_t pairs = width / 2;
    for (int64_t row = 0; row < height; ++row) {
        const uint8_t* s = yuv + static_cast<size_t>(row) * yuvBytesPerRow;
        uint8_t* d = bgra + static_cast<size_t>(row) * bgraBytesPerRow;
        for (int64_t i = 0; i < pairs; ++i, s += 4, d += 8) {
            const int32_t cb = s[0] - 128, cr = s[2] - 128;
            // Both pixels share one Cb and Cr, so these terms are computed once per pair.
            const int32_t r = rFromCr * cr, g = gFromCb * cb + gFromCr * cr, b = bFromCb * cb;
            for (int k = 0; k < 2; ++k) {
                // Luma sits at bytes 1 and 3. The rounding half added here serves all three
                // channels; Y 235 gives (219 * 76309 + 32768) >> 16 = 255.
                const int32_t y = rFromY * (s[1 + 2 * k] - 16) + (1 << 15);
                uint8_t* px = d + 4 * k;
                // Video-range input can decode to colours outside RGB, even below zero, so
                // clamping must come before the narrowing to a byte.
                px[0] = clampTo((y + b) >> 16, 0, 255);
                px[1] = clampTo((y + g) >> 16, 0, 255);
                px[2] = clampTo((y + r) >> 16, 0, 255);
                px[3] = 255;
            }
        }
    }
}

PixelBufferRef YUVConverter::convert(const PixelBuffer& input) {
    if (input.format() != PixelFormat::bgra || input.width() <= 0 || input.width() % 2 != 0 || input.height() <= 0)
        return nullptr;
    const PixelSize size{input.width(), input.height()};
    // Pools are kept by size, so a source that switches between sizes reuses its earlier pool.
    auto it = pools_.find(size);
    if (it == pools_.end()) {
        auto pool = PixelBufferPool::make(PixelFormat::yuv422, size.width, size.height);
        // Not kept on failure, so the next frame tries again.
        if (!pool) return nullptr;
        it = pools_.emplace(size, std::move(pool)).first;
    }
    PixelBufferRef output = it->second->take();
    if (!output || input.data() == nullptr) return nullptr;

    convertRows(input.data(), input.bytesPerRow(), output->data(), output->bytesPerRow(), size.width, size.height);
    output->copyPropagatedAttachments(input);
    // Set after the copy so that these tags, which match the matrix used above, win over any the
    // input carried.
    output->setAttachment(pixelattach::colorPrimaries, pixelattach::itu709, PixelBuffer::Propagation::yes);
    output->setAttachment(pixelattach::yCbCrMatrix, pixelattach::itu709, PixelBuffer::Propagation::yes);
    return output;
}

}  // namespace mirola
