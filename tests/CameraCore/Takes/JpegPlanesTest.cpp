// A phone's JPEG decoded straight into its planes gives the copy the same
// NV12 picture as decoding it to BGRA and converting that, for every layout
// a phone or camera sends; damaged and other pictures are told apart.
#include "CameraCore/Takes/JpegPlanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "CameraCore/Camera/Compositor.h"
#include "Platform/MediaWriter/PictureConvert.h"
#include "tests/Support/Jpeg.h"

namespace mirola {
namespace {

// Soft light, coloured areas with hard edges and fine texture: what a room
// looks like to a phone.
std::vector<uint8_t> room(int width, int height) {
    std::vector<uint8_t> bgra(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4];
            const double light = 100 + 80 * std::sin(x * 0.02) * std::cos(y * 0.03);
            const int area = (x / 23 + y / 17) % 3;
            const double detail = 12 * std::sin(x * 0.9 + y * 0.4);
            p[0] = uint8_t(std::clamp(light + (area == 0 ? 60 : -20) + detail, 0.0, 255.0));
            p[1] = uint8_t(std::clamp(light + (area == 1 ? 50 : -10) + detail, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(light + (area == 2 ? 70 : -30) + detail, 0.0, 255.0));
            p[3] = 255;
        }
    return bgra;
}

struct NV12 {
    int width = 0, height = 0;
    std::vector<uint8_t> luma, chroma;
};

NV12 straight(const std::vector<uint8_t>& jpeg, JpegPlanes& planes) {
    NV12 out;
    if (planes.decode(jpeg) != JpegPlanes::Result::decoded) return out;
    out.width = planes.width;
    out.height = planes.height;
    out.luma.resize(size_t(out.width) * size_t(out.height));
    out.chroma.resize(out.luma.size() / 2);
    jfif420ToNV12(planes.y, planes.yStride, planes.cb, planes.chromaStride, planes.cr, planes.chromaStride, out.width,
                  out.height, out.luma.data(), out.width, out.chroma.data(), out.width);
    return out;
}

NV12 throughBgra(const std::vector<uint8_t>& jpeg) {
    NV12 out;
    const ImageRef image = Compositor::decode(jpeg);
    if (!image) return out;
    out.width = int(image->width() & ~int64_t(1));
    out.height = int(image->height() & ~int64_t(1));
    out.luma.resize(size_t(out.width) * size_t(out.height));
    out.chroma.resize(out.luma.size() / 2);
    bgraToNV12(image->pixels(), int(image->bytesPerRow()), out.width, out.height, out.luma.data(), out.width,
               out.chroma.data(), out.width);
    return out;
}

struct Difference {
    double mean = 0;
    int most = 0;
};
Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Difference d;
    for (size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(int(a[i]) - int(b[i]));
        d.mean += diff;
        d.most = std::max(d.most, diff);
    }
    d.mean /= double(std::max<size_t>(a.size(), 1));
    return d;
}

TEST(JpegPlanes, everyPhoneLayoutGivesTheColoursOfTheTripThroughBgra) {
    const struct {
        const char* name;
        int width, height;
        TJSAMP sampling;
    } cases[] = {
        {"4:2:0, as phones send", 640, 360, TJSAMP_420}, {"4:2:0, odd edges", 67, 35, TJSAMP_420},
        {"4:2:2, as USB cameras send", 320, 240, TJSAMP_422}, {"4:2:2, odd edges", 65, 33, TJSAMP_422},
        {"4:4:4", 161, 91, TJSAMP_444},                        {"4:4:0", 160, 90, TJSAMP_440},
        {"grey", 97, 55, TJSAMP_GRAY},
    };
    JpegPlanes planes;  // reused across sizes and layouts, as a copy does
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pixels = room(c.width, c.height);
        const auto jpeg = test::jpegOf(pixels.data(), c.width, 0, c.height, TJPF_BGRA, c.sampling, 90);
        ASSERT_FALSE(jpeg.empty());
        const NV12 got = straight(jpeg, planes);
        const NV12 want = throughBgra(jpeg);
        ASSERT_EQ(got.width, c.width & ~1);
        ASSERT_EQ(got.height, c.height & ~1);
        ASSERT_EQ(want.width, got.width);
        ASSERT_EQ(want.height, got.height);
        // They differ at sharp colour edges only: the trip through BGRA
        // upsamples chroma and averages it again (a blur the JPEG's own
        // samples do not have), and luma borrows that blurred chroma. A
        // wrong matrix or range would be off by several steps everywhere.
        const Difference luma = compare(got.luma, want.luma), chroma = compare(got.chroma, want.chroma);
        EXPECT_LT(luma.mean, 1.0);
        EXPECT_LE(luma.most, 12);
        EXPECT_LT(chroma.mean, 2.5);
        EXPECT_LE(chroma.most, 24);
    }
}

