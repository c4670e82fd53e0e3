// "Mirola Mic" and the default input through a desktop's day, with the real
// app, a phone of the command-line tool and each sound server Debian 12
// desktops run: the server starting after the app, restarting under it, the
// app starting again while the phone sends, `mirola --use` and `--list`.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/LinkManager.h"
#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/PipeWire/PipeWireAudioSource.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/Support/ChildProcess.h"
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
    // The command line, as the user types it beside the running app.
    std::unique_ptr<ToolRun> command(AppRig& rig, const std::string& tag, std::vector<std::string> args,
                                     const std::vector<std::string>& env) {
        args.insert(args.begin(), MIROLA_APP_PATH);
        auto run = std::make_unique<ToolRun>(rig.home, tag, args, env);
        EXPECT_TRUE(run->wait(60).has_value());
        return run;
    }
};

// The plug-in where the app looks for it, and a phone paired beforehand;
// the phone's state file.
std::string prepare(AppRig& rig) {
    const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
    fs::create_directories(plugins);
    fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
    const std::string state = (rig.home / "phone.json").string();
    EXPECT_FALSE(pairBeforehand(rig.home, {state}).empty());
    return state;
}

// That phone sending a tone for minutes.
std::unique_ptr<ToolRun> sendSound(AppRig& rig, const std::string& state) {
    return std::make_unique<ToolRun>(
        rig.home, "phone",
        std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                 std::to_string(rig.command), "--audio-port", std::to_string(rig.mic), "--sound",
                                 "tone:440", "--seconds", "300"});
}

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

// A day of calls, on each server: the server restarted while a phone sends,
// then held up 5 s as a phone starts (PipeWire's session manager; PulseAudio
// itself, which has none), the user choosing another microphone during a
// call, "Mirola Mic" published anew after that choice, the menu's switch
// (`mirola --revert`, `mirola --use`) turned off and on during a call. The
// default input is read by a new client each time, as any program reads it.
// While a phone sends, "Mirola Mic" is the default unless the user chose
// another, and nothing takes that choice back; once the phone has gone
// (10 s after its last sound) the microphone from before is back, however
// "Mirola Mic" became the default, and `mirola --status` says so. A stop
// of the sound server is no stop of the app's.
TEST_P(MicServerLife, TheUsersChoiceAndTheMicrophoneFromBeforeThroughADayOfCalls) {
    const bool pipewire = GetParam() == Kind::pipewire;
    constexpr const char* deskMic = "mirola_mic";
    constexpr const char* usbMic = "mirola_usb_mic";
    PrivateSoundServer server(GetParam(), PrivateSoundServer::Start::now,
                              std::string(::mirola::testing::PrivatePulse::standardDevices) +
                                  "load-module module-null-source source_name=mirola_usb_mic description=UsbMic\n");
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(server.addDeskMicrophone());
    // PipeWire's second microphone: a node of this process, as a card's is the daemon's.
    std::unique_ptr<PipeWireAudioSource> usb;
    if (pipewire) {
        PipeWireAudioSource::Options options;
        options.name = usbMic;
        options.description = "UsbMic";
        options.remote = server.pipewireRemote();
        std::string why;
        usb = PipeWireAudioSource::create(
            options, nullptr, [](float* out, uint32_t frames) { std::fill(out, out + frames * 2, 0.0f); }, &why);
        ASSERT_TRUE(usb) << why;
    }
    AppRig rig(server.environment());
    const std::string state = prepare(rig);
    std::vector<std::string> env{"MIROLA_HOME=" + rig.home.string(), "HOME=" + rig.home.string(),
                                 "MIROLA_LOG_SYSLOG=0"};
    const auto more = server.environment();
    env.insert(env.end(), more.begin(), more.end());
    rig.start();
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("published for every program") != std::string::npos; }, 60))
        << rig.app->err();
    auto choose = [&](const char* uid) {
        test::ChildProcess pactl({"/usr/bin/pactl", "set-default-source", uid}, server.environment());
        ASSERT_EQ(pactl.wait(), 0);
        ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == uid; }, 30)) << defaultInputOn(server);
    };
    // Nothing moves the default off `uid` within a while: the app's looks
    // come every second, a wait well past them finds no undo.
    auto stays = [&](const char* uid, double seconds) {
        return !test::waitFor([&] { return defaultInputOn(server) != uid; }, seconds);
    };
    const double gone = CallRouting::giveBackAfter + LinkManager::tickInterval + 10;
    // A phone that has sent is gone 10 s after its last sound, as the app
    // tells it.
    auto goes = [&](std::unique_ptr<ToolRun>& phone) {
        phone->stop(SIGINT);
        phone->wait(20);
        phone.reset();
        ASSERT_TRUE(test::waitFor(
            [&] {
                return command(rig, "status", {"--status"}, env)->out().find("\"iphone_mic_present\": false") !=
                       std::string::npos;
            },
            gone));
    };

    // The whole server restarted while a phone sends.
    auto phone = sendSound(rig, state);
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60)) << rig.app->err();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60))
        << "after the restart\n" << rig.app->err();
    goes(phone);
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == deskMic; }, gone)) << rig.app->err();

    // Held up 5 s as a phone starts: the hold is taken once the server goes
    // on, and said when the server has it.
    size_t from = rig.app->err().size();
    {
        const pid_t held = pipewire ? server.sessionManagerPid() : server.pulsePid();
        ASSERT_EQ(::kill(held, SIGSTOP), 0);
        phone = sendSound(rig, state);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the stand-still itself is the point
        ASSERT_EQ(::kill(held, SIGCONT), 0);
    }
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60)) << rig.app->err().substr(from);
    EXPECT_TRUE(test::waitFor(
        [&] { return rig.app->err().find("Orvanex audio: default input → Mirola Mic", from) != std::string::npos; }, 30))
        << rig.app->err().substr(from);
    EXPECT_EQ(rig.app->err().find("the app stood still", from), std::string::npos) << rig.app->err().substr(from);

    // The user's choice during the call stands, also once "Mirola Mic" is
    // published anew (its plug-in taken away and put back).
    choose(usbMic);
    EXPECT_TRUE(stays(usbMic, 5)) << rig.app->err().substr(from);
    const fs::path bundle = rig.home / "data" / "Plug-Ins" / "HAL" / "MirolaMic.driver";
    from = rig.app->err().size();
    fs::remove_all(bundle);
    ASSERT_TRUE(test::waitFor([&] { return !listedOn(server); }, 30)) << rig.app->err().substr(from);
    fs::copy(MIROLA_MIC_BUNDLE_PATH, bundle, fs::copy_options::recursive);
    ASSERT_TRUE(test::waitFor([&] { return listedOn(server); }, 30)) << rig.app->err().substr(from);
    EXPECT_TRUE(stays(usbMic, 5)) << rig.app->err().substr(from);
    // ...and after the phone has gone.
    goes(phone);
    EXPECT_TRUE(stays(usbMic, gone)) << rig.app->err().substr(from);
    EXPECT_EQ(rig.app->err().find("default input back on", from), std::string::npos) << rig.app->err().substr(from);
    choose(deskMic);

    // The switch turned off and on during a call: once the phone has gone,
    // the microphone from before is back, and the switch says so.
    phone = sendSound(rig, state);
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60)) << rig.app->err();
    auto off = command(rig, "revert", {"--revert"}, env);
    EXPECT_EQ(off->out(), "ok\n") << off->all();
    EXPECT_EQ(defaultInputOn(server), deskMic);
    auto on = command(rig, "use", {"--use"}, env);
    EXPECT_EQ(on->out(), "ok\n") << on->all();
    EXPECT_EQ(defaultInputOn(server), ourMic);
    goes(phone);
    EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == deskMic; }, gone)) << rig.app->err();
    auto status = command(rig, "status", {"--status"}, env);
    EXPECT_NE(status->out().find("\"active\": false"), std::string::npos) << status->out();
    EXPECT_NE(status->out().find("\"iphone_mic_present\": false"), std::string::npos) << status->out();
}

