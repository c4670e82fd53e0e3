/*
 * Pins down the test pattern from its bits up to its pixels. The checksum and bit order are
 * checked first, because the geometry tests then use stripBits to predict the colour of the strip
 * cells. Those tests sample pixels on both sides of an edge, so a shift of one pixel shows up.
 * Size limits and the JPEG form are covered too.
 */
#include "CameraCore/TestKit/TestPattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace mirola {
namespace {

// Leaves out alpha and checks no bounds; the row length comes from the image, so padded rows would
// work too.
RGB8 rgbAt(const RGBAImage& image, int64_t x, int64_t y) {
    const uint8_t* p = image.pixels.data() + y * static_cast<int64_t>(image.bytesPerRow) + x * 4;
    return {p[0], p[1], p[2]};
}

constexpr RGB8 white{255, 255, 255};
constexpr RGB8 black{0, 0, 0};

// Empty input returns the starting value 0xFFFF. Eight zero bytes give the same result as
// stripCRC(0, 0), as two 32-bit numbers fill eight bytes.
TEST(TestPatternTest, CrcIsCcittFalse) {
    const std::string digits = "123456789";
    const std::vector<uint8_t> zeros(8, 0);
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t crc;
    } cases[] = {
        {std::vector<uint8_t>(digits.begin(), digits.end()), 0x29B1},
        {{}, 0xFFFF},
        {zeros, 0x313E},
    };
    for (const auto& c : cases) EXPECT_EQ(TestPattern::crc16(c.bytes), c.crc) << c.bytes.size();
    EXPECT_EQ(TestPattern::stripCRC(0, 0), 0x313E);
}

// The 80 bits are 32 for seq, 32 for ms and 16 for the checksum. With seq 1 and ms 0, only bit 31
// is set among the first 64.
TEST(TestPatternTest, StripBitsAreMostSignificantFirst) {
    const auto bits = TestPattern::stripBits(1, 0);
    ASSERT_EQ(bits.size(), 80u);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(bits[i], i == 31) << i;
    const uint16_t crc = TestPattern::stripCRC(1, 0);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bits[64 + i], ((crc >> (15 - i)) & 1) != 0) << i;

    // The top bit of seq comes first, and an ms of all ones fills bits 32 to 63, which shows where
    // one number ends and the next begins.
    const auto high = TestPattern::stripBits(0x80000000u, 0xFFFFFFFFu);
    EXPECT_TRUE(high[0]);
    for (size_t i = 1; i < 32; ++i) EXPECT_FALSE(high[i]);
    for (size_t i = 32; i < 64; ++i) EXPECT_TRUE(high[i]);
}

// A side of 64 is the smallest drawn. 63 is refused for either side, as are zero, negative and
// over-long sides.
TEST(TestPatternTest, SizeLimits) {
    struct Case {
        int64_t w, h;
        bool drawn;
    } cases[] = {
        {63, 1080, false}, {1920, 63, false}, {64, 64, true}, {0, 0, false}, {-64, 64, false},
        {TestPattern::maxEdge + 1, 64, false},
    };
    for (const auto& c : cases) {
        const auto image = TestPattern::render(1, 2, c.w, c.h);
        EXPECT_EQ(image.has_value(), c.drawn) << c.w << "x" << c.h;
        if (image) {
            EXPECT_EQ(image->width, c.w);
            EXPECT_EQ(image->pixels.size(), image->bytesPerRow * static_cast<size_t>(c.h));
        }
    }
    EXPECT_FALSE(TestPattern::jpeg(1, 2, 63, 64, 0.9));
    // A quality that is not a number is refused even though the size is fine.
    EXPECT_FALSE(TestPattern::jpeg(1, 2, 64, 64, std::nan("")));
}

