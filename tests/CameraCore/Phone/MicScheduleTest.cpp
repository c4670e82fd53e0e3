#include "CameraCore/Phone/MicSchedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mirola;
using Settings = MicSchedule::Settings;

namespace {

Settings settings(double minDelay = 0.05, double maxDelay = 0.05, double initial = 0.05) {
    Settings s;
    s.minDelay = minDelay;
    s.maxDelay = maxDelay;
    s.initialDelay = initial;
    s.fadeSamples = 40;
    s.needQuantile = 0.99;
    s.needWindow = 30;
    s.allowance = 0;
    s.fallPerSecond = 0.1;
    s.headroom = 0;
    return s;
}

// One phone sending 10 ms packets of a constant level, each arriving 1 ms
// after its capture; the schedule pulled every 10 ms.
struct Rig {
    explicit Rig(Settings s) : schedule(s) {}
    MicSchedule schedule;
    uint32_t seq = 0;
    double nextPacket = 100.0;
    double now = 100.0;

    void feedUntil(double t) {
        while (nextPacket <= t + 1e-9) {
            schedule.push("p", 1, seq++, nextPacket, std::vector<float>(480, 0.5f), nextPacket + 0.001);
            nextPacket += 0.01;
        }
    }
    std::vector<float> pull() {
        now += 0.01;
        feedUntil(now);
        return schedule.pull(480, now).at("p");
    }
    MicSchedule::Stats stats() const { return *schedule.stats("p"); }
};

bool silent(const std::vector<float>& v, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i)
        if (v[i] != 0) return false;
    return true;
}

}  // namespace

TEST(MicSchedule, SettingsAreCorrectedAtCreationAndLater) {
    Settings bad = settings(0.05, 0.02, 0.5);
    bad.fadeSamples = 0;
    bad.headroom = -1;
    MicSchedule s(bad);
    EXPECT_EQ(s.settings().maxDelay, 0.05);
    EXPECT_EQ(s.settings().initialDelay, 0.05);
    EXPECT_EQ(s.settings().fadeSamples, 1);
    EXPECT_EQ(s.settings().headroom, 0);
    EXPECT_EQ(s.delay(), 0.05);
    s.setSettings(bad);
    EXPECT_EQ(s.settings(), bad.corrected());
}

TEST(MicSchedule, PlacingBySequenceAndHostTime) {
    MicSchedule s(settings(0, 2, 0.05));
    const std::vector<float> p(480, 0.25f);
    // First packet at index 0; seq 4 is predicted at 1440 and stays anchored.
    s.push("a", 1, 1, 10.00, p, 10.012);
    s.push("a", 1, 2, 10.01, p, 10.013);
    s.push("a", 1, 4, 10.03, p, 10.035);
    EXPECT_EQ(s.buffered("a"), 1920);
    EXPECT_EQ(s.stats("a")->reanchors, 0);
    // The same packet again: every sample a duplicate.
    s.push("a", 1, 2, 10.01, std::vector<float>(480, 0.9f), 10.04);
    EXPECT_EQ(s.stats("a")->duplicateSamples, 480);
    // 20 ms off its prediction: a new anchor.
    s.push("a", 1, 5, 10.06, p, 10.07);
    EXPECT_EQ(s.stats("a")->reanchors, 1);
    EXPECT_EQ(s.stats("a")->duplicateSamples, 480);
    // More than 2 s beyond the buffer: it starts anew at the packet.
    s.push("a", 1, 6, 13.0, p, 13.001);
    EXPECT_EQ(s.buffered("a"), 480);
    EXPECT_EQ(s.stats("a")->packets, 6);
    EXPECT_EQ(s.devices(), std::vector<std::string>{"a"});

    // Refused: times that are no numbers, captures far ahead of arrival.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.push("a", 1, 7, nan, p, 13.01);
    s.push("a", 1, 7, 13.01, p, std::numeric_limits<double>::infinity());
    s.push("a", 1, 7, 1e12, p, 13.02);
    EXPECT_EQ(s.buffered("a"), 480);
    EXPECT_TRUE(s.pull(480, nan).empty());
    s.remove("a");
    EXPECT_TRUE(s.devices().empty());
    EXPECT_EQ(s.stats("a"), std::nullopt);
}

