/*
 * Paints the placeholder into a buffer prefilled with 0xEE and probes single pixels on both sides
 * of the shape edges, then repeats the painting at tiny sizes. Bytes that still read 0xEE show
 * that nothing was written outside the picture.
 */
#include "Shared/PlaceholderArt.h"

#include <gtest/gtest.h>

#include <vector>

#include "Shared/CameraContract.h"

namespace mirola {
namespace {

struct Picture {
    int64_t width, height;
    size_t stride;
    std::vector<uint8_t> bytes;

    // The stride must stay declared before the bytes, since members are initialised in that order
    // and the buffer size uses it. The 16 extra bytes are a guard after the last row.
    Picture(int64_t w, int64_t h, size_t padding = 0)
        : width(w), height(h), stride(static_cast<size_t>(w) * 4 + padding), bytes(stride * static_cast<size_t>(h) + 16, 0xEE) {}

    // Reads blue, green, red from memory and also checks alpha, so a call whose result is dropped
    // still tests that the pixel is opaque.
    RGB8 at(int64_t x, int64_t y) const {
        const uint8_t* p = &bytes[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
        EXPECT_EQ(p[3], 255) << x << "," << y;
        return {p[2], p[1], p[0]};
    }
};

TEST(PlaceholderArtTest, PortraitPictureHasItsShapes) {
    Picture pic(1080, 1440, 32);  // rows wider than the picture
    PlaceholderArt::paint(pic.bytes.data(), pic.width, pic.height, pic.stride);
    const RGB8 bg{28, 30, 34}, patch{52, 44, 40}, grey{70, 74, 82};
    struct Probe {
        int64_t x, y;
        RGB8 expected;
    };
    // Neighbouring probes pin the edges: 127 is patch and 128 background, 379 is background and
    // 380 grey.
    const Probe probes[] = {
        {0, 0, bg},        {64, 64, patch},    {127, 127, patch}, {128, 128, bg},   {540, 720, grey},
        {600, 720, bg},    {640, 720, grey},   {470, 570, grey},  {600, 570, bg},   {380, 600, grey},
        {699, 839, grey},  {379, 600, bg},     {700, 839, bg},    {460, 560, grey}, {559, 560, grey},
        {460, 559, bg},    {1079, 1439, bg},
    };
    for (const auto& p : probes) EXPECT_EQ(pic.at(p.x, p.y), p.expected) << p.x << "," << p.y;
    // Padding between rows is left alone.
    EXPECT_EQ(pic.bytes[1080 * 4], 0xEE);
}

TEST(PlaceholderArtTest, SmallPicturesAreClipped) {
    // Shapes placed for a large picture must not write outside a tiny one.
    for (auto [w, h] : {std::pair<int64_t, int64_t>{1, 1}, {100, 80}, {130, 2000}}) {
        Picture pic(w, h);
        PlaceholderArt::paint(pic.bytes.data(), w, h, pic.stride);
        pic.at(0, 0);  // opaque
        pic.at(w - 1, h - 1);
        // These rows have no padding, so the guard starts right after the last pixel.
        for (size_t i = pic.stride * static_cast<size_t>(h); i < pic.bytes.size(); ++i) ASSERT_EQ(pic.bytes[i], 0xEE);
    }
}

}  // namespace
}  // namespace mirola
