#include "Platform/AudioHAL/PulseAudioSystem.h"

#include "Platform/Log/Log.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/WaitFor.h"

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
#include <vector>

#include <signal.h>
#include <unistd.h>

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

    // The null sink's monitor records what is played into it: no microphone.
    ASSERT_TRUE(sys->loadModule("module-null-source", "source_name=mirola_other description=OtherMicrophone"));
    const auto inputs = hal.allInputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_FALSE(AudioHAL::withID(loop, inputs));
    const auto mic = std::find_if(inputs.begin(), inputs.end(), [](auto& d) { return d.name == "DeskMicrophone"; });
    ASSERT_NE(mic, inputs.end());
    EXPECT_EQ(hal.stringProperty(mic->id, AudioHAL::uidSelector), "mirola_mic");
    const auto other = std::find_if(inputs.begin(), inputs.end(), [](auto& d) { return d.uid == "mirola_other"; });
    ASSERT_NE(other, inputs.end());
    EXPECT_FALSE(hal.setDefaultInput("mirola_loop.monitor"));
    EXPECT_FALSE(hal.setDefaultInputID(loop));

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

    // Read at once after our own change, whatever the server told yet.
    ASSERT_TRUE(hal.setDefaultInput("mirola_mic"));
    EXPECT_EQ(hal.defaultInputID(), mic->id);
    ASSERT_TRUE(hal.setDefaultInput("mirola_other"));
    EXPECT_EQ(hal.defaultInputID(), other->id);
    EXPECT_TRUE(waitChanges(1));
    EXPECT_FALSE(hal.setDefaultInput("MIROLA_MIC"));
    EXPECT_EQ(hal.defaultInputID(), other->id);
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
    EXPECT_TRUE(test::waitFor([&] { return !(again = hal.allInputs()).empty(); }, 20));
    EXPECT_EQ(again.size(), 1u);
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

// A server that stands still (stopped, as a hung one is) while the process
// is on its way out: the calls left to make, from several threads, wait on
// it within the way out's one budget all together, then find no server at
// once.
TEST(PulseAudioSystemTest, OnTheWayOutCallsToAServerThatStandsStillShareOneBudget) {
    testing::PrivatePulse pulse;
    auto sys = pulse.connect();
    if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    const auto module = sys->loadModule("module-null-sink", "sink_name=mirola_other");
    ASSERT_TRUE(module);
    ASSERT_TRUE(sys->devices(AudioScope::input));
    struct Stopped {
        pid_t pid;
        ~Stopped() { ::kill(pid, SIGCONT); }
    } stopped{pulse.pid()};
    ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
    constexpr double budget = 1.0;
    sys->spendWithin(budget);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            // Each of these waits up to its own 2 s on a server that does
            // not answer.
            sys->forgetWhatWasRead();
            EXPECT_FALSE(sys->devices(AudioScope::input));
            EXPECT_FALSE(sys->modules());
            EXPECT_FALSE(sys->unloadModule(*module));
        });
    }
    for (auto& t : callers) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, budget * 0.9) << "the server was given its budget";
    // The budget, and what a loaded machine adds to ending the waits.
    EXPECT_LT(took, budget + 3);
}

// A login may start the app before the sound server, and the server may
// restart under it: one system follows it through all of that, telling its
// listeners each time, and each connection has a number of its own.
TEST(PulseAudioSystemTest, FollowsAServerThatComesLateGoesAndComesBack) {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
    testing::PrivatePulse pulse(testing::PrivatePulse::Start::later);
    log::CaptureLines lines;
    std::string why;
    auto sys = PulseAudioSystem::follow(0.5, &why, pulse.server());
    ASSERT_TRUE(sys) << why;
    EXPECT_EQ(sys->connection(), 0u);
    EXPECT_FALSE(sys->devices(AudioScope::input));
    EXPECT_TRUE(sys->reportsChanges()) << "its coming is told";
    EXPECT_TRUE(lines.contains("Mirola audio: no sound server answers yet"));
    std::atomic<int> told{0};
    const auto token = sys->addChangeListener([&] { ++told; });
    AudioHAL hal(sys);
    const auto hasDeskMic = [&] {
        for (const auto& d : hal.allInputs())
            if (d.uid == "mirola_mic") return true;
        return false;
    };

    pulse.start();
    ASSERT_TRUE(test::waitFor([&] { return sys->connection() != 0; }, 30)) << "the server came, nobody noticed";
    EXPECT_TRUE(test::waitFor([&] { return told.load() > 0; }, 10));
    EXPECT_TRUE(hasDeskMic());
    EXPECT_TRUE(lines.contains("Mirola audio: sound server connected"));
    const uint64_t first = sys->connection();

    int before = told.load();
    pulse.stop();
    ASSERT_TRUE(test::waitFor([&] { return sys->connection() == 0; }, 30));
    EXPECT_TRUE(test::waitFor([&] { return told.load() > before; }, 10));
    EXPECT_FALSE(sys->devices(AudioScope::input));
    EXPECT_TRUE(sys->reportsChanges());
    EXPECT_TRUE(lines.contains("Mirola audio: the sound server went away"));

    before = told.load();
    pulse.start();
    ASSERT_TRUE(test::waitFor([&] { return sys->connection() != 0; }, 30)) << "the server came back, nobody noticed";
    EXPECT_NE(sys->connection(), first);
    EXPECT_TRUE(test::waitFor([&] { return told.load() > before; }, 10));
    EXPECT_TRUE(hasDeskMic());
    EXPECT_TRUE(lines.contains("Mirola audio: sound server connected again"));
    sys->removeListener(token);
}

