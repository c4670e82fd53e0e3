/*
 * Checks what can be read out of a single camera frame: its class, the numbers in its strips, its
 * colours and position, a fingerprint and its likeness to the placeholder. Frames are painted in
 * memory, or sent through JPEG and the compositor where losses matter, and then given to
 * FrameAnalysis as bytes with a width, height and row length. Many cases sit in pairs on either
 * side of a limit, so that moving a tolerance by one step makes a test fail.
 */
#include "CameraCore/TestKit/FrameAnalysis.h"

#include <gtest/gtest.h>

#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/TestKit/TestPattern.h"
#include "Shared/PlaceholderArt.h"
#include "tests/CameraCore/TestKit/TestFrames.h"

namespace mirola {
namespace {

using testframes::Frame;

FrameObservation analyze(const Frame& f) { return FrameAnalysis::analyze(f.span(), f.width, f.height, f.bytesPerRow); }

// A row is 1920 x 4 = 7680 bytes with no padding, the layout that both the painter and the
// comparison tests use.
Frame placeholder() {
    Frame f{1920, 1080, 7680, std::vector<uint8_t>(CameraContract::placeholderByteCount)};
    PlaceholderArt::paint(f.bytes.data(), 1920, 1080, 7680);
    return f;
}

// A JPEG test pattern as the camera road delivers it: decoded, then fitted
// onto a virtual camera's canvas over its soft fill.
Frame throughCameraRoad(uint32_t seq, uint32_t ms, int64_t w, int64_t h, PixelSize canvas) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't stand in a function
    // that returns a Frame.
    const auto jpeg = TestPattern::jpeg(seq, ms, w, h, 0.8);
    EXPECT_TRUE(jpeg);
    const auto image = Compositor::decode(*jpeg);
    EXPECT_TRUE(image);
    Compositor compositor;
    const auto buffer = compositor.compose(*image, canvas);
    EXPECT_TRUE(buffer);
    return testframes::fromBuffer(*buffer);
}

TEST(FrameAnalysisTest, PatternsAreReadBackThroughJpegScalingAndFitting) {
    // rect is where the picture must be found on the canvas. For 640 x 480 on 1920 x 1080 the
    // height sets the scale, 2.25, giving a width of 1440 and (1920 - 1440) / 2 = 240 on each
    // side.
    struct Case {
        const char* name;
        int64_t w, h;
        PixelSize canvas;
        PixelRect rect;
    } cases[] = {
        {"landscape as is", 1920, 1080, {1920, 1080}, {0, 0, 1920, 1080}},
        {"smaller landscape scaled up", 1280, 720, {1920, 1080}, {0, 0, 1920, 1080}},
        {"larger landscape scaled down", 2560, 1440, {1920, 1080}, {0, 0, 1920, 1080}},
        {"3:4 fitted into landscape", 1080, 1440, {1920, 1080}, {555, 0, 810, 1080}},
        {"4:3 fitted into landscape", 640, 480, {1920, 1080}, {240, 0, 1440, 1080}},
        {"portrait as is", 1080, 1440, {1080, 1440}, {0, 0, 1080, 1440}},
        {"3:4 scaled up to portrait", 540, 720, {1080, 1440}, {0, 0, 1080, 1440}},
    };
    // Starts above 2147483647, so the top bit of the 32 is set and a signed reading would show. It
    // goes up by one per case without wrapping, so no two cases share a number.
    uint32_t seq = 4000000000u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Flipping a fixed set of bits makes the time differ from the sequence, so swapping the
        // two fields can't pass unnoticed.
        const uint32_t ms = seq ^ 0x5A5A5A5Au;
        const Frame f = throughCameraRoad(seq, ms, c.w, c.h, c.canvas);
        const auto o = analyze(f);
        EXPECT_EQ(o.frameClass, FrameClass::strip);
        EXPECT_EQ(o.seq, seq);
        EXPECT_EQ(o.ms, ms);
        EXPECT_FALSE(o.stripMismatch);
        EXPECT_EQ(o.quadrantsOK, true);
        ASSERT_TRUE(o.patchError);
        // JPEG and scaling shift the colours a little, so a small error is allowed here; the
        // untouched pattern below must give exactly 0.
        EXPECT_LE(*o.patchError, 12);
        EXPECT_EQ(o.contentRect, c.rect);
        EXPECT_FALSE(o.blockIndex);
        ++seq;
    }
}

