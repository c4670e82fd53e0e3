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
// limit below after that long.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/EndToEnd/Phone/RoadChecks.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivateSoundServer.h"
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
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, MicStall, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

TEST_P(MicStall, AfterTheAppStoodStillItLivesAndTheSoundComesBack) {
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    const char* given = std::getenv("MIROLA_TEST_STALL_SECONDS");
    const double stall = given ? std::atof(given) : 5.0;

    AppRig rig(server.environment());
    const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
    fs::create_directories(plugins);
    fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
    const std::string state = (rig.home / "phone.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {state}).empty());
    rig.start();
    ASSERT_TRUE(test::waitFor(
        [&] { return rig.app->err().find("published for every program") != std::string::npos; }, 60))
        << rig.app->err();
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

}  // namespace