// A system the app lets go closes its own connection: the server stayed,
// and the log does not say it went away.
TEST(PulseAudioSystemTest, ASystemLetGoSaysNothingOfTheServerGoing) {
    testing::PrivatePulse pulse;
    if (!pulse.connect()) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    log::CaptureLines lines;
    for (const bool following : {false, true}) {
        std::string why;
        auto sys = following ? PulseAudioSystem::follow(5.0, &why, pulse.server())
                             : PulseAudioSystem::connect(5.0, &why, pulse.server());
        ASSERT_TRUE(sys && sys->connection() != 0) << why;
        EXPECT_TRUE(AudioHAL(sys).defaultInputID());
    }
    EXPECT_FALSE(lines.contains("the sound server went away")) << lines.lines().size();
}

// Lists and defaults are kept between the server's reports: what another
// program changes is seen once the server tells of it, and nothing stale is
// read after that.
TEST(PulseAudioSystemTest, WhatAnotherProgramChangesIsSeen) {
    testing::PrivatePulse pulse;
    auto sys = pulse.connect();
    if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    std::string why;
    auto other = PulseAudioSystem::connect(5.0, &why, pulse.server());
    ASSERT_TRUE(other) << why;
    AudioHAL hal(sys), otherHal(other);
    const auto inputUIDs = [&] {
        std::vector<std::string> uids;
        for (const auto& d : hal.allInputs()) uids.push_back(d.uid);
        return uids;
    };
    const auto defaultUID = [&] {
        const auto id = hal.defaultInputID();
        const auto d = id ? AudioHAL::withID(*id, hal.allInputs()) : std::nullopt;
        return d ? d->uid : std::string();
    };
    ASSERT_EQ(inputUIDs(), std::vector<std::string>{"mirola_mic"});

    const auto module = other->loadModule("module-null-source", "source_name=mirola_usb description=USBMicrophone");
    ASSERT_TRUE(module);
    EXPECT_TRUE(test::waitFor([&] { return inputUIDs() == std::vector<std::string>{"mirola_mic", "mirola_usb"}; }, 10));
    ASSERT_TRUE(otherHal.setDefaultInput("mirola_usb"));
    EXPECT_TRUE(test::waitFor([&] { return defaultUID() == "mirola_usb"; }, 10));
    ASSERT_TRUE(otherHal.setDefaultInput("mirola_mic"));
    EXPECT_TRUE(test::waitFor([&] { return defaultUID() == "mirola_mic"; }, 10));
    ASSERT_TRUE(other->unloadModule(*module));
    EXPECT_TRUE(test::waitFor([&] { return inputUIDs() == std::vector<std::string>{"mirola_mic"}; }, 10));
}

// The server restarted and this connection has not heard yet (its thread
// was slow): a new client then reaches the new run of the server, whose
// default names a device this app never listed and whose ids may name
// others. Such a read is no fresh read of our server. Here the socket leads
// to another server while the old run stands still, or while it still
// answers this connection.
TEST(PulseAudioSystemTest, ANewClientThatReachesAnotherRunOfTheServerReadsNothing) {
    for (const bool oursStandsStill : {true, false}) {
        SCOPED_TRACE(oursStandsStill ? "our run stands still" : "our run still answers");
        testing::PrivatePulse ours;
        auto sys = ours.connect();
        if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << ours.why();
        testing::PrivatePulse next(testing::PrivatePulse::Start::now,
                                   "load-module module-null-source source_name=mirola_usb description=USBMicrophone\n");
        ASSERT_TRUE(next.connect()) << next.why();
        AudioHAL hal(sys);
        bool fresh = false;
        const auto before = hal.freshDefaultInputID(&fresh);
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(before);
        EXPECT_EQ(AudioHAL::withID(*before, hal.allInputs())->uid, "mirola_mic");

        const std::filesystem::path socket = ours.server().substr(5), aside = socket.string() + ".aside";
        if (oursStandsStill) {
            ASSERT_EQ(::kill(ours.pid(), SIGSTOP), 0);
        }
        std::filesystem::rename(socket, aside);
        std::filesystem::create_symlink(next.server().substr(5), socket);
        const auto during = hal.freshDefaultInputID(&fresh);
        std::filesystem::remove(socket);
        std::filesystem::rename(aside, socket);
        if (oursStandsStill) {
            ASSERT_EQ(::kill(ours.pid(), SIGCONT), 0);
        }
        EXPECT_FALSE(fresh);
        EXPECT_FALSE(during.has_value());

        // Our run answering again, a read is fresh again.
        EXPECT_TRUE(test::waitFor(
            [&] {
                const auto again = hal.freshDefaultInputID(&fresh);
                return fresh && again == before;
            },
            30));
    }
}

}  // namespace
}  // namespace mirola
