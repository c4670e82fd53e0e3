// "Mirola Mic" after the whole app stood still (SIGSTOP, as a debugger or a
// paused virtual machine stops it) while a phone sends and a program
// records it through the sound server: once it goes on, the app lives and
// the sound comes back. The app runs under a real-time limit with its soft
// limit equal to the hard one, as a starter may set it: the catch-up after
// the stall stays so far under it that no real-time thread gets the
// kernel's warning, let alone its kill.
//
// The stall is 5 s (MIROLA_TEST_STALL_SECONDS for another length): a run
// of every missed cycle back to back takes the plug-in's pull past the
// limit below after that long. A stop longer than the quiet that gives the
// default input back (10 s) shows the stop is not taken for the phone's
// silence, nor the recorder's.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/EndToEnd/Phone/DefaultInputOn.h"
#include "tests/EndToEnd/Phone/RoadChecks.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/ProcessorWait.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;
using Kind = mirola::test::PrivateSoundServer::Kind;
using mirola::test::PrivateSoundServer;

namespace {

constexpr const char* ourMic = "mirola_virtual_mic";

// The app's real-time limit, in microseconds: far above what any of its
// real-time threads runs at a stretch in its ordinary work.
constexpr rlim_t realTimeLimit = 20000;

// The first channel of a raw 16-bit stereo recording from byte `from` on.
std::vector<int16_t> leftChannel(const fs::path& raw, size_t from) {
    std::ifstream in(raw, std::ios::binary);
    in.seekg(std::streamoff(from));
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> left;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const size_t frameCount = data.size() / 4;
    left.reserve(frameCount);
    for (size_t i = 0; i < frameCount; ++i) left.push_back(int16_t(bytes[4 * i] | (bytes[4 * i + 1] << 8)));
    return left;
}

// Whether the recording from byte `from` on holds `seconds` of the tone in
// a row (0.1 s stretches).
bool toneHeld(const fs::path& raw, size_t from, double seconds) {
    std::error_code ec;
    if (fs::file_size(raw, ec) <= from) return false;
    // The file is read as bytes; its size need not be whole frames.
    const std::vector<int16_t> left = leftChannel(raw, from - from % 4);
    size_t run = 0;
    for (size_t at = 0; at + 4800 <= left.size(); at += 4800) {
        run = toneShare(std::span<const int16_t>(left).subspan(at, 4800), 440) > 0.8 ? run + 1 : 0;
        if (double(run) * 0.1 >= seconds) return true;
    }
    return false;
}

class MicStall : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label() << " is not installed";
    }
    const char* label() const { return PrivateSoundServer::label(GetParam()); }
    // The app with "Mirola Mic"'s plug-in installed and a phone paired
    // beforehand (its state in `state`), once it has published its devices.
    static void startWithMic(AppRig& rig, const std::string& state) {
        const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
        fs::create_directories(plugins);
        fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
        ASSERT_FALSE(pairBeforehand(rig.home, {state}).empty());
        rig.start();
        ASSERT_TRUE(test::waitFor(
            [&] { return rig.app->err().find("published for every program") != std::string::npos; }, 60))
            << rig.app->err();
    }
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, MicStall, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