TEST(FrameAnalysisTest, UncompressedPatternIsExact) {
    const auto o = analyze(testframes::pattern(7, 9));
    EXPECT_EQ(o.frameClass, FrameClass::strip);
    EXPECT_EQ(o.patchError, 0);
    EXPECT_EQ(o.quadrantsOK, true);
    EXPECT_EQ(o.contentRect, (PixelRect{0, 0, 1920, 1080}));
}

TEST(FrameAnalysisTest, EitherStripIsEnoughAndDisagreementIsFlagged) {
    Frame damaged = testframes::pattern(11, 12);
    // Blackens the 30 rows of the top strip. The numbers then come from the bottom one, and a
    // strip that can't be read doesn't count as a disagreement.
    damaged.fill(0, 0, 1920, 30, RGB8{0, 0, 0});
    auto o = analyze(damaged);
    EXPECT_EQ(o.frameClass, FrameClass::strip);
    EXPECT_EQ(o.seq, 11u);
    EXPECT_EQ(o.ms, 12u);
    EXPECT_FALSE(o.stripMismatch);

    Frame mixed = testframes::pattern(7, 100);
    const Frame eight = testframes::pattern(8, 100);
    // Replaces the rows from 1050 down, the bottom strip, with those of sequence 8. Both strips
    // can be read but differ, so the top one's 7 is reported together with the mismatch flag.
    std::copy(eight.bytes.begin() + 1050 * 7680, eight.bytes.end(), mixed.bytes.begin() + 1050 * 7680);
    o = analyze(mixed);
    EXPECT_EQ(o.seq, 7u);
    EXPECT_TRUE(o.stripMismatch);

    Frame neither = testframes::pattern(7, 100);
    // One strip all black and the other all white: neither plain level may pass as a number.
    neither.fill(0, 0, 1920, 30, RGB8{0, 0, 0});
    neither.fill(0, 1050, 1920, 30, RGB8{255, 255, 255});
    EXPECT_NE(analyze(neither).frameClass, FrameClass::strip);
}

TEST(FrameAnalysisTest, QuadrantTiesGoToTheLowerIndex) {
    // Exactly halfway between quadrant colours 0 and 1.
    const RGB8 between{135, 120, 50};
    Frame inFirst = testframes::pattern(1, 1);
    // Covers the centre of the top left quadrant, (480, 270). The tie goes to colour 0, which is
    // the colour expected there.
    inFirst.fill(480 - 10, 270 - 10, 20, 20, between);
    EXPECT_EQ(analyze(inFirst).quadrantsOK, true);
    Frame inSecond = testframes::pattern(1, 1);
    // The same paint at the centre of the top right quadrant is again taken for colour 0, but
    // colour 1 belongs there, so the check fails.
    inSecond.fill(1440 - 10, 270 - 10, 20, 20, between);
    EXPECT_EQ(analyze(inSecond).quadrantsOK, false);
}

