// "Mirola Mic" and the default input through a desktop's day, with the real
// app, a phone of the command-line tool and each sound server Debian 12
// desktops run: the server starting after the app, restarting under it, the
// app starting again while the phone sends, `mirola --use` and `--list`.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;
using Kind = mirola::test::PrivateSoundServer::Kind;
using mirola::test::PrivateSoundServer;

namespace {

constexpr std::string_view ourMic = "mirola_virtual_mic";

// What any other program of the desktop sees of the server, asked afresh.
struct Look {
    explicit Look(const PrivateSoundServer& server) {
        std::string why;
        if (auto s = PulseAudioSystem::connect(5.0, &why, server.pulseServer())) hal = std::make_unique<AudioHAL>(s);
    }
    bool listed() const {
        if (!hal) return false;
        for (const auto& d : hal->allInputs())
            if (d.uid == ourMic) return true;
        return false;
    }
    std::string defaultInput() const {
        const auto id = hal ? hal->defaultInputID() : std::nullopt;
        const auto d = id ? AudioHAL::withID(*id, hal->allInputs()) : std::nullopt;
        return d ? d->uid : std::string();
    }
    std::unique_ptr<AudioHAL> hal;
};

// Asked afresh each time: the server may have restarted since.
std::string defaultInputOn(const PrivateSoundServer& server) { return Look(server).defaultInput(); }
bool listedOn(const PrivateSoundServer& server) { return Look(server).listed(); }

class MicServerLife : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label() << " is not installed";
    }
    const char* label() const { return PrivateSoundServer::label(GetParam()); }
    // The plug-in where the app looks for it, and a phone paired beforehand.
    std::string prepare(AppRig& rig) {
        const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
        fs::create_directories(plugins);
        fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
        const std::string state = (rig.home / "phone.json").string();
        EXPECT_FALSE(pairBeforehand(rig.home, {state}).empty());
        return state;
    }
    std::unique_ptr<ToolRun> sendSound(AppRig& rig, const std::string& state) {
        return std::make_unique<ToolRun>(
            rig.home, "phone",
            std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--audio-port", std::to_string(rig.mic), "--sound",
                                     "tone:440", "--seconds", "300"});
    }
    // The command line, as the user types it beside the running app.
    std::unique_ptr<ToolRun> command(AppRig& rig, const std::string& tag, std::vector<std::string> args,
                                     const std::vector<std::string>& env) {
        args.insert(args.begin(), MIROLA_APP_PATH);
        auto run = std::make_unique<ToolRun>(rig.home, tag, args, env);
        EXPECT_TRUE(run->wait(60).has_value());
        return run;
    }
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, MicServerLife, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

// The app starts before the sound server while a phone already sends; the
// server comes, restarts, and the app itself starts again: each time
// "Mirola Mic" is there and the default input while the phone sends.
TEST_P(MicServerLife, TheServerComingLateAndRestartingAndTheAppStartingWhileAPhoneSends) {
    PrivateSoundServer server(GetParam(), PrivateSoundServer::Start::later);
    AppRig rig(server.environment());
    const std::string state = prepare(rig);
    rig.start();
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("no sound server answers") != std::string::npos; }, 30))
        << rig.app->err();
    EXPECT_EQ(rig.app->err().find("published for every program"), std::string::npos) << "published on no server";
    auto phone = sendSound(rig, state);

    if (!server.start()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60))
        << "the server came; \"Mirola Mic\" is " << (listedOn(server) ? "there" : "missing") << " but not the default\n"
        << rig.app->err() << phone->all();

    ASSERT_TRUE(server.restart()) << label() << " did not come back";
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60))
        << "the server restarted; \"Mirola Mic\" is " << (listedOn(server) ? "there" : "missing")
        << " but not the default\n" << rig.app->err();
    EXPECT_EQ(rig.app->err().find("NOT installed"), std::string::npos) << rig.app->err();

    // A quit gives the default input back; the next start while the phone
    // still sends takes it again once its microphone is there.
    rig.app->stop(SIGTERM);
    ASSERT_TRUE(rig.app->wait(40).has_value());
    ASSERT_TRUE(test::waitFor([&] { return !listedOn(server); }, 30));
    rig.restartApp();
    EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60))
        << "started while the phone sends, the hold was not taken\n" << rig.app->err();
    phone->stop(SIGINT);
    phone->wait(20);
}

