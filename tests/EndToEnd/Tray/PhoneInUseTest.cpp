// The phone there and in use as this desktop has it, with the real app on a
// virtual display and a private session bus on which this test is the tray,
// its camera extension, each sound server Debian 12 desktops run with a
// microphone of the user's, and a phone of the command-line tool sending
// pictures and sound through the app's real ports. What the user meets is
// read where the user meets it: the menu's switch over DBusMenu, the icon's
// name over the StatusNotifierItem, `mirola --status` from a second process,
// the sound server's default input as any program reads it; and "Connect
// automatically" follows the phone going and coming. A phone that sends only
// pictures goes with its last one.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/EndToEnd/Phone/DefaultInputOn.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/TrayHost.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;
using Kind = mirola::test::PrivateSoundServer::Kind;
using mirola::test::PrivateSoundServer;
using mirola::test::TrayEntry;
using mirola::test::TrayHost;

namespace {

constexpr std::string_view ourMic = "mirola_virtual_mic";
constexpr std::string_view deskMic = "mirola_mic";  // the user's microphone on the private server
constexpr const char* useSwitch = "Use iPhone as mic + camera";

class PhoneInUse : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_DBUS_DAEMON)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
#endif
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label() << " is not installed";
    }
    const char* label() const { return PrivateSoundServer::label(GetParam()); }

    // The command line, as the user types it beside the running app.
    std::string command(AppRig& rig, const std::string& tag, std::vector<std::string> args) {
        args.insert(args.begin(), MIROLA_APP_PATH);
        ToolRun run(rig.home, tag + std::to_string(++commands_), args, commandEnv_);
        EXPECT_TRUE(run.wait(60).has_value()) << tag;
        return run.out();
    }
    // `mirola --status` as an object; an empty one when it printed none.
    nlohmann::json status(AppRig& rig) {
        auto json = nlohmann::json::parse(command(rig, "status", {"--status"}), nullptr, false);
        return json.is_object() ? json : nlohmann::json::object();
    }
    std::unique_ptr<ToolRun> phone(AppRig& rig, const std::string& state, bool sound = true) {
        std::vector<std::string> args{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                      std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                      "--audio-port", std::to_string(rig.mic), "--pictures", "pattern", "--size",
                                      "640x360", "--fps", "10", "--seconds", "600"};
        if (sound) args.insert(args.end(), {"--sound", "tone:440"});
        return std::make_unique<ToolRun>(rig.home, "phone" + std::to_string(++phones_), args);
    }

    std::vector<std::string> commandEnv_;
    int commands_ = 0, phones_ = 0;
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, PhoneInUse, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

}  // namespace

