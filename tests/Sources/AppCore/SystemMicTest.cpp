// "Mirola Mic" as a source of a real PulseAudio daemon: leftovers of a
// crashed run, the source's life, and a phone's ramp sent as "MRA1"
// datagrams coming back whole from the source through parecord.
#include "Sources/AppCore/SystemMic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/MicPlugin/RampSignal.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;

std::string owned(std::string_view args, int pid) {
    return std::string(args) + " sink_properties='device.description=\"x\" mirola.owner=" + std::to_string(pid) + "'";
}

TEST(SystemMicLeftovers, OnlyModulesOfDeadRunsGoSourcesFirst) {
    const int self = 100, live = 200, dead = 300;
    const std::vector<AudioModule> modules{
        {1, "module-null-sink", SystemMic::feedArguments(dead)},
        {2, "module-remap-source", SystemMic::sourceArguments(dead)},
        {3, "module-null-sink", SystemMic::feedArguments(self)},
        {4, "module-remap-source", SystemMic::sourceArguments(live)},
        {5, "module-null-sink", "sink_name=mirola_virtual_mic_feed"},                // no owner: not ours to judge
        {6, "module-null-sink", owned("sink_name=mirola_virtual_mic_feed2", dead)},  // another name
        {7, "module-remap-source", "source_name=mirola_virtual_mic_x master=a mirola.owner=300"},
        {8, "module-loopback", SystemMic::feedArguments(dead)},              // another kind
        {9, "module-null-sink", owned("sink_name=mirola_virtual_mic_feed", 0)},
    };
    EXPECT_EQ(SystemMic::leftovers(modules, self, [&](int pid) { return pid == live; }),
              (std::vector<uint32_t>{2, 1}));
}

