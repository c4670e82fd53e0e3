// The encoder's colour conversion: BT.709 video-range values for known
// colours, and the two 4:2:0 layouts carrying the same samples within their
// strides.
#include "Platform/MediaWriter/PictureConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace mirola {
namespace {

TEST(PictureConvert, ColoursLandOnTheirVideoRangeValues) {
    // The expected values are rounded BT.709. For red, Y = 16 + 219 * 0.2126 = 62.6, so 63; Cb =
    // 128 - 224 * 0.2126 / 1.8556 = 102.3, so 102; and Cr reaches the top of its range, 240.
    const struct {
        const char* name;
        uint8_t r, g, b;
        uint8_t y, cb, cr;
    } cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 173, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bgra(4 * 2 * 4);
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = c.b;
            bgra[i + 1] = c.g;
            bgra[i + 2] = c.r;
            bgra[i + 3] = 255;
        }
        // A 4 x 2 picture has 8 luma samples but only 2 x 1 chroma blocks: two bytes in each I420
        // plane, four interleaved in NV12.
        std::vector<uint8_t> y(8), cb(2), cr(2), nv12y(8), cbcr(4);
        bgraToI420(bgra.data(), 16, 4, 2, y.data(), 4, cb.data(), 2, cr.data(), 2);
        bgraToNV12(bgra.data(), 16, 4, 2, nv12y.data(), 4, cbcr.data(), 4);
        EXPECT_EQ(y, std::vector<uint8_t>(8, c.y));
        EXPECT_EQ(cb, std::vector<uint8_t>(2, c.cb));
        EXPECT_EQ(cr, std::vector<uint8_t>(2, c.cr));
        // Exact equality, here and above: both layouts must round alike, not merely come close.
        EXPECT_EQ(nv12y, y);
        EXPECT_EQ(cbcr, (std::vector<uint8_t>{c.cb, c.cr, c.cb, c.cr}));
    }
}

// A JPEG's full-range BT.601 samples of the same colours land where their
// R'G'B' does; samples no R'G'B' makes are held inside video range.
TEST(PictureConvert, JpegSamplesLandOnTheSameVideoRangeValues) {
    // Makes the full-range samples a JPEG would hold for a colour. Red gives Y 76 and Cb 85, while
    // Cr comes to about 255.5. The clamp has to come before the rounding, because 256 would wrap
    // to 0 in a uint8_t.
    const auto jfif = [](double r, double g, double b) {
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        const auto at = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
        return std::array<uint8_t, 3>{at(y), at(128 + (b - y) / 1.772), at(128 + (r - y) / 1.402)};
    };
    // The last two rows need clamping. Full luma with both chroma samples at 0 works out to a
    // video-range Y of about 271, held at 235, and its chroma stops at 16.
    const struct {
        const char* name;
        std::array<uint8_t, 3> in;
        uint8_t y, cb, cr;
    } cases[] = {
        {"white", jfif(255, 255, 255), 235, 128, 128}, {"black", jfif(0, 0, 0), 16, 128, 128},
        {"red", jfif(255, 0, 0), 63, 102, 240},        {"green", jfif(0, 255, 0), 173, 42, 26},
        {"blue", jfif(0, 0, 255), 32, 240, 118},       {"grey", jfif(128, 128, 128), 126, 128, 128},
        {"white with no chroma at all, beyond R'G'B'", {255, 0, 0}, 235, 16, 16},
        {"black with all chroma, beyond R'G'B'", {0, 255, 255}, 16, 240, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 6 x 2: the luma loop's vector and tail both see the colour.
        constexpr int w = 6, h = 2;
        std::vector<uint8_t> y(w * h, c.in[0]), cb(w / 2, c.in[1]), cr(w / 2, c.in[2]);
        std::vector<uint8_t> outY(w * h), cbcr(w);
        jfif420ToNV12(y.data(), w, cb.data(), w / 2, cr.data(), w / 2, w, h, outY.data(), w, cbcr.data(), w);
        // One step of tolerance, because the input samples were already rounded to eight bits
        // before the conversion.
        for (const uint8_t v : outY) EXPECT_NEAR(v, c.y, 1);
        for (int x = 0; x < w; x += 2) {
            EXPECT_NEAR(cbcr[size_t(x)], c.cb, 1);
            EXPECT_NEAR(cbcr[size_t(x) + 1], c.cr, 1);
        }
    }
}

// Each chroma sample of a JPEG covers its 2x2 pixels, in NV12 as in the
// JPEG; strides wider than the picture are kept to.
TEST(PictureConvert, JpegChromaCoversItsBlockWithinStrides) {
    // Each stride is wider than the row it holds, and the luma input and output strides differ, so
    // using the wrong one would shift the rows after the first.
    constexpr int w = 70, h = 6, yStride = 75, cStride = 40, outStride = 74;
    std::mt19937 random(3);
    std::vector<uint8_t> y(size_t(yStride) * h), cb(size_t(cStride) * h / 2), cr(size_t(cStride) * h / 2);
    // Samples from 64 to 191 keep the converted luma between about 43 and 212 of 255, so the
    // expected value below needs no clamping. The fixed seed makes each run the same.
    for (auto* plane : {&y, &cb, &cr})
        for (auto& v : *plane) v = uint8_t(64 + random() % 128);
    // Fills the outputs beforehand, so a write into the padding behind a row shows.
    constexpr uint8_t untouched = 0xA5;
    std::vector<uint8_t> outY(size_t(outStride) * h, untouched), cbcr(size_t(outStride) * h / 2, untouched);
    jfif420ToNV12(y.data(), yStride, cb.data(), cStride, cr.data(), cStride, w, h, outY.data(), outStride,
                  cbcr.data(), outStride);
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x) {
            // Halving both coordinates finds the shared chroma sample: row 3, x 5 reads chroma row
            // 1, column 2, which is index 42.
            const size_t c = size_t(row / 2 * cStride + x / 2);
            const double b = cb[c] - 128.0, r = cr[c] - 128.0;
            const double luma = y[size_t(row * yStride + x)];
            // Single channels may leave 0 to 255 here: red can reach 191 + 1.402 * 63 = 279. They
            // are not clipped, since the luma made from them is back in range.
            const double red = luma + 1.402 * r, green = luma - 0.344136 * b - 0.714136 * r, blue = luma + 1.772 * b;
            const double expected = 16 + 219.0 / 255 * (0.2126 * red + 0.7152 * green + 0.0722 * blue);
            ASSERT_NEAR(outY[size_t(row * outStride + x)], expected, 1.0) << row << "," << x;
        }
        for (int x = w; x < outStride; ++x) EXPECT_EQ(outY[size_t(row * outStride + x)], untouched);
    }
    // Chroma has half as many rows, but in NV12 a row still takes w bytes, as Cb and Cr alternate.
    for (int row = 0; row < h / 2; ++row)
        for (int x = w; x < outStride; ++x) EXPECT_EQ(cbcr[size_t(row * outStride + x)], untouched);
}