TEST(MicSchedule, NeedQuantileAndDelayRule) {
    // Needs of 5 ms (99 times) and 40 ms once, each in the middle of its bin.
    auto measure = [](double q, std::vector<double> needs) {
        Settings st = settings(0, 2, 0.05);
        st.needQuantile = q;
        MicSchedule s(st);
        for (size_t i = 0; i < needs.size(); ++i)
            s.push("a", 1, uint32_t(i + 1), 50 + 0.01 * double(i), std::vector<float>(480), 50 + 0.01 * double(i) + needs[i]);
        s.pull(480, 52);
        return s.measuredNeed();
    };
    std::vector<double> needs(99, 0.0055);
    needs.push_back(0.0405);
    EXPECT_NEAR(*measure(0.99, needs), 0.006, 1e-12);
    EXPECT_NEAR(*measure(0.995, needs), 0.041, 1e-12);
    EXPECT_NEAR(*measure(0.5, {2.0}), 1.001, 1e-12);

    // Needs are forgotten 10-second window by window once the 30 s window has
    // passed them, and only theirs: the largest need steps down 40 -> 20 -> 5 ms
    // -> none.
    {
        Settings st = settings(0, 2, 0.05);
        st.needQuantile = 1.0;
        MicSchedule s(st);
        const double sent[] = {50, 51, 61, 75};
        const double need[] = {0.0405, 0.0055, 0.0205, 0.0055};
        for (uint32_t i = 0; i < 4; ++i) s.push("a", 1, i + 1, sent[i], std::vector<float>(480), sent[i] + need[i]);
        const std::pair<double, double> expected[] = {{79, 0.041}, {90.5, 0.021}, {100.5, 0.006}, {109.5, 0.006}};
        for (const auto& [at, largest] : expected) {
            s.pull(480, at);
            ASSERT_TRUE(s.measuredNeed()) << at;
            EXPECT_NEAR(*s.measuredNeed(), largest, 1e-12) << at;
        }
        s.pull(480, 110.5);
        EXPECT_FALSE(s.measuredNeed());
    }

    // The delay rises at once to need + allowance, then falls slowly to
    // need + headroom while pulls are steady.
    Settings st = settings(0, 1, 0.03);
    st.allowance = 0.01;
    st.headroom = 0.02;
    st.fallPerSecond = 0.1;
    MicSchedule s(st);
    for (uint32_t i = 0; i < 20; ++i) s.push("a", 1, i + 1, 20 + 0.01 * i, std::vector<float>(480), 20 + 0.01 * i + 0.0495);
    s.pull(480, 21);
    EXPECT_NEAR(s.delay(), 0.06, 1e-12);

    st.initialDelay = 0.1;
    MicSchedule falling(st);
    for (uint32_t i = 0; i < 20; ++i) falling.push("a", 1, i + 1, 20 + 0.01 * i, std::vector<float>(480), 20 + 0.01 * i + 0.0495);
    const double expected[] = {0.1, 0.09, 0.08, 0.08};
    for (int k = 0; k < 4; ++k) {
        falling.pull(480, 21 + 0.1 * k);
        EXPECT_NEAR(falling.delay(), expected[k], 1e-9) << k;
    }
    // A pull of nothing changes nothing.
    EXPECT_TRUE(falling.pull(0, 30).empty());
    falling.pull(480, 21.35);
    EXPECT_NEAR(falling.delay(), 0.08, 1e-9);
}

