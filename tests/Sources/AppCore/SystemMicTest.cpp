// "Mirola Mic" as a source of real sound servers (a PulseAudio daemon, and
// PipeWire with its PulseAudio server): leftovers of a crashed run, the
// source's life, never an output, fed only while recorded, and a phone's
// ramp sent as "MRA1" datagrams coming back whole from the source through
// parecord.
#include "Sources/AppCore/SystemMic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "Platform/AudioHAL/PulseAudioCore.h"
#include "Platform/Log/Log.h"
#include "Platform/RealTime/RealTime.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/MicPlugin/RampSignal.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/ProcessorWait.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;

// Modules as earlier versions and this one load them, owned by pid.
std::string oldFeed(int pid) {
    return "sink_name=mirola_virtual_mic_feed sink_properties='device.description=\"Mirola sound feed\" "
           "mirola.owner=" + std::to_string(pid) + "' rate=48000 channels=2";
}
std::string oldSource(int pid) {
    return "source_name=mirola_virtual_mic master=mirola_virtual_mic_feed.monitor "
           "source_properties='device.description=\"Mirola Mic\" mirola.owner=" + std::to_string(pid) + "'";
}
std::string owned(std::string_view args, int pid) {
    return std::string(args) + " sink_properties='device.description=\"x\" mirola.owner=" + std::to_string(pid) + "'";
}

TEST(SystemMicLeftovers, OnlyModulesOfDeadRunsGoSourcesFirst) {
    const int self = 100, live = 200, dead = 300;
    const std::vector<AudioModule> modules{
        {1, "module-null-sink", oldFeed(dead)},
        {2, "module-remap-source", oldSource(dead)},
        {3, "module-pipe-source", SystemMic::sourceArguments(self, "/run/x/feed")},
        {4, "module-pipe-source", SystemMic::sourceArguments(live, "/run/y/feed")},
        {5, "module-null-sink", "sink_name=mirola_virtual_mic_feed"},                // no owner: not ours to judge
        {6, "module-null-sink", owned("sink_name=mirola_virtual_mic_feed2", dead)},  // another name
        {7, "module-remap-source", "source_name=mirola_virtual_mic_x master=a mirola.owner=300"},
        {8, "module-loopback", oldFeed(dead)},  // another kind
        {9, "module-null-sink", owned("sink_name=mirola_virtual_mic_feed", 0)},
        {10, "module-pipe-source", SystemMic::sourceArguments(dead, "/run/z/feed")},
    };
    EXPECT_EQ(SystemMic::leftovers(modules, self, [&](int pid) { return pid == live; }),
              (std::vector<uint32_t>{2, 10, 1}));
}

std::vector<int16_t> leftOfRaw(const fs::path& p);

bool hasInput(AudioSystem& system, std::string_view name) {
    for (const auto& d : system.devices(AudioScope::input).value_or(std::vector<AudioInputDevice>{})) {
        if (d.name == name) return true;
    }
    return false;
}

size_t countModules(AudioSystem& system, std::string_view needle) {
    size_t n = 0;
    for (const auto& m : system.modules().value_or(std::vector<AudioModule>{})) n += m.argument.find(needle) != std::string::npos;
    return n;
}

enum class Server { pulseaudio, pipewire };

std::string serverLabel(const ::testing::TestParamInfo<Server>& info) {
    return info.param == Server::pulseaudio ? "PulseAudio" : "PipeWire";
}