// A phone's time runs out while the sound server's default input cannot be
// read: on PipeWire its session manager is away (stopped, as a restart of
// it does; PipeWire's PulseAudio server then names "@DEFAULT_SOURCE@", no
// input), on PulseAudio the server itself stands still. That moment decides
// nothing: "Mirola Mic" and the microphone from before stay remembered, and
// the microphone from before is the default again once the server can be
// read.
TEST_P(MicServerLife, TheMicrophoneFromBeforeComesBackOnceTheServerCanBeReadAgain) {
    const bool pipewire = GetParam() == Kind::pipewire;
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(server.addDeskMicrophone());
    AppRig rig(server.environment());
    const std::string state = prepare(rig);
    rig.start();
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("published for every program") != std::string::npos; }, 60))
        << rig.app->err();
    auto phone = sendSound(rig, state);
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60)) << rig.app->err();
    // The session manager keeps the hold as the default it makes again when
    // it comes back (it saves a choice a moment after it is made).
    if (pipewire) {
        ASSERT_TRUE(test::waitFor([&] { return server.storedDefaultSource() == ourMic; }, 30));
    }
    phone->stop(SIGINT);
    phone->wait(20);
    const size_t from = rig.app->err().size();
    if (pipewire) {
        ASSERT_TRUE(server.stopSessionManager());
        EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server).empty(); }, 30))
            << "with its session manager away, the server still names " << defaultInputOn(server);
    } else {
        ASSERT_EQ(::kill(server.pulsePid(), SIGSTOP), 0);
    }
    // The phone's time ran out: the give-back came and could not decide.
    const bool tried = test::waitFor(
        [&] {
            const std::string err = rig.app->err();
            return err.find("default input cannot be read now", from) != std::string::npos ||
                   err.find("did not take DeskMicrophone back", from) != std::string::npos;
        },
        90);
    if (pipewire) {
        ASSERT_TRUE(server.startSessionManager());
    } else {
        ASSERT_EQ(::kill(server.pulsePid(), SIGCONT), 0);
    }
    ASSERT_TRUE(tried) << rig.app->err().substr(from);
    EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == "mirola_mic"; }, 60))
        << "still " << defaultInputOn(server) << "\n" << rig.app->err().substr(from);
    // Nothing is owed back any more.
    EXPECT_TRUE(test::waitFor(
        [&] { return !Defaults(rig.home / "config" / "defaults.json").contains("defaultMicHeld"); }, 30));
    // On PipeWire the session manager makes ours the default again as it
    // comes back, as it kept it, and the app gives it back as it was owed;
    // on a busy machine it may as well pick the desk microphone itself
    // (PipeWire's PulseAudio server meanwhile names a default of its own
    // pick, so which one it made cannot be told from here). Either way the
    // desk microphone is the default above and nothing is owed.
}