// `mirola --use` says what happened: "failed" with nothing to switch to,
// "ok" when "Mirola Mic" is the default input and "Mirola Camera" the
// default camera. That choice, and `mirola --mic "Mirola Mic"`, made the
// moment the app has published "Mirola Mic" after its start (a login
// script's), stays while no phone sends.
TEST_P(MicServerLife, UseSaysWhatItDidAndAChoiceStaysFromTheFirstMoment) {
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(server.addDeskMicrophone());
    AppRig rig(server.environment());
    prepare(rig);
    std::vector<std::string> env{"MIROLA_HOME=" + rig.home.string(), "HOME=" + rig.home.string(),
                                 "MIROLA_LOG_SYSLOG=0"};
    const auto more = server.environment();
    env.insert(env.end(), more.begin(), more.end());
    const std::string before = defaultInputOn(server);
    ASSERT_EQ(before, "mirola_mic");

    auto alone = command(rig, "use-alone", {"--use"}, env);
    EXPECT_EQ(alone->wait(), 1);
    EXPECT_EQ(alone->out(), "failed\n") << alone->all();
    EXPECT_EQ(defaultInputOn(server), before);

    struct Choice {
        const char* tag;
        std::vector<std::string> args;
        const char* out;
    } choices[] = {
        {"mic", {"--mic", "Mirola Mic"}, ""},
        {"use", {"--use"}, "ok\n"},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.tag);
        if (!rig.app) {
            rig.start();
        } else {
            // A quit gives the default input back; the next start is a first moment again.
            rig.app->stop(SIGTERM);
            ASSERT_TRUE(rig.app->wait(40).has_value());
            ASSERT_TRUE(test::waitFor([&] { return !listedOn(server) && defaultInputOn(server) == before; }, 30));
            rig.restartApp();
        }
        // At once: the app has said it is there and programs see it.
        ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("published for every program") != std::string::npos; },
                                  60))
            << rig.app->err();
        ASSERT_TRUE(test::waitFor([&] { return listedOn(server); }, 30));
        auto choose = command(rig, c.tag, c.args, env);
        EXPECT_EQ(choose->wait(), 0) << choose->all();
        EXPECT_EQ(choose->out(), c.out);
        EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 10));
        // Nobody gives it back while no phone sends. The app's looks that
        // the change brings come within a second; a wait well past that
        // for the undo finds none.
        EXPECT_FALSE(test::waitFor(
            [&] {
                return defaultInputOn(server) != ourMic || rig.app->err().find("giving it back") != std::string::npos;
            },
            5))
            << defaultInputOn(server) << "\n" << rig.app->err();
    }
    auto status = command(rig, "status", {"--status"}, env);
    EXPECT_NE(status->out().find("\"default_camera\": \"Mirola Camera\""), std::string::npos) << status->out();

    // `--use` remembered the microphone it took over.
    auto revert = command(rig, "revert", {"--revert"}, env);
    EXPECT_EQ(revert->out(), "ok\n") << revert->all();
    EXPECT_EQ(defaultInputOn(server), before);
}

// A monitor records what an output plays: `mirola --list` names no monitor
// among the microphones, whatever outputs the server has (PulseAudio with an
// output called "Speakers" and no microphone; PipeWire's "Dummy Output").
TEST_P(MicServerLife, ListNamesNoMonitorAmongTheMicrophones) {
    const std::string devices = "load-module module-null-sink sink_name=speakers "
                                "sink_properties=device.description=Speakers\n";
    PrivateSoundServer server(GetParam(), PrivateSoundServer::Start::now, devices);
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    AppRig rig(server.environment());
    std::vector<std::string> env{"MIROLA_HOME=" + rig.home.string(), "HOME=" + rig.home.string(),
                                 "MIROLA_LOG_SYSLOG=0"};
    const auto more = server.environment();
    env.insert(env.end(), more.begin(), more.end());
    auto list = command(rig, "list", {"--list"}, env);
    EXPECT_EQ(list->wait(), 0);
    const std::string out = list->out();
    const size_t mics = out.find("mics:\n");
    ASSERT_NE(mics, std::string::npos) << out;
    EXPECT_EQ(out.substr(mics), "mics:\n") << "a monitor listed as a microphone:\n" << out;
}

}  // namespace
