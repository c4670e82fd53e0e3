/*
 * Checks the compositor on generated pictures, by reading single pixels of what it draws. Most
 * pictures start as colours painted into a JPEG, go through Compositor::decode and then through
 * compose or composeScene onto a pooled canvas; others are written straight into a BGRA buffer and
 * wrapped as an image. The geometry table gives the rectangles that the pixel tests later sample
 * around. Pictures that went through JPEG or scaling are compared with a tolerance, flat
 * backgrounds exactly, and sample points keep clear of edges where colours blend.
 */
#include "CameraCore/Camera/Compositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "tests/Support/Jpeg.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

using Bytes = std::vector<uint8_t>;

// A real JPEG of the given size whose pixel (x, y) has colour paint(x, y).
Bytes makeJpeg(int width, int height, const std::function<RGB8(int, int)>& paint, int quality = 90) {
    // Three bytes a pixel, rows packed without padding. The sizes are widened before multiplying
    // so that the product is not computed in int.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGB8 c = paint(x, y);
            uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    // With 4:2:0 sampling a JPEG stores colour at half the resolution in both directions, so
    // colours bleed a little across a sharp edge. Tests with painted edges therefore sample some
    // pixels away from them.
    return test::jpegOf(rgb.data(), width, 0, height, TJPF_RGB, TJSAMP_420, quality);
}

Bytes solidJpeg(int width, int height, RGB8 c) {
    return makeJpeg(width, height, [c](int, int) { return c; });
}

RGB8 at(const PixelBuffer& b, int64_t x, int64_t y) {
    // Rows are stepped by bytesPerRow, which may be more than width * 4. The bytes lie as blue,
    // green, red, alpha, hence the reversed order in the result. Nothing checks the range: x and y
    // must lie inside the buffer.
    const uint8_t* p = b.data() + static_cast<size_t>(y) * b.bytesPerRow() + static_cast<size_t>(x) * 4;
    return {p[2], p[1], p[0]};
}