TEST(JpegPlanes, damagedRareAndOversizedPicturesAreToldApart) {
    const auto pixels = room(64, 48);
    const auto good = test::jpegOf(pixels.data(), 64, 0, 48, TJPF_BGRA, TJSAMP_420, 90);
    ASSERT_FALSE(good.empty());
    std::vector<uint8_t> cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() * 2 / 3));
    std::vector<uint8_t> junkBeforeMarker = good;
    // Stray bytes ahead of the end marker: libjpeg decodes but warns.
    junkBeforeMarker.insert(junkBeforeMarker.end() - 2, {0x12, 0x34});
    const auto rare = test::jpegOf(pixels.data(), 64, 0, 48, TJPF_BGRA, TJSAMP_411, 90);
    const std::vector<uint8_t> tiny = test::jpegOf(pixels.data(), 1, 64 * 4, 48, TJPF_BGRA, TJSAMP_420, 90);
    std::vector<uint8_t> huge(5000 * 4 * 8, 128);
    const auto tooWide = test::jpegOf(huge.data(), 5000, 0, 8, TJPF_BGRA, TJSAMP_420, 50);
    const struct {
        const char* name;
        const std::vector<uint8_t>& jpeg;
        JpegPlanes::Result result;
    } cases[] = {
        {"whole", good, JpegPlanes::Result::decoded},
        {"cut short", cut, JpegPlanes::Result::undecodable},
        {"bytes before the end marker", junkBeforeMarker, JpegPlanes::Result::undecodable},
        {"4:1:1", rare, JpegPlanes::Result::otherLayout},
        {"one pixel wide", tiny, JpegPlanes::Result::undecodable},
        {"wider than any phone picture", tooWide, JpegPlanes::Result::undecodable},
        {"no JPEG", std::vector<uint8_t>{0xFF, 0xD8, 0xFF}, JpegPlanes::Result::undecodable},
    };
    JpegPlanes planes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planes.decode(c.jpeg), c.result);
    }
    // A rare layout still reaches the copy through BGRA.
    EXPECT_TRUE(Compositor::decode(rare));
}

// Planes are reused from picture to picture, but a huge picture's are let go
// once it is used, and the next picture decodes as well.
TEST(JpegPlanes, aHugePicturesPlanesAreNotKept) {
    JpegPlanes planes;
    const auto small = room(64, 36);
    const auto smallJpeg = test::jpegOf(small.data(), 64, 0, 36, TJPF_BGRA, TJSAMP_420, 90);
    std::vector<uint8_t> grey(size_t(2400) * 2000 * 4, 90);
    const auto hugeJpeg = test::jpegOf(grey.data(), 2400, 0, 2000, TJPF_BGRA, TJSAMP_420, 50);
    for (const auto* jpeg : {&smallJpeg, &hugeJpeg, &smallJpeg}) {
        ASSERT_EQ(planes.decode(*jpeg), JpegPlanes::Result::decoded);
        const uint8_t* kept = planes.y;
        planes.trim();
        EXPECT_EQ(planes.y == nullptr, jpeg == &hugeJpeg) << planes.width;
        if (jpeg != &hugeJpeg) {
            EXPECT_EQ(planes.y, kept);
        }
    }
}

}  // namespace
}  // namespace mirola