// One fixture for both servers: the same programs (parec, pacat) talk to
// either, as they would on a desktop.
class SystemMicOn : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-sysmic-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("MIROLA_HOME", tmpl, 1);
        bundle_ = home_ / "Plug-Ins" / "HAL" / "MirolaMic.driver";
        if (GetParam() == Server::pulseaudio) {
            pulse_ = std::make_unique<testing::PrivatePulse>();
            system_ = pulse_->connect();
            if (!system_) GTEST_SKIP() << "no PulseAudio daemon: " << pulse_->why();
            server_ = pulse_->server();
            serverPid_ = pulse_->pid();
        } else {
            if (!PrivatePipeWire::installed()) GTEST_SKIP() << "PipeWire is not installed";
            pipewire_ = std::make_unique<PrivatePipeWire>();
            if (!pipewire_->ready() || !pipewire_->startPulse())
                GTEST_SKIP() << "PipeWire or its PulseAudio server cannot start here";
            server_ = pipewire_->pulseServer();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::string why;
            while (!system_ && std::chrono::steady_clock::now() < end) {
                system_ = PulseAudioSystem::connect(2.0, &why, server_);
                if (!system_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(system_) << "PipeWire's PulseAudio server does not answer: " << why;
        }
    }
    void TearDown() override {
        unsetenv("MIROLA_HOME");
        fs::remove_all(home_);
    }
    // Staged and moved in whole, as the installer does: a plug-in seen
    // half copied would be loaded half copied.
    void install() {
        fs::create_directories(bundle_.parent_path());
        const fs::path stage = home_ / "stage.driver";
        fs::copy(MIROLA_MIC_BUNDLE_PATH, stage, fs::copy_options::recursive);
        fs::rename(stage, bundle_);
    }
    std::shared_ptr<SystemMic> make(const std::function<void(SystemMic::Settings&)>& adjust = {}) {
        SystemMic::Settings s;
        s.pluginBundle = bundle_;
        s.system = system_;
        s.pollInterval = 0.1;
        s.isLiveMirola = [](int) { return false; };
        if (pipewire_) s.pipewireRemote = (pipewire_->dir() / "pipewire-0").string();
        if (adjust) adjust(s);
        return SystemMic::create(std::move(s));
    }
    std::vector<std::string> clientEnvironment() const { return {"PULSE_SERVER=" + server_}; }
    // This process (the source, its feed, the test's hub) and the sound
    // server's, for tests/Support/ProcessorWait.h, with the holds each bears.
    std::vector<ProcessorWait::Party> soundParties(double ours, double server) const {
        std::vector<ProcessorWait::Party> parties{{0, "this process", ours}};
        if (pulse_) parties.emplace_back(pulse_->pid(), "the sound server", server);
        if (pipewire_) {
            parties.emplace_back(pipewire_->daemonPid(), "PipeWire", server);
            parties.emplace_back(pipewire_->sessionManagerPid(), "its session manager", server);
            parties.emplace_back(pipewire_->pulsePid(), "its PulseAudio server", server);
        }
        return parties;
    }
    // A recorder of "Mirola Mic" as a call app would be, into a raw file
    // (a PulseAudio client), or PipeWire's own recorder where `native`, into
    // a WAV file. Its thread runs at real-time priority where allowed, as a
    // call app's sound thread does: one a busy machine holds up for longer
    // than its 20 ms loses sound of its own.
    std::unique_ptr<ChildProcess> record(const fs::path& raw, bool native = false) {
        std::unique_ptr<ChildProcess> recorder;
        if (native && pipewire_) {
            std::vector<std::string> env = pipewire_->environment();
            recorder = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/pw-record", "--target", std::string(SystemMic::sourceName),
                                         "--rate", "48000", "--channels", "2", "--format", "s16", raw.string()},
                env);
        } else {
            recorder = std::make_unique<ChildProcess>(
                std::vector<std::string>{PAREC_PATH, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                         "--device=" + std::string(SystemMic::sourceName), "--latency-msec=20",
                                         raw.string()},
                clientEnvironment());
        }
        sched_param rt{};
        rt.sched_priority = realtime::soundPriority;
        if (recorder->started()) sched_setscheduler(recorder->pid(), SCHED_FIFO, &rt);  // where allowed
        return recorder;
    }

    fs::path home_;
    fs::path bundle_;
    std::unique_ptr<testing::PrivatePulse> pulse_;
    std::unique_ptr<PrivatePipeWire> pipewire_;
    std::shared_ptr<PulseAudioSystem> system_;
    std::string server_;
    pid_t serverPid_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Servers, SystemMicOn, ::testing::Values(Server::pulseaudio, Server::pipewire), serverLabel);

