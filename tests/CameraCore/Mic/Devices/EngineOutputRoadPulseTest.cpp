#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CameraCore/Mic/Devices/EngineOutputRoad.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"

namespace mirola {
namespace {

// The road on a real sound server: it finds the loopback device by name,
// plays into it, and the server drains the hold-back fifo on its own beat.
TEST(EngineOutputRoadPulseTest, PlaysTheMixIntoARealLoopbackDevice) {
    testing::PrivatePulse pulse;
    auto sys = pulse.connect();
    if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    char tmpl[] = "/tmp/mirola-road-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    Defaults defaults(dir / "defaults.json");
    defaults.setString("audioDeviceName", "loopdevice");
    EngineOutputRoad road(AudioHAL(sys), defaults, clocks::wallClock());
    road.setDelay(20);  // 960 samples held back

    log::CaptureLines lines;
    ASSERT_TRUE(road.setupEngine());
    EXPECT_TRUE(lines.contains("(LoopDevice)"));
    const auto stats = road.stats();
    EXPECT_TRUE(stats.playing);
    EXPECT_EQ(stats.currentDevice, stats.targetDevice);
    EXPECT_EQ(AudioHAL(sys).isRunningSomewhere(stats.targetDevice), true);

    // Half a second of ticks, as the ring clock would deliver them.
    const std::vector<float> mix(480, 0.25f);
    for (int i = 0; i < 50; ++i) road.fill(mix.data(), mix.size());
    const auto waiting = [&] {
        std::lock_guard lock(road.fifo().lock);
        return road.fifo().samples.size() - road.fifo().head;
    };
    for (int i = 0; i < 500 && waiting() > 960; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waiting(), 960u);  // only the hold-back stays queued

    road.healthCheck();
    EXPECT_TRUE(road.stats().engineReady);
    road.teardownEngine();
    EXPECT_FALSE(road.stats().playing);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirola
