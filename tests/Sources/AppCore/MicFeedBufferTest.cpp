// The plug-in's sound on its way into PipeWire's graph: the margin kept in
// hand, a graph that loses time or runs fast, and a stall's backlog.
#include "Sources/AppCore/MicFeedBuffer.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace mirola::test {
namespace {

TEST(MicFeedBuffer, WaitsForAPeriodAndItsMarginAndKeepsMoreOnceItRanDry) {
    MicFeedBuffer::Tuning tuning;
    tuning.margin = 2;
    tuning.mostMargin = 6;
    MicFeedBuffer buffer(2, tuning);
    std::vector<float> out(6, -1.0f);
    const float three[] = {1, 1, 2, 2, 3, 3};
    buffer.push(three, 3);
    buffer.pull(out.data(), 2);
    EXPECT_EQ(out, std::vector<float>({0, 0, 0, 0, -1, -1})) << "silence until a period and the margin wait";
    const float four[] = {4, 4};
    buffer.push(four, 1);
    buffer.pull(out.data(), 2);
    EXPECT_EQ(out, std::vector<float>({1, 1, 2, 2, -1, -1})) << "exactly what was pushed, in order";
    EXPECT_EQ(buffer.waiting(), 2u);
    buffer.pull(out.data(), 3);
    EXPECT_EQ(out, std::vector<float>({3, 3, 4, 4, 0, 0})) << "what there is, then silence";
    EXPECT_EQ(buffer.underruns(), 1u);
    EXPECT_EQ(buffer.margin(), 4u) << "the missing frame, in the plug-in's steps of 2";
    const float next[] = {5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10};
    buffer.push(next, 6);
    buffer.pull(out.data(), 3);
    EXPECT_EQ(out, std::vector<float>(6, 0.0f)) << "3 and a margin of 4 to wait for";
    buffer.push(next, 1);
    buffer.pull(out.data(), 3);
    EXPECT_EQ(out, std::vector<float>({5, 5, 6, 6, 7, 7}));
}

// The graph's side as PipeWire drives the node: before each take, the
// plug-in's cycles due by then run (480 frames each, on our clock); the
// graph takes `period` frames on its own clock, `rate` times as fast as
// ours, and may lose periods it never asks for.
struct Road {
    uint32_t period = 512;
    double rate = 1.0;
    std::function<bool(int cycle)> lost = [](int) { return false; };

    std::vector<float> run(MicFeedBuffer& buffer, double seconds) const {
        std::vector<float> heard;
        std::vector<float> cycle(480), out(period);
        uint64_t made = 0;
        const double periodTime = double(period) / 48000.0 / rate;
        for (int k = 0; double(k) * periodTime < seconds; ++k) {
            const double now = double(k) * periodTime;
            while (double(made + 480) / 48000.0 <= now) {
                for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = tone(made + i);
                buffer.push(cycle.data(), 480);
                made += 480;
            }
            if (lost(k)) continue;
            buffer.pull(out.data(), period);
            heard.insert(heard.end(), out.begin(), out.end());
        }
        return heard;
    }
    static float tone(uint64_t n) { return 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0)); }
};

// Samples off a 1 kHz tone's own course (more than 8 steps of 16 bits off
// what its last two samples predict) and runs of silence, from `from` on.
struct Course {
    int off = 0;
    int silences = 0;
};
Course courseOf(const std::vector<float>& x, size_t from) {
    Course c;
    const double k = 2 * std::cos(2 * M_PI * 1000.0 / 48000.0);
    size_t zeros = 0;
    for (size_t i = std::max<size_t>(from, 2); i < x.size(); ++i) {
        zeros = x[i] == 0 ? zeros + 1 : 0;
        if (zeros == 3) ++c.silences;
        if (std::abs(k * x[i - 1] - x[i - 2] - x[i]) * 32768 > 8) ++c.off;
    }
    return c;
}

// What a late or lost period, a slower or a faster graph make of the tone:
// it keeps its course, nothing is cut, and the level stays near the margin
// (the delay does not grow with the time lost).
TEST(MicFeedBuffer, AGraphThatLosesTimeOrRunsFastHearsTheToneOnItsCourse) {
    struct Case {
        const char* what;
        Road road;
        uint64_t underrunsAtMost;
    };
    const std::vector<Case> cases{
        {"on time", {}, 0},
        {"a period lost now and then (0.2%)", {512, 1.0, [](int k) { return k % 470 == 200; }}, 0},
        {"a period lost often (0.7%)", {512, 1.0, [](int k) { return k % 140 == 70; }}, 0},
        {"two periods lost at once", {1024, 1.0, [](int k) { return k % 400 == 50 || k % 400 == 51; }}, 0},
        {"a graph 0.1% slow", {1024, 0.999}, 0},
        // Faster than our clock: it runs dry once, then keeps a larger
        // margin and reads a little slower.
        {"a graph 0.1% fast", {512, 1.001}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MicFeedBuffer buffer(1);
        const std::vector<float> heard = c.road.run(buffer, 60);
        const Course course = courseOf(heard, 48000);
        EXPECT_LE(buffer.underruns(), c.underrunsAtMost);
        EXPECT_LE(uint64_t(course.off + course.silences), 4 * buffer.underruns());
        EXPECT_EQ(buffer.dropped(), 0u);
        EXPECT_LE(buffer.waiting(), size_t(buffer.margin()) + 1500) << "the delay grew with the time lost";
    }
}

// A stall (the graph away for half a second, as when the machine stopped
// running it) leaves far more than the margin: that is cut at once rather
// than heard late for many seconds.
TEST(MicFeedBuffer, CutsAStallsBacklogAndKeepsOnlyTheNewestOfTooMuch) {
    MicFeedBuffer buffer(1);
    const Road stall{512, 1.0, [](int k) { return k >= 1000 && k < 1047; }};
    stall.run(buffer, 20);
    EXPECT_GT(buffer.dropped(), 15000u);
    EXPECT_LE(buffer.waiting(), size_t(buffer.margin()) + 1500);
    EXPECT_EQ(buffer.underruns(), 0u);

    std::vector<float> lots(100000, 0.25f);
    buffer.push(lots.data(), 100000);
    EXPECT_LE(buffer.waiting(), 100000u);
    EXPECT_GE(buffer.dropped(), 15000u + 100000u - buffer.waiting());
    std::vector<float> out(512);
    buffer.pull(out.data(), 512);
    EXPECT_EQ(out.back(), 0.25f);
}

}  // namespace
}  // namespace mirola::test