TEST_P(SystemMicOn, ComesWithTheInstalledPlugInGoesOnStopAndCleansUpACrashedRun) {
    // A crashed run (of this version or an earlier one) left its modules behind.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    ASSERT_TRUE(system_->loadModule("module-null-sink", oldFeed(gone)));
    ASSERT_TRUE(system_->loadModule("module-remap-source", oldSource(gone)));
    // PipeWire's PulseAudio server lists a new source a moment after loading it.
    ASSERT_TRUE(waitFor([&] { return hasInput(*system_, "Mirola Mic"); }, 20));

    auto mic = make();
    mic->start();
    ASSERT_TRUE(waitFor([&] { return countModules(*system_, "mirola.owner=" + std::to_string(gone)) == 0; }, 20))
        << "the leftover stays";
    EXPECT_FALSE(hasInput(*system_, "Mirola Mic")) << "no plug-in installed, no source";
    EXPECT_FALSE(mic->published());

    install();
    ASSERT_TRUE(waitFor([&] { return mic->published(); }, 20));
    ASSERT_TRUE(waitFor([&] { return hasInput(*system_, "Mirola Mic"); }, 20));
    EXPECT_EQ(mic->serverKind(), GetParam() == Server::pulseaudio ? "pulseaudio" : "pipewire");
    EXPECT_EQ(countModules(*system_, "mirola.owner=" + std::to_string(getpid())),
              GetParam() == Server::pulseaudio ? 1u : 0u)
        << "PipeWire: our own node, no module";

    mic->stop();
    EXPECT_TRUE(waitFor([&] { return !hasInput(*system_, "Mirola Mic"); }, 20));
    EXPECT_EQ(countModules(*system_, "mirola.owner"), 0u);
}

// No timer to speak of: only the plug-in's files coming and going (copied,
// moved, removed) reach it. A try the sound server failed (a call it
// answered too late, as a busy machine's server may) is the timer's to make
// again, which never runs here: an attempt where the machine held the
// server's threads or ours for half a call's wait says so and is made
// again. Whatever else goes unnoticed is the watch's.
TEST_P(SystemMicOn, InstallAndRemovalAreNoticedWithoutPolling) {
    std::string excused;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        log::CaptureLines lines;
        ProcessorWait waits(soundParties(pulse::kCallTimeout / 2, pulse::kCallTimeout / 2));
        bool saysNothing = false;
        // Waits for what the watch brings about; false, with the failure
        // told unless the machine held the road up, when it does not come.
        auto noticed = [&](const std::function<bool()>& what, const char* step) {
            if (waitFor(what, 20)) return true;
            if (const auto held = waits.beyondBearing()) {
                excused = std::string(step) + ", " + held->told();
                saysNothing = true;
            } else {
                ADD_FAILURE() << step << "; " << waits.told() << "; the log: " << ::testing::PrintToString(lines.lines());
            }
            return false;
        };
        // A leftover shows when the first look is over.
        pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        ASSERT_TRUE(system_->loadModule("module-null-sink", oldFeed(gone)));
        auto mic = make([](SystemMic::Settings& s) { s.pollInterval = 1e6; });
        mic->start();
        ASSERT_TRUE(waitFor([&] { return countModules(*system_, "mirola.owner=" + std::to_string(gone)) == 0; }, 20));
        const fs::path aside = home_ / "MirolaMic.driver";
        [&] {
            install();
            if (!noticed([&] { return mic->published(); }, "installed, not published")) return;
            if (!noticed([&] { return hasInput(*system_, "Mirola Mic"); }, "published, not listed")) return;
            // Moved away and back into place whole (`mv`): the folder's own
            // contents never change, only where it is.
            fs::rename(bundle_, aside);
            if (!noticed([&] { return !mic->published(); }, "moved away, still published")) return;
            fs::rename(aside, bundle_);
            if (!noticed([&] { return mic->published(); }, "moved back, not published")) return;
            if (!noticed([&] { return hasInput(*system_, "Mirola Mic"); }, "published again, not listed")) return;
            fs::remove_all(bundle_);
            if (!noticed([&] { return !mic->published(); }, "removed, still published")) return;
            noticed([&] { return !hasInput(*system_, "Mirola Mic"); }, "removed, still listed");
        }();
        mic->stop();
        if (!saysNothing) return;
        std::cerr << "attempt " << attempt << ": " << excused << "; the sound server's answers say nothing of the watch: "
                  << ::testing::PrintToString(lines.lines()) << "\n";
        fs::remove_all(bundle_);
        fs::remove_all(aside);
    }
    GTEST_SKIP() << "the machine held the sound server or this process up in every attempt, the last: " << excused;
}

