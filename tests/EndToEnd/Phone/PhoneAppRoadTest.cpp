// mirola-phone against the real app on test ports: paired beforehand with the
// code a pairing desk over the app's own trust store showed, it finds the app
// over Avahi by its pairing id, and its pictures reach "Mirola Camera" (read
// by the camera client tool from the real camera extension) while its tone
// reaches "Mirola Mic" (recorded by mirola-mic-record through the plug-in).
// On a cable, the app's bridge reaches the phone through a usbmuxd stand-in.
// With two phones sending, their picture sizes follow the program's tiles.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <iterator>
#include <filesystem>

#include <gtest/gtest.h>

#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/LocalAddress.h"
#include "CameraCore/Link/PairingDesk.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/EndToEnd/Phone/OwnNetwork.h"
#include "tests/EndToEnd/Phone/RoadChecks.h"
#include "tools/Phone/PhoneHTTP.h"
#include "tests/Support/FakeUSBMux/FakeUSBMux.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;

namespace {

// The threads that carry a phone's sound to "Mirola Mic", and what each
// bears: a hold longer than one of the recording's 0.1 s stretches.
std::vector<test::ProcessorWait::Party> soundRoad(const AppRig& rig, const ToolRun& phone) {
    return {{rig.app->pid(), "the app", 0.1, {"mirola.aud", "mirola.usb"}},
            {phone.pid(), "the phone", 0.1, {phonetool::soundThreadName}}};
}

}  // namespace