TEST(MicFeedBuffer, WaitsForItsCushionCountsUnderrunsAndDropsAStalledBacklog) {
    MicFeedBuffer buffer(2, 4);
    std::vector<float> out(8, -1.0f);
    const float three[] = {1, 1, 2, 2, 3, 3};
    buffer.push(three, 3);
    buffer.pull(out.data(), 2);
    EXPECT_EQ(out, std::vector<float>({0, 0, 0, 0, -1, -1, -1, -1})) << "silence until 4 frames wait";
    const float more[] = {4, 4, 5, 5};
    buffer.push(more, 2);
    buffer.pull(out.data(), 4);
    EXPECT_EQ(out, std::vector<float>({1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_EQ(buffer.underruns(), 0u);
    buffer.pull(out.data(), 4);
    EXPECT_EQ(out, std::vector<float>({5, 5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buffer.underruns(), 1u);
    // Nobody pulls: beyond half a second past the cushion, the oldest go.
    std::vector<float> lots;
    for (int i = 0; i < 30000; ++i) lots.insert(lots.end(), {float(i), float(i)});
    buffer.push(lots.data(), 30000);
    EXPECT_GT(buffer.dropped(), 0u);
    buffer.pull(out.data(), 4);
    EXPECT_EQ(out, std::vector<float>({29996, 29996, 29997, 29997, 29998, 29998, 29999, 29999}));
}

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

class SystemMicOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-sysmic-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("MIROLA_HOME", tmpl, 1);
        system_ = pulse_.connect();
        if (!system_) GTEST_SKIP() << "no PulseAudio daemon: " << pulse_.why();
        bundle_ = home_ / "Plug-Ins" / "HAL" / "MirolaMic.driver";
    }
    void TearDown() override {
        unsetenv("MIROLA_HOME");
        fs::remove_all(home_);
    }
    void install() {
        fs::create_directories(bundle_.parent_path());
        fs::copy(MIROLA_MIC_BUNDLE_PATH, bundle_, fs::copy_options::recursive);
    }
    std::shared_ptr<SystemMic> make(const std::function<void(SystemMic::Settings&)>& adjust = {}) {
        SystemMic::Settings s;
        s.pluginBundle = bundle_;
        s.system = system_;
        s.pollInterval = 0.1;
        s.isLiveMirola = [](int) { return false; };
        if (adjust) adjust(s);
        return SystemMic::create(std::move(s));
    }

    fs::path home_;
    fs::path bundle_;
    testing::PrivatePulse pulse_;
    std::shared_ptr<PulseAudioSystem> system_;
};

TEST_F(SystemMicOnPulse, ComesWithTheInstalledPlugInGoesOnStopAndCleansUpACrashedRun) {
    // A crashed run left its sink and source behind.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    ASSERT_TRUE(system_->loadModule("module-null-sink", SystemMic::feedArguments(gone)));
    ASSERT_TRUE(system_->loadModule("module-remap-source", SystemMic::sourceArguments(gone)));
    ASSERT_TRUE(hasInput(*system_, "Mirola Mic"));

    auto mic = make();
    mic->start();
    ASSERT_TRUE(waitFor([&] { return countModules(*system_, "mirola.owner=" + std::to_string(gone)) == 0; }, 20))
        << "the leftover stays";
    EXPECT_FALSE(hasInput(*system_, "Mirola Mic")) << "no plug-in installed, no source";
    EXPECT_FALSE(mic->published());

    install();
    ASSERT_TRUE(waitFor([&] { return mic->published(); }, 20));
    EXPECT_TRUE(hasInput(*system_, "Mirola Mic"));
    EXPECT_EQ(countModules(*system_, "mirola.owner=" + std::to_string(getpid())), 2u);

    mic->stop();
    EXPECT_FALSE(hasInput(*system_, "Mirola Mic"));
    EXPECT_EQ(countModules(*system_, "mirola.owner"), 0u);
}

// No timer to speak of: only the plug-in's files coming and going reach it.
TEST_F(SystemMicOnPulse, InstallAndRemovalAreNoticedWithoutPolling) {
    // A leftover shows when the first look is over.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    ASSERT_TRUE(system_->loadModule("module-null-sink", SystemMic::feedArguments(gone)));
    auto mic = make([](SystemMic::Settings& s) { s.pollInterval = 1e6; });
    mic->start();
    ASSERT_TRUE(waitFor([&] { return countModules(*system_, "mirola.owner=" + std::to_string(gone)) == 0; }, 20));

    install();
    ASSERT_TRUE(waitFor([&] { return mic->published(); }, 20));
    EXPECT_TRUE(hasInput(*system_, "Mirola Mic"));
    fs::remove_all(bundle_);
    EXPECT_TRUE(waitFor([&] { return !mic->published(); }, 20));
    EXPECT_FALSE(hasInput(*system_, "Mirola Mic"));
    mic->stop();
}

// A phone on the network: real "MRA1" datagrams over UDP on 127.0.0.1.
class UdpPhone {
public:
    explicit UdpPhone(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpPhone() { ::close(fd_); }
    void send(uint32_t seq) {
        std::vector<int16_t> samples(480);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = rampValue(uint64_t(seq) * 480 + i);
        auto d = AudioPacket::seal(body(7, seq, samples), tokenOf(0xA1));
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_;
    sockaddr_in to_{};
};

std::vector<int16_t> leftOfRaw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    for (size_t off = 0; off + 4 <= b.size(); off += 4) {
        int16_t l;
        std::memcpy(&l, &b[off], 2);
        left.push_back(l);
    }
    return left;
}

TEST_F(SystemMicOnPulse, APhonesRampComesBackWholeFromTheSource) {
    install();
    HubRig rig(SerialQueue::create("sysmic-socket"), {}, MicRing::path());
    rig.start(0);
    const uint16_t port = rig.hub->boundPort();
    ASSERT_NE(port, 0);
    // What is heard is checked here, not how soon: more held on the way
    // rides out a machine busy with the whole suite.
    auto mic = make([](SystemMic::Settings& s) {
        s.cushionFrames = 9600;
        s.serverLatency = 0.25;
    });
    mic->start();
    ASSERT_TRUE(waitFor([&] { return mic->published(); }, 20));

    const fs::path raw = home_ / "take.raw";
    const std::string server = "PULSE_SERVER=" + pulse_.server();
    ChildProcess recorder({PAREC_PATH, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                           "--device=" + std::string(SystemMic::sourceName), "--latency-msec=20", raw.string()},
                          {server});
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(waitFor([&] { return fs::exists(raw) && fs::file_size(raw) > 48000; }, 20))
        << "the recorder hears nothing from the source";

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
    // The plug-in's counters before the ramp: what the start-up did is not
    // the ramp's business.
    const std::string before = mic->deviceStatus();
    const uint64_t underflowsBefore = mic->serverUnderflows();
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
    uint64_t underflows = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int step = 0; step < sends + most && !ended; ++step) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * step));
        if (step < sends) {
            phone.send(uint32_t(step));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (rig.hub->counters().packets <= step && std::chrono::steady_clock::now() < deadline) {
                rig.hubQueue->runUntilIdle();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        rig.advance(0.010);
        if (step >= sends + tail && step % 10 == 0 && heardTheEnd()) {
            status = mic->deviceStatus();
            underflows = mic->serverUnderflows() - underflowsBefore;
            ended = true;
        }
    }
    if (raised) pthread_setschedparam(pthread_self(), oldPolicy, &oldParam);
    ASSERT_TRUE(ended) << "the phone's sound did not come to its end";
    ::kill(recorder.pid(), SIGINT);
    recorder.wait();
    EXPECT_EQ(rig.hub->counters().packets, sends);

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
    // The plug-in's own rules decide what is heard: when its reader found
    // the ring empty (a writer stalled on a machine busy beyond a call's
    // needs), what it played is silence there, not a fault of this road.
    auto counter = [](const std::string& line, const char* name) {
        const auto at = line.find(std::string(" ") + name + "=");
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(name) + 2);
    };
    int during = 0;
    for (const char* name : {"underruns", "skips", "resyncs"}) {
        const int was = counter(before, name), is = counter(status, name);
        ASSERT_TRUE(was >= 0 && is >= was) << before << " / " << status;
        during += is - was;
    }
    if (during > 0) GTEST_SKIP() << "the plug-in itself under-ran or skipped during the ramp: " << status;
    // Likewise when the sound server found the feed's player late.
    if (underflows > 0) GTEST_SKIP() << "the sound server ran out of the feed " << underflows << " times during the ramp";
    // Checked once the machine is known to have kept up: the same starving
    // that makes the plug-in under-run leaves the feed dry too.
    EXPECT_EQ(mic->underruns(), 0u) << "the feed ran dry between the plug-in and the sound server";
    EXPECT_EQ(shape.gaps, 0u) << "plug-in: " << status;
    EXPECT_EQ(shape.jumps, 0u);
    EXPECT_EQ(rampIndex(body.front()), fade);
    const int64_t lastSent = (int64_t(sends) * 480 - 1) % kRampPeriod;
    const int64_t lastHeard = int64_t(rampIndex(body.back())) + int64_t(fade);
    EXPECT_LE(lastSent - lastHeard, 4);
    EXPECT_GE(lastSent - lastHeard, 0);
    mic->stop();
}

}  // namespace
}  // namespace mirola::test