// "Mirola Mic" is a source and nothing else: nothing of ours among the
// outputs, so the default output is never ours (on PipeWire there is no
// other output at all), and a tone played to the default output does not
// come out of it. The plug-in runs only while somebody records.
TEST_P(SystemMicOn, IsNeverAnOutputAndRunsOnlyWhileRecorded) {
    install();
    // What the source told, for a wait that came to nothing.
    log::CaptureLines lines;
    auto told = [&] { return "; the log: " + ::testing::PrintToString(lines.lines()); };
    auto mic = make();
    mic->start();
    ASSERT_TRUE(waitFor([&] { return mic->published() && hasInput(*system_, "Mirola Mic"); }, 20)) << told();
    auto ours = [&] {
        for (const auto& out : system_->devices(AudioScope::output).value_or(std::vector<AudioInputDevice>{})) {
            if (audioname::contains(out.uid, "mirola_virtual") || audioname::contains(out.name, "mirola"))
                return true;
        }
        return false;
    };
    EXPECT_FALSE(ours()) << "a sink of ours that programs could pick";
    EXPECT_FALSE(mic->feeding()) << "nobody records";

    const fs::path raw = home_ / "take.raw";
    auto recorder = record(raw);
    ASSERT_TRUE(recorder->started());
    ASSERT_TRUE(waitFor([&] { return mic->feeding(); }, 20)) << "a recorder came, the plug-in did not start" << told();
    ASSERT_TRUE(waitFor([&] { return fs::exists(raw) && fs::file_size(raw) > 4 * 4800; }, 20)) << told();

    // Three seconds of a loud 3 kHz tone to the default output while the
    // phone sends nothing.
    const fs::path tone = home_ / "tone.raw";
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 3 * 48000; ++i) {
            const auto v = int16_t(16000 * std::sin(2 * M_PI * 3000.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), 2);
            out.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    const auto before = fs::file_size(raw);
    ChildProcess player({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                         tone.string()},
                        clientEnvironment());
    ASSERT_TRUE(player.started());
    player.wait();
    EXPECT_FALSE(ours());
    if (const auto out = system_->defaultDevice(AudioScope::output)) {
        for (const auto& d : system_->devices(AudioScope::output).value_or(std::vector<AudioInputDevice>{})) {
            if (d.id == *out) {
                EXPECT_EQ(d.uid.find("mirola_virtual"), std::string::npos) << "the default output is ours: " << d.uid;
            }
        }
    }
    ASSERT_TRUE(waitFor([&] { return fs::file_size(raw) > before + 4 * 48000; }, 20)) << "the recorder starved" << told();
    recorder->kill();
    const auto left = leftOfRaw(raw);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int16_t v) { return v == 0; }))
        << "what went to the default output came out of \"Mirola Mic\"";

    EXPECT_TRUE(waitFor([&] { return !mic->feeding(); }, 20)) << "the recorder left, the plug-in still runs" << told();
    // A new recorder gets the plug-in going again.
    auto again = record(home_ / "again.raw");
    EXPECT_TRUE(waitFor([&] { return mic->feeding(); }, 20)) << told();
    again->kill();
    mic->stop();
}

// A phone on the network sending the ramp.
class UdpPhone {
public:
    explicit UdpPhone(uint16_t port) : phone_(port) {}
    void send(uint32_t seq) {
        std::vector<int16_t> samples(480);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = rampValue(uint64_t(seq) * 480 + i);
        phone_.send(seq, samples);
    }

private:
    LoopbackMicPhone phone_;
};

// The left channel of 16-bit stereo, raw or in a WAV file.
std::vector<int16_t> leftOfRaw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0) {
        const std::string head(b.data(), std::min<size_t>(b.size(), 256));
        const size_t data = head.find("data");
        if (data == std::string::npos) return {};
        start = data + 8;
    }
    std::vector<int16_t> left;
    for (size_t off = start; off + 4 <= b.size(); off += 4) {
        int16_t l;
        std::memcpy(&l, &b[off], 2);
        left.push_back(l);
    }
    return left;
}