TEST_P(PhoneInUse, TheMenuIconStatusAndAutoConnectFollowThePhone) {
#if defined(MIROLA_XVFB) && defined(MIROLA_DBUS_DAEMON)
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(server.addDeskMicrophone());

    std::vector<std::string> appEnv = server.environment();
    AppRig rig(appEnv);
    TrayHost tray(MIROLA_XVFB, MIROLA_DBUS_DAEMON, rig.home);
    ASSERT_TRUE(tray.ready());
    ASSERT_TRUE(tray.watch());
    // The app's session bus is the tray's (PipeWire's own bus is for its daemons).
    std::erase_if(rig.extra, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
    const auto desktop = tray.environment();
    rig.extra.insert(rig.extra.end(), desktop.begin(), desktop.end());
    commandEnv_ = {"MIROLA_HOME=" + rig.home.string(), "HOME=" + rig.home.string(), "MIROLA_LOG_SYSLOG=0"};
    commandEnv_.insert(commandEnv_.end(), appEnv.begin(), appEnv.end());

    const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
    fs::create_directories(plugins);
    fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
    const std::string state = (rig.home / "phone.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {state}).empty());
    rig.start();
    ASSERT_TRUE(tray.itemRegistered(60)) << "the app never registered its status item\n" << rig.app->err();

    auto menu = [&] { return tray.menu(); };
    auto entry = [&](std::string_view label) {
        const TrayEntry root = menu();
        const TrayEntry* found = mirola::test::trayChild(root, label);
        return found ? *found : TrayEntry{};
    };
    auto detected = [&] {
        const TrayEntry root = menu();
        return !root.children.empty() && root.children[0].label == "iPhone detected";
    };
    auto switchOn = [&] { return entry(useSwitch).toggleState == 1; };
    auto live = [&] { return tray.iconName() == "mirola-phone-live"; };
    // Our devices are there for every program: what a phone needs to be there.
    ASSERT_TRUE(test::waitFor(
        [&] {
            const auto s = status(rig);
            return s.value("cameras", nlohmann::json()).dump().find("Mirola Camera") != std::string::npos &&
                   s.value("mics", nlohmann::json()).dump().find(ourMic) != std::string::npos;
        },
        60))
        << command(rig, "status", {"--status"}) << rig.app->err();

    // No phone: not there, and nothing to switch on. The menu is drawn
    // from a look the app takes off its main thread, which may come after
    // the devices are listed.
    auto now = status(rig);
    EXPECT_EQ(now["iphone_camera_present"], false);
    EXPECT_EQ(now["iphone_mic_present"], false);
    EXPECT_EQ(now["active"], false);
    ASSERT_TRUE(test::waitFor(
        [&] {
            const TrayEntry root = menu();
            return !root.children.empty() && root.children[0].label == "iPhone not detected";
        },
        30))
        << "the menu: " << (menu().children.empty() ? std::string("none") : menu().children[0].label);
    EXPECT_FALSE(entry(useSwitch).enabled);
    EXPECT_EQ(entry(useSwitch).toggleState, 0);
    EXPECT_EQ(tray.iconName(), "mirola-phone");

    // A phone sends pictures and sound: there, and its switch can be turned on.
    auto sending = phone(rig, state);
    ASSERT_TRUE(test::waitFor(detected, 60))
        << "the phone: " << sending->fate() << "\n" << sending->all() << rig.app->err();
    EXPECT_TRUE(entry(useSwitch).enabled);
    now = status(rig);
    EXPECT_EQ(now["iphone_camera_present"], true) << now.dump(2);
    EXPECT_EQ(now["iphone_mic_present"], true) << now.dump(2);
    // Its sound made "Mirola Mic" the default input, but no camera is the
    // default yet: not in use.
    EXPECT_TRUE(test::waitFor([&] { return defaultInputOn(server) == ourMic; }, 30));
    EXPECT_EQ(now["active"], false);
    EXPECT_FALSE(switchOn());

    // The user takes the desk microphone back; the switch does what `--use` does.
    command(rig, "mic", {"--mic", std::string(deskMic)});
    ASSERT_TRUE(test::waitFor([&] { return defaultInputOn(server) == deskMic; }, 10));
    ASSERT_TRUE(tray.click(useSwitch));
    EXPECT_TRUE(test::waitFor([&] { return switchOn() && live(); }, 30)) << tray.iconName();
    EXPECT_EQ(defaultInputOn(server), ourMic);
    now = status(rig);
    EXPECT_EQ(now["active"], true) << now.dump(2);
    EXPECT_EQ(now["default_camera"], "Mirola Camera");
    EXPECT_EQ(now["default_mic"], "Mirola Mic");

    // Off gives back what `--revert` gives back.
    ASSERT_TRUE(tray.click(useSwitch));
    EXPECT_TRUE(test::waitFor([&] { return !switchOn() && !live(); }, 30)) << tray.iconName();
    EXPECT_EQ(defaultInputOn(server), deskMic);
    EXPECT_EQ(status(rig)["active"], false);

    // Connect automatically, with the phone in use: its going gives the
    // user's microphone back once the hub too would let it go...
    ASSERT_TRUE(tray.click("Connect automatically"));
    ASSERT_TRUE(test::waitFor([&] { return entry("Connect automatically").toggleState == 1; }, 10));
    ASSERT_TRUE(tray.click(useSwitch));
    ASSERT_TRUE(test::waitFor([&] { return switchOn() && defaultInputOn(server) == ourMic; }, 30));
    sending->stop(SIGINT);
    sending->wait(20);
    EXPECT_TRUE(test::waitFor([&] { return !detected() && defaultInputOn(server) == deskMic; }, 60))
        << defaultInputOn(server) << "\n" << rig.app->err();
    now = status(rig);
    EXPECT_EQ(now["iphone_camera_present"], false) << now.dump(2);
    EXPECT_EQ(now["iphone_mic_present"], false) << now.dump(2);
    // The icon follows at the app's next look at the devices.
    EXPECT_TRUE(test::waitFor([&] { return !live(); }, 30)) << tray.iconName();

    // ...and its coming makes its devices the defaults again: the camera too,
    // which the user had moved meanwhile.
    command(rig, "camera", {"--camera", "Mirola Portrait"});
    ASSERT_EQ(status(rig)["default_camera"], "Mirola Portrait");
    sending = phone(rig, state);
    EXPECT_TRUE(test::waitFor([&] { return detected() && switchOn() && live(); }, 60))
        << "the phone: " << sending->fate() << "\n" << sending->all() << rig.app->err();
    now = status(rig);
    EXPECT_EQ(now["active"], true) << now.dump(2);
    EXPECT_EQ(now["default_camera"], "Mirola Camera");
    EXPECT_EQ(defaultInputOn(server), ourMic);
    // Auto-connect and the hub's own hold agree: nothing moves the default
    // input back and forth while the phone sends. The app's looks come on
    // ticks of a few seconds; a wait well past them finds no move.
    EXPECT_FALSE(test::waitFor([&] { return defaultInputOn(server) != ourMic; }, 8)) << rig.app->err();
    EXPECT_EQ(rig.app->err().find("phone busy"), std::string::npos) << rig.app->err();
    sending->stop(SIGINT);
    sending->wait(20);
    // The app goes before the tray's bus and display do.
    rig.app->stop(SIGTERM);
    rig.app->wait(40);
#endif
}

// A phone that sends only pictures is there while they come and gone, for
// `mirola --status` beside the app too, once the camera's streaming window
// after its last one ran out (2 s), told by the app as it runs out rather
// than at its next look. How long that took here is kept with the result.
TEST_P(PhoneInUse, APhoneSendingOnlyPicturesIsGoneWithItsLastPicture) {
    PrivateSoundServer server(GetParam());
    if (!server.answers()) GTEST_SKIP() << label() << " cannot start here";
    std::vector<std::string> appEnv = server.environment();
    AppRig rig(appEnv);
    commandEnv_ = {"MIROLA_HOME=" + rig.home.string(), "HOME=" + rig.home.string(), "MIROLA_LOG_SYSLOG=0"};
    commandEnv_.insert(commandEnv_.end(), appEnv.begin(), appEnv.end());
    const std::string state = (rig.home / "phone.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {state}).empty());
    rig.start();
    const fs::path defaults = paths::configDir() / "defaults.json";
    auto told = [&] { return Defaults(defaults).boolean("phoneSending").value_or(false); };
    auto cameraThere = [&] { return status(rig).value("iphone_camera_present", false); };
    ASSERT_TRUE(test::waitFor(
        [&] { return status(rig).value("cameras", nlohmann::json()).dump().find("Mirola Camera") != std::string::npos; },
        60))
        << rig.app->err();

    auto sending = phone(rig, state, false);
    ASSERT_TRUE(test::waitFor([&] { return told() && cameraThere(); }, 60)) << sending->all() << rig.app->err();
    EXPECT_FALSE(status(rig).value("iphone_mic_present", true)) << "no sound, no microphone";
    // Its last picture went before it ended.
    sending->stop(SIGINT);
    ASSERT_TRUE(sending->wait(20));
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitFor([&] { return !told(); }, 30)) << rig.app->err();
    RecordProperty("goneSecondsAfterItsEnd",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count()));
    EXPECT_FALSE(cameraThere());
    rig.app->stop(SIGTERM);
    rig.app->wait(40);
}