TEST_P(MicStall, AfterTheAppStoodStillItLivesAndTheSoundComesBack) {
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    const char* given = std::getenv("MIROLA_TEST_STALL_SECONDS");
    const double stall = given ? std::atof(given) : 5.0;

    AppRig rig(server.environment());
    const std::string state = (rig.home / "phone.json").string();
    startWithMic(rig, state);
    if (HasFatalFailure()) return;
    const pid_t app = rig.app->pid();
    const rlimit limit{realTimeLimit, realTimeLimit};
    ASSERT_EQ(::prlimit(app, RLIMIT_RTTIME, &limit, nullptr), 0);

    ToolRun phone(rig.home, "phone",
                  {MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                   std::to_string(rig.command), "--audio-port", std::to_string(rig.mic), "--sound", "tone:440",
                   "--seconds", "600"});
    const fs::path raw = rig.home / "mic.raw";
    test::ChildProcess recorder({"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                 std::string("--device=") + ourMic, raw.string()},
                                server.environment());
    ASSERT_TRUE(test::waitFor([&] { return toneHeld(raw, 0, 1.0); }, 60))
        << "the tone never came before the stall\n" << rig.app->err() << phone.all();

    ASSERT_EQ(::kill(app, SIGSTOP), 0);
    // The stall itself is the point here: a fixed time with the app stopped.
    std::this_thread::sleep_for(std::chrono::duration<double>(stall));
    std::error_code ec;
    const size_t before = size_t(fs::file_size(raw, ec));
    ASSERT_EQ(::kill(app, SIGCONT), 0);

    EXPECT_TRUE(test::waitFor([&] { return toneHeld(raw, before, 1.0); }, 60))
        << "no tone after the stall\n" << rig.app->err();
    EXPECT_FALSE(rig.app->wait(0).has_value()) << "the app ended\n" << rig.app->err();
    const std::string log = rig.app->err();
    EXPECT_NE(log.find("Mirola Mic: the plug-in's input was"), std::string::npos) << log;
    EXPECT_EQ(log.find("without a pause until the kernel's warning"), std::string::npos) << log;
    phone.stop(SIGINT);
    phone.wait(20);
}

// The sound server stands still 3 s, then the app itself longer than a
// phone may be silent before the default input goes back (a debugger, a
// paused virtual machine), while a phone sends and a program records "Mirola
// Mic" as the default input. The server's stop is not logged as the app's.
// The app's own stop is neither the phone going quiet nor the recorder
// leaving: once it goes on, the default input has not moved, nothing rested
// or was given back, and the skip line puts the stop on the app, not on the
// sound server.
TEST_P(MicStall, TheAppsOwnStopIsNoSilenceOfThePhoneNorOfTheRecorder) {
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(server.addDeskMicrophone());
    AppRig rig(server.environment());
    const std::string state = (rig.home / "phone.json").string();
    startWithMic(rig, state);
    if (HasFatalFailure()) return;
    ToolRun phone(rig.home, "phone",
                  {MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                   std::to_string(rig.command), "--audio-port", std::to_string(rig.mic), "--sound", "tone:440",
                   "--seconds", "600"});
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60)) << rig.app->err();
    const fs::path raw = rig.home / "mic.raw";
    test::ChildProcess recorder({"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                 std::string("--device=") + ourMic, raw.string()},
                                server.environment());
    ASSERT_TRUE(test::waitFor([&] { return toneHeld(raw, 0, 1.0); }, 60))
        << "the tone never came before the stop\n" << rig.app->err() << phone.all();

    const bool pulse = GetParam() == Kind::pulseaudio;
    // The sound server stands still first: the app's work that waits on it
    // then is no stop of the app's own.
    const size_t logAtServerStop = rig.app->err().size();
    for (pid_t p : server.pids()) ASSERT_EQ(::kill(p, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the stand-still itself is the point
    for (pid_t p : server.pids()) ASSERT_EQ(::kill(p, SIGCONT), 0);
    std::error_code sized;
    const size_t resumed = size_t(fs::file_size(raw, sized));
    ASSERT_TRUE(test::waitFor([&] { return toneHeld(raw, resumed, 1.0); }, 60))
        << "no tone after the server's stop\n" << rig.app->err().substr(logAtServerStop);
    // The watchdog's looks in the seconds after it, which would tell.
    ASSERT_TRUE(test::waitFor([&] { return toneHeld(raw, resumed, 3.0); }, 60));
    EXPECT_EQ(rig.app->err().find("the app stood still", logAtServerStop), std::string::npos)
        << rig.app->err().substr(logAtServerStop);
    EXPECT_EQ(defaultInputOn(server), ourMic) << rig.app->err().substr(logAtServerStop);

    // On PulseAudio what the server missed while it stood still is told
    // first, so the line after the app's own stop speaks of that stop alone.
    if (pulse) {
        ASSERT_TRUE(test::waitFor(
            [&] { return rig.app->err().find("the sound skipped", logAtServerStop) != std::string::npos; }, 90))
            << rig.app->err().substr(logAtServerStop);
    }
    const size_t logBefore = rig.app->err().size();
    ASSERT_EQ(::kill(rig.app->pid(), SIGSTOP), 0);
    // Longer than the quiet that gives the default input back.
    std::this_thread::sleep_for(std::chrono::duration<double>(CallRouting::giveBackAfter + 2));
    std::error_code ec;
    const size_t before = size_t(fs::file_size(raw, ec));
    // Once the catch-up is over the server empties the pipe as it comes (a
    // third of a second of sound): a loss after it is the server's only if
    // it ran when it asked to.
    test::ProcessorWait serverWaits({{server.pulsePid(), "the sound server", 0.1}});
    const auto continued = test::ProcessorWait::Clock::now();
    ASSERT_EQ(::kill(rig.app->pid(), SIGCONT), 0);
    ASSERT_TRUE(test::waitFor([&] { return toneHeld(raw, before, 1.0); }, 60))
        << "no tone after the stop\n" << rig.app->err();
    // PulseAudio's skip line comes within a look at the sound's losses
    // (every 10 s while recorded): the puller's catch-up after the stop
    // writes more than the pipe holds, which is the stop's, not the server's.
    // (PipeWire's graph runs the plug-in when it asks: its line cannot tell
    // the app's stop from the server's, and the hub's says it.)
    ASSERT_TRUE(test::waitFor(
        [&] {
            const std::string log = rig.app->err();
            return log.find("Mirola audio: the app stood still", logBefore) != std::string::npos &&
                   (!pulse || log.find("the sound skipped", logBefore) != std::string::npos);
        },
        60))
        << rig.app->err().substr(logBefore);
    const std::string after = rig.app->err().substr(logBefore);
    EXPECT_EQ(defaultInputOn(server), ourMic) << after;
    for (const char* moved : {"default input back on", "giving it back", "nobody records", "ring wiped",
                              "default input → "}) {
        EXPECT_EQ(after.find(moved), std::string::npos) << moved << "\n" << after;
    }
    if (pulse) {
        const size_t line = after.find("the sound skipped");
        const std::string skipped = after.substr(line, after.find('\n', line) - line);
        EXPECT_NE(skipped.find("the app itself stood still"), std::string::npos) << skipped;
        const auto held = serverWaits.beyondBearing(continued);
        if (held && skipped.find("did not take") != std::string::npos)
            std::printf("the skip line's loss of the server's is not judged: %s\n", held->told().c_str());
        else
            EXPECT_EQ(skipped.find("did not take"), std::string::npos)
                << "the app's catch-up put on the server: " << skipped << "\n" << serverWaits.told(continued);
    }
    phone.stop(SIGINT);
    phone.wait(20);
}

}  // namespace