// The app's word, since `from`, that the sound server made the desk
// microphone the default by itself while a phone sends and that it asked
// for "Mirola Mic" over it: while the hold stood, while it was asked anew,
// or as it took the hold again.
bool askedOverDeskMic(const std::string& err, size_t from) {
    return err.find("the sound server made DeskMicrophone the default input on its own", from) != std::string::npos ||
           err.find("but its default input is DeskMicrophone; asking again", from) != std::string::npos ||
           err.find("in place of DeskMicrophone", from) != std::string::npos;
}

// On PipeWire, what its session manager puts back by itself while a phone
// sends is no user's choice: its stored default another microphone (the
// user's from before the call), the whole of PipeWire restarted during the
// call or the session manager alone, makes that microphone the default as
// it appears, and the hold is asked for over it again. Only a user's choice
// would stand.
TEST(MicServerLifeOnPipeWire, WhatTheSessionManagerPutsBackByItselfDuringACallIsNoChoice) {
    if (!PrivateSoundServer::installed(Kind::pipewire)) GTEST_SKIP() << "PipeWire is not installed";
    const struct {
        const char* what;
        bool wholeServer;
    } cases[] = {{"the whole of PipeWire restarted", true}, {"the session manager restarted", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateSoundServer server(Kind::pipewire);
        if (!server.answers()) GTEST_SKIP() << "PipeWire cannot start here";
        ASSERT_TRUE(server.addDeskMicrophone());
        AppRig rig(server.environment());
        const std::string state = prepare(rig);
        rig.start();
        auto phone = sendSound(rig, state);
        ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 60)) << rig.app->err();
        const size_t from = rig.app->err().size();
        if (c.wholeServer) {
            // The desk microphone comes back after the hold is taken again,
            // as a device the session manager finds late.
            server.unplugDeskMicrophone();
            ASSERT_TRUE(server.restart("mirola_mic"));
            ASSERT_TRUE(test::waitFor(
                [&] {
                    return rig.app->err().find("default input → Mirola Mic", from) != std::string::npos &&
                           defaultInputOn(server) == ourMic;
                },
                60))
                << rig.app->err().substr(from);
            ASSERT_TRUE(server.plugDeskMicrophone());
        } else {
            ASSERT_TRUE(server.stopSessionManager());
            server.storeDefaultSource("mirola_mic");
            ASSERT_TRUE(server.startSessionManager());
            // It makes the desk microphone the default as it starts, which
            // the app sees and asks for "Mirola Mic" again: while the hold
            // stands, or while it is asked anew (the session manager's
            // restart may take the app's connection with it).
            EXPECT_TRUE(test::waitFor([&] { return askedOverDeskMic(rig.app->err(), from); }, 60))
                << rig.app->err().substr(from);
        }
        // The phone still sends: "Mirola Mic" is the default, and stays so
        // once the session manager keeps it as the default a user chose
        // (the app's ask is one). Until then it may still put back what it
        // kept: the desk microphone just plugged is made the default as the
        // session manager comes to it, which may be after "Mirola Mic" was
        // read as the default here, and the app asks over it, saying so.
        std::string seen;
        EXPECT_TRUE(test::waitFor(
            [&] {
                const std::string now = defaultInputOn(server);
                if (now != ourMic && !now.empty()) seen = now;
                return now == ourMic && server.storedDefaultSource() == ourMic;
            },
            60))
            << defaultInputOn(server) << ", kept " << server.storedDefaultSource() << "\n"
            << rig.app->err().substr(from);
        if (seen == "mirola_mic") {
            EXPECT_TRUE(askedOverDeskMic(rig.app->err(), from))
                << "the desk microphone was the default for a while, and the app took it back unsaid\n"
                << rig.app->err().substr(from);
        }
        EXPECT_FALSE(test::waitFor([&] { return defaultInputOn(server) != ourMic; }, 5))
            << defaultInputOn(server) << "\n" << rig.app->err().substr(from);
        EXPECT_EQ(rig.app->err().find("that choice stands", from), std::string::npos) << rig.app->err().substr(from);
        phone->stop(SIGINT);
        phone->wait(20);
    }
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