TEST(PhoneAppRoad, FoundOverAvahiPicturesReachTheCameraAndSoundTheMic) {
    AppRig rig;
    const std::string state = (rig.home / "phone.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {state}).empty());
    rig.start();

    // Found over Avahi by its pairing id, then pictures, sound and mount orders.
    ToolRun phone(rig.home, "phone",
                  {MIROLA_PHONE_PATH, "--state", state, "--find", "--find-seconds", "20", "--pictures", "pattern",
                   "--size", "1280x720", "--fps", "15", "--sound", "tone:440", "--follow-mount", "--seconds", "60", "--h264",
                   "--frame-port", std::to_string(rig.frame), "--audio-port", std::to_string(rig.mic)});
    ASSERT_TRUE(test::waitFor([&] { return phone.out().find("found: ") != std::string::npos || phone.wait(0); }, 30))
        << phone.all();
    if (phone.out().find("found: ") == std::string::npos && phone.err().find("no Avahi daemon") != std::string::npos)
        GTEST_SKIP() << "no Avahi daemon here";
    ASSERT_NE(phone.out().find("found: "), std::string::npos) << phone.all();

    EXPECT_TRUE(cameraShowsPattern(rig.home)) << "the camera never showed the phone's picture\n" << rig.app->err();
    std::string why;
    EXPECT_GE(micCarriesTone(rig.home, 440, why, soundRoad(rig, phone)), 0.8)
        << "the microphone does not carry the phone's tone " << why;
    // It asked for H.264; the app takes JPEG only.
    EXPECT_NE(phone.out().find("format: jpeg (the computer does not take H.264)"), std::string::npos) << phone.out();
    EXPECT_NE(phone.out().find("size: 1280x720"), std::string::npos) << phone.out();

    // The computer asks for the upright mount: the picture turns.
    std::ifstream in(state);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t at = text.find("\"token\": \"");
    ASSERT_NE(at, std::string::npos);
    const std::string token = text.substr(at + 10, 64);
    const auto set = phonetool::exchange("127.0.0.1", rig.command, "GET", "/mount/set?m=pu", {{"X-Mirola-Token", token}});
    ASSERT_EQ(set.status, 200) << set.error << set.body;
    EXPECT_TRUE(test::waitFor([&] { return phone.out().find("mount: pu") != std::string::npos; }, 20)) << phone.out();
    EXPECT_TRUE(test::waitFor([&] { return phone.out().find("size: 720x1280") != std::string::npos; }, 20)) << phone.out();

    phone.stop(SIGINT);
    EXPECT_EQ(phone.wait(20), 0) << phone.all();
    EXPECT_EQ(phone.all().find(token), std::string::npos);
}

// Whether the phone's "size:" lines so far end with `sizes`, in that order.
bool sentSizes(const ToolRun& phone, const std::vector<std::string>& sizes) {
    std::vector<std::string> said;
    const std::string out = phone.out();
    for (size_t at = out.find("size: "); at != std::string::npos; at = out.find("size: ", at + 1))
        said.push_back(out.substr(at + 6, out.find('\n', at) - at - 6));
    return said.size() >= sizes.size() && std::equal(sizes.rbegin(), sizes.rend(), said.rbegin());
}

// Two phones sending make a program of two cameras: the app's answers to
// their pictures carry the size hint of the tile each one fills, and each
// phone's pictures follow it. Alone, a phone gets no hint and sends its full
// size; side by side both fill half the canvas (1280); cut to the second, it
// fills the canvas (1920) and the first is on no tile (640) until the
// program shows both again.
TEST(PhoneAppRoad, PictureSizesFollowTheTilesOfTheProgram) {
    AppRig rig;
    const std::string first = (rig.home / "first.json").string(), second = (rig.home / "second.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {first, second}).empty());
    rig.start();
    auto phone = [&](const std::string& tag, const std::string& state) {
        return std::make_unique<ToolRun>(
            rig.home, tag,
            std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                     "--pictures", "pattern", "--size", "1920x1080", "--fps", "5", "--seconds", "120"});
    };
    const std::string token = tokenOf(second);
    ASSERT_EQ(token.size(), 64u);
    auto ask = [&](const std::string& path) {
        const bool act = path.rfind("/remote/do", 0) == 0;
        return phonetool::exchange("127.0.0.1", rig.command, act ? "POST" : "GET", path, {{"X-Mirola-Token", token}});
    };
    auto cameras = [&](int n) {
        return test::waitFor(
            [&] {
                const auto state = ask("/remote/state");
                return state.status == 200 && state.body.find("\"n\":" + std::to_string(n)) != std::string::npos;
            },
            40);
    };
    auto follows = [&](const ToolRun& p, const std::vector<std::string>& sizes) {
        return test::waitFor([&] { return sentSizes(p, sizes); }, 30);
    };
    // The first phone is camera 1, the second camera 2.
    auto a = phone("phone-a", first);
    ASSERT_TRUE(cameras(1)) << ask("/remote/state").body << rig.app->err();
    ASSERT_TRUE(follows(*a, {"1920x1080"})) << a->all();
    auto b = phone("phone-b", second);
    ASSERT_TRUE(cameras(2)) << ask("/remote/state").body << rig.app->err();
    EXPECT_TRUE(follows(*a, {"1920x1080", "1280x720"})) << a->all();
    EXPECT_TRUE(follows(*b, {"1280x720"})) << b->all();

    const auto cut = ask("/remote/do?act=cut&n=2");
    ASSERT_EQ(cut.status, 200) << cut.body;
    EXPECT_TRUE(follows(*a, {"1280x720", "640x360"})) << a->all() << ask("/remote/state").body;
    EXPECT_TRUE(follows(*b, {"1280x720", "1920x1080"})) << b->all();

    const auto all = ask("/remote/do?act=all");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_TRUE(follows(*a, {"640x360", "1280x720"})) << a->all();
    EXPECT_TRUE(follows(*b, {"1920x1080", "1280x720"})) << b->all();
    for (auto* p : {a.get(), b.get()}) {
        p->stop(SIGINT);
        EXPECT_EQ(p->wait(20), 0) << p->all();
    }
}

TEST(PhoneAppRoad, OnTheCableThroughUsbmuxd) {
    AppRig rig;
    const std::string mux = (rig.home / "usbmuxd.sock").string();
    mirola::testing::FakeUSBMux usbmuxd(mux);
    ASSERT_TRUE(usbmuxd.ok());
    rig.extra = {"MIROLA_USBMUXD_SOCKET=" + mux};
    rig.start();

    const uint16_t cablePort = freePort(SOCK_STREAM);
    ToolRun phone(rig.home, "phone",
                  {MIROLA_PHONE_PATH, "--state", (rig.home / "phone" / "phone.json").string(), "--cable", "--cable-port",
                   std::to_string(cablePort), "--approve-cable", "--name", "Cable Phone", "--pictures", "pattern",
                   "--size", "1280x720", "--fps", "15", "--sound", "tone:440", "--follow-mount", "--seconds", "40"});
    ASSERT_TRUE(test::waitFor([&] { return phone.out().find("cable: listening") != std::string::npos; }, 20)) << phone.all();
    usbmuxd.attach(1, cablePort);
    ASSERT_TRUE(test::waitFor([&] { return phone.out().find("cable: up with") != std::string::npos; }, 30))
        << phone.all() << rig.app->err();

    EXPECT_TRUE(cameraShowsPattern(rig.home)) << "the camera never showed the phone's picture\n" << rig.app->err();
    std::string why;
    EXPECT_GE(micCarriesTone(rig.home, 440, why, soundRoad(rig, phone)), 0.8)
        << "the microphone does not carry the phone's tone " << why;
    // The microphone's session routes pass the cable relay as it takes them.
    EXPECT_EQ(phone.err().find("refused"), std::string::npos) << phone.err();
    phone.stop(SIGINT);
    EXPECT_EQ(phone.wait(20), 0) << phone.all();
    // The computer it let in is remembered, owner-only.
    struct stat st{};
    ASSERT_EQ(::stat((rig.home / "phone" / "cable-approvals.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

#if defined(MIROLA_XVFB)
// Xvfb with one screen of `screen` (WxHxD) on a free display; `name` is the
// display's (":N") once it is up, else empty.
struct VirtualDisplay {
    VirtualDisplay(const fs::path& dir, const std::string& screen)
        : xvfb(dir, "xvfb", {MIROLA_XVFB, "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}) {
        if (test::waitFor([&] { return !xvfb.out().empty() && xvfb.out().back() == '\n'; }, 30))
            name = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
    }
    ToolRun xvfb;
    std::string name;
};
#endif

// The app's own code: its panel on a virtual display shows the pairing QR
// code; mirola-phone reads a screenshot of it as a phone's camera would,
// pairs with the code it carries and proves the address.
TEST(PhoneAppRoad, PairsWithTheCodeThePanelShows) {
#if !defined(MIROLA_XVFB)
    GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
#else
    char tmpl[] = "/tmp/mirola-phone-panel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    VirtualDisplay screen(home, "1280x800x24");
    ASSERT_FALSE(screen.name.empty()) << screen.xvfb.all();
    const std::string display = screen.name;

    const uint16_t command = freePort(SOCK_STREAM), frame = freePort(SOCK_STREAM), mic = freePort(SOCK_DGRAM);
    ToolRun app(home, "app", {MIROLA_APP_PATH},
                {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "MIROLA_HOME=" + home.string(), "HOME=" + home.string(),
                 "MIROLA_LOG_SYSLOG=0", "MIROLA_COMMAND_PORT=" + std::to_string(command),
                 "MIROLA_FRAME_PORT=" + std::to_string(frame), "MIROLA_MIC_PORT=" + std::to_string(mic)});
    ASSERT_TRUE(test::waitFor(
        [&] { return app.err().find("Mirola command server on :" + std::to_string(command)) != std::string::npos; }, 30))
        << app.err();
    // A second launch brings the panel up (there is no tray on this display).
    ASSERT_TRUE(test::waitFor([&] { return app.err().find("Mirola:") != std::string::npos; }));
    app.signal(SIGUSR1);

    const fs::path shot = home / "screen.png";
    const std::string state = (home / "phone" / "phone.json").string();
    bool paired = false;
    std::string last;
    for (int attempt = 0; attempt < 30 && !paired; ++attempt) {
        // Again each time: the setup window of the first run may have come up over the panel.
        if (attempt > 0) app.signal(SIGUSR1);
        ToolRun grab(home, "grab", {MIROLA_IMPORT, "-display", display, "-window", "root", shot.string()});
        if (grab.wait(30) != 0) continue;
        ToolRun phone(home, "phone", {MIROLA_PHONE_PATH, "--state", state, "--qr", shot.string(), "--command-port",
                                      std::to_string(command)});
        phone.wait(60);
        last = phone.all();
        paired = last.find("paired: ") != std::string::npos;
        if (!paired) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(paired) << last << app.err();
    EXPECT_NE(last.find("proved: "), std::string::npos) << last;
    app.stop();
    app.wait(40);
    screen.xvfb.stop();
    screen.xvfb.wait(10);
    fs::remove_all(home);
#endif
}

// The Vantry window's add-device tile carries the panel's invite: with the
// command port moved off the standard one, the QR code on screen names that
// port, and a third phone pairs with it as a phone's camera would read it.
TEST(PhoneAppRoad, PairsWithTheCodeTheVantryWindowShows) {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_ZBARIMG)
    GTEST_SKIP() << "Xvfb, ImageMagick's import or zbarimg is not installed";
#else
    char tmpl[] = "/tmp/mirola-phone-vantry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path screenDir = tmpl;
    VirtualDisplay screen(screenDir, "1280x1024x24");
    ASSERT_FALSE(screen.name.empty()) << screen.xvfb.all();
    const std::string display = screen.name;

    AppRig rig({"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"});
    // Not a first run: no setup window comes up over the Vantry.
    Defaults(paths::configDir() / "defaults.json").setBool("onboarded", true);
    const std::string first = (rig.home / "first.json").string(), second = (rig.home / "second.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {first, second}).empty());
    rig.start();
    ASSERT_NE(rig.command, 8793);
    // Two cameras sending start the multi-camera program, which brings the window up.
    std::vector<std::unique_ptr<ToolRun>> phones;
    for (const auto& [tag, state] : {std::pair{"phone-a", first}, std::pair{"phone-b", second}})
        phones.push_back(std::make_unique<ToolRun>(
            rig.home, tag,
            std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                     "--pictures", "pattern", "--size", "640x360", "--fps", "5", "--seconds", "120"}));

    const fs::path shot = rig.home / "screen.png";
    std::optional<HostInvite> invite;
    ASSERT_TRUE(test::waitFor(
        [&] {
            ToolRun grab(rig.home, "grab", {MIROLA_IMPORT, "-display", display, "-window", "root", shot.string()});
            if (grab.wait(30) != 0) return false;
            ToolRun reader(rig.home, "zbarimg", {MIROLA_ZBARIMG, "--raw", "-q", shot.string()});
            reader.wait(30);
            const std::string text = reader.out();
            const size_t at = text.find("mirola://");
            if (at == std::string::npos) return false;
            invite = HostInvite::parse(text.substr(at, text.find('\n', at) - at));
            return invite.has_value();
        },
        60))
        << "no QR code on screen\n" << rig.app->err();
    EXPECT_EQ(invite->port, rig.command);
    EXPECT_EQ(invite->code.size(), 6u);

    ToolRun third(rig.home, "phone-c", {MIROLA_PHONE_PATH, "--state", (rig.home / "third.json").string(), "--qr",
                                        shot.string(), "--command-port", std::to_string(rig.command)});
    ASSERT_EQ(third.wait(60), 0) << third.all() << rig.app->err();
    EXPECT_NE(third.out().find("paired: "), std::string::npos) << third.all();
    EXPECT_NE(third.out().find("proved: "), std::string::npos) << third.all();
    for (auto& p : phones) {
        p->stop(SIGINT);
        EXPECT_EQ(p->wait(20), 0) << p->all();
    }
    rig.app->stop();
    rig.app->wait(40);
    screen.xvfb.stop();
    screen.xvfb.wait(10);
    fs::remove_all(screenDir);
#endif
}

// The panel's QR code as phones on a home network meet it. In a network of
// this test's own, one Ethernet interface carries an IPv4, a unique-local
// and a link-local address, and the app's invite lists all three. A phone
// reads a screenshot of the panel and pairs from it; then phones pair through
// each address alone (a link-local one through the phone's own interface).
TEST(PhoneAppRoad, PairsFromThePanelsCodeThroughEachKindOfAddress) {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_ZBARIMG) || !defined(MIROLA_IP)
    GTEST_SKIP() << "Xvfb, ImageMagick's import, zbarimg or ip is not installed";
#else
    char tmpl[] = "/tmp/mirola-phone-kinds-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path scratch = tmpl;
    if (const std::string why = ownNetwork(scratch); !why.empty()) {
        fs::remove_all(scratch);
        if (why.rfind("no network of its own", 0) == 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    auto kindOf = [](const std::string& address) -> std::string {
        if (address.find(':') == std::string::npos) return "IPv4";
        if (address.rfind("fe80:", 0) == 0) return "link-local";
        if (address.rfind("fd", 0) == 0 || address.rfind("fc", 0) == 0) return "unique-local";
        return "other";
    };
    // The link-local address comes with the interface.
    ASSERT_TRUE(test::waitFor([&] {
        for (const auto& a : LocalAddress::interfaces(true))
            if (a.name == "eth7" && kindOf(a.address) == "link-local") return true;
        return false;
    }));

    VirtualDisplay screen(scratch, "1280x800x24");
    ASSERT_FALSE(screen.name.empty()) << screen.xvfb.all();
    AppRig rig({"DISPLAY=" + screen.name, "QT_QPA_PLATFORM=xcb"});
    // Not a first run: no setup window comes up over the panel.
    Defaults(paths::configDir() / "defaults.json").setBool("onboarded", true);
    rig.start();
    // A second launch brings the panel up (there is no tray on this display).
    rig.app->signal(SIGUSR1);

    const fs::path shot = rig.home / "screen.png";
    std::string text;
    std::optional<HostInvite> invite;
    auto readPanel = [&] {
        ToolRun grab(rig.home, "grab", {MIROLA_IMPORT, "-display", screen.name, "-window", "root", shot.string()});
        if (grab.wait(30) != 0) return false;
        ToolRun reader(rig.home, "zbarimg", {MIROLA_ZBARIMG, "--raw", "-q", shot.string()});
        reader.wait(30);
        text = reader.out();
        const size_t at = text.find("mirola://");
        if (at == std::string::npos) return false;
        text = text.substr(at, text.find('\n', at) - at);
        invite = HostInvite::parse(text);
        return invite.has_value();
    };
    ASSERT_TRUE(test::waitFor(readPanel, 60)) << "no QR code on screen\n" << rig.app->err();
    std::map<std::string, std::string> byKind;
    for (const std::string& a : invite->addresses) byKind.emplace(kindOf(a), a);
    ASSERT_EQ(byKind.size(), 3u) << text;
    ASSERT_TRUE(byKind.count("IPv4") && byKind.count("unique-local") && byKind.count("link-local")) << text;
    EXPECT_EQ(invite->port, rig.command);

    const std::string port = std::to_string(rig.command);
    ToolRun scanned(rig.home, "phone-qr", {MIROLA_PHONE_PATH, "--state", (rig.home / "qr.json").string(), "--qr",
                                           shot.string(), "--command-port", port});
    ASSERT_EQ(scanned.wait(60), 0) << scanned.all() << rig.app->err();
    EXPECT_NE(scanned.out().find("paired: "), std::string::npos) << scanned.all();
    EXPECT_NE(scanned.out().find("proved: "), std::string::npos) << scanned.all();

    for (const std::string kind : {"IPv4", "unique-local", "link-local"}) {
        // The code showing next: a pairing moves it on.
        const std::string used = invite->code;
        ASSERT_TRUE(test::waitFor([&] { return readPanel() && invite->code != used; }, 60)) << rig.app->err();
        HostInvite one = *invite;
        one.addresses = {byKind[kind]};
        ToolRun phone(rig.home, "phone-" + kind, {MIROLA_PHONE_PATH, "--state", (rig.home / (kind + ".json")).string(),
                                                  "--invite", one.url(), "--yes", "--command-port", port});
        ASSERT_EQ(phone.wait(60), 0) << kind << ": " << phone.all() << rig.app->err();
        const std::string at = kind == "link-local" ? byKind[kind] + "%eth7" : byKind[kind];
        EXPECT_NE(phone.out().find("paired: "), std::string::npos) << kind << ": " << phone.all();
        EXPECT_NE(phone.out().find("proved: " + invite->name + " at " + at), std::string::npos) << kind << ": " << phone.all();
    }
    rig.app->stop();
    rig.app->wait(40);
    screen.xvfb.stop();
    screen.xvfb.wait(10);
    fs::remove_all(scratch);
#endif
}