bool near(RGB8 a, RGB8 b, int tolerance) {
    // The uint8_t channels are promoted to int before the subtraction, so a difference can go
    // below zero and abs sees the true distance.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

::testing::AssertionResult colourNear(const PixelBuffer& b, int64_t x, int64_t y, RGB8 expected, int tolerance = 4) {
    // Returns the pixel found as part of the failure text, so a failing check shows both colours
    // and the place. Callers can also expect it to fail, to show that a colour is absent.
    const RGB8 c = at(b, x, y);
    if (near(c, expected, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << int(c.r) << "," << int(c.g) << ","
                                         << int(c.b) << " not " << int(expected.r) << "," << int(expected.g) << ","
                                         << int(expected.b);
}

// Bounding box of pixels brighter than the card background: where the text is.
PixelRect inkBox(const PixelBuffer& b, const PixelRect& area) {
    // The limits start inside out, so the first bright pixel sets all four. A green value over 100
    // counts as ink, which leaves out the card's background (30), its patch (44) and the program
    // background (24).
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
    for (int64_t y = area.y; y < area.y + area.h; ++y)
        for (int64_t x = area.x; x < area.x + area.w; ++x)
            if (at(b, x, y).g > 100) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    // No bright pixel gives an empty rectangle, so callers check that the width is above 0 before
    // they use the centre. The far edges are inclusive, hence the + 1 in the sizes below.
    if (x1 < 0) return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

constexpr RGB8 red{220, 30, 30};
constexpr RGB8 green{30, 200, 40};
constexpr RGB8 blue{30, 40, 210};

TEST(CompositorGeometryTest, FitRectAndCanvas) {
    struct Case {
        PixelSize source, canvas;
        PixelRect expected;
    };
    // A fit scales by the smaller of the two ratios and centres the result. For 1080x1920 on
    // 1920x1080 that is 1080 / 1920 = 0.5625, so the width is 607.5, taken as 608, and x is (1920
    // - 608) / 2 = 656. For 4000x1 the height would be 0.48 and is held at 1. A source with a side
    // of zero or less gives an empty rectangle.
    const Case cases[] = {
        {{1080, 1920}, {1920, 1080}, {656, 0, 608, 1080}},  // 607.5 rounds up
        {{1080, 1920}, {1080, 1440}, {135, 0, 810, 1440}},
        {{1280, 720}, {1920, 1080}, {0, 0, 1920, 1080}},
        {{1919, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},   // within a pixel: stretched
        {{1916, 1080}, {1920, 1080}, {2, 0, 1916, 1080}},
        {{1, 1}, {1920, 1080}, {420, 0, 1080, 1080}},
        {{4000, 1}, {1920, 1080}, {0, 539, 1920, 1}},       // never thinner than a pixel
        {{0, 1080}, {1920, 1080}, {0, 0, 0, 0}},
        {{1080, -1}, {1920, 1080}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompositorGeometry::fitRect(c.source, c.canvas), c.expected)
            << c.source.width << "x" << c.source.height << " on " << c.canvas.width << "x" << c.canvas.height;
    }
    // The upright 1080x1440 canvas needs both pass-through and a picture taller than wide; a
    // square one gets the landscape canvas even with pass-through.
    EXPECT_EQ(CompositorGeometry::canvas({1080, 1920}, true), (PixelSize{1080, 1440}));
    EXPECT_EQ(CompositorGeometry::canvas({1080, 1920}, false), (PixelSize{1920, 1080}));
    EXPECT_EQ(CompositorGeometry::canvas({1080, 1080}, true), (PixelSize{1920, 1080}));
    // The size follows the tile's width, 56 points at 1920 and 28 at 960. At 640 the same ratio
    // would give 18.7, but 20 is expected, so small tiles keep readable text.
    EXPECT_DOUBLE_EQ(CompositorGeometry::cardFontSize(640), 20);
    EXPECT_DOUBLE_EQ(CompositorGeometry::cardFontSize(1920), 56);
    EXPECT_DOUBLE_EQ(CompositorGeometry::cardFontSize(960), 28);
}

TEST(CompositorTest, DecodeKeepsColoursAndRefusesBadOrHugePictures) {
    auto image = Compositor::decode(solidJpeg(64, 48, red));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 64);
    EXPECT_EQ(image->height(), 48);
    EXPECT_TRUE(image->opaque());
    // Row 20, column 30: well inside the picture, reached through the image's own row stride.
    const uint8_t* p = image->pixels() + 20 * image->bytesPerRow() + 30 * 4;
    EXPECT_TRUE(near({p[2], p[1], p[0]}, red, 4));
    EXPECT_EQ(p[3], 255);

    // 4096 on both sides is the largest size accepted here; the first two refused cases go one
    // pixel over it, on one side each.
    EXPECT_TRUE(Compositor::decode(solidJpeg(4096, 4096, green)));
    const Bytes good = solidJpeg(320, 240, blue);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The two shortened pictures begin as a valid JPEG does, so the decoder has to notice that
    // data run out instead of returning a partly filled picture.
    const Case refused[] = {
        {"too wide", solidJpeg(4097, 10, blue)},
        {"too tall", solidJpeg(10, 4097, blue)},
        {"empty", {}},
        {"not a jpeg", Bytes(1000, 0x42)},
        {"header only", Bytes(good.begin(), good.begin() + 200)},
        {"cut in the middle", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"start marker only", {0xFF, 0xD8}},
    };
    for (const auto& c : refused) EXPECT_FALSE(Compositor::decode(c.bytes)) << c.what;
}

// A picture is decoded at the smallest 1/2^n step still at least as large
// as where it is shown, so a tile or camera at most half its size costs a
// fraction of a whole decode.
TEST(CompositorTest, DecodeAtTheSizeShown) {
    struct Case {
        PixelSize source, shown;
        int denominator;
    };
    // The half-size step of 1920x1080 is 960x540, so showing 960x540 allows 2, while a width of
    // 961 is one pixel too many and needs 1. Both sides must be covered: 640x361 fails on height
    // alone, since half of 720 is 360. Halving rounds up, so 1919x1079 still gives 960x540. The
    // steps end at 8, even for a shown size of 0x0.
    const Case cases[] = {
        {{1920, 1080}, {1920, 1080}, 1}, {{1920, 1080}, {1080, 608}, 1}, {{1920, 1080}, {960, 540}, 2},
        {{1920, 1080}, {956, 538}, 2},   {{1920, 1080}, {961, 100}, 1},  {{1920, 1080}, {480, 270}, 4},
        {{1920, 1080}, {200, 100}, 8},   {{1920, 1080}, {0, 0}, 8},      {{1919, 1079}, {960, 540}, 2},
        {{1280, 720}, {640, 361}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compositor::scaleDenominator(c.source, c.shown), c.denominator)
            << c.source.width << "x" << c.source.height << " shown " << c.shown.width << "x" << c.shown.height;

    const Bytes jpeg = makeJpeg(1920, 1080, [](int x, int) { return x < 960 ? red : blue; });
    PixelSize asked{};
    // The callback receives the size of the source and answers with the size at which it will be
    // shown; the decode step is chosen from the two. The result carries the source size next to
    // the image, because the image itself is smaller.
    const auto half = Compositor::decode(jpeg, [&](PixelSize source) {
        asked = source;
        return PixelSize{960, 540};
    });
    ASSERT_TRUE(half.image);
    EXPECT_EQ(asked, (PixelSize{1920, 1080}));
    EXPECT_EQ(half.source, (PixelSize{1920, 1080}));
    EXPECT_EQ(half.image->width(), 960);
    EXPECT_EQ(half.image->height(), 540);
    // Hides the helper of the same name in this test, as an image gives its bytes through pixels()
    // and not data(). The colour edge at 960 in the source lies at 480 here, far from the columns
    // 200 and 760 read below.
    const auto at = [&](int64_t x, int64_t y) {
        const uint8_t* p = half.image->pixels() + size_t(y) * half.image->bytesPerRow() + size_t(x) * 4;
        return RGB8{p[2], p[1], p[0]};
    };
    EXPECT_TRUE(near(at(200, 270), red, 8));
    EXPECT_TRUE(near(at(760, 270), blue, 8));
    // The reduced decode has to refuse a cut picture just as the whole one does; the returned
    // struct then holds no image.
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    EXPECT_FALSE(Compositor::decode(cut, [](PixelSize) { return PixelSize{960, 540}; }).image);
}

TEST(CompositorTest, DecodeRefusesALyingSizeBeforeDecoding) {
    // A small picture whose frame header claims 60000 x 60000.
    Bytes jpeg = solidJpeg(16, 16, red);
    bool patched = false;
    // After the two marker bytes come a two-byte length and one byte of precision, so the height
    // is at i + 5 and the width at i + 7, both high byte first. 0xEA60 is 60000. The loop bound
    // keeps i + 8 inside the data.
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // start of frame, baseline
            jpeg[i + 5] = 0xEA;
            jpeg[i + 6] = 0x60;
            jpeg[i + 7] = 0xEA;
            jpeg[i + 8] = 0x60;
            patched = true;
            break;
        }
    }
    // Without this check a missing marker would show up as a wrong answer of the decoder, since
    // the unpatched picture is a good one.
    ASSERT_TRUE(patched);
    // The claimed size is far over the 4096 limit. At four bytes a pixel it would ask for 14.4 GB.
    EXPECT_FALSE(Compositor::decode(jpeg));
}

TEST(CompositorTest, UprightPictureSitsOverItsSoftFill) {
    Compositor compositor;
    auto image = Compositor::decode(solidJpeg(1080, 1920, red));
    ASSERT_TRUE(image);
    // The soft fill behind the picture is the same picture darkened to 55%. For red that is 121,
    // 16, 16 after the cast drops the fraction, well within the tolerance of what is drawn.
    const RGB8 shaded{static_cast<uint8_t>(red.r * 0.55), static_cast<uint8_t>(red.g * 0.55),
                      static_cast<uint8_t>(red.b * 0.55)};
    struct Case {
        bool passThrough;
        PixelSize canvas;
        int64_t left, right;  // picture columns [left, right)
    };
    // The columns come from the geometry: 656 + 608 = 1264 on the landscape canvas and 135 + 810 =
    // 945 on the upright one. One compositor draws both, so the canvas size may change from call
    // to call.
    const Case cases[] = {{false, {1920, 1080}, 656, 1264}, {true, {1080, 1440}, 135, 945}};
    for (const auto& c : cases) {
        auto out = compositor.compose(*image, c.passThrough);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), c.canvas.width);
        EXPECT_EQ(out->height(), c.canvas.height);
        const int64_t mid = c.canvas.height / 2;
        EXPECT_TRUE(colourNear(*out, 0, mid, shaded));
        // Two pixels to either side of the picture's edge, so that the check is close enough to
        // catch a shifted picture without reading the edge itself.
        EXPECT_TRUE(colourNear(*out, c.left - 2, mid, shaded));
        EXPECT_TRUE(colourNear(*out, c.left + 2, mid, red));
        EXPECT_TRUE(colourNear(*out, c.right - 2, 0, red));
        EXPECT_TRUE(colourNear(*out, c.right + 2, c.canvas.height - 1, shaded));
        EXPECT_TRUE(colourNear(*out, c.canvas.width - 1, mid, shaded));
        // The canvas carries its colour description with it, so whoever reads the buffer can tell
        // how to interpret its values. The same three tags are expected on both canvas sizes.
        EXPECT_EQ(out->attachment(pixelattach::colorPrimaries), std::string(pixelattach::itu709));
        EXPECT_EQ(out->attachment(pixelattach::transferFunction), std::string(pixelattach::sRGB));
        EXPECT_EQ(out->attachment(pixelattach::yCbCrMatrix), std::string(pixelattach::itu709));
    }
}

TEST(CompositorTest, SameShapePicturesFillTheCanvasWithoutSoftFill) {
    Compositor compositor;
    // Left half green, right half blue: a soft fill would show at the edges
    // only darkened; scaling must keep both halves where they were.
    for (PixelSize size : {PixelSize{1280, 720}, PixelSize{1919, 1080}, PixelSize{1920, 1080}}) {
        // The three sizes take different ways to the same result: 1280x720 is enlarged, 1919x1080
        // is one pixel short and stretched, and 1920x1080 already matches.
        const int w = static_cast<int>(size.width);
        auto image = Compositor::decode(makeJpeg(w, static_cast<int>(size.height),
                                                 [w](int x, int) { return x < w / 2 ? green : blue; }));
        ASSERT_TRUE(image);
        auto out = compositor.compose(*image, PixelSize{1920, 1080});
        ASSERT_TRUE(out);
        for (int64_t y : {int64_t{0}, int64_t{540}, int64_t{1079}}) {
            EXPECT_TRUE(colourNear(*out, 0, y, green)) << size.width;
            // Columns 940 and 980 lie 20 pixels to either side of the colour edge near 960, which
            // leaves room for the blur of JPEG colour and enlarging. Columns 0 and 1919 would show
            // a bar left uncovered.
            EXPECT_TRUE(colourNear(*out, 940, y, green)) << size.width;
            EXPECT_TRUE(colourNear(*out, 980, y, blue)) << size.width;
            EXPECT_TRUE(colourNear(*out, 1919, y, blue)) << size.width;
        }
    }
    // A picture without width gives no canvas, and the call has to return before it touches the
    // null pixels.
    EXPECT_FALSE(compositor.compose(Image(nullptr, nullptr, 0, 10, 0, true), PixelSize{1920, 1080}));
}

TEST(CompositorTest, SteadyStreamReusesPooledBuffers) {
    Compositor compositor;
    const Bytes jpeg = solidJpeg(1920, 1080, green);
    // Image and canvas are released at the end of each round, so the next round finds the canvas
    // free again. Twenty rounds therefore need a single allocation, which the count below
    // confirms.
    for (int i = 0; i < 20; ++i) {
        auto image = Compositor::decode(jpeg);
        ASSERT_TRUE(image);
        auto out = compositor.compose(*image, PixelSize{1920, 1080});
        ASSERT_TRUE(out);
    }
    EXPECT_EQ(compositor.pool({1920, 1080})->allocatedCount(), 1u);
    // A frame still held elsewhere is never handed out again.
    auto held = compositor.makeBuffer({1920, 1080});
    auto next = compositor.makeBuffer({1920, 1080});
    EXPECT_NE(held->data(), next->data());
    // A size with a side of zero or less yields neither a buffer nor a pool, so callers have to
    // check for null.
    EXPECT_FALSE(compositor.makeBuffer({0, 1080}));
    EXPECT_FALSE(compositor.pool({1920, -1}));
}

// Once nothing is composed (a take ended, the last reader left), the
// canvases and the decoded pictures go when the compositor is asked, those
// still held elsewhere aside.
TEST(CompositorTest, LetsGoOfItsPoolsOnceNothingIsComposed) {
    Compositor compositor;
    const Bytes jpeg = solidJpeg(1280, 720, green);
    PixelBufferRef kept;
    for (int i = 0; i < 3; ++i) {
        auto image = Compositor::decode(jpeg);
        ASSERT_TRUE(image);
        // The new canvas is made while kept still holds the one before, so a second canvas is
        // needed from the second round on. After the loop only the last one is held here.
        kept = compositor.compose(*image, PixelSize{1280, 720});
        ASSERT_TRUE(kept);
    }
    // The result is the number of buffers still there after the call. Right after composing it is
    // above 1, as recently used ones are not dropped at once; that is why the next checks ask
    // repeatedly.
    ASSERT_GT(compositor.letGoOfStale(), 1u);
    EXPECT_TRUE(test::waitFor([&] { return compositor.letGoOfStale() == 1; })) << "all but the canvas still held";
    // The canvas still held counts as existing but not as free, so the pool has nothing left to
    // hand out without a new allocation.
    EXPECT_EQ(compositor.pool({1280, 720})->freeCount(), 0u);
    // Dropping the last reference makes that canvas free to go as well, and the count can reach 0.
    kept.reset();
    EXPECT_TRUE(test::waitFor([&] { return compositor.letGoOfStale() == 0; }));
}

TEST(CompositorTest, ImageOfABufferComposesLikeItsPixels) {
    auto frame = PixelBuffer::make(PixelFormat::bgra, 640, 360);
    for (int64_t y = 0; y < 360; ++y)
        for (int64_t x = 0; x < 640; ++x) {
            uint8_t* p = frame->data() + static_cast<size_t>(y) * frame->bytesPerRow() + static_cast<size_t>(x) * 4;
            // Blue, green, red, alpha in memory, so the colour expected below is {200, 20, 10}.
            p[0] = 10;
            p[1] = 20;
            p[2] = 200;
            p[3] = 255;
        }
    auto image = Compositor::image(frame);
    ASSERT_TRUE(image);
    // Wrapping works on BGRA pixels; a buffer in another format gives null instead of being
    // converted.
    EXPECT_FALSE(Compositor::image(PixelBuffer::make(PixelFormat::yuv422, 640, 360)));
    Compositor compositor;
    auto out = compositor.compose(*image, PixelSize{1920, 1080});
    ASSERT_TRUE(out);
    // libyuv's SIMD enlarging filter weighs in 7 bits and loses up to 1%.
    EXPECT_TRUE(colourNear(*out, 960, 540, {200, 20, 10}, 3));
    EXPECT_TRUE(colourNear(*out, 0, 0, {200, 20, 10}, 3));
}

TEST(CompositorTest, TranslucentPictureIsLaidOverBlack) {
    auto frame = PixelBuffer::make(PixelFormat::bgra, 16, 9);
    for (int64_t y = 0; y < 9; ++y)
        for (int64_t x = 0; x < 16; ++x) {
            uint8_t* p = frame->data() + static_cast<size_t>(y) * frame->bytesPerRow() + static_cast<size_t>(x) * 4;
            p[0] = 0;
            p[1] = 0;
            // Premultiplied colour is laid over black by adding nothing to it, so the result stays
            // 128. Multiplying by alpha a second time would give about 64 and fail the check.
            p[2] = 128;  // premultiplied: full red at half alpha
            p[3] = 128;
        }
    Compositor compositor;
    // The false marks the image as not opaque, so its alpha is taken into account.
    auto out = compositor.compose(*Image::of(frame, false), PixelSize{1920, 1080});
    ASSERT_TRUE(out);
    EXPECT_TRUE(colourNear(*out, 960, 540, {128, 0, 0}, 2));
    // The canvas itself must be opaque even where the picture is not: byte 3 of the pixel at (960,
    // 540) is its alpha.
    EXPECT_EQ(out->data()[540 * out->bytesPerRow() + 960 * 4 + 3], 255);
}

TEST(CompositorTest, ProgramTilesCardsAndBackground) {
    Compositor compositor;
    // Upright picture in three bands: fill mode in a 960 x 540 tile scales by
    // 960/1080 and keeps only the middle of the red band.
    auto bands = Compositor::decode(makeJpeg(1080, 1920, [](int, int y) { return y < 640 ? green : (y < 1280 ? red : blue); }));
    auto square = Compositor::decode(solidJpeg(400, 400, blue));
    ASSERT_TRUE(bands && square);
    const std::map<std::string, ImageRef> images{{"a", bands}, {"b", square}};
    // Filling 960x540 from 1080x1920 scales by 960 / 1080, so 540 / 0.889 = 607.5 source rows stay
    // visible, from about 656 to 1264. The red band runs from 640 to 1280, so no green or blue may
    // appear. A tile naming an unknown device and a tile naming none are different cases and are
    // drawn differently.
    const std::vector<VantryTile> tiles{
        {"a", {0, 0, 960, 540}, TileFit::fill},
        {"b", {960, 0, 960, 540}, TileFit::fit},
        {"missing", {0, 540, 960, 540}, TileFit::fill},
        {std::nullopt, {960, 540, 960, 540}, TileFit::fill},
        {"a", {10, 10, 0, 0}, TileFit::fill},  // no area: draws nothing
    };
    auto out = compositor.composeScene(tiles, images, {1920, 1080});
    ASSERT_TRUE(out);
    const RGB8 programBg{22, 24, 31}, cardBg{28, 30, 34};
    // Fill: red edge to edge, cropped at the tile.
    for (auto [x, y] : {std::pair<int64_t, int64_t>{0, 0}, {959, 0}, {0, 539}, {959, 539}, {480, 270}})
        EXPECT_TRUE(colourNear(*out, x, y, red)) << x << "," << y;
    // Fit: a 540 square centred in its tile over a darkened fill.
    EXPECT_TRUE(colourNear(*out, 1440, 270, blue));
    // The fitted square spans x from 1170 to 1710, so column 1172 is just inside its left edge.
    EXPECT_TRUE(colourNear(*out, 1440 - 268, 270, blue));
    const RGB8 shadedBlue{static_cast<uint8_t>(blue.r * 0.55), static_cast<uint8_t>(blue.g * 0.55),
                          static_cast<uint8_t>(blue.b * 0.55)};
    // Columns 965 and 1915 lie in the strips beside the square, near the outer edges of the tile,
    // where the darkened fill has to reach.
    EXPECT_TRUE(colourNear(*out, 965, 270, shadedBlue));
    EXPECT_TRUE(colourNear(*out, 1915, 270, shadedBlue));
    // A device without a picture shows the card, an empty slot the background.
    EXPECT_TRUE(colourNear(*out, 2, 542, cardBg, 0));
    // The flat backgrounds do not pass through JPEG or scaling, so they are compared with a
    // tolerance of 0. This matters because the card and the program colour are only a few steps
    // apart.
    EXPECT_TRUE(colourNear(*out, 962, 542, programBg, 0));
    EXPECT_TRUE(colourNear(*out, 1900, 1070, programBg, 0));
    const PixelRect ink = inkBox(*out, {0, 540, 960, 540});
    ASSERT_GT(ink.w, 0);
    // The text sits around the tile's own centre, not that of the canvas: 960 / 2 = 480 across and
    // 540 + 540 / 2 = 810 down.
    EXPECT_NEAR(static_cast<double>(ink.x) + static_cast<double>(ink.w) / 2, 480, 3);
    EXPECT_NEAR(static_cast<double>(ink.y) + static_cast<double>(ink.h) / 2, 810, 3);
}

// A fill tile a few pixels smaller than its picture shows the picture at its
// own size, cut around the same centre; past 0.5% (or when the picture is
// smaller than the tile) it is scaled to cover the tile.
TEST(CompositorTest, FillTileCutsAPictureAHairLargerAndScalesTheRest) {
    // Every pixel its own: x in red and blue, y in green.
    auto pattern = [](int64_t width, int64_t height) {
        auto b = PixelBuffer::make(PixelFormat::bgra, width, height);
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x) {
                uint8_t* p = b->data() + static_cast<size_t>(y) * b->bytesPerRow() + static_cast<size_t>(x) * 4;
                // The column needs two bytes, as widths go past 255. The row keeps its low byte,
                // so it repeats after 256 rows, but a shift by a few pixels still changes the
                // value.
                p[0] = static_cast<uint8_t>(x >> 8);
                p[1] = static_cast<uint8_t>(y);
                p[2] = static_cast<uint8_t>(x);
                p[3] = 255;
            }
        return b;
    };
    struct Case {
        PixelSize picture;
        PixelRect tile;
        bool cut;
        int64_t dx, dy;  // picture pixel shown at the tile's origin, when cut
    };
    // The overhang is split evenly: 960 - 956 = 4 leaves 2 columns on the left. An odd overhang of
    // 3 rounds 1.5 to 2, and one of 1 rounds 0.5 to 1. Covering the first tile would scale by 956
    // / 960, a change of 0.4%, so it is cut; 970x546 would need 1.4% and is scaled.
    const Case cases[] = {
        {{960, 540}, {0, 0, 956, 536}, true, 2, 2},        // a half-size picture in a grid tile
        {{960, 540}, {964, 544, 956, 536}, true, 2, 2},    // the grid's last tile, at the canvas edge
        {{960, 540}, {100, 100, 957, 539}, true, 2, 1},    // odd overhangs: half a pixel left and up, as a fit sits
        {{960, 540}, {0, 0, 960, 540}, true, 0, 0},        // exactly its size
        {{970, 546}, {0, 0, 956, 536}, false, 0, 0},       // 1.4% larger: scaled
        {{954, 534}, {0, 0, 956, 536}, false, 0, 0},       // smaller: enlarged to cover
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.picture.width << "x" << c.picture.height << " in " << c.tile.w << "x"
                                          << c.tile.h << " at " << c.tile.x << "," << c.tile.y);
        const auto source = pattern(c.picture.width, c.picture.height);
        const std::map<std::string, ImageRef> images{{"a", Compositor::image(source)}};
        const std::vector<VantryTile> tiles{
            {"a",
             {static_cast<double>(c.tile.x), static_cast<double>(c.tile.y), static_cast<double>(c.tile.w),
              static_cast<double>(c.tile.h)},
             TileFit::fill}};
        Compositor compositor;
        auto out = compositor.composeScene(tiles, images, {1920, 1080});
        ASSERT_TRUE(out);
        // The pattern cannot hold this colour by chance: its blue is x / 256, at most 3 for these
        // widths, while the background has 31. A corner that matches it exactly was left
        // uncovered.
        const RGB8 programBg{22, 24, 31};
        // The tile is covered to its edges and nothing lands beside it.
        for (auto [x, y] : {std::pair<int64_t, int64_t>{0, 0}, {c.tile.w - 1, 0}, {0, c.tile.h - 1}, {c.tile.w - 1, c.tile.h - 1}})
            EXPECT_FALSE(colourNear(*out, c.tile.x + x, c.tile.y + y, programBg, 0)) << x << "," << y;
        // The pixel beside the tile exists only when the tile ends before the canvas does. The
        // second case ends at 964 + 956 = 1920 and 544 + 536 = 1080, so both checks are skipped
        // for it.
        if (c.tile.x + c.tile.w < 1920) {
            EXPECT_TRUE(colourNear(*out, c.tile.x + c.tile.w, c.tile.y, programBg, 0));
        }
        if (c.tile.y + c.tile.h < 1080) {
            EXPECT_TRUE(colourNear(*out, c.tile.x, c.tile.y + c.tile.h, programBg, 0));
        }
        int64_t same = 0;
        // Limits the comparison to pixels that the source has. For the 954x534 picture in its
        // larger tile, reading the full tile size would run past the source buffer. In the cut
        // cases the limit changes nothing, so the whole tile is compared.
        const int64_t w = std::min(c.tile.w, c.picture.width - c.dx), h = std::min(c.tile.h, c.picture.height - c.dy);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const uint8_t* o = out->data() + static_cast<size_t>(c.tile.y + y) * out->bytesPerRow() +
                                   static_cast<size_t>(c.tile.x + x) * 4;
                const uint8_t* s = source->data() + static_cast<size_t>(y + c.dy) * source->bytesPerRow() +
                                   static_cast<size_t>(x + c.dx) * 4;
                // Counts pixels whose four bytes all agree, alpha included. A cut must match
                // everywhere; a scaled picture may still match by coincidence in places, so for it
                // fewer than half is enough.
                same += std::equal(o, o + 4, s) ? 1 : 0;
            }
        if (c.cut) {
            EXPECT_EQ(same, c.tile.w * c.tile.h);  // every pixel as the picture has it
        } else {
            EXPECT_LT(same, w * h / 2);  // resampled
        }
    }
}

