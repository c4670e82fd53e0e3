#include "CameraCore/Mic/Playout/MicSimulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace mirola {
namespace {

constexpr int kHeadroomMs = 15;
constexpr int kSlackMs = 80;

// Each scripted arrival pattern with what the playout must hold under it.
TEST(MicSimulation, ScenariosKeepTheirPromises) {
    const struct {
        const char* name;
        std::function<void(const MicSimReport&)> check;
    } cases[] = {
        {"steady",
         [](const MicSimReport& r) {
             EXPECT_EQ(r.stats, MicPlayout::Stats{});
             EXPECT_LE(r.maxWithheldMs, 10);
             EXPECT_TRUE(r.phones[0].stats.synced);
         }},
        {"lossy",  // 1% loss: gaps filled, delay within the target
         [](const MicSimReport& r) {
             EXPECT_GE(r.stats.gapFills, 3);
             EXPECT_LE(r.stats.gapFills, 30);
             EXPECT_LE(r.maxDelayMs, r.maxTargetMs + kHeadroomMs);
             EXPECT_EQ(r.stats.pauses, 0);
             EXPECT_EQ(r.stats.drops, 0);
         }},
        {"bursty",  // four packets at once every 40 ms: the slack covers it, the need sees it
         [](const MicSimReport& r) {
             EXPECT_EQ(r.stats.pauses, 0);
             EXPECT_GT(r.stats.lends, 0);
             EXPECT_LE(r.maxWithheldMs, kSlackMs);
             // Each burst's lateness is a spike that recurs: the need covers it.
             EXPECT_GE(std::max(r.phones[0].stats.quantileSamples, r.phones[0].stats.peakSamples), 30 * 48);
             EXPECT_GT(r.phones[0].outputRms, 0.05);
         }},
        {"reordered",  // late packets are repeats, their places gaps
         [](const MicSimReport& r) {
             EXPECT_GT(r.stats.repeats, 0);
             EXPECT_EQ(r.stats.repeats, r.stats.gapFills);
             EXPECT_EQ(r.stats.pauses, 0);
             EXPECT_LE(r.maxDelayMs, r.maxTargetMs + kHeadroomMs);
         }},
        {"late-join",  // a second phone joining does not disturb the first
         [](const MicSimReport& r) {
             EXPECT_EQ(r.stats.pauses, 0);
             EXPECT_EQ(r.stats.drops, 0);
             for (const MicSimPhoneReport& p : r.phones) {
                 EXPECT_TRUE(p.stats.synced) << p.id;
                 EXPECT_GT(p.outputRms, 0.05) << p.id;
             }
         }},
        {"two-phones",  // the same voice 40 ms apart comes out aligned within one 1 ms block
         [](const MicSimReport& r) {
             ASSERT_TRUE(r.alignmentLag);
             EXPECT_LE(std::abs(*r.alignmentLag), 48);
             EXPECT_EQ(r.phones[0].stats.wantedTrimSamples, 1920);
             EXPECT_EQ(r.phones[1].stats.wantedTrimSamples, 0);
             EXPECT_EQ(r.stats.pauses, 0);
         }},
        {"runaway-seq",  // skipping sequence numbers cannot grow the buffer without bound
         [](const MicSimReport& r) {
             // The reader is brought back to the newest audio at once.
             EXPECT_GT(r.stats.jumps, 0);
             EXPECT_LE(r.phones[0].maxBufferSamples, MicPlayout::maxAheadSamples + 60000);
         }},
        {"runaway-rate",  // nor can sending twice as fast as real time
         [](const MicSimReport& r) {
             EXPECT_GT(r.stats.jumps, 0);
             EXPECT_LE(r.phones[0].maxBufferSamples, MicPlayout::maxAheadSamples + 60000);
             EXPECT_GT(r.phones[0].outputRms, 0.05);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = micSimPreset(c.name);
        ASSERT_TRUE(scenario);
        const MicSimReport report = runMicSimulation(*scenario);
        c.check(report);
        EXPECT_GE(report.produced, static_cast<int64_t>((scenario->seconds - 0.2) * 48000));
    }
}

// Clock drift of 200 ppm either way stays bounded over ten minutes: the fit
// follows it up to 150 ppm and the steering takes the rest.
TEST(MicSimulation, DriftStaysBoundedOverTenMinutes) {
    const struct {
        const char* name;
        double ppm;
    } cases[] = {{"drift-fast", 150.0}, {"drift-slow", -150.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MicSimScenario scenario = *micSimPreset(c.name);
        ASSERT_EQ(scenario.seconds, 600);
        const MicSimReport r = runMicSimulation(scenario);
        EXPECT_DOUBLE_EQ(r.phones[0].stats.ppm, c.ppm);
        EXPECT_LE(r.maxDelayMs, r.maxTargetMs + kHeadroomMs);
        EXPECT_LE(r.maxWithheldMs, 20);
        EXPECT_EQ(r.stats.pauses, 0);
        EXPECT_EQ(r.stats.drops, 0);
        // A compaction's chunk, what the delay may step back over, and what
        // lies ahead of the reader.
        EXPECT_LE(r.phones[0].maxBufferSamples, 72000);
        EXPECT_GE(r.produced, static_cast<int64_t>(599.8 * 48000));
    }
}

TEST(MicSimulation, UnknownScenarioAndReportText) {
    EXPECT_FALSE(micSimPreset("nonsense"));
    for (const std::string& name : micSimPresetNames()) EXPECT_TRUE(micSimPreset(name)) << name;
    MicSimScenario tiny = *micSimPreset("two-phones");
    tiny.seconds = 1;
    const std::string text = runMicSimulation(tiny).text();
    EXPECT_NE(text.find("phone phone-b"), std::string::npos);
    EXPECT_NE(text.find("alignment"), std::string::npos);
}

}  // namespace
}  // namespace mirola