TEST(FrameAnalysisTest, Classification) {
    const RGB8 background = CameraContract::placeholderBackgroundRGB;
    // Paints the given blocks white on a placeholder, then puts a 9 x 9 square with green at
    // `level` around the point 17 pixels before the right and bottom edges. Red and blue stay at
    // 255, so one low channel at one sample decides: 247 still makes a block, 246 does not.
    auto withBlocks = [](std::vector<int> blocks, uint8_t level) {
        Frame f = placeholder();
        for (int b : blocks) {
            const PixelRect r = CameraContract::blockRects()[static_cast<size_t>(b)];
            f.fill(r.x, r.y, r.w, r.h, RGB8{255, 255, 255});
            // Dim one corner sample to the level under test.
            f.fill(r.x + r.w - 17 - 4, r.y + r.h - 17 - 4, 9, 9, RGB8{255, level, 255});
        }
        return f;
    };
    Compositor compositor;
    const Frame card = testframes::fromBuffer(*compositor.makeCard({1920, 1080}));
    Frame offBackground = placeholder();
    // Only red is moved, so one channel out of tolerance is enough to lose the placeholder class.
    offBackground.fill(0, 0, 64, 64, RGB8{uint8_t(background.r + 5), background.g, background.b});
    Frame offPatch = placeholder();
    offPatch.fill(64, 64, 64, 64, RGB8{57, 44, 40});
    Frame patchAt4 = placeholder();
    // Red is 56 here and 57 above, and that one step lies between placeholder and other.
    patchAt4.fill(64, 64, 64, 64, RGB8{56, 40, 44});

    // Pure magenta is {255, 0, 255}: {239, 16, 239} is 16 off in all three channels and still
    // matches, {238, 0, 255} is 17 off in red alone and does not. When several blocks are lit, the
    // lowest index is reported whatever the order of painting.
    struct Case {
        const char* name;
        Frame frame;
        FrameClass expected;
        std::optional<int64_t> block;
    } cases[] = {
        {"placeholder", placeholder(), FrameClass::placeholder, {}},
        {"block 2", withBlocks({2}, 255), FrameClass::block, 2},
        {"blocks 1 and 3", withBlocks({3, 1}, 255), FrameClass::block, 1},
        {"block corner at 247", withBlocks({0}, 247), FrameClass::block, 0},
        {"block corner at 246", withBlocks({0}, 246), FrameClass::placeholder, {}},
        {"not-connected card", card, FrameClass::card, {}},
        {"background 5 off", offBackground, FrameClass::other, {}},
        {"patch 5 off", offPatch, FrameClass::other, {}},
        {"patch 4 off", patchAt4, FrameClass::placeholder, {}},
        {"magenta 128 x 128", testframes::solid(128, 128, {255, 0, 255}), FrameClass::fakesink, {}},
        {"16 from magenta", testframes::solid(1920, 1080, {239, 16, 239}), FrameClass::fakesink, {}},
        {"17 from magenta", testframes::solid(1920, 1080, {238, 0, 255}), FrameClass::other, {}},
        {"1280 x 720 placeholder colours", testframes::solid(1280, 720, background), FrameClass::other, {}},
        {"grey landscape", testframes::solid(1920, 1080, {90, 90, 90}), FrameClass::other, {}},
    };
    for (const auto& c : cases) {
        const auto o = analyze(c.frame);
        EXPECT_EQ(o.frameClass, c.expected) << c.name;
        EXPECT_EQ(o.blockIndex, c.block) << c.name;
        // Numbers and a picture position belong to strip frames, so in all these classes they stay
        // empty.
        EXPECT_FALSE(o.seq) << c.name;
        EXPECT_FALSE(o.contentRect) << c.name;
    }
}

TEST(FrameAnalysisTest, BadLayoutsAreOtherAndNeverReadPastTheBuffer) {
    const Frame magenta = testframes::solid(1920, 1080, {255, 0, 255});
    const Frame narrow = testframes::solid(127, 1080, {255, 0, 255});
    // Each row breaks one demand on size, row length or buffer. With sides of 2^62 even width x 4
    // is 2^64, which no 64-bit integer holds, so a size check that simply multiplies would wrap
    // round.
    struct Case {
        const char* name;
        std::span<const uint8_t> bytes;
        int64_t w, h, bpr;
    } cases[] = {
        {"127 wide", narrow.span(), 127, 1080, 127 * 4},
        {"row shorter than the width", magenta.span(), 1920, 1080, 1920 * 4 - 1},
        {"buffer a byte short", magenta.span().first(magenta.bytes.size() - 1), 1920, 1080, 7680},
        {"rows longer than the buffer", magenta.span(), 1920, 1080, 7688},
        {"no buffer", {}, 1920, 1080, 7680},
        {"huge size", magenta.span(), int64_t{1} << 62, int64_t{1} << 62, int64_t{1} << 62},
        {"negative stride", magenta.span(), 1920, 1080, -7680},
    };
    for (const auto& c : cases) {
        // A refused layout gives the default observation, the same as if nothing had been seen.
        EXPECT_EQ(FrameAnalysis::analyze(c.bytes, c.w, c.h, c.bpr), FrameObservation{}) << c.name;
        if (c.w != 127) {  // small but well laid out: it has a fingerprint
            // The starting value of FNV-1a, which is the hash of no bytes at all.
            EXPECT_EQ(FrameAnalysis::sampledHash(c.bytes, c.w, c.h, c.bpr), FrameAnalysis::fnvOffsetBasis) << c.name;
        }
        EXPECT_FALSE(FrameAnalysis::placeholderMatch(c.bytes, c.w, c.h, c.bpr, magenta.span())) << c.name;
    }
    // The last row needs only its pixels, not a whole stride.
    EXPECT_EQ(FrameAnalysis::analyze(magenta.span().first(1079 * 7688 + 7680), 1920, 1080, 7688).frameClass,
              FrameClass::fakesink);
}

