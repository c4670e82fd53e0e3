#include "CameraCore/Mic/Playout/MicPlayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mirola {
namespace {

std::vector<int16_t> level(int n, int16_t v = 16384) { return std::vector<int16_t>(static_cast<size_t>(n), v); }

constexpr float kHalf = 0.5f;

TEST(MicPlayoutTuning, SlackFollowsTheClientBuffer) {
    const struct {
        int frames;
        int slack;
    } cases[] = {{512, 3840}, {1680, 3840}, {2000, 3520}, {2400, 3120}, {4096, 3120}, {-5, 3840}};
    for (const auto& c : cases) {
        EXPECT_EQ(MicPlayout::Tuning::slackFor(c.frames), c.slack) << c.frames;
        EXPECT_EQ(MicPlayout::Tuning::forClient(c.frames).slack, c.slack) << c.frames;
        MicPlayout playout;
        playout.fit(c.frames);
        EXPECT_EQ(playout.tuning().slack, c.slack);
    }
    // Only the slack differs from the defaults, and the target follows it.
    MicPlayout::Tuning t = MicPlayout::Tuning::forClient(4096);
    t.slack = 3840;
    EXPECT_EQ(t, MicPlayout::Tuning());
    EXPECT_EQ(MicPlayout().targetSamples(), 0);
}

TEST(MicPlayoutHistogram, QuantileAndWindow) {
    const struct {
        int zeros;
        int highs;
        int64_t high;
        int expected;
    } cases[] = {{1000, 1, 5000, 48}, {999, 2, 5000, 5040}, {0, 0, 0, 0}, {0, 3, 60000, 48048}, {10, 0, 0, 48}};
    for (const auto& c : cases) {
        MicPlayout::Histogram h;
        for (int i = 0; i < c.zeros; ++i) h.add(0, 1.0, 120);
        for (int i = 0; i < c.highs; ++i) h.add(c.high, 1.0, 120);
        EXPECT_EQ(h.quantile(0.999), c.expected) << c.zeros << " " << c.highs;
    }
    MicPlayout::Histogram h;
    h.add(5000, 0.0, 120);
    h.add(0, 125.0, 120);
    EXPECT_EQ(h.total, 2);  // sub-windows 0 ... 12 are kept at t = 125
    h.add(0, 131.0, 120);
    EXPECT_EQ(h.total, 2);  // the first one left with the window
    EXPECT_EQ(h.quantile(0.999), 48);
    h.move(0, 5000, 131.0);
    EXPECT_EQ(h.quantile(0.999), 105 * 48);
    EXPECT_EQ(h.total, 2);
}

TEST(MicPlayoutPush, FirstPacketCreatesALaneOnItsLine) {
    MicPlayout playout;
    playout.setTrim("b", -7);
    playout.setHeard("b", false);
    playout.push("a", 1, 1, level(480), 100.0);
    playout.push("b", 1, 1, {}, 100.0);  // empty: nothing happens
    EXPECT_EQ(playout.devices(), std::vector<std::string>{"a"});
    const MicPlayout::Lane& a = *playout.lane("a");
    EXPECT_EQ(a.end, 480);
    EXPECT_EQ(a.bufStart, 0);
    EXPECT_DOUBLE_EQ(a.a, -0.01);
    EXPECT_EQ(a.peak, 0);
    EXPECT_EQ(a.hist.total, 1);
    EXPECT_FLOAT_EQ(a.buf[0], kHalf / 145);
    EXPECT_FLOAT_EQ(a.buf[143], kHalf * 144 / 145);
    EXPECT_FLOAT_EQ(a.buf[144], kHalf);
    ASSERT_TRUE(playout.startTime());
    EXPECT_EQ(*playout.startTime(), 100.0);

    // Settings made before a phone's first packet apply to its lane.
    playout.push("b", 1, 1, level(480), 100.01);
    EXPECT_EQ(playout.devices(), (std::vector<std::string>{"a", "b"}));
    auto b = playout.stats("b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->heard);
    EXPECT_EQ(b->wantedTrimSamples, 0);
    EXPECT_FALSE(playout.stats("nobody"));

    playout.remove("a");
    EXPECT_EQ(playout.devices(), std::vector<std::string>{"b"});
    playout.remove("nobody");
    playout.reset();
    EXPECT_TRUE(playout.devices().empty());
    EXPECT_FALSE(playout.startTime());
}

TEST(MicPlayoutPush, SequenceNumbersFillGapsAndDropRepeats) {
    const struct {
        uint32_t seq;
        int gapFills;
        int repeats;
        int64_t end;
    } cases[] = {
        {5, 1, 0, 480 + 480 + 480},     // one packet lost: one packet of silence
        {4, 0, 0, 960},                 // in order
        {3, 0, 1, 480},                 // repeated
        {2, 0, 1, 480},                 // out of order
        {1003, 1, 0, 480 + 48000 + 480},  // a long gap fills one second only
    };
    for (const auto& c : cases) {
        MicPlayout playout;
        playout.push("a", 1, 3, level(480), 0.0);
        playout.push("a", 1, c.seq, level(480), 0.01);
        const MicPlayout::Lane& lane = *playout.lane("a");
        EXPECT_EQ(playout.stats().gapFills, c.gapFills) << c.seq;
        EXPECT_EQ(playout.stats().repeats, c.repeats) << c.seq;
        EXPECT_EQ(lane.end, c.end) << c.seq;
        EXPECT_EQ(lane.lastArrival, 0.01);
        if (c.gapFills) {
            EXPECT_FLOAT_EQ(lane.buf[479], kHalf / 145) << "old tail fades out";
            EXPECT_EQ(lane.buf[480], 0.0f);
            EXPECT_FLOAT_EQ(lane.buf[static_cast<size_t>(c.end - 480)], kHalf / 145) << "new packet fades in";
        }
    }
}

TEST(MicPlayoutPush, NewSessionIsPlacedOnTheNaturalTimeline) {
    MicPlayout playout;
    playout.push("a", 1, 1, level(480), 0.0);
    playout.push("a", 2, 1, level(480), 0.1);
    const MicPlayout::Lane& lane = *playout.lane("a");
    EXPECT_EQ(playout.stats().replacements, 1);
    EXPECT_EQ(lane.end, 5280);  // ends where a packet arriving on time at 0.1 s ends
    EXPECT_EQ(lane.buf[2000], 0.0f);
    EXPECT_FLOAT_EQ(lane.buf[4800], kHalf / 145);
    EXPECT_EQ(lane.t0, 0.1);
    EXPECT_EQ(lane.session, 2u);
    EXPECT_EQ(lane.minima.size(), 1u);
    EXPECT_EQ(lane.peak, 0);
}

// Ten seconds on time, then every packet 30 ms late: a step closes once five
// late packets span 0.4 s; a packet in a burst restarts the run.
TEST(MicPlayoutPush, LatePacketsCloseAStep) {
    const struct {
        bool burst;
        int64_t step;
    } cases[] = {{false, 1440}, {true, 1008}};
    for (const auto& c : cases) {
        MicPlayout playout;
        auto at = [&](int k) {
            if (k < 1000) return 0.01 * k;
            if (c.burst && k == 1010) return 0.01 * 1009 + 0.031;
            return 0.01 * k + 0.03;
        };
        const int first = c.burst ? 1010 : 1000;
        for (int k = 0; k <= first + 39; ++k) playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), at(k));
        EXPECT_EQ(playout.stats().steps, 0) << c.burst;
        for (int k = first + 40; k <= first + 41; ++k) playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), at(k));
        EXPECT_EQ(playout.stats().steps, 1) << c.burst;
        EXPECT_EQ(playout.stats().stepSamples, c.step) << c.burst;
        // The silence moved the lane onto the new path delay: the next packet is on time.
        const int k = first + 42;
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), at(k));
        EXPECT_LE(playout.lane("a")->run.size(), 0u);
        EXPECT_LT(playout.stats("a")->peakSamples, 1500);
    }
}

