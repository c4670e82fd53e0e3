/*
 * Checks the conversion from BGRA to 4:2:2 and back against known BT.709 values. Input pixels are
 * written one at a time, while output is read in groups of four bytes that two neighbouring pixels
 * share. Flat pairs test the colour formula, a mixed pair tests the chroma averaging, and the last
 * test covers refused input, attachments and the pools kept between calls.
 */
#include "Shared/YUVConverter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mirola {
namespace {

struct YCbCr {
    int y, cb, cr;
};

// The buffer must be BGRA, four bytes a pixel, with x and y inside it. Rows are found through
// bytesPerRow, as they may be padded.
void put(PixelBuffer& b, int64_t x, int64_t y, RGB8 c) {
    uint8_t* p = b.data() + static_cast<size_t>(y) * b.bytesPerRow() + static_cast<size_t>(x) * 4;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
}

// Pixel pair i of row y as Cb, Y'0, Cr, Y'1.
const uint8_t* pairAt(const PixelBuffer& b, int64_t pair, int64_t y) {
    // Pixel x lies in pair x / 2: pixel 5 is the second of pair 2, which takes bytes 8 to 11 of
    // the row, so its luma is byte 11.
    return b.data() + static_cast<size_t>(y) * b.bytesPerRow() + static_cast<size_t>(pair) * 4;
}

TEST(YUVConverterTest, BT709VideoRangeValues) {
    struct Case {
        RGB8 rgb;
        YCbCr expected;
    };
    // Luma runs from 16 to 235 and chroma from 16 to 240 around 128. Red, for example, has luma 16
    // + 219 * 0.2126 = 62.6, so 63, and the highest Cr, 240.
    const Case cases[] = {
        {{255, 255, 255}, {235, 128, 128}}, {{0, 0, 0}, {16, 128, 128}},  {{128, 128, 128}, {126, 128, 128}},
        {{255, 0, 0}, {63, 102, 240}},      {{0, 255, 0}, {173, 42, 26}}, {{0, 0, 255}, {32, 240, 118}},
        {{255, 255, 0}, {219, 16, 138}},    {{0, 255, 255}, {188, 154, 16}},
    };
    // Each colour fills both pixels of a pair, so averaging the chroma leaves it unchanged and the
    // table applies directly.
    auto input = PixelBuffer::make(PixelFormat::bgra, 2 * std::size(cases), 3);
    ASSERT_TRUE(input);
    for (int64_t row = 0; row < 3; ++row)
        for (size_t i = 0; i < std::size(cases); ++i) {
            put(*input, 2 * i, row, cases[i].rgb);
            put(*input, 2 * i + 1, row, cases[i].rgb);
        }
    YUVConverter converter;
    auto out = converter.convert(*input);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format(), PixelFormat::yuv422);
    EXPECT_EQ(out->width(), input->width());
    EXPECT_EQ(out->height(), 3);
    for (int64_t row = 0; row < 3; ++row)
        for (size_t i = 0; i < std::size(cases); ++i) {
            const uint8_t* p = pairAt(*out, i, row);
            const auto& e = cases[i].expected;
            EXPECT_LE(std::abs(p[0] - e.cb), 1) << "Cb of case " << i;
            EXPECT_LE(std::abs(p[1] - e.y), 1) << "Y0 of case " << i;
            EXPECT_LE(std::abs(p[2] - e.cr), 1) << "Cr of case " << i;
            EXPECT_LE(std::abs(p[3] - e.y), 1) << "Y1 of case " << i;
        }
    // And back: the colours again, within rounding.
    auto back = PixelBuffer::make(PixelFormat::bgra, input->width(), 3);
    ASSERT_TRUE(back);
    YUVConverter::convertRowsToBGRA(out->data(), out->bytesPerRow(), back->data(), back->bytesPerRow(), back->width(), 3);
    for (int64_t row = 0; row < 3; ++row)
        for (int64_t x = 0; x < back->width(); ++x) {
            const uint8_t* p = back->data() + size_t(row) * back->bytesPerRow() + size_t(x) * 4;
            const RGB8& c = cases[size_t(x) / 2].rgb;
            // The tolerance is wider on the way back because a luma error of 1 grows to 255 / 219,
            // about 1.16, and the chroma rounding adds to it.
            EXPECT_LE(std::abs(p[2] - c.r), 2) << "R at " << x;
            EXPECT_LE(std::abs(p[1] - c.g), 2) << "G at " << x;
            EXPECT_LE(std::abs(p[0] - c.b), 2) << "B at " << x;
            EXPECT_EQ(p[3], 255);
        }
}

TEST(YUVConverterTest, ChromaIsTheAverageOfThePair) {
    auto input = PixelBuffer::make(PixelFormat::bgra, 2, 1);
    put(*input, 0, 0, {255, 0, 0});
    put(*input, 1, 0, {0, 0, 255});
    YUVConverter converter;
    auto out = converter.convert(*input);
    ASSERT_TRUE(out);
    const uint8_t* p = pairAt(*out, 0, 0);
    // Red then blue: each keeps its own luma, the pair shares the mean chroma.
    EXPECT_LE(std::abs(p[1] - 63), 1);
    EXPECT_LE(std::abs(p[3] - 32), 1);
    // Mean of the two table values: Cb (102 + 240) / 2 = 171, and below Cr (240 + 118) / 2 = 179.
    EXPECT_LE(std::abs(p[0] - 171), 1);
    EXPECT_LE(std::abs(p[2] - 179), 1);
}

TEST(YUVConverterTest, RefusesWhatItCannotConvertAndKeepsAPoolPerSize) {
    YUVConverter converter;
    // With an odd width the last pixel has no partner to share chroma with.
    auto odd = PixelBuffer::make(PixelFormat::bgra, 1919, 4);
    ASSERT_TRUE(odd);
    EXPECT_FALSE(converter.convert(*odd));
    auto yuv = PixelBuffer::make(PixelFormat::yuv422, 16, 4);
    ASSERT_TRUE(yuv);
    EXPECT_FALSE(converter.convert(*yuv));
    // Refused input must not leave a pool behind.
    EXPECT_EQ(converter.poolCount(), 0u);

    auto a = PixelBuffer::make(PixelFormat::bgra, 1920, 1080);
    auto b = PixelBuffer::make(PixelFormat::bgra, 1080, 1440);
    // Only attachments marked for propagation reach the output; the colour tags checked below were
    // never set on the input.
    a->setAttachment("Carried", "yes", PixelBuffer::Propagation::yes);
    a->setAttachment("Local", "no", PixelBuffer::Propagation::no);
    auto outA = converter.convert(*a);
    ASSERT_TRUE(outA);
    EXPECT_EQ(outA->attachment("Carried"), "yes");
    EXPECT_FALSE(outA->attachment("Local"));
    EXPECT_EQ(outA->attachment(pixelattach::colorPrimaries), std::string(pixelattach::itu709));
    EXPECT_EQ(outA->attachment(pixelattach::yCbCrMatrix), std::string(pixelattach::itu709));
    ASSERT_TRUE(converter.convert(*b));
    outA.reset();
    ASSERT_TRUE(converter.convert(*a));
    // Three conversions but two sizes: the second 1920x1080 one must find the pool of the first.
    EXPECT_EQ(converter.poolCount(), 2u);
}

}  // namespace
}  // namespace mirola