TEST(CompositorTest, CardTextIsCentredAndScaledToItsTile) {
    Compositor compositor;
    auto card = compositor.makeCard({1920, 1080});
    ASSERT_TRUE(card);
    const RGB8 bg{28, 30, 34}, patch{40, 44, 52};
    EXPECT_TRUE(colourNear(*card, 0, 0, bg, 0));
    // The patch covers 64 up to and including 127 in both directions; 128 is background again.
    EXPECT_TRUE(colourNear(*card, 64, 64, patch, 0));
    EXPECT_TRUE(colourNear(*card, 127, 127, patch, 0));
    EXPECT_TRUE(colourNear(*card, 128, 128, bg, 0));
    const PixelRect full = inkBox(*card, {0, 0, 1920, 1080});
    ASSERT_GT(full.w, 200);
    // The box of bright pixels is compared by its centre, so the check does not depend on the
    // exact shapes of the letters. Two pixels of slack allow for letters that do not fill their
    // advance evenly.
    EXPECT_NEAR(static_cast<double>(full.x) + static_cast<double>(full.w) / 2, 960, 2);
    EXPECT_NEAR(static_cast<double>(full.y) + static_cast<double>(full.h) / 2, 540, 2);

    // The same words in a 640 wide tile at 20 points instead of 56.
    auto target = compositor.makeBuffer({1920, 1080});
    // The tile starts at (100, 200), so its text should centre on x = 100 + 320 = 420 and its last
    // pixel is (739, 559). Ink is searched inside the tile alone, so it does not matter what the
    // rest of the buffer holds.
    compositor.drawCard({100, 200, 640, 360}, *target);
    const PixelRect small = inkBox(*target, {100, 200, 640, 360});
    ASSERT_GT(small.w, 0);
    EXPECT_NEAR(static_cast<double>(small.w) / static_cast<double>(full.w), 20.0 / 56.0, 0.04);
    EXPECT_NEAR(static_cast<double>(small.x) + static_cast<double>(small.w) / 2, 420, 2);
    EXPECT_TRUE(colourNear(*target, 100, 200, bg, 0));
    EXPECT_TRUE(colourNear(*target, 739, 559, bg, 0));

    // A tile hanging off the canvas is clipped, not written past the buffer.
    compositor.drawCard({1800, 1000, 640, 360}, *target);
    // The tile would reach 2440x1360, so just 120x80 of it is on the canvas. The pixel read is the
    // last one of the buffer.
    EXPECT_TRUE(colourNear(*target, 1919, 1079, bg, 0));
}

}  // namespace
}  // namespace mirola
