// The computer camera's one copy per picture: MJPEG as cameras send it, with
// libjpeg's warnings and errors told apart, and YUYV and NV12 of any size.
#include "Sources/Vantry/BufferCopier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/Support/Jpeg.h"

namespace mirola {
namespace {

// The picture is one flat colour, so lossy compression and halved chroma shift it only slightly
// and a test can compare a single pixel within a small tolerance.
std::vector<uint8_t> solidJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return test::jpegOf(rgb.data(), w, 0, h, TJPF_RGB, TJSAMP_422);
}

// Stray bytes in front of the start-of-scan marker, as some cameras leave them.
std::vector<uint8_t> strayBeforeScan(std::vector<uint8_t> jpeg) {
    // Starting at 2 steps over the start-of-image marker, and the i + 1 bound keeps the second
    // read inside the vector.
    for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            const uint8_t stray[] = {0x12, 0x34, 0x56};
            // The insert moves the marker three bytes on, so without the break the loop would meet
            // it again and insert for ever.
            jpeg.insert(jpeg.begin() + std::ptrdiff_t(i), std::begin(stray), std::end(stray));
            break;
        }
    }
    return jpeg;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t keep) {
    // The min matters because resize would otherwise pad a short input with zeros instead of
    // leaving it alone.
    bytes.resize(std::min(keep, bytes.size()));
    return bytes;
}

TEST(BufferCopier, MJPEGThatOnlyWarnsIsKeptAndErrorsAreCounted) {
    const auto jpeg = solidJpeg(64, 48, 200, 60, 30);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool picture;
    } cases[] = {
        {"a whole picture", jpeg, true},
        {"stray bytes before a marker", strayBeforeScan(jpeg), true},
        {"no end marker", cut(jpeg, jpeg.size() - 2), true},
        {"ending inside its scan", cut(jpeg, jpeg.size() - 40), true},
        {"cut inside its header", cut(jpeg, 40), false},
        {"not a JPEG", std::vector<uint8_t>(600, 0x5A), false},
        {"empty", {}, false},
    };
    // One copier serves all the cases, so its count runs on: it stays 0 through the four that give
    // a picture, then reads 1, 2 and 3.
    BufferCopier copier;
    int64_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaptureFrame frame{fourccMJPEG, 64, 48, 0, c.bytes};
        const auto out = copier.copy(frame);
        if (!out) ++failures;
        EXPECT_EQ(copier.failures(), failures);
        EXPECT_EQ(bool(out), c.picture);
        if (!out) continue;
        ASSERT_EQ(out->width(), 64);
        ASSERT_EQ(out->height(), 48);
        const uint8_t* p = out->data();  // decoded before any damage
        // The output runs blue, green, red, the reverse of the 200, 60, 30 given to solidJpeg. The
        // 8 either way allows for the lossy coding.
        EXPECT_NEAR(p[0], 30, 8);
        EXPECT_NEAR(p[1], 60, 8);
        EXPECT_NEAR(p[2], 200, 8);
    }
}

// White pictures with a black last pixel: every row and column, the odd last
// ones too, is converted with its own luma.
TEST(BufferCopier, YUYVAndNV12OfOddAndEvenSizes) {
    struct Size {
        int64_t w, h;
    };
    for (const uint32_t fourcc : {fourccYUYV, fourccNV12}) {
        for (const Size s : {Size{4, 2}, Size{5, 3}, Size{3, 4}, Size{1, 1}, Size{641, 361}}) {
            SCOPED_TRACE((fourcc == fourccYUYV ? "YUYV " : "NV12 ") + std::to_string(s.w) + "x" + std::to_string(s.h));
            // Two pixels share one chroma sample pair, so an odd width rounds up: 5 pixels need 3
            // pairs.
            const size_t pairs = size_t(s.w + 1) / 2;
            std::vector<uint8_t> bytes;
            size_t stride = 0;
            size_t lastLuma = 0;
            size_t needed = 0;  // up to the last pixel's chroma
            if (fourcc == fourccYUYV) {
                stride = pairs * 4 + 8;  // padded rows
                bytes.assign(stride * size_t(s.h), 128);
                // Luma sits in the even bytes: pixel 3 is at 1 * 4 + 2 = 6 and pixel 4 at 2 * 4 =
                // 8. The chroma bytes between keep 128, which is neutral, so 235 comes out white.
                for (size_t y = 0; y < size_t(s.h); ++y)
                    for (size_t x = 0; x < size_t(s.w); ++x) bytes[y * stride + x / 2 * 4 + x % 2 * 2] = 235;
                lastLuma = (size_t(s.h) - 1) * stride + size_t(s.w - 1) / 2 * 4 + size_t(s.w - 1) % 2 * 2;
                // The last row's padding is not needed. At 5x3 the stride is 20, so 2 * 20 + 12 =
                // 52 of the 60 bytes must be there.
                needed = (size_t(s.h) - 1) * stride + pairs * 4;
            } else {
                stride = pairs * 2;
                // Chroma follows the luma at half the rows, rounded up: 5x3 has 3 + 2 rows of 6
                // bytes, 30 in all.
                bytes.assign(stride * (size_t(s.h) + size_t(s.h + 1) / 2), 128);
                for (size_t y = 0; y < size_t(s.h); ++y) std::fill_n(bytes.begin() + std::ptrdiff_t(y * stride), s.w, 235);
                lastLuma = (size_t(s.h) - 1) * stride + size_t(s.w) - 1;
                needed = bytes.size();
            }
            bytes[lastLuma] = 16;
            // A new copier for each size, so the short buffer below must bring its count to
            // exactly 1.
            BufferCopier copier;
            const auto out = copier.copy({fourcc, s.w, s.h, stride, bytes});
            ASSERT_TRUE(out);
            ASSERT_EQ(out->width(), s.w);
            ASSERT_EQ(out->height(), s.h);
            for (int64_t y = 0; y < s.h; ++y) {
                for (int64_t x = 0; x < s.w; ++x) {
                    const uint8_t* p = out->data() + size_t(y) * out->bytesPerRow() + size_t(x) * 4;
                    // Neutral chroma makes the three colours equal, so looking at green alone is
                    // enough.
                    const int want = (x == s.w - 1 && y == s.h - 1) ? 0 : 255;
                    ASSERT_NEAR(p[1], want, 3) << "at " << x << "," << y;
                }
            }
            // A byte short of the last pixel's: nothing, and counted.
            bytes.resize(needed - 1);
            EXPECT_FALSE(copier.copy({fourcc, s.w, s.h, stride, bytes}));
            EXPECT_EQ(copier.failures(), 1);
        }
    }
}

}  // namespace
}  // namespace mirola
