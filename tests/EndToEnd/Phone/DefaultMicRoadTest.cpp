// The default microphone across a quit and a new start of the real app, on
// each sound server with the plug-in installed and a microphone of the
// user's: a phone's sound makes "Mirola Mic" the default input; however the
// app ends while it holds it, the user's microphone is the default input
// again once the next run has published "Mirola Mic" (the server keeps a
// default that went away and makes it the default again when it comes back:
// PulseAudio as the source loads, WirePlumber a moment after the node
// appears).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Platform/AudioHAL/AudioHAL.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/EndToEnd/Phone/DefaultInputOn.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;
using Kind = mirola::test::PrivateSoundServer::Kind;
using mirola::test::PrivateSoundServer;

namespace {

constexpr std::string_view deskMic = "mirola_mic";  // the private server's microphone
constexpr std::string_view ourMic = "mirola_virtual_mic";

bool listed(const AudioHAL& hal, std::string_view uid) {
    for (const auto& d : hal.allInputs())
        if (d.uid == uid) return true;
    return false;
}

class DefaultMicRoad : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << PrivateSoundServer::label(GetParam())
                                                                     << " is not installed";
    }
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, DefaultMicRoad, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

}  // namespace

TEST_P(DefaultMicRoad, TheUsersMicrophoneIsTheDefaultAgainAfterAQuitDuringAHold) {
    const bool pipewire = GetParam() == Kind::pipewire;
    struct Case {
        const char* what;
        int signal;
        // As an earlier version left things: "Mirola Mic" removed while it
        // was the default (the server falls back, and keeps it), and the
        // app's record of the user's microphone lost.
        bool asEarlierVersionsLeftIt;
    };
    const Case cases[] = {
        {"quit", SIGTERM, false},
        {"killed", SIGKILL, false},
        {"removed while the default, nothing remembered", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateSoundServer server(GetParam());
        if (!server.answers()) GTEST_SKIP() << "the sound server cannot start here";
        ASSERT_TRUE(server.addDeskMicrophone());
        std::string why;
        auto system = PulseAudioSystem::connect(5.0, &why, server.pulseServer());
        ASSERT_TRUE(system) << why;
        const AudioHAL hal(system);
        ASSERT_EQ(defaultInputOn(server), deskMic);

        AppRig rig(server.environment());
        const std::string state = (rig.home / "phone.json").string();
        ASSERT_FALSE(pairBeforehand(rig.home, {state}).empty());
        const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
        fs::create_directories(plugins);
        fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
        rig.start();
        ASSERT_TRUE(test::waitFor([&] { return listed(hal, ourMic); }, 60)) << rig.app->err();

        auto phone = std::make_unique<ToolRun>(
            rig.home, "phone",
            std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--audio-port", std::to_string(rig.mic), "--sound",
                                     "tone:440", "--seconds", "120"});
        ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60))
            << "the phone's sound never made Mirola Mic the default\n" << rig.app->err() << phone->all();

        rig.app->stop(c.signal);
        ASSERT_TRUE(rig.app->wait(40).has_value());
        if (c.signal == SIGTERM) {
            // Given back while "Mirola Mic" was still there to be seen as the default.
            EXPECT_NE(rig.app->err().find("Mirola mic: default input back on DeskMicrophone"), std::string::npos)
                << rig.app->err();
            EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == deskMic && !listed(hal, ourMic); }, 30))
                << defaultInputOn(server) << "\n" << rig.app->err();
        } else if (!pipewire) {
            EXPECT_EQ(defaultInputOn(server), ourMic) << "a killed app leaves its microphone behind";
        } else {
            // The node goes with the process; the session manager falls back
            // and keeps ours as the default it makes again.
            EXPECT_TRUE(test::waitFor([&] { return !listed(hal, ourMic) && defaultInputOn(server) == deskMic; }, 30))
                << defaultInputOn(server);
        }
        phone->stop(SIGINT);
        phone->wait(20);
        if (c.asEarlierVersionsLeftIt) {
            for (const auto& m : system->modules().value_or(std::vector<AudioModule>{}))
                if (m.argument.find(ourMic) != std::string::npos) system->unloadModule(m.index);
            ASSERT_TRUE(test::waitFor([&] { return !listed(hal, ourMic); }, 30));
            ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == deskMic; }, 30)) << defaultInputOn(server);
            Defaults defaults(rig.home / "config" / "defaults.json");
            defaults.remove("defaultMicReal");
            defaults.remove("defaultMicHeld");
        }

        // The next run, with no phone sending.
        rig.restartApp();
        // Published by this run (a killed run's is still listed until the
        // new run removes it).
        ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("published for every program") != std::string::npos; }, 60))
            << rig.app->err();
        // Seen by this client once the server has told it.
        ASSERT_TRUE(test::waitFor([&] { return listed(hal, ourMic); }, 30));
        if (c.signal == SIGKILL) {
            // The killed run's hold, or the server's own move onto ours, was
            // given back, and said so.
            EXPECT_TRUE(test::waitFor(
                [&] { return rig.app->err().find("Mirola mic: default input back on DeskMicrophone") != std::string::npos; },
                30))
                << rig.app->err();
        }
        if (c.asEarlierVersionsLeftIt) {
            // Nothing held: it was the server's own doing, known as such.
            EXPECT_NE(rig.app->err().find("is the default input with no phone sending; giving it back"),
                      std::string::npos)
                << rig.app->err();
        }
        EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == deskMic; }, 30))
            << "still " << defaultInputOn(server) << "\n" << rig.app->err();
    }
}
