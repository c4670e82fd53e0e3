#include "Platform/AudioHAL/PulseAudioSystem.h"

#include "tests/Platform/AudioHAL/PrivatePulse.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace mirola {
namespace {

TEST(PulseAudioSystemTest, NoServerIsReportedNotWaitedFor) {
    std::string why;
    EXPECT_EQ(PulseAudioSystem::connect(2.0, &why, "unix:/nonexistent/mirola/native"), nullptr);
    EXPECT_FALSE(why.empty());
}

TEST(PulseAudioSystemTest, ListsSwitchesAndPlaysIntoARealServer) {
    testing::PrivatePulse pulse;
    auto sys = pulse.connect();
    if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    AudioHAL hal(sys);

    const auto outputs = hal.allOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "LoopDevice");
    EXPECT_EQ(outputs[0].uid, "mirola_loop");
    const uint32_t loop = outputs[0].id;

    // The null sink's monitor is the loopback device's input side, same id.
    const auto inputs = hal.allInputs();
    ASSERT_EQ(inputs.size(), 2u);
    const auto loopIn = AudioHAL::withID(loop, inputs);
    ASSERT_TRUE(loopIn);
    EXPECT_EQ(loopIn->name, "LoopDevice");
    const auto mic = std::find_if(inputs.begin(), inputs.end(), [](auto& d) { return d.name == "DeskMicrophone"; });
    ASSERT_NE(mic, inputs.end());
    EXPECT_EQ(hal.stringProperty(mic->id, AudioHAL::uidSelector), "mirola_mic");

    std::mutex m;
    std::condition_variable cv;
    int changes = 0;
    sys->addDefaultDeviceListener(AudioScope::input, [&] {
        std::lock_guard lock(m);
        ++changes;
        cv.notify_all();
    });
    const auto waitChanges = [&](int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return changes >= n; });
    };

    ASSERT_TRUE(hal.setDefaultInput("mirola_mic"));
    EXPECT_EQ(hal.defaultInputID(), mic->id);
    ASSERT_TRUE(hal.setDefaultInput("mirola_loop"));
    EXPECT_EQ(hal.defaultInputID(), loop);
    EXPECT_TRUE(waitChanges(1));
    EXPECT_FALSE(hal.setDefaultInput("MIROLA_MIC"));
    EXPECT_EQ(hal.defaultInputID(), loop);
    EXPECT_TRUE(hal.setDefaultOutputID(loop));
    EXPECT_EQ(hal.defaultOutputID(), loop);
    EXPECT_FALSE(hal.setDefaultOutputID(mic->id));

    // A stream into the loopback device: renders arrive on the server's beat.
    std::atomic<size_t> frames{0};
    AudioOutputRequest request{loop, 2, 48000, [&](float* out, size_t n, int channels) {
                                   std::fill_n(out, n * size_t(channels), 0.25f);
                                   frames += n;
                               }};
    auto start = hal.startOutput(request);
    ASSERT_TRUE(start.stream) << start.error;
    EXPECT_EQ(start.deviceStatus, 0);
    EXPECT_EQ(start.stream->currentDevice(), loop);
    for (int i = 0; i < 500 && frames < 9600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(frames.load(), 9600u);
    EXPECT_TRUE(start.stream->isRunning());
    EXPECT_EQ(hal.isRunningSomewhere(loop), true);
    EXPECT_EQ(hal.isRunningSomewhere(mic->id), false);
    start.stream->stop();
    EXPECT_FALSE(start.stream->isRunning());

    // Only a device with an output side takes a stream.
    request.device = mic->id;
    auto refused = hal.startOutput(request);
    EXPECT_FALSE(refused.stream);
    EXPECT_NE(refused.deviceStatus, 0);

    // The server restarts: the same system object finds it again.
    ASSERT_TRUE(pulse.restart());
    std::vector<AudioInputDevice> again;
    for (int i = 0; i < 40 && again.empty(); ++i) {
        again = hal.allInputs();
        if (again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(again.size(), 2u);
    EXPECT_TRUE(hal.setDefaultInput("mirola_mic"));
}

// What a resting watcher relies on: every kind of change is told, and a
// server going away is told too, after which nothing is until it is back.
TEST(PulseAudioSystemTest, ChangesAreToldAndASilencedServerSaysSo) {
    testing::PrivatePulse pulse;
    auto sys = pulse.connect();
    if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    AudioHAL hal(sys);
    std::mutex m;
    std::condition_variable cv;
    int told = 0;
    const auto token = sys->addChangeListener([&] {
        std::lock_guard lock(m);
        ++told;
        cv.notify_all();
    });
    ASSERT_NE(token, 0u);
    EXPECT_TRUE(sys->reportsChanges());
    const uint32_t loop = hal.allOutputs().at(0).id;
    auto toldAfter = [&](const std::function<void()>& change) {
        int before;
        {
            std::lock_guard lock(m);
            before = told;
        }
        change();
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return told > before; });
    };
    std::optional<uint32_t> module;
    std::unique_ptr<AudioOutputStream> stream;
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a device comes", [&] { module = sys->loadModule("module-null-sink", "sink_name=mirola_other"); }},
        {"a default moves",
         [&] {
             for (const auto& d : hal.allOutputs()) {
                 if (d.uid == "mirola_other") hal.setDefaultOutputID(d.id);
             }
         }},
        {"a device starts playing",
         [&] { stream = hal.startOutput({loop, 2, 48000, [](float* out, size_t n, int ch) { std::fill_n(out, n * size_t(ch), 0.f); }}).stream; }},
        {"a device goes", [&] { sys->unloadModule(module.value_or(0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(toldAfter(c.change));
    }
    stream.reset();
    EXPECT_TRUE(toldAfter([&] { pulse.stop(); }));
    EXPECT_FALSE(sys->reportsChanges());
    sys->removeListener(token);
}

}  // namespace
}  // namespace mirola
