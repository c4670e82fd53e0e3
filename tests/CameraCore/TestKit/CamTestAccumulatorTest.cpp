/*
 * Drives CamTestAccumulator with hand-made frame observations and checks the figures its report
 * gives for delivery, distinct pictures, latency, freezes, colours and state readings. Small
 * helpers build an observation of a chosen class, and each test passes it to add() with a picture
 * hash, a presentation time, an arrival time in milliseconds and a 32-bit clock reading for
 * latency. Arrival times and clock readings are independent, so a test can vary one and hold the
 * other. The last test instead renders real pixels and takes the observation and hash from
 * FrameAnalysis, so it covers analysis and accumulation together.
 */
#include "CameraCore/TestKit/CamTestAccumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CameraCore/Camera/Compositor.h"
#include "Shared/PlaceholderArt.h"
#include "tests/CameraCore/TestKit/TestFrames.h"

namespace mirola {
namespace {

// A stamp of 0 counts as no stamp, so strips built with the default ms add nothing to the latency
// figures.
FrameObservation strip(uint32_t seq, uint32_t ms = 0) {
    FrameObservation o;
    o.frameClass = FrameClass::strip;
    o.seq = seq;
    o.ms = ms;
    return o;
}

FrameObservation of(FrameClass c) {
    FrameObservation o;
    o.frameClass = c;
    return o;
}

FrameObservation block(int64_t index) {
    FrameObservation o = of(FrameClass::block);
    o.blockIndex = index;
    return o;
}

constexpr double t0 = 1.7e12;  // a wall-clock millisecond reading

// Counts start at zero, but a figure that needs at least one frame or reading is absent rather
// than zero, so a reader can tell "nothing measured" from "measured as 0".
TEST(CamTestAccumulatorTest, EmptyRun) {
    const CamTestReport r = CamTestAccumulator(30).report();
    EXPECT_EQ(r.seconds, 30);
    EXPECT_EQ(r.deliveredFrames, 0);
    EXPECT_FALSE(r.distinctBy);
    EXPECT_FALSE(r.deliveredFps);
    EXPECT_FALSE(r.distinctFps);
    EXPECT_EQ(r.quadrants, (CamTestQuadrants{"na", 0, 0}));
    EXPECT_EQ(r.classes, CamTestClasses{});
    EXPECT_TRUE(r.contentRects.empty());
    EXPECT_FALSE(r.timeline);
    EXPECT_FALSE(r.state);
    EXPECT_FALSE(r.blockMaxFreezeMs);
    EXPECT_FALSE(r.device);
    EXPECT_FALSE(r.json().empty());
}

TEST(CamTestAccumulatorTest, ArrivalsGapsAndPresentationTimes) {
    CamTestAccumulator acc(10);
    acc.markSessionStart(t0 - 250);
    acc.add(of(FrameClass::card), 1, 1.0, t0, 0);
    acc.add(of(FrameClass::card), 1, 1.1, std::nan(""), 0);  // ignored outright
    // Neither non-finite arrival may become the previous arrival, or the next gap would be
    // meaningless; the count of 4 below shows that both frames were dropped.
    acc.add(of(FrameClass::card), 1, 1.1, std::numeric_limits<double>::infinity(), 0);
    acc.add(of(FrameClass::card), 1, 1.1, t0 + 100, 0);      // exactly 100: no gap
    acc.add(of(FrameClass::other), 2, 1.0, t0 + 200.5, 0);   // 100.5: a gap; pts went back
    acc.add(of(FrameClass::other), 2, 1.2, t0 + 250, 0);
    const auto r = acc.report();
    EXPECT_EQ(r.deliveredFrames, 4);
    EXPECT_EQ(r.gapsOver100ms, 1);
    EXPECT_EQ(r.largestGapMs, 100.5);
    EXPECT_EQ(r.ptsBackwardsCount, 1);
    EXPECT_EQ(r.firstFrameMs, 250);
    // Card frames do not count as live. The first other frame arrives 200.5 ms after t0, and the
    // session began 250 ms before it, which makes 450.5.
    EXPECT_EQ(r.firstLiveMs, 450.5);
    // The rate divides intervals, not frames: four frames span three intervals in 250 ms, so 12
    // per second.
    EXPECT_DOUBLE_EQ(*r.deliveredFps, 3 / 0.25);
    ASSERT_TRUE(r.timeline);
    // An entry is added only when the class changes, so the second card and the second other frame
    // leave no trace here.
    EXPECT_EQ(*r.timeline, (std::vector<CamTestTimelineEntry>{{t0, FrameClass::card}, {t0 + 200.5, FrameClass::other}}));

    CamTestAccumulator small(1);
    small.add(of(FrameClass::other), 1, 0, t0, 0);
    small.add(of(FrameClass::other), 1, 0, t0 + 40, 0);
    EXPECT_EQ(small.report().largestGapMs, 40);  // reported even under 100
    EXPECT_EQ(small.report().gapsOver100ms, 0);
}

TEST(CamTestAccumulatorTest, DistinctPicturesByHashOrSequence) {
    CamTestAccumulator byHash(1);
    // Each hash is compared with the one just before it, not with a set of those seen. A, A, B, A
    // gives 3, because the return to A is a new picture.
    for (uint64_t h : {0xA, 0xA, 0xB, 0xA}) byHash.add(of(FrameClass::other), h, 0, t0, 0);
    EXPECT_EQ(byHash.report().distinctFrames, 3);
    EXPECT_EQ(byHash.report().distinctBy, "hash");

    // Equal strip and other counts choose the hash; one more strip frame the sequence.
    CamTestAccumulator acc(1);
    acc.add(strip(1), 7, 0, t0, 0);
    acc.add(of(FrameClass::other), 8, 0, t0 + 10, 0);
    EXPECT_EQ(acc.report().distinctBy, "hash");
    EXPECT_EQ(acc.report().distinctFrames, 2);
    // The new strip repeats sequence 1 under a new hash. With two strips against one other frame,
    // the sequence decides, so the count falls from 2 to 1.
    acc.add(strip(1), 9, 0, t0 + 20, 0);
    EXPECT_EQ(acc.report().distinctBy, "sequence");
    EXPECT_EQ(acc.report().distinctFrames, 1);
}

TEST(CamTestAccumulatorTest, SequenceGaps) {
    struct Case {
        std::vector<uint32_t> seqs;
        int64_t gaps;
        int64_t distinct;
    } cases[] = {
        {{5, 7}, 1, 2},
        {{5, 6}, 0, 2},
        {{7, 5}, 0, 2},
        {{5, 5}, 0, 1},
        {{4294967295u, 1}, 1, 2},
        {{4294967295u, 0}, 0, 2},
        {{0, 2147483648u}, 0, 2},  // half way round reads as a step back
    };
    // Steps are taken modulo 2^32. From 4294967295 to 1 is a step of 2 that skips 0, hence one
    // gap, while 4294967295 to 0 is a plain step of 1. A step back is no gap but still counts as
    // another picture.
    for (const auto& c : cases) {
        CamTestAccumulator acc(1);
        double a = t0;
        for (uint32_t s : c.seqs) acc.add(strip(s), s, 0, a += 33, 0);
        const auto r = acc.report();
        EXPECT_EQ(r.sequenceGaps, c.gaps) << c.seqs[0] << "," << c.seqs[1];
        EXPECT_EQ(r.distinctFrames, c.distinct) << c.seqs[0] << "," << c.seqs[1];
    }
}

TEST(CamTestAccumulatorTest, EndToEndLatency) {
    CamTestAccumulator wrapped(1);
    // The stamp lies 5 ms before the 32-bit clock wraps and the reading 5 ms after, so unsigned
    // subtraction gives 10.
    wrapped.add(strip(1, 4294967291u), 1, 0, t0, 5);
    EXPECT_EQ(wrapped.report().firstStripAgeMs, 10);
    EXPECT_EQ(wrapped.report().endToEndMs, (CamTestEndToEnd{10, 10, 10}));

    CamTestAccumulator acc(1);
    uint32_t seq = 1;
    for (uint32_t latency : {30, 10, 40, 20}) {
        acc.add(strip(seq, 1000), seq, 0, t0 + seq, 1000 + latency);
        ++seq;
    }
    // Sorted, the latencies are 10, 20, 30, 40. The first figure is the lower middle value, 20, an
    // observed latency and not the average 25.
    EXPECT_EQ(acc.report().endToEndMs, (CamTestEndToEnd{20, 40, 40}));
    EXPECT_EQ(acc.report().firstStripAgeMs, 30);

    // A first strip without a stamp leaves the age absent for the whole run.
    CamTestAccumulator unstamped(1);
    unstamped.add(strip(1, 0), 1, 0, t0, 500);
    unstamped.add(strip(2, 400), 2, 0, t0 + 33, 500);
    EXPECT_FALSE(unstamped.report().firstStripAgeMs);
    // Only the second strip is stamped, so the single latency is 500 - 400 = 100 and fills the
    // three figures.
    EXPECT_EQ(unstamped.report().endToEndMs, (CamTestEndToEnd{100, 100, 100}));
}

TEST(CamTestAccumulatorTest, MinuteWindows) {
    struct Case {
        double spanMs;
        size_t windows;
    } cases[] = {{59900, 0}, {60000, 1}, {150000, 2}};
    for (const auto& c : cases) {
        CamTestAccumulator acc(1);
        // Two distinct pictures in the first minute, one at the very end.
        acc.add(of(FrameClass::other), 1, 0, t0, 0);
        acc.add(of(FrameClass::other), 2, 0, t0 + 1000, 0);
        acc.add(of(FrameClass::other), 3, 0, t0 + c.spanMs, 0);
        const auto r = acc.report();
        // Only full minutes form windows: 59.9 s gives none, and 150 s gives two, with the last 30
        // s left out.
        EXPECT_EQ(r.distinctFpsWindows60s.value_or(std::vector<double>{}).size(), c.windows) << c.spanMs;
        EXPECT_EQ(r.distinctFpsMinWindow60s.has_value(), c.windows > 0) << c.spanMs;
        if (c.windows == 2) {
            // Both early pictures fall in the first minute and none in the second. The third, at
            // 150 s, lies past the last full window, yet still counts in the overall rate of 3 per
            // 150 s.
            EXPECT_EQ(*r.distinctFpsWindows60s, (std::vector<double>{2.0 / 60, 0}));
            EXPECT_EQ(r.distinctFpsMinWindow60s, 0);
            EXPECT_DOUBLE_EQ(*r.distinctFps, 3 / 150.0);
        }
    }
}

TEST(CamTestAccumulatorTest, BlockFreezesAndPatchesAndQuadrants) {
    CamTestAccumulator acc(1);
    acc.add(block(0), 1, 0, t0, 0);
    acc.add(block(0), 1, 0, t0 + 500, 0);
    acc.add(block(1), 2, 0, t0 + 1000, 0);
    acc.add(block(1), 2, 0, t0 + 4000, 0);
    auto r = acc.report();
    // Index 1 is held from 1000 to 4000 ms and no later index ends it. Measuring only finished
    // runs would report the shorter hold of index 0.
    EXPECT_EQ(r.blockMaxFreezeMs, 3000);  // the open run counts
    EXPECT_EQ(r.blockIndicesSeen, (std::vector<int64_t>{0, 1}));

    CamTestAccumulator colours(1);
    // The error value also serves as sequence, hash and arrival offset, so the third frame arrives
    // before the second. The colour figures checked below do not depend on that order.
    for (auto [error, quadrants] : {std::pair{2, true}, {7, false}, {3, true}}) {
        FrameObservation o = strip(static_cast<uint32_t>(error));
        o.patchError = error;
        o.quadrantsOK = quadrants;
        o.stripMismatch = error == 7;
        colours.add(o, static_cast<uint64_t>(error), 0, t0 + error, 0);
    }
    r = colours.report();
    EXPECT_EQ(r.patchErrorMax, 7);
    EXPECT_DOUBLE_EQ(*r.patchErrorMean, 4.0);
    // Three frames were checked and one failed, which is enough to fail the whole run.
    EXPECT_EQ(r.quadrants, (CamTestQuadrants{"fail", 3, 1}));
    EXPECT_EQ(r.stripMismatches, 1);
}

TEST(CamTestAccumulatorTest, StateReadingsAndPlaceholderMatches) {
    CamTestAccumulator acc(1);
    acc.addState(std::string("v=1;b=7;w=2;s=1;h=42"), t0);
    // Text that does not parse is still recorded as a reading, with its raw text but without the
    // three numbers. A missing reading is also kept, marked as not present.
    acc.addState(std::string("garbage"), t0 + 1000);
    acc.addState(std::nullopt, t0 + 2000);
    // A reading without a usable time is dropped, so three entries remain out of four calls.
    acc.addState(std::string("v=1;b=7;w=2;s=1;h=42"), std::nan(""));
    acc.addPlaceholderMatch(0.9);
    acc.addPlaceholderMatch(std::nan(""));
    acc.addPlaceholderMatch(0.5);
    acc.addPlaceholderMatch(0.7);
    const auto r = acc.report();
    // The lowest match is reported; the NaN between the values must not disturb the comparison.
    EXPECT_EQ(r.placeholderMatch, 0.5);
    ASSERT_TRUE(r.state);
    EXPECT_EQ(*r.state, (std::vector<CamTestStateEntry>{
                            {t0, "v=1;b=7;w=2;s=1;h=42", true, 2, 1, 42},
                            {t0 + 1000, "garbage", true, std::nullopt, std::nullopt, std::nullopt},
                            {t0 + 2000, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
                        }));
}

TEST(CamTestAccumulatorTest, OutOfRangeNumbersNeverOverflow) {
    CamTestAccumulator acc(std::numeric_limits<int64_t>::max());
    // This limit is itself accepted as a time, in either sign; 1e300 lies beyond it and is
    // refused.
    const double far = CamTestAccumulator::maxTimeMs;
    acc.markSessionStart(-far);
    acc.markSessionStart(1e300);  // refused: the earlier start stays
    // The two block indices and the two presentation times are so far apart that subtracting them
    // would overflow int64_t and double.
    acc.add(block(std::numeric_limits<int64_t>::min()), 1, -1e308, -far, 0);
    acc.add(block(std::numeric_limits<int64_t>::max()), 2, 1e308, far, 0);
    acc.add(block(0), 3, std::nan(""), 1e300, 0);  // refused
    FrameObservation o = strip(std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max());
    // Two frames carry the largest error and two the smallest, so a plain int64_t sum would
    // overflow at the second frame. The mean must still come out finite.
    o.patchError = std::numeric_limits<int64_t>::max();
    acc.add(o, 4, 0, far, 0);
    o.seq = 1;
    acc.add(o, 5, 0, far, std::numeric_limits<uint32_t>::max());
    o.patchError = std::numeric_limits<int64_t>::min();
    acc.add(o, 6, 0, far, 0);
    o.contentRect = PixelRect{std::numeric_limits<int64_t>::min(), -1, std::numeric_limits<int64_t>::max(), 0};
    acc.add(o, 7, 0, far, 0);

    const auto r = acc.report();
    EXPECT_EQ(r.deliveredFrames, 6);
    EXPECT_EQ(r.sequenceGaps, 1);
    EXPECT_EQ(r.patchErrorMax, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(r.patchErrorMean);
    EXPECT_TRUE(std::isfinite(*r.patchErrorMean));
    EXPECT_EQ(r.firstFrameMs, 0);
    // The first index is held from -far until the next index arrives at far, so the frame that
    // brings a change also closes the run before it.
    EXPECT_EQ(r.blockMaxFreezeMs, 2 * far);
    ASSERT_TRUE(r.distinctFpsWindows60s);
    // The span holds far more minutes than the cap allows; without the cap the list would grow
    // with the time range.
    EXPECT_EQ(r.distinctFpsWindows60s->size(), static_cast<size_t>(CamTestAccumulator::maxMinuteWindows));
    EXPECT_EQ(r.contentRects.at("-9223372036854775808,-1,9223372036854775807,0"), 1);
    EXPECT_FALSE(r.json().empty());
}

// Frames as a virtual camera would deliver them, each analysed and
// fingerprinted as the driver does.
TEST(CamTestAccumulatorTest, ScriptedRunGivesTheExpectedReport) {
    Compositor compositor;
    const auto card = testframes::fromBuffer(*compositor.makeCard({1920, 1080}));
    testframes::Frame placeholder{1920, 1080, 7680, std::vector<uint8_t>(CameraContract::placeholderByteCount)};
    PlaceholderArt::paint(placeholder.bytes.data(), 1920, 1080, 7680);
    // The stamp is tied to the sequence: frame 1 carries 1033, so reading it at 1060 gives a
    // latency of 27.
    auto pattern = [](uint32_t seq) { return testframes::pattern(seq, 1000 + seq * 33, 1920, 1080); };

    struct Step {
        testframes::Frame frame;
        double at;
        uint32_t nowMs;
    };
    // Placeholder until the phone starts; 1, 2, 3 in order; 4 lost; 5 shown
    // twice; a card while the phone pauses; 6; 7 late.
    const std::vector<Step> script{
        {placeholder, 0, 0},     {pattern(1), 100, 1060},  {pattern(2), 133, 1100}, {pattern(3), 166, 1120},
        {pattern(5), 233, 1200}, {pattern(5), 266, 1230},  {card, 300, 1260},       {pattern(6), 333, 1250},
        {pattern(7), 600, 1531},
    };
    CamTestAccumulator acc(2);
    acc.markSessionStart(t0 - 50);
    double pts = 0;
    for (const auto& s : script) {
        const auto& f = s.frame;
        acc.add(FrameAnalysis::analyze(f.span(), f.width, f.height, f.bytesPerRow),
                FrameAnalysis::sampledHash(f.span(), f.width, f.height, f.bytesPerRow), pts += 1.0 / 30, t0 + s.at,
                s.nowMs);
    }
    const auto r = acc.report();
    EXPECT_EQ(r.deliveredFrames, 9);
    EXPECT_EQ(r.stripFrames, 7);
    // Seven strips, one card and one placeholder make up the nine frames.
    EXPECT_EQ(r.classes, (CamTestClasses{7, 0, 0, 1, 1, 0}));
    EXPECT_EQ(r.distinctBy, "sequence");
    EXPECT_EQ(r.distinctFrames, 6);  // 1, 2, 3, 5, 6, 7
    EXPECT_EQ(r.sequenceGaps, 1);    // 3 to 5
    EXPECT_EQ(r.gapsOver100ms, 1);   // 333 to 600
    EXPECT_EQ(r.largestGapMs, 267);
    EXPECT_EQ(r.stripMismatches, 0);
    EXPECT_EQ(r.quadrants, (CamTestQuadrants{"pass", 7, 0}));
    EXPECT_EQ(r.patchErrorMax, 0);
    EXPECT_EQ(r.firstStripAgeMs, 27);
    // Latencies 27, 34, 21, 35, 65 (the repeat: same stamp, later), 52, 300.
    EXPECT_EQ(r.endToEndMs, (CamTestEndToEnd{35, 300, 300}));
    EXPECT_EQ(r.firstFrameMs, 50);
    // The placeholder at 0 counts as the first frame but not as live; the first strip, 100 ms
    // later, does.
    EXPECT_EQ(r.firstLiveMs, 150);
    // Only the seven strips contribute a content rectangle; the card and the placeholder add none.
    EXPECT_EQ(r.contentRects, (std::map<std::string, int64_t>{{"0,0,1920,1080", 7}}));
    ASSERT_TRUE(r.timeline);
    EXPECT_EQ(r.timeline->size(), 4u);  // placeholder, strip, card, strip
    // The last entry is the strip that follows the card. Frame 7 has the same class, so it adds no
    // entry of its own.
    EXPECT_EQ(r.timeline->back(), (CamTestTimelineEntry{t0 + 333, FrameClass::strip}));
    EXPECT_EQ(r.ptsBackwardsCount, 0);
    EXPECT_DOUBLE_EQ(*r.deliveredFps, 8 / 0.6);
}

}  // namespace
}  // namespace mirola
