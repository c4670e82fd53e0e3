// The default microphone across a quit and a new start of the real app, on a
// private PulseAudio with the plug-in installed: a phone's sound makes
// "Mirola Mic" the default input; however the app ends while it holds it,
// the user's microphone is the default input again once the next run has
// published "Mirola Mic" (the sound server remembers a default that went away
// and brings it back with it).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Platform/AudioHAL/AudioHAL.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view deskMic = "mirola_mic";  // the private server's microphone
constexpr std::string_view ourMic = "mirola_virtual_mic";

std::string defaultInputUID(const AudioHAL& hal) {
    const auto id = hal.defaultInputID();
    if (!id) return {};
    const auto d = AudioHAL::withID(*id, hal.allInputs());
    return d ? d->uid : std::string();
}

bool listed(const AudioHAL& hal, std::string_view uid) {
    for (const auto& d : hal.allInputs())
        if (d.uid == uid) return true;
    return false;
}

}  // namespace

TEST(DefaultMicRoad, TheUsersMicrophoneIsTheDefaultAgainAfterAQuitDuringAHold) {
    struct Case {
        const char* what;
        int signal;
        // As an earlier version left things: "Mirola Mic" removed while it
        // was the default (the server falls back, and remembers it), and the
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
        mirola::testing::PrivatePulse pulse;
        auto system = pulse.connect();
        if (!system) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.why();
        const AudioHAL hal(system);
        ASSERT_TRUE(hal.setDefaultInput(std::string(deskMic)));

        AppRig rig(std::vector<std::string>{"PULSE_SERVER=" + pulse.server()});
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
        ASSERT_TRUE(test::waitFor([&] { return defaultInputUID(hal) == ourMic; }, 60))
            << "the phone's sound never made Mirola Mic the default\n" << rig.app->err() << phone->all();

        rig.app->stop(c.signal);
        ASSERT_TRUE(rig.app->wait(40).has_value());
        if (c.signal == SIGTERM) {
            // Given back while "Mirola Mic" was still there to be seen as the default.
            EXPECT_NE(rig.app->err().find("Mirola mic: default input back on DeskMicrophone"), std::string::npos)
                << rig.app->err();
            EXPECT_TRUE(test::waitFor([&] { return defaultInputUID(hal) == deskMic && !listed(hal, ourMic); }, 30))
                << defaultInputUID(hal);
        } else {
            EXPECT_EQ(defaultInputUID(hal), ourMic) << "a killed app leaves its microphone behind";
        }
        phone->stop(SIGINT);
        phone->wait(20);
        if (c.asEarlierVersionsLeftIt) {
            for (const auto& m : system->modules().value_or(std::vector<AudioModule>{}))
                if (m.argument.find(ourMic) != std::string::npos) system->unloadModule(m.index);
            ASSERT_FALSE(listed(hal, ourMic));
            ASSERT_EQ(defaultInputUID(hal), deskMic);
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
        EXPECT_TRUE(test::waitFor([&] { return defaultInputUID(hal) == deskMic; }, 30))
            << "still " << defaultInputUID(hal) << "\n" << rig.app->err();
    }
}