TEST(MicSchedulePull, FadeInGapsAndLateSound) {
    Rig rig(settings());
    // No push yet: no entry. A track: exactly `frames` values.
    EXPECT_TRUE(rig.schedule.pull(480, 100).empty());
    rig.feedUntil(100.2);
    rig.now = 100.2;
    auto first = rig.schedule.pull(480, rig.now).at("p");
    ASSERT_EQ(first.size(), 480u);
    // Fades in over 40 samples from sound × 1/40.
    EXPECT_NEAR(first[0], 0.5f / 40, 1e-6);
    EXPECT_NEAR(first[39], 0.5f, 1e-6);
    EXPECT_NEAR(first[479], 0.5f, 1e-6);
    for (int i = 0; i < 10; ++i) rig.pull();
    EXPECT_EQ(rig.stats().missingSamples, 0);

    // Sound for places already played is late.
    rig.schedule.push("p", 1, 3, rig.now - 0.2, std::vector<float>(480, 0.1f), rig.now);
    EXPECT_EQ(rig.stats().lateSamples, 480);

    // The phone goes quiet: after the fade-out, silence counted as missing.
    const int64_t missingBefore = rig.stats().missingSamples;
    rig.nextPacket = 1e9;
    std::vector<float> block;
    for (int i = 0; i < 20; ++i) {
        rig.now += 0.01;
        block = rig.schedule.pull(480, rig.now).at("p");
    }
    EXPECT_TRUE(silent(block));
    EXPECT_GE(rig.stats().missingSamples - missingBefore, 480 * 14);
}

TEST(MicSchedulePull, HoldServoAndSkip) {
    // 20 ms ahead: two blocks of silence, then reading on.
    {
        Rig rig(settings(0.05, 0.05, 0.05));
        for (int i = 0; i < 29; ++i) rig.pull();
        rig.schedule.setSettings(settings(0.07, 0.07, 0.07));
        auto a = rig.pull();
        auto b = rig.pull();
        auto c = rig.pull();
        EXPECT_EQ(rig.stats().holds, 1);
        EXPECT_EQ(rig.stats().heldSamples, 960);
        EXPECT_TRUE(silent(a, 40));
        EXPECT_GT(a[0], 0.f);  // the fade-out of the place left
        EXPECT_TRUE(silent(b));
        EXPECT_NEAR(c[479], 0.5f, 1e-6);
        EXPECT_NEAR(*rig.schedule.latency("p"), 0.07, 1e-3);
    }
    // 5 ms behind: one extra sample per block until within 0.5 ms; 1 ms off
    // never starts a correction.
    for (double behind : {0.005, 0.001}) {
        Settings st = settings(0.05, 0.05, 0.05);
        st.fallPerSecond = behind / 0.01;
        Rig rig(st);
        for (int i = 0; i < 29; ++i) rig.pull();
        rig.schedule.setSettings([&] {
            Settings lower = st;
            lower.minDelay = lower.maxDelay = lower.initialDelay = 0.05 - behind;
            return lower;
        }());
        for (int i = 0; i < 300; ++i) {
            auto block = rig.pull();
            if (i > 0) {
                EXPECT_NEAR(block[240], 0.5f, 1e-5) << i;
            }
        }
        // From 240 samples behind down to within 24: one step per block.
        if (behind == 0.005) {
            EXPECT_GE(rig.stats().servoSteps, 214);
            EXPECT_LE(rig.stats().servoSteps, 218);
        } else {
            EXPECT_EQ(rig.stats().servoSteps, 0);
        }
        EXPECT_LE(std::abs(*rig.schedule.latency("p") - rig.schedule.delay()), behind == 0.005 ? 24.0 / 48000 : 0.0011);
        EXPECT_EQ(rig.stats().holds + rig.stats().skips, 0);
    }
    // 60 ms behind: a skip to the ideal place, crossfaded.
    {
        Settings st = settings(0.1, 0.1, 0.1);
        st.fallPerSecond = 6;
        Rig rig(st);
        for (int i = 0; i < 29; ++i) rig.pull();
        Settings lower = st;
        lower.minDelay = lower.maxDelay = lower.initialDelay = 0.04;
        rig.schedule.setSettings(lower);
        auto block = rig.pull();
        EXPECT_EQ(rig.stats().skips, 1);
        EXPECT_EQ(rig.stats().skippedSamples, 2880);
        // Old place fading out plus new place fading in: the level holds.
        for (size_t i : {0u, 20u, 39u, 300u}) EXPECT_NEAR(block[i], 0.5f, 0.02f) << i;
    }
}