// A picture narrower than every stride: both layouts hold the same samples,
// chroma is the 2x2 average, and nothing past a row's width is written.
TEST(PictureConvert, PlanarAndInterleavedAgreeWithinTheirStrides) {
    // The widths in bytes are 264 for BGRA, 66 for luma, 33 for a chroma plane and 66 for
    // interleaved chroma; each stride adds its own padding to that.
    constexpr int w = 66, h = 34, bgraStride = w * 4 + 20, yStride = w + 6, cStride = w / 2 + 5, nvStride = w + 10;
    std::mt19937 random(7);
    std::vector<uint8_t> bgra(size_t(bgraStride) * h);
    for (auto& v : bgra) v = uint8_t(random());
    constexpr uint8_t untouched = 0xA5;
    std::vector<uint8_t> y(size_t(yStride) * h, untouched), cb(size_t(cStride) * h / 2, untouched),
        cr(size_t(cStride) * h / 2, untouched), nvY(size_t(yStride) * h, untouched),
        cbcr(size_t(nvStride) * h / 2, untouched);
    bgraToI420(bgra.data(), bgraStride, w, h, y.data(), yStride, cb.data(), cStride, cr.data(), cStride);
    bgraToNV12(bgra.data(), bgraStride, w, h, nvY.data(), yStride, cbcr.data(), nvStride);

    // Compares whole buffers, so the padding has to match too. The luma padding check at the end
    // therefore holds for both layouts.
    EXPECT_EQ(nvY, y);
    for (int row = 0; row < h / 2; ++row) {
        for (int x = 0; x < w / 2; ++x) {
            // Column x of the planes is the byte pair at 2 * x in NV12, Cb first and Cr second.
            ASSERT_EQ(cbcr[size_t(row * nvStride + 2 * x)], cb[size_t(row * cStride + x)]) << row << "," << x;
            ASSERT_EQ(cbcr[size_t(row * nvStride + 2 * x + 1)], cr[size_t(row * cStride + x)]) << row << "," << x;
        }
        for (int x = w / 2; x < cStride; ++x) {
            EXPECT_EQ(cb[size_t(row * cStride + x)], untouched);
            EXPECT_EQ(cr[size_t(row * cStride + x)], untouched);
        }
        for (int x = w; x < nvStride; ++x) EXPECT_EQ(cbcr[size_t(row * nvStride + x)], untouched);
    }
    for (int row = 0; row < h; ++row)
        for (int x = w; x < yStride; ++x) EXPECT_EQ(y[size_t(row * yStride + x)], untouched);

    // One chroma sample against the average of its four pixels.
    const uint8_t* p = bgra.data() + 2 * bgraStride + 4 * 10;
    // p is the pixel at row 2, column 10 and q the one below it. Their right-hand neighbours are
    // four bytes on, which completes the 2x2 block.
    const uint8_t* q = p + bgraStride;
    const double b = (p[0] + p[4] + q[0] + q[4]) / 4.0, g = (p[1] + p[5] + q[1] + q[5]) / 4.0,
                 r = (p[2] + p[6] + q[2] + q[6]) / 4.0;
    // Cb is the scaled difference of blue and luma, where 1.8556 is 2 * (1 - 0.0722). The formula
    // is linear, so averaging the pixels first gives the same result as averaging their chroma.
    const double expectedCb = 128 + 224 * (b - (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 1.8556 / 255;
    // The block at row 2, column 10 belongs to chroma row 1, column 5, both coordinates halved.
    EXPECT_NEAR(cb[size_t(1 * cStride + 5)], expectedCb, 1.0);
}

}  // namespace
}  // namespace mirola