// What the recorder heard is judged apart from what the road counted: the
// road's own counters (the hub's, the plug-in's, the feed's) must stay clean,
// and the ramp must come back whole. An attempt in which the machine held a
// thread of the road longer than the road bears (tests/Support/
// ProcessorWait.h: ours most of the plug-in's lead, the sound server's and
// the recorder's what they hold in hand) breaks the road's timing, counters
// and all, through no fault of the road: it says so, and is made again. The
// ramp broken while the machine let every thread run when it asked is the
// road's.
TEST_P(SystemMicOn, APhonesRampComesBackWholeFromTheSource) {
    install();
    enum class Outcome { whole, saysNothing, failed };
    std::string excused;
    auto attemptRamp = [&](int attempt, Outcome* outcome) {
        *outcome = Outcome::failed;
        // The socket reads on a real-time queue, as the app's hub queue does:
        // each step below waits for its datagram, and on a busy machine a
        // socket queue at normal priority made the hub's clocks late behind it.
        auto socket = SerialQueue::create("sysmic-socket");
        socket->runRealTime(realtime::soundPriority);
        HubRig rig(socket, {}, MicRing::path());
        rig.start(0);
        const uint16_t port = rig.hub->boundPort();
        ASSERT_NE(port, 0);
        // Every beat written as it falls due, as for the app's recorders:
        // told here, on the thread that runs the hub's manual queue.
        rig.hub->listenLive(true);
        auto mic = make();
        mic->start();
        ASSERT_TRUE(waitFor([&] { return mic->published() && hasInput(*system_, "Mirola Mic"); }, 20));

        const fs::path raw = home_ / ("take" + std::to_string(attempt) + ".raw");
        auto recorderHandle = record(raw);
        ChildProcess& recorder = *recorderHandle;
        ASSERT_TRUE(recorder.started());
        ASSERT_TRUE(waitFor([&] { return fs::exists(raw) && fs::file_size(raw) > 48000; }, 20))
            << "the recorder hears nothing from the source";

        // Most of the plug-in's lead (150 ms) over the ring's writer; a
        // PipeWire graph's period (1024 frames) or the pipe PulseAudio reads
        // (about 170 ms); the recorder's 20 ms.
        std::vector<ProcessorWait::Party> parties = soundParties(0.1, pipewire_ ? 0.02 : 0.1);
        parties.emplace_back(recorder.pid(), "the recorder", 0.02);
        ProcessorWait waits(std::move(parties));
        // The phone sends 2 s of ramp while the hub's clocks follow the real
        // clock in 10 ms steps; silence follows.
        UdpPhone phone(port);
        // The hub's clocks are this thread: on a machine busy with builds it
        // must not fall behind the plug-in's real clock, which would be heard
        // as the plug-in's own under-runs. Real-time priority where allowed.
        sched_param rt{};
        rt.sched_priority = 10;
        int oldPolicy = 0;
        sched_param oldParam{};
        pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam);
        const bool raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
        // The counters before the ramp: what the start-up did is not the
        // ramp's business.
        const std::string before = mic->deviceStatus();
        const uint64_t underrunsBefore = mic->underruns();
        const FeedLosses lossesBefore = mic->losses();
        // The hub keeps writing silence after the ramp until the recorder has
        // heard half a second of it, and the counters are read while it still
        // writes: a writer that stops is an under-run of its own.
        auto heardTheEnd = [&] {
            const auto left = leftOfRaw(raw);
            size_t end = left.size();
            while (end > 0 && left[end - 1] == 0) --end;
            return end > 0 && left.size() - end > 24000;
        };
        const int sends = 200, tail = 100, most = 3000;
        bool ended = false;
        std::string status;
        uint64_t underruns = 0;
        FeedLosses losses;
        double clockLate = 0;  // the most a step's write came after its time, seconds
        const auto begin = std::chrono::steady_clock::now();
        for (int step = 0; step < sends + most && !ended; ++step) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * step));
            if (step < sends) {
                phone.send(uint32_t(step));
                // The first wakes the hub through the socket's queue; while
                // the ring clock runs, the next beat's wake takes each.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!rig.hub->ringStats().running && rig.hub->counters().packets <= step &&
                       std::chrono::steady_clock::now() < deadline) {
                    rig.hubQueue->runUntilIdle();
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            rig.advance(0.010);
            clockLate = std::max(clockLate, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() -
                                                0.010 * (step + 1));
            if (step >= sends + tail && step % 10 == 0 && heardTheEnd()) {
                status = mic->deviceStatus();
                underruns = mic->underruns() - underrunsBefore;
                losses = mic->losses();
                ended = true;
            }
        }
        if (raised) pthread_setschedparam(pthread_self(), oldPolicy, &oldParam);
        ASSERT_TRUE(ended) << "the phone's sound did not come to its end";
        ::kill(recorder.pid(), SIGINT);
        recorder.wait();

        // The road's own counters, and what the server did after the feed.
        const int64_t packets = rig.hub->counters().packets;
        auto counter = [](const std::string& line, const char* name) {
            const auto at = line.find(std::string(" ") + name + "=");
            return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(name) + 2);
        };
        const char* plugInCounters[] = {"underruns", "skips", "resyncs"};
        bool plugInClean = true;
        for (const char* name : plugInCounters) {
            const int was = counter(before, name), is = counter(status, name);
            ASSERT_TRUE(was >= 0 && is >= was) << before << " / " << status;
            plugInClean = plugInClean && is == was;
        }
        const uint64_t serverLate = losses.serverLate - lossesBefore.serverLate;
        const uint64_t serverMissed = losses.serverMissed - lossesBefore.serverMissed;
        const bool serverLost = serverLate > 0 || serverMissed > 0;
        const uint64_t dropped = losses.dropped - lossesBefore.dropped;
        // The feed cuts only sound a graph that lost time left standing.
        const bool roadClean = packets == sends && plugInClean && underruns == 0 && (serverLost || dropped == 0);

        std::vector<int16_t> left = leftOfRaw(raw);
        size_t first = 0;
        while (first < left.size() && left[first] == 0) ++first;
        size_t end = left.size();
        while (end > first && left[end - 1] == 0) --end;
        ASSERT_LT(first, end) << "nothing of the phone was heard";
        const size_t fade = 144;
        ASSERT_GT(end - first, 2 * fade);
        std::vector<int16_t> body(left.begin() + std::ptrdiff_t(first + fade), left.begin() + std::ptrdiff_t(end - fade));
        const RampShape shape = shapeOf(body);
        const int64_t lastSent = (int64_t(sends) * 480 - 1) % kRampPeriod;
        const int64_t lastHeard = int64_t(rampIndex(body.back())) + int64_t(fade);
        const bool whole = shape.gaps == 0 && shape.jumps == 0 && rampIndex(body.front()) == fade &&
                           lastSent - lastHeard <= 4 && lastSent - lastHeard >= 0;
        if (!(roadClean && whole)) {
            if (const auto held = waits.beyondBearing()) {
                excused = held->told();
                std::cerr << "attempt " << attempt << " of the ramp: " << excused << ": gaps " << shape.gaps
                          << ", jumps " << shape.jumps << ", plug-in " << status << "; it says nothing of the road\n";
                *outcome = Outcome::saysNothing;
                return;
            }
        }

        const std::string timing = "; " + waits.told() + "; the phone's clock here was " +
                                   std::to_string(int(clockLate * 1000)) + " ms late at most";
        EXPECT_EQ(packets, sends);
        for (const char* name : plugInCounters) {
            EXPECT_EQ(counter(status, name) - counter(before, name), 0)
                << "the plug-in's " << name << " during the ramp: " << before << " / " << status << timing;
        }
        EXPECT_EQ(underruns, 0u) << "the feed ran dry between the plug-in and the sound server" << timing;
        // The feed cuts only sound a graph that lost time left standing.
        if (!serverLost) {
            EXPECT_EQ(dropped, 0u) << "the feed dropped sound" << timing;
        }
        EXPECT_EQ(shape.gaps, 0u) << "plug-in: " << status << timing;
        EXPECT_EQ(shape.jumps, 0u) << "frames the feed dropped: " << mic->dropped() << timing;
        EXPECT_EQ(rampIndex(body.front()), fade);
        EXPECT_LE(lastSent - lastHeard, 4);
        EXPECT_GE(lastSent - lastHeard, 0);
        *outcome = Outcome::whole;
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Outcome outcome = Outcome::failed;
        attemptRamp(attempt, &outcome);
        if (HasFailure() || outcome == Outcome::whole) return;
    }
    GTEST_SKIP() << "the machine held a thread of the road up in every attempt, the last: " << excused;
}

