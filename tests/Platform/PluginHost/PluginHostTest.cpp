#include "Platform/PluginHost/PluginHost.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "MicPlugin/MirolaMicIdentity.h"
#include "tests/Support/ProcessorWait.h"
#include "tests/Support/RealTime.h"

namespace mirola::plugin {
namespace {
namespace fs = std::filesystem;

TEST(PluginHostTest, LoadFailuresSayWhy) {
    struct Case {
        const char* path;
        const char* factory;
        LoadError error;
    } cases[] = {
        {"/nonexistent/libNothing.so", "MirolaMic_Create", LoadError::cannotOpen},
        {MIROLA_MIC_PLUGIN_PATH, "Other_Create", LoadError::noFactory},
    };
    for (auto c : cases) {
        LoadError error = LoadError::none;
        std::string detail;
        EXPECT_EQ(PluginHost::load(c.path, c.factory, nullptr, &error, &detail), nullptr);
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_FALSE(detail.empty());
    }
}

TEST(PluginHostTest, BuiltBundleNamesTheFactory) {
    std::ifstream in(std::string(MIROLA_MIC_BUNDLE_PATH) + "/Contents/Info.json");
    auto info = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["bundleID"], mic::kBundleIdentifier);
    EXPECT_EQ(info["name"], mic::kBundleName);
    EXPECT_EQ(info["factories"][mic::kMirolaFactoryUUIDString], "MirolaMic_Create");
    EXPECT_EQ(uuidString(kAudioServerPlugInTypeUUID), "5E1D3A90-472B-4C8E-9A61-0D3F72B415C8");
    EXPECT_EQ(info["types"][uuidString(kAudioServerPlugInTypeUUID)][0], mic::kMirolaFactoryUUIDString);
}

TEST(PluginHostTest, BundlesThatDoNotSayHowToMakeThePlugIn) {
    char tmpl[] = "/tmp/mirola-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path bundle = fs::path(tmpl) / "Test.driver";
    fs::create_directories(bundle / "Contents");
    fs::copy_file(MIROLA_MIC_PLUGIN_PATH, bundle / "Contents" / "libMirolaMic.so");
    const std::string type = uuidString(kAudioServerPlugInTypeUUID);
    auto info = [&](const std::string& executable, const std::string& listedType, const std::string& factory) {
        return "{\"executable\":\"" + executable + "\",\"factories\":{\"F\":\"" + factory + "\"},\"types\":{\"" +
               listedType + "\":[\"F\"]}}";
    };
    struct Case {
        const char* what;
        std::string json;  // empty: no Info.json at all
        LoadError error;
    } cases[] = {
        {"no table", "", LoadError::badBundle},
        {"not JSON", "{\"executable\":", LoadError::badBundle},
        {"not an object", "[1,2]", LoadError::badBundle},
        {"library outside the bundle", info("../libMirolaMic.so", type, "MirolaMic_Create"), LoadError::badBundle},
        {"library by path", info("/tmp/libMirolaMic.so", type, "MirolaMic_Create"), LoadError::badBundle},
        {"other type only", info("libMirolaMic.so", "00000000-0000-0000-0000-000000000000", "MirolaMic_Create"),
         LoadError::badBundle},
        {"missing library", info("libNone.so", type, "MirolaMic_Create"), LoadError::cannotOpen},
        {"factory not exported", info("libMirolaMic.so", type, "Other_Create"), LoadError::noFactory},
    };
    for (const auto& c : cases) {
        fs::remove(bundle / "Contents" / "Info.json");
        if (!c.json.empty()) std::ofstream(bundle / "Contents" / "Info.json") << c.json;
        LoadError error = LoadError::none;
        std::string detail;
        EXPECT_EQ(PluginHost::loadBundle(bundle.string(), nullptr, &error, &detail), nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what << ": " << detail;
    }
    fs::remove_all(tmpl);
}

struct Fired {
    static inline std::vector<std::pair<uint64_t, uint64_t>> log;  // (time, fires)
    static inline ManualPlugInSystem* system = nullptr;
    static void handler(void* timer) {
        log.emplace_back(system->now(), system->table()->timerFires(system->table()->context, timer));
    }
};

// A plug-in's queue (its ring reader copies every 10 ms) runs at real-time
// priority where the system allows, as an audio server runs it.
TEST(PluginHostTest, PlugInQueuesRunAtRealTimePriorityWhereAllowed) {
    const PlugInSystem* system = realPlugInSystem();
    // Kept for the life of the process, as the plug-in keeps its own.
    static void* queue = system->queueCreate(system->context, "realtime-plug-in");
    int policy = -1;
    system->queueRunSync(system->context, queue, [](void* out) { *static_cast<int*>(out) = test::policyHere(); }, &policy);
    if (test::realTimeAllowed()) {
        EXPECT_EQ(policy, SCHED_FIFO);
    } else {
        EXPECT_TRUE(policy == SCHED_RR || policy == SCHED_OTHER) << "RealtimeKit's grant, or none: " << policy;
    }
}

TEST(ManualPlugInSystemTest, TimersFireInTimeOrderAndCountMissedBeats) {
    ManualPlugInSystem system(1000);
    const PlugInSystem* t = system.table();
    Fired::system = &system;
    Fired::log.clear();
    void* queue = t->queueCreate(t->context, "test");
    void* timer = t->timerCreate(t->context, queue, 10, 1, &Fired::handler);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(system.nextTimerDue(), 1010u);

    system.setNow(1010);
    system.runDueTimers();
    system.setNow(1045);  // three beats due at once: one run that says three
    system.runDueTimers();
    system.setNow(1020);  // the clock never goes back
    EXPECT_EQ(system.now(), 1045u);
    ASSERT_EQ(Fired::log.size(), 2u);
    EXPECT_EQ(Fired::log[0], std::make_pair(uint64_t{1010}, uint64_t{1}));
    EXPECT_EQ(Fired::log[1], std::make_pair(uint64_t{1045}, uint64_t{3}));
    EXPECT_EQ(system.nextTimerDue(), 1050u) << "the beat keeps its phase";

    int ran = 0;
    t->queueRunSync(t->context, queue, [](void* arg) { ++*static_cast<int*>(arg); }, &ran);
    EXPECT_EQ(ran, 1);
    t->timerCancel(t->context, timer);
    system.setNow(2000);
    system.runDueTimers();
    EXPECT_EQ(Fired::log.size(), 2u);
    EXPECT_EQ(system.nextTimerDue(), std::nullopt);
}

// The plug-in on the real system: its own ring queue and 10 ms timer on the
// monotonic clock, read by a capture that sleeps until each buffer is due.
// The ring's writer and the capture stand for the hub's clock and the sound
// server, at real-time priority where allowed as those are. An attempt in
// which a thread of the road (the writer, the capture, the plug-in's own)
// waited for a processor for most of the plug-in's lead (150 ms) made the
// plug-in wait for sound that was late through no fault of its own: it
// says so and is made again.
TEST(PluginHostTest, RealClockCarriesSoundFromTheRing) {
    char tmpl[] = "/tmp/mirola-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("MIROLA_HOME", tmpl, 1);
    ShmAudio writer(MicRing::path());
    writer.setup();
    ASSERT_TRUE(writer.isMapped());

    LoadError error = LoadError::none;
    std::string detail;
    // Through the built bundle, as the recorder tool loads it.
    auto host = PluginHost::loadBundle(MIROLA_MIC_BUNDLE_PATH, nullptr, &error, &detail);
    ASSERT_NE(host, nullptr) << detail;
    AudioObjectID device = host->findDevice("Mirola Mic");
    ASSERT_NE(device, kAudioObjectUnknown);

    auto raise = [] {
        sched_param rt{};
        rt.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);  // where allowed
    };
    using Clock = std::chrono::steady_clock;
    std::string excused;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        test::ProcessorWait waits({{0, "the test", 0.1}});
        std::atomic<bool> stop{false};
        std::thread ringClock([&] {
            raise();
            std::vector<float> block(480, 0.001f);
            auto next = Clock::now();
            while (!stop) {
                writer.write(block.data(), block.size());
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        size_t heard = 0;
        size_t frames = 0;
        OSStatus started = kAudioHardwareNoError;
        {
            std::thread reader([&] {
                raise();
                InputCapture capture(*host, device, host->inputStream(device), 512, monotonicNanoseconds,
                                     [&](const float* samples, uint32_t n, uint32_t channels) {
                                         for (uint32_t i = 0; i < n; ++i) heard += samples[i * channels] != 0.0f;
                                         frames += n;
                                     });
                started = capture.start();
                if (started != kAudioHardwareNoError) return;
                while (frames < 48000) {
                    const uint64_t wake = capture.nextWake();
                    const uint64_t now = monotonicNanoseconds();
                    if (wake > now) std::this_thread::sleep_for(std::chrono::nanoseconds(wake - now));
                    capture.runDue(monotonicNanoseconds());
                }
                capture.stop();
            });
            reader.join();
        }
        stop = true;
        ringClock.join();
        ASSERT_EQ(started, kAudioHardwareNoError);
        auto status = host->readString(device, PluginHost::address(fourCC("mrst"))).value_or("");
        // Most of the second is sound; only the start waits for the lag.
        if (heard <= 24000u) {
            if (const auto held = waits.beyondBearing()) {
                excused = held->told();
                std::cerr << "attempt " << attempt << ": " << heard << " frames of sound; " << excused
                          << "; it says nothing of the plug-in\n";
                continue;
            }
        }
        EXPECT_NE(status.find("rw=1"), std::string::npos) << status;
        EXPECT_GT(heard, 24000u) << status << "; " << waits.told();
        fs::remove_all(tmpl);
        return;
    }
    fs::remove_all(tmpl);
    GTEST_SKIP() << "a thread of the road waited for a processor longer than it bears in every attempt, the last: "
                 << excused;
}

}  // namespace
}  // namespace mirola::plugin