TEST(TestPatternTest, LandscapeGeometry) {
    const uint32_t seq = 0xA5C3F00Fu, ms = 0x12345678u;
    const auto image = TestPattern::render(seq, ms, 1920, 1080);
    ASSERT_TRUE(image);
    // Quadrants split at 960 and 540 (sampled clear of the strips, triangle and patches).
    EXPECT_EQ(rgbAt(*image, 959, 300), TestPattern::quadrantRGB[0]);
    EXPECT_EQ(rgbAt(*image, 960, 300), TestPattern::quadrantRGB[1]);
    EXPECT_EQ(rgbAt(*image, 300, 539), TestPattern::quadrantRGB[0]);
    EXPECT_EQ(rgbAt(*image, 300, 540), TestPattern::quadrantRGB[2]);
    EXPECT_EQ(rgbAt(*image, 1500, 540), TestPattern::quadrantRGB[3]);

    // Patch 0: 86 pixels square from (917, 87).
    const RGB8 grey{128, 128, 128};
    // The far corner is 917 + 85 = 1002 and 87 + 85 = 172. The four checks after the corners sit
    // one pixel outside the left, right, top and bottom edges.
    EXPECT_EQ(rgbAt(*image, 917, 87), grey);
    EXPECT_EQ(rgbAt(*image, 1002, 172), grey);
    EXPECT_NE(rgbAt(*image, 916, 87), grey);
    EXPECT_NE(rgbAt(*image, 1003, 172), grey);
    EXPECT_NE(rgbAt(*image, 917, 86), grey);
    EXPECT_NE(rgbAt(*image, 917, 173), grey);

    // Strips: rows 0-29 and 1050-1079, cells 24 pixels wide.
    const auto bits = TestPattern::stripBits(seq, ms);
    // 80 cells of 24 pixels fill the 1920 width exactly. The first and last columns of a cell are
    // sampled on the outer and inner rows of both strips, which carry the same bits.
    for (int64_t i = 0; i < 80; ++i) {
        const RGB8 expected = bits[static_cast<size_t>(i)] ? white : black;
        for (int64_t x : {24 * i, 24 * i + 23})
            for (int64_t y : {0, 29, 1050, 1079}) ASSERT_EQ(rgbAt(*image, x, y), expected) << i << " " << x << "," << y;
    }
    // Rows 30 and 1049 are the first ones clear of the strips, so they show the quadrant colour.
    EXPECT_NE(rgbAt(*image, 300, 30), white);
    EXPECT_NE(rgbAt(*image, 300, 30), black);
    EXPECT_NE(rgbAt(*image, 300, 1049), white);
    EXPECT_NE(rgbAt(*image, 300, 1049), black);

    // The triangle is white inside, blended along its slanted edges.
    EXPECT_EQ(rgbAt(*image, 960, 500), white);
    EXPECT_EQ(rgbAt(*image, 960, 400), white);
    bool blended = false;
    // Row 500 left of 960 lies in quadrant 0, so a pixel that is neither white nor that quadrant's
    // colour must be a blend. One is enough.
    for (int64_t x = 768; x < 960 && !blended; ++x) {
        const RGB8 c = rgbAt(*image, x, 500);
        blended = c != white && c != TestPattern::quadrantRGB[0];
    }
    EXPECT_TRUE(blended);
    EXPECT_EQ(image->pixels[3], 255);
}

TEST(TestPatternTest, PortraitCellsAndStrips) {
    const auto image = TestPattern::render(0xFFFFFFFFu, 0, 1080, 1440);
    ASSERT_TRUE(image);
    const auto bits = TestPattern::stripBits(0xFFFFFFFFu, 0);
    for (int64_t i = 0; i < 80; ++i) {
        // 1080 / 80 is 13.5, so integer division alternates the widths: cell 0 covers columns 0 to
        // 12 (13 pixels) and cell 1 covers 13 to 26 (14 pixels).
        const int64_t x0 = i * 1080 / 80, x1 = (i + 1) * 1080 / 80;
        ASSERT_TRUE(x1 - x0 == 13 || x1 - x0 == 14);
        const RGB8 expected = bits[static_cast<size_t>(i)] ? white : black;
        // Strips here are 40 rows high: row 39 is the last of the top one and row 1400 the first
        // of the bottom one.
        EXPECT_EQ(rgbAt(*image, x0, 39), expected) << i;
        EXPECT_EQ(rgbAt(*image, x1 - 1, 1400), expected) << i;
    }
    EXPECT_NE(rgbAt(*image, 300, 40), white);
    EXPECT_NE(rgbAt(*image, 300, 40), black);
    // Patch 1 at the left middle: side 86 from (round(129.6 - 43), round(720 - 43)).
    EXPECT_EQ(rgbAt(*image, 87, 677), (RGB8{198, 134, 103}));
    EXPECT_NE(rgbAt(*image, 86, 677), (RGB8{198, 134, 103}));
}

TEST(TestPatternTest, JpegIsAJpegOfThePicture) {
    const auto bytes = TestPattern::jpeg(3, 4, 320, 240, 0.8);
    ASSERT_TRUE(bytes);
    // Keeps the start and end markers from overlapping and the indexing from the end within range.
    ASSERT_GT(bytes->size(), 4u);
    // A JPEG starts with FF D8 and ends with FF D9, so these four bytes also show that the data
    // wasn't cut off.
    EXPECT_EQ((*bytes)[0], 0xFF);
    EXPECT_EQ((*bytes)[1], 0xD8);
    EXPECT_EQ((*bytes)[bytes->size() - 2], 0xFF);
    EXPECT_EQ((*bytes)[bytes->size() - 1], 0xD9);
    // Quality reaches the encoder: the lowest quality makes a smaller file.
    EXPECT_LT(TestPattern::jpeg(3, 4, 320, 240, 0.0)->size(), TestPattern::jpeg(3, 4, 320, 240, 1.0)->size());
}

}  // namespace
}  // namespace mirola