// A recorder that comes after another left hears only what the phone sends
// from then on, nothing of the sound that flowed while the one before it
// recorded (the feed goes on for a moment after the server stopped taking
// it). Recorders come one after another, each hearing a ramp that leaves it
// mid-way: the ramp's first half (values below 0) for one, its second half
// (above 0) for the next.
TEST_P(SystemMicOn, ANewRecorderHearsNothingOlderThanItself) {
    install();
    // As the app's hub: at rest while nobody records, told of each recorder.
    HubRig rig(nullptr, {}, MicRing::path(), std::nullopt, HubRig::appQueues);
    rig.start(0);
    ASSERT_TRUE(waitFor([&] { return rig.hub->boundPort() != 0; }, 20));
    auto mic = make([&](SystemMic::Settings& s) { s.onRecording = [&](bool on) { rig.hub->listenLive(on); }; });
    mic->start();
    ASSERT_TRUE(waitFor([&] { return mic->published() && hasInput(*system_, "Mirola Mic"); }, 20));
    auto heard = [](const fs::path& raw) { return fs::exists(raw) ? leftOfRaw(raw) : std::vector<int16_t>{}; };

    // 28800 frames of ramp, from 0 (all below -3000) or from 36000 (all
    // above 3000), sent over and over until the recorder has left: however
    // late a busy machine lets the recorder hear it, sound still flows when
    // it goes.
    const int steps = 60;
    const int most = 3000;  // 30 s
    int previousSign = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("recorder " + std::to_string(round));
        const int sign = round % 2 == 0 ? -1 : 1;
        const uint64_t from = sign < 0 ? 0 : 36000;
        const fs::path raw = home_ / ("take" + std::to_string(round) + ".raw");
        auto recorder = record(raw);
        ASSERT_TRUE(recorder->started());
        ASSERT_TRUE(waitFor([&] { return mic->feeding() && heard(raw).size() > 4800; }, 20));
        rig.hub->setMicOn("phone-a", true);
        PacedMicPhone phone(rig.hub->boundPort(), most, [from](int step) {
            std::vector<int16_t> samples(480);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = rampValue(from + (uint64_t(step) * 480 + i) % (uint64_t(steps) * 480));
            return samples;
        }, uint32_t(round * most));
        // It leaves a third of the way into the ramp.
        ASSERT_TRUE(waitFor(
            [&] {
                const auto left = heard(raw);
                return std::any_of(left.begin(), left.end(), [&](int16_t v) {
                    return v * sign > 100 && rampIndex(v) >= from + steps * 480 / 3;
                });
            },
            20))
            << "the recorder did not hear the ramp";
        recorder->kill();
        ASSERT_TRUE(waitFor([&] { return !mic->feeding(); }, 20));
        EXPECT_LT(phone.sent(), most) << "the phone's sound was over before the recorder left";
        phone.stop();
        // The phone switched off: what the hub still held of it goes.
        rig.hub->setMicOn("phone-a", false);
        ASSERT_TRUE(waitFor([&] { return !rig.hub->ringStats().running; }, 20));

        // A step into the new sound may ring a little beyond 0; the old
        // sound lies far on the other side.
        const auto left = heard(raw);
        if (previousSign != 0) {
            EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](int16_t v) { return v * previousSign > 100; }), 0)
                << "sound the recorder before it heard came to this one";
        }
        previousSign = sign;
    }
    mic->stop();
}

