// The real app's status item as a tray host on a desktop meets it: mirola
// runs on a virtual display (Xvfb) with a private session bus and a private
// PulseAudio. This test is the tray: it answers as the StatusNotifierWatcher
// (the registry a tray keeps), and once the app's StatusNotifierItem has
// registered it reads the item's menu object (com.canonical.dbusmenu) at
// once, without asking the app to get it ready, as trays do. A watcher that
// comes after the app, or comes back, gets the item too.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/TrayHost.h"

namespace {
namespace fs = std::filesystem;
using mirola::test::ChildProcess;
using mirola::test::TrayEntry;
using mirola::test::TrayHost;
using mirola::test::pumpUntil;
using Entry = TrayEntry;

std::vector<std::string> labels(const std::vector<Entry>& entries) { return mirola::test::trayLabels(entries); }
const Entry* child(const Entry& root, std::string_view label) { return mirola::test::trayChild(root, label); }

}  // namespace

// A private session bus, display and sound server with the real app on them;
// the test is the tray.
class TrayDBus : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_DBUS_DAEMON)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
#else
        sound = pulse.connect();
        if (!sound) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.why();
        char tmpl[] = "/tmp/mirola-tray-dbus-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home = tmpl;
        tray = std::make_unique<TrayHost>(MIROLA_XVFB, MIROLA_DBUS_DAEMON, home);
        ASSERT_TRUE(tray->ready());
#endif
    }

    void TearDown() override {
        if (app) {
            ::kill(app->pid(), SIGTERM);
            app->wait();
        }
        tray.reset();
        std::error_code ec;
        if (!home.empty()) fs::remove_all(home, ec);
    }

    QDBusConnection connection() const { return tray->connection(); }
    void watch() { ASSERT_TRUE(tray->watch()); }
    void stopWatching() { tray->stopWatching(); }

    void startApp() {
        using mirola::test::freePort;
        std::vector<std::string> env = tray->environment();
        env.insert(env.end(), {"PULSE_SERVER=" + pulse.server(), "MIROLA_HOME=" + home.string(), "HOME=" + home.string(),
                               "MIROLA_LOG_SYSLOG=0", "MIROLA_COMMAND_PORT=" + std::to_string(freePort(SOCK_STREAM)),
                               "MIROLA_FRAME_PORT=" + std::to_string(freePort(SOCK_STREAM)),
                               "MIROLA_MIC_PORT=" + std::to_string(freePort(SOCK_DGRAM))});
        app = std::make_unique<ChildProcess>(std::vector<std::string>{MIROLA_APP}, env);
    }

    // A property of the registered item.
    QVariant itemProperty(const QString& name) {
        const QVariant value = tray->itemProperty(name);
        if (!value.isValid()) ADD_FAILURE() << name.toStdString() << " did not answer";
        return value;
    }

    mirola::testing::PrivatePulse pulse;
    std::shared_ptr<mirola::PulseAudioSystem> sound;
    fs::path home;
    std::unique_ptr<TrayHost> tray;
    std::unique_ptr<ChildProcess> app;
};

