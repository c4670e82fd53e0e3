#include "CameraCore/Mic/Playout/MicMixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mirola {
namespace {

std::vector<float> constant(int n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

std::vector<float> sine(int n, double rms) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<float>(rms * std::sqrt(2.0) * std::sin(2 * M_PI * i / 48.0));
    return s;
}

TEST(MicMixer, EmptyCountAndUnknownPhones) {
    MicMixer mixer(5760);
    EXPECT_TRUE(mixer.mix({{"a", constant(10, 0.5f)}}, 0).empty());
    EXPECT_TRUE(mixer.devices().empty());
    EXPECT_EQ(mixer.level("nobody"), MicMixer::silenceDb);
    EXPECT_TRUE(mixer.lastPulled("nobody").empty());
    EXPECT_EQ(mixer.buffered("nobody"), 0);
}

TEST(MicMixer, SinglePhonePassesAtFullGain) {
    MicMixer mixer(5760);
    const std::vector<float> out = mixer.mix({{"a", constant(480, 0.5f)}}, 480);
    ASSERT_EQ(out.size(), 480u);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.5f);
    EXPECT_NEAR(mixer.level("a"), -6.0206, 1e-3);
    EXPECT_EQ(mixer.channel("a")->mixGain, 1.0f);
    // A short block is padded with silence, a long one cut.
    EXPECT_EQ(mixer.mix({{"a", constant(10, 0.5f)}}, 20)[15], 0.0f);
    EXPECT_EQ(mixer.lastPulled("a").size(), 20u);
    EXPECT_EQ(mixer.mix({{"a", constant(30, 0.5f)}}, 20).size(), 20u);
}

TEST(MicMixer, GainFollowsWhoTalks) {
    const struct {
        double rmsB;
        float gainA;
        float gainB;
    } cases[] = {
        {0.1, 0.0f, 1.0f},     // b talks, a is silent
        {0.00004, 0.5f, 0.5f},  // a quiet room shares equally
    };
    for (const auto& c : cases) {
        MicMixer mixer;
        mixer.mix({{"a", constant(480, 0.0f)}, {"b", sine(480, c.rmsB)}}, 480);
        EXPECT_FLOAT_EQ(*mixer.channel("a")->mixGain, c.gainA) << c.rmsB;
        EXPECT_FLOAT_EQ(*mixer.channel("b")->mixGain, c.gainB) << c.rmsB;
        EXPECT_EQ(mixer.devices(), (std::vector<std::string>{"a", "b"}));
    }
}

TEST(MicMixer, MutingRampsDownOverOneBlock) {
    MicMixer mixer;
    const LaneBlocks lanes{{"a", constant(480, 0.4f)}, {"b", constant(480, 0.4f)}};
    mixer.mix(lanes, 480);
    ASSERT_FLOAT_EQ(*mixer.channel("a")->mixGain, 0.5f);
    mixer.setMuted("a", true);
    mixer.mix(lanes, 480);
    // a ramps from 0.5 to 0; b, now alone, from 0.5 to 1.
    EXPECT_FLOAT_EQ(mixer.lastPulled("a")[0], 0.4f);
    const std::vector<float> out = mixer.mix(lanes, 480);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.4f);  // b alone at gain 1; a adds nothing
    EXPECT_EQ(*mixer.channel("a")->mixGain, 0.0f);

    MicMixer fresh;
    fresh.mix({{"a", constant(4, 0.8f)}, {"b", constant(4, 0.8f)}}, 4);
    fresh.setMuted("a", true);
    const std::vector<float> ramped = fresh.mix({{"a", constant(4, 1.0f)}, {"b", constant(4, 0.0f)}}, 4);
    EXPECT_FLOAT_EQ(ramped[0], 0.5f - 0.5f / 4);
    EXPECT_FLOAT_EQ(ramped[3], 0.0f);
}

TEST(MicMixer, SumIsClamped) {
    MicMixer mixer;
    mixer.mix({{"a", constant(4, 1.0f)}}, 4);  // a at gain 1
    // b enters at its target 0.5 while a ramps down from 1: the sum passes 1.
    const std::vector<float> out = mixer.mix({{"a", constant(4, 1.0f)}, {"b", constant(4, 1.0f)}}, 4);
    EXPECT_EQ(out[0], 1.0f);
    MicMixer negative;
    negative.mix({{"a", constant(4, -1.0f)}}, 4);
    EXPECT_EQ(negative.mix({{"a", constant(4, -1.0f)}, {"b", constant(4, -1.0f)}}, 4)[0], -1.0f);
}

TEST(MicMixer, BufferedModeKeepsTheHoldback) {
    MicMixer mixer(5760);
    const std::vector<int16_t> packet(480, 8192);
    uint32_t seq = 0;
    for (int i = 0; i < 10; ++i) mixer.push("a", 1, ++seq, packet);
    EXPECT_EQ(mixer.buffered("a"), 4800);
    for (float v : mixer.pull(480)) ASSERT_EQ(v, 0.0f);
    for (int i = 0; i < 4; ++i) mixer.push("a", 1, ++seq, packet);
    mixer.push("a", 1, seq, packet);  // repeated: ignored
    EXPECT_EQ(mixer.buffered("a"), 6720);
    const std::vector<float> out = mixer.pull(480);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.25f);
    EXPECT_EQ(mixer.buffered("a"), 6240);

    // Far more than kept: skipped back to 100 ms above the holdback.
    for (int i = 0; i < 40; ++i) mixer.push("a", 1, ++seq, packet);
    EXPECT_LE(mixer.buffered("a"), 5760 + 9600);
    // A new session restarts the sequence numbers.
    const int64_t before = mixer.buffered("a");
    mixer.push("a", 2, 1, packet);
    EXPECT_EQ(mixer.buffered("a"), before + 480);
    // Lowering the delay skips what it no longer keeps.
    mixer.setDelay("a", 2000);
    mixer.setDelay("a", 0);
    EXPECT_EQ(mixer.channel("a")->delay, 0);
    EXPECT_LE(mixer.buffered("a"), before + 480);
}

}  // namespace
}  // namespace mirola
