// The level meter's capture against a private PulseAudio server: a known
// tone played into its loopback sink makes the level rise, and it falls back
// to silence when the tone stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "Sources/Panel/PulseLevelCapture.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;

TEST(PulseLevelCapture, LevelRisesAndFallsWithATone) {
    mirola::testing::PrivatePulse pulse;
    if (!pulse.connect()) GTEST_SKIP() << pulse.why();
    const auto tone = std::filesystem::temp_directory_path() / ("mirola-tone-" + std::to_string(getpid()) + ".raw");
    const std::string make = "sox -n -t raw -r 48000 -e floating-point -b 32 -c 2 '" + tone.string() +
                             "' synth 30 sine 440 vol 0.5";
    ASSERT_EQ(std::system(make.c_str()), 0);

    std::mutex lock;
    float last = 0;
    std::string device;
    std::atomic<int> blocks{0};
    std::string why;
    auto capture = PulseLevelCapture::start(
        [&](float db, const std::string& name) {
            std::lock_guard guard(lock);
            last = db;
            device = name;
            ++blocks;
        },
        &why, "mirola_loop.monitor", pulse.server());
    ASSERT_TRUE(capture) << why;
    auto level = [&] {
        std::lock_guard guard(lock);
        return last;
    };
    EXPECT_TRUE(test::waitFor([&] { return blocks > 0 && level() < -100; }, 20)) << level();
    {
        test::ChildProcess player(std::vector<std::string>{"/usr/bin/pacat", "--server=" + pulse.server(), "--device=mirola_loop",
                                   "--format=float32le", "--rate=48000", "--channels=2", tone.string()});
        ASSERT_TRUE(player.started());
        // A 0.5 sine reads about -9 dB.
        EXPECT_TRUE(test::waitFor([&] { return level() > -15; }, 20)) << level();
    }
    EXPECT_TRUE(test::waitFor([&] { return level() < -100; }, 20)) << level();
    {
        std::lock_guard guard(lock);
        EXPECT_NE(device.find("LoopDevice"), std::string::npos) << device;  // the source measured, by description
    }
    capture.reset();
    std::filesystem::remove(tone);
}
