// The encoder's colour conversion: BT.709 video-range values for known
// colours, and the two 4:2:0 layouts carrying the same samples within their
// strides.
#include "Platform/MediaWriter/PictureConvert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace mirola {
namespace {

TEST(PictureConvert, ColoursLandOnTheirVideoRangeValues) {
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
        std::vector<uint8_t> y(8), cb(2), cr(2), nv12y(8), cbcr(4);
        bgraToI420(bgra.data(), 16, 4, 2, y.data(), 4, cb.data(), 2, cr.data(), 2);
        bgraToNV12(bgra.data(), 16, 4, 2, nv12y.data(), 4, cbcr.data(), 4);
        EXPECT_EQ(y, std::vector<uint8_t>(8, c.y));
        EXPECT_EQ(cb, std::vector<uint8_t>(2, c.cb));
        EXPECT_EQ(cr, std::vector<uint8_t>(2, c.cr));
        EXPECT_EQ(nv12y, y);
        EXPECT_EQ(cbcr, (std::vector<uint8_t>{c.cb, c.cr, c.cb, c.cr}));
    }
}

// A picture narrower than every stride: both layouts hold the same samples,
// chroma is the 2x2 average, and nothing past a row's width is written.
TEST(PictureConvert, PlanarAndInterleavedAgreeWithinTheirStrides) {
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

    EXPECT_EQ(nvY, y);
    for (int row = 0; row < h / 2; ++row) {
        for (int x = 0; x < w / 2; ++x) {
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
    const uint8_t* q = p + bgraStride;
    const double b = (p[0] + p[4] + q[0] + q[4]) / 4.0, g = (p[1] + p[5] + q[1] + q[5]) / 4.0,
                 r = (p[2] + p[6] + q[2] + q[6]) / 4.0;
    const double expectedCb = 128 + 224 * (b - (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 1.8556 / 255;
    EXPECT_NEAR(cb[size_t(1 * cStride + 5)], expectedCb, 1.0);
}

}  // namespace
}  // namespace mirola