TEST_F(TrayDBus, TheMenuIsPublishedWholeFromTheStartAndFollowsTheDevices) {
    // Names a tray's protocol would mangle if they went unescaped.
    ASSERT_TRUE(sound->loadModule("module-null-source", "source_name=desk_mic description=Desk_Microphone"));
    ASSERT_TRUE(sound->loadModule("module-null-source", "source_name=tom_mic description=\"Tom & Jerry\""));
    watch();
    startApp();
    ASSERT_TRUE(tray->itemRegistered(60)) << "the app never registered its status item";
    ASSERT_FALSE(qvariant_cast<QDBusObjectPath>(itemProperty("Menu")).path().isEmpty());
    auto layout = [&] { return tray->menu(); };

    // Right after start, without AboutToShow: every item is there.
    const Entry root = layout();
    const std::vector<std::string> top = labels(root.children);
    ASSERT_EQ(top.size(), 19u) << ::testing::PrintToString(top);
    const std::vector<std::string> fixed{"iPhone not detected", "-", "Use iPhone as mic + camera", "Restore previous devices", "-",
                                         "Full camera window\u2026", "Mic level meter\u2026", "Sound settings\u2026", "-",
                                         "Default microphone", "Audio driver", "Camera extension", "-",
                                         "Connect automatically", "Launch at login", "-", "Quit Mirola"};
    std::vector<std::string> withoutDeviceLines = top;
    withoutDeviceLines.erase(withoutDeviceLines.begin() + 1, withoutDeviceLines.begin() + 3);
    EXPECT_EQ(withoutDeviceLines, fixed);
    EXPECT_TRUE(top[1].starts_with("  Camera \u00b7 ")) << top[1];
    EXPECT_TRUE(top[2].starts_with("  Mic \u00b7 ")) << top[2];
    const Entry* mics = child(root, "Default microphone");
    ASSERT_NE(mics, nullptr);
    const auto names = labels(mics->children);
    EXPECT_NE(std::find(names.begin(), names.end(), "Desk_Microphone"), names.end()) << ::testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "Tom & Jerry"), names.end()) << ::testing::PrintToString(names);
    // A tray draws and reads every switch with its state, on or off; the
    // microphones are radio items; a command is neither.
    for (const char* name : {"Use iPhone as mic + camera", "Connect automatically", "Launch at login"}) {
        const Entry* toggle = child(root, name);
        ASSERT_NE(toggle, nullptr) << name;
        EXPECT_EQ(toggle->toggleType, "checkmark") << name;
        EXPECT_TRUE(toggle->toggleState == 0 || toggle->toggleState == 1) << name;
    }
    EXPECT_EQ(child(root, "Launch at login")->toggleState, 0) << "a fresh home does not launch at login";
    for (const Entry& mic : mics->children) EXPECT_EQ(mic.toggleType, "radio") << mic.label;
    EXPECT_EQ(child(root, "Quit Mirola")->toggleType, "");
    const Entry* driver = child(root, "Audio driver");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(labels(driver->children).size(), 4u);
    const Entry* camera = child(root, "Camera extension");
    ASSERT_NE(camera, nullptr);
    ASSERT_GE(camera->children.size(), 5u);
    EXPECT_TRUE(camera->children[0].label.starts_with("Status: ")) << camera->children[0].label;

    // Kept current: a microphone plugged in shows without the menu opening.
    ASSERT_TRUE(sound->loadModule("module-null-source", "source_name=usb_mic description=USB_Headset"));
    EXPECT_TRUE(pumpUntil(
        [&] {
            const Entry now = layout();
            const Entry* list = child(now, "Default microphone");
            if (!list) return false;
            const auto n = labels(list->children);
            return std::find(n.begin(), n.end(), "USB_Headset") != n.end();
        },
        30))
        << "the plugged-in microphone never reached the published menu";
}

// A tray that starts after the app, and one that restarts: the item is
// registered with the watcher each time one appears, its icon one of the
// app's own theme (with a symbolic sibling trays tint) and pictures for the rest.
TEST_F(TrayDBus, AWatcherThatComesLaterOrAgainGetsTheItem) {
    startApp();
    // Up and published, with no tray to tell.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const QStringList names = connection().interface()->registeredServiceNames().value();
            return std::any_of(names.begin(), names.end(),
                               [](const QString& n) { return n.startsWith("org.kde.StatusNotifierItem-"); });
        },
        60))
        << "the app never published its status item";
    watch();
    ASSERT_TRUE(tray->itemRegistered(30)) << "a late watcher never got the item";

    // Its icon by name, with the symbolic sibling trays that ask for one find beside it.
    const QString name = itemProperty("IconName").toString();
    EXPECT_EQ(name, "mirola-phone");
    const fs::path theme = itemProperty("IconThemePath").toString().toStdString();
    for (const char* form : {".svg", "-symbolic.svg"})
        EXPECT_TRUE(fs::exists(theme / "hicolor" / "scalable" / "status" / (name.toStdString() + form))) << theme << form;
    EXPECT_FALSE(itemProperty("IconPixmap").isNull());

    // The tray restarts: its new watcher gets the item again.
    stopWatching();
    tray->watcher().items.clear();
    watch();
    EXPECT_TRUE(tray->itemRegistered(30)) << "a restarted watcher never got the item";
}