// A sound server that stalls while a program records (as with every core
// busy for long enough) loses sound after our feed: the log says so, what
// the server missed apart from what the feed lost. On PipeWire, whose graph
// runs the plug-in's input, a stall long enough that the input skips sound
// is told as the server's, not this process's.
TEST_P(SystemMicOn, SoundTheServerMissedIsToldInTheLog) {
    install();
    log::CaptureLines lines;
    auto mic = make([](SystemMic::Settings& s) { s.lossLookInterval = 0.2; });
    mic->start();
    ASSERT_TRUE(waitFor([&] { return mic->published() && hasInput(*system_, "Mirola Mic"); }, 20));
    const fs::path raw = home_ / "take.raw";
    auto recorder = record(raw);
    ASSERT_TRUE(recorder->started());
    ASSERT_TRUE(waitFor([&] { return mic->feeding() && fs::exists(raw) && fs::file_size(raw) > 48000; }, 20));
    EXPECT_FALSE(lines.contains("the sound skipped")) << "nothing was lost yet";
    const pid_t server = pulse_ ? serverPid_ : pipewire_->daemonPid();
    ASSERT_GT(server, 0);
    // Stopped for longer than the pipe holds (PulseAudio) or a graph cycle
    // lasts (PipeWire), and than the plug-in's input catches up whole.
    ::kill(server, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the stand-still itself is the point
    ::kill(server, SIGCONT);
    ASSERT_TRUE(waitFor([&] { return lines.contains("Mirola Mic: the sound skipped"); }, 20));
    const FeedLosses lost = mic->losses();
    if (pulse_) {
        EXPECT_GT(lost.serverMissed, 0u);
        EXPECT_TRUE(lines.contains("the sound server did not take")) << ::testing::PrintToString(lines.lines());
    } else {
        EXPECT_GT(lost.serverLate, 0u);
        EXPECT_TRUE(lines.contains("the sound server came late")) << ::testing::PrintToString(lines.lines());
        EXPECT_TRUE(waitFor([&] { return lines.contains("behind (the sound server stood still"); }, 20))
            << ::testing::PrintToString(lines.lines());
        EXPECT_FALSE(lines.contains("this process stood still"));
    }
    EXPECT_EQ(lines.count("Mirola Mic: the sound skipped"), 1u) << "at most one line a minute";
    recorder->kill();
    mic->stop();
}

// A quit while the sound server stands still says what it did: on
// PulseAudio the source's removal got no answer, and the log names the
// source (left behind, the next start removes it); PipeWire's node goes
// with our own connection whatever the daemon does.
TEST_P(SystemMicOn, TheWayOutSaysWhetherTheSourceWasRemoved) {
    install();
    auto mic = make();
    mic->start();
    ASSERT_TRUE(waitFor([&] { return mic->published() && hasInput(*system_, "Mirola Mic"); }, 20));
    const pid_t server = pulse_ ? serverPid_ : pipewire_->daemonPid();
    ASSERT_GT(server, 0);
    log::CaptureLines lines;
    ::kill(server, SIGSTOP);
    mic->stop();
    ::kill(server, SIGCONT);
    if (pulse_) {
        EXPECT_TRUE(lines.contains("Mirola Mic: could not remove the source \"mirola_virtual_mic\" (module "))
            << ::testing::PrintToString(lines.lines());
        EXPECT_FALSE(lines.contains("Mirola Mic: source removed"));
    } else {
        EXPECT_TRUE(lines.contains("Mirola Mic: source removed")) << ::testing::PrintToString(lines.lines());
        EXPECT_TRUE(waitFor([&] { return !hasInput(*system_, "Mirola Mic"); }, 20));
    }
}

// The desktop's PipeWire restarted under the app: "Mirola Mic" is published
// again, and a recorder after the restart gets the plug-in running.
class SystemMicOnPipeWire : public SystemMicOn {};
INSTANTIATE_TEST_SUITE_P(Servers, SystemMicOnPipeWire, ::testing::Values(Server::pipewire), serverLabel);

TEST_P(SystemMicOnPipeWire, ComesBackAfterARestart) {
    install();
    auto mic = make();
    mic->start();
    ASSERT_TRUE(waitFor([&] { return mic->published() && hasInput(*system_, "Mirola Mic"); }, 20));
    ASSERT_TRUE(pipewire_->restart()) << "the daemon did not come back";

    // As pw-dump shows the daemon's nodes to any program.
    const fs::path dump = home_ / "dump.json";
    auto listed = [&] {
        ChildProcess run({"/bin/sh", "-c", "exec /usr/bin/pw-dump > '" + dump.string() + "'"},
                         pipewire_->environment());
        if (run.wait() != 0) return false;
        std::ifstream in(dump);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return text.find("\"node.name\": \"" + std::string(SystemMic::sourceName) + "\"") != std::string::npos;
    };
    ASSERT_TRUE(waitFor(listed, 30)) << "not published again after the restart";
    EXPECT_FALSE(mic->feeding()) << "nobody records";

    const fs::path wav = home_ / "after.wav";
    auto recorder = record(wav, true);
    ASSERT_TRUE(recorder->started());
    EXPECT_TRUE(waitFor([&] { return mic->feeding(); }, 30)) << "a recorder came, the plug-in did not start";
    EXPECT_TRUE(waitFor([&] { return fs::exists(wav) && fs::file_size(wav) > 48000; }, 30))
        << "the recorder hears nothing from the source";
    recorder->kill();
    EXPECT_TRUE(waitFor([&] { return !mic->feeding(); }, 20));
    mic->stop();
}

}  // namespace
}  // namespace mirola::test