TEST(FrameAnalysisTest, FingerprintSamplesEveryEighthPixel) {
    EXPECT_EQ(FrameAnalysis::sampledHash({}, 0, 0, 0), FrameAnalysis::fnvOffsetBasis);
    // One pixel, bytes 1, 2, 3, 4: FNV-1a by hand.
    const std::vector<uint8_t> one{1, 2, 3, 4};
    // The order matters: FNV-1a first mixes in the byte with xor, then multiplies, letting the
    // unsigned 64-bit product wrap.
    uint64_t h = FrameAnalysis::fnvOffsetBasis;
    for (uint8_t b : one) h = (h ^ b) * FrameAnalysis::fnvPrime;
    EXPECT_EQ(FrameAnalysis::sampledHash(one, 1, 1, 4), h);

    const Frame base = testframes::pattern(1, 1, 256, 256);
    Frame offGrid = base;
    offGrid.fill(9, 9, 7, 7, RGB8{1, 2, 3});
    Frame onGrid = base;
    // A single pixel at (16, 16), where two sampled lines cross, is enough to change it.
    onGrid.fill(16, 16, 1, 1, RGB8{1, 2, 3});
    auto hash = [](const Frame& f) { return FrameAnalysis::sampledHash(f.span(), f.width, f.height, f.bytesPerRow); };
    EXPECT_EQ(hash(offGrid), hash(base));
    EXPECT_NE(hash(onGrid), hash(base));
}

TEST(FrameAnalysisTest, PlaceholderMatchOnTheGrid) {
    const Frame reference = placeholder();
    auto match = [&](const Frame& f, std::span<const uint8_t> ref) {
        return FrameAnalysis::placeholderMatch(f.span(), f.width, f.height, f.bytesPerRow, ref);
    };
    EXPECT_EQ(match(reference, reference.span()), 1.0);
    // A reference one byte short gives no value at all, not a lower match; so does a frame of
    // another size below.
    EXPECT_FALSE(match(reference, reference.span().first(reference.bytes.size() - 1)));
    EXPECT_FALSE(match(testframes::solid(1280, 720, {0, 0, 0}), reference.span()));

    // Four changes, of which one counts: 3 off in one channel at (16, 8). The 2 at (8, 8) is still
    // within the tolerance.
    Frame near = reference;
    near.at(8, 8)[2] = static_cast<uint8_t>(near.at(8, 8)[2] + 2);  // within 2 still matches
    near.at(16, 8)[0] = static_cast<uint8_t>(near.at(16, 8)[0] + 3);
    near.at(17, 8)[0] = 0;  // off the grid
    near.at(0, 0)[3] = 0;   // alpha is not compared
    // The grid has 1920 / 8 = 240 by 1080 / 8 = 135 points, 32400 in all, and one of them misses.
    EXPECT_DOUBLE_EQ(*match(near, reference.span()), 1.0 - 1.0 / 32400.0);
}

}  // namespace
}  // namespace mirola
