// The level meter's voice waves and readings: dB to drive, the smoother,
// the per-frame motion, the outlines, and peak and readout rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sources/Panel/LevelMeter.h"
#include "Sources/Panel/VoiceWaves.h"

using namespace mirola;

// Follows sound to picture in separate steps, with levels and times passed in, so no microphone or
// real clock is involved. A buffer becomes dB, dB becomes a drive from 0 to 1, a follower eases
// towards a target, the motion keeps a swell per layer and a ripple clock, and outlines become
// points. Follower, motion and meter carry state from call to call, so the order of calls within a
// test matters.
TEST(VoiceWaves, DriveFromDb) {
    struct Case {
        // Drive is the share of the span from -42 to -14 dB, raised to 0.75: -28 dB is halfway, so
        // 0.5^0.75, about 0.59. Positive infinity gives 0, not 1, like the other non-finite
        // readings.
        double db, drive;
    } cases[] = {
        {-std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {-140, 0}, {-42, 0}, {-28, std::pow(0.5, 0.75)}, {-14, 1}, {0, 1},
        {std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(VoiceDrive::drive(c.db), c.drive, 1e-12) << c.db;
}

TEST(VoiceWaves, FollowerRisesAndFallsWithoutOvershoot) {
    // Start value, then the rise and fall time constants. Zero or negative elapsed time leaves the
    // value alone.
    VoiceFollower f{0.5, 0.1, 1.0};
    EXPECT_EQ(f.advance(1, 0), 0.5);
    EXPECT_EQ(f.advance(1, -1), 0.5);
    // One rise constant closes 1 - 1/e of the gap, from 0.5 to about 0.816; the next call goes on
    // from there.
    double risen = f.advance(1, 0.1);
    EXPECT_NEAR(risen, 0.5 + 0.5 * (1 - std::exp(-1.0)), 1e-12);  // rise constant
    EXPECT_EQ(f.advance(1, 1000), 1.0);
    EXPECT_EQ(f.advance(0, 1.0), std::exp(-1.0));                 // fall constant
    VoiceFollower equal{0.3, 0.1, 1.0};
    EXPECT_EQ(equal.advance(0.3, 1), 0.3);
}

TEST(VoiceWaves, MotionStepsAreBounded) {
    VoiceWaveMotion still(0.2);
    still.advance(1, 100, true);  // first frame: nothing moves
    EXPECT_EQ(still.swell()[0], 0.2);
    EXPECT_EQ(still.clock(), 0);

    VoiceWaveMotion a(0), b(0);
    a.advance(1, 0, true);
    b.advance(1, 0, true);
    a.advance(1, 2.0, true);   // a 2 s stall
    b.advance(1, 0.25, true);  // the most one frame may move
    EXPECT_EQ(a.swell(), b.swell());
    EXPECT_EQ(a.clock(), b.clock());
    EXPECT_GT(a.swell()[2], a.swell()[0]);  // the front layer is quickest

    VoiceWaveMotion calm(0);
    calm.advance(1, 0, false);
    calm.advance(1, 0.1, false);
    EXPECT_EQ(calm.clock(), 0);  // reduce motion: swell, no ripples
    EXPECT_GT(calm.swell()[0], 0);
}

TEST(VoiceWaves, OutlinesRestAtTheirHeightsAndNeedWidth) {
    const auto& layers = VoiceWaves::layers();
    double rests[] = {44, 30, 16};
    for (size_t i = 0; i < layers.size(); ++i) {
        auto points = VoiceWaves::outline(layers[i], 0, 0, 100, 190);
        // The 26th point lands on the width, 100; one more step of 4 carries the outline past the
        // right edge.
        ASSERT_EQ(points.size(), 27u);  // x = 0, 4, ... 104
        EXPECT_EQ(points.back().x, 104);
        // With both arguments at 0 the sines keep only their offsets, and ripples stand at 0.45 of
        // their height. y grows downwards, hence the subtraction from 190.
        double ripple = 0.45 * (layers[i].ripples[0].height * std::sin(layers[i].ripples[0].offset) +
                                layers[i].ripples[1].height * std::sin(layers[i].ripples[1].offset));
        EXPECT_NEAR(points[0].y, 190 - rests[i] - ripple, 1e-9);
        for (const auto& p : points) EXPECT_TRUE(std::isfinite(p.y));
    }
    // NaN fails every ordered comparison, so a plain width <= 0 check would let it through.
    for (double width : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_TRUE(VoiceWaves::outline(layers[0], 1, 3, width, 190).empty()) << width;
}

TEST(LevelMeter, ReadingsPeakAndReadout) {
    EXPECT_FLOAT_EQ(bufferDb(std::vector<float>(1024, 0.0f)), -140.0f);
    EXPECT_NEAR(bufferDb(std::vector<float>(1024, 0.5f)), 20 * std::log10(0.5), 1e-4);
    EXPECT_TRUE(std::isnan(bufferDb({})));

    LevelMeter meter;
    EXPECT_EQ(meter.model().device, "\u2026");
    EXPECT_EQ(meter.model().readout, "Peak \u2014");
    meter.started("Mirola Mic");
    meter.update(-140, 10.0, "Mirola Mic");
    EXPECT_EQ(meter.model().readout, "Peak -120.0 dB   \u00B7   Now -140.0 dB");
    EXPECT_EQ(meter.model().level, 0);
    // The text waits but the reading still counts: -20 becomes the peak shown at 10.2.
    meter.update(-20, 10.05, "Mirola Mic");  // too soon for the text
    EXPECT_EQ(meter.model().readout, "Peak -120.0 dB   \u00B7   Now -140.0 dB");
    EXPECT_GT(meter.model().level, 0.5);
    meter.update(-60, 10.2, "Other input");
    EXPECT_EQ(meter.model().readout, "Peak -20.0 dB   \u00B7   Now -60.0 dB");
    EXPECT_EQ(meter.model().device, "Other input");
    meter.stop();
    EXPECT_EQ(meter.peak(), LevelMeter::peakStart);
    EXPECT_EQ(meter.model().device, "Other input");  // texts stay

    meter.failed(MeterText::deniedDevice, MeterText::deniedHint());
    EXPECT_FALSE(meter.running());
    EXPECT_EQ(meter.model().hint, "The sound server refused Mirola. Open Mirola as the user logged in to this computer.");
    // Listening again, the refusal's hint goes with it.
    meter.started("Mirola Mic");
    EXPECT_EQ(meter.model().hint, "Say something. The waves should move.");
}