// A phone whose sample clock runs 200 ppm slow: no slope before ten 2-second
// minima, then the fitted slope clamps at 150 ppm.
TEST(MicPlayoutPush, DriftFitWaitsForMinimaAndClamps) {
    MicPlayout playout;
    int k = 0;
    auto sendUntil = [&](double seconds) {
        for (; 0.01 * k * (1 + 2e-4) < seconds; ++k) playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k * (1 + 2e-4));
    };
    sendUntil(17.0);
    EXPECT_EQ(playout.stats("a")->ppm, 0.0);
    EXPECT_LE(playout.lane("a")->a, -0.01 + 1e-12);
    sendUntil(30.0);
    EXPECT_DOUBLE_EQ(playout.lane("a")->b, 1.5e-4);
    EXPECT_DOUBLE_EQ(playout.stats("a")->ppm, -150.0);
}

// A sender that keeps skipping sequence numbers cannot grow its lane past
// the cap ahead of the reader, even by seconds between two ticks; what the
// cap keeps out is counted.
TEST(MicPlayoutPush, LaneAheadOfItsReaderIsCapped) {
    MicPlayout playout;
    LaneBlocks out;
    uint32_t seq = 1;
    for (int k = 0; k < 200; ++k) {
        for (int burst = 0; burst < 5; ++burst, seq += 1000) playout.push("a", 1, seq, level(480), 0.01 * k);
        playout.pull(0.01 * k + 0.005, out);
        const MicPlayout::Lane& lane = *playout.lane("a");
        ASSERT_LE(lane.end - static_cast<int64_t>(std::floor(*lane.pos)), MicPlayout::maxAheadSamples + 480) << k;
    }
    EXPECT_GT(playout.stats().aheadDropped, 0);
    EXPECT_LT(playout.lane("a")->buf.size(), static_cast<size_t>(MicPlayout::maxAheadSamples + 60000));
}

}  // namespace
}  // namespace mirola
