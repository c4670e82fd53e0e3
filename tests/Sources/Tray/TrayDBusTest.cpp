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

namespace {
namespace fs = std::filesystem;
using mirola::test::ChildProcess;

constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";

// The tray's registry: items register here; a host is said to be there.
class Watcher final : public QDBusVirtualObject {
public:
    QStringList items;

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierHostRegistered\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == "RegisterStatusNotifierItem" && !message.arguments().isEmpty()) {
            QString item = message.arguments().first().toString();
            // An item may name itself by its path alone: then it is the sender's.
            if (item.startsWith('/')) item = message.service() + item;
            items << item;
            connection.send(message.createReply());
            return true;
        }
        if (member == "RegisterStatusNotifierHost") {
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == "org.freedesktop.DBus.Properties" && member == "Get") {
            const QString name = message.arguments().value(1).toString();
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
            return true;
        }
        if (message.interface() == "org.freedesktop.DBus.Properties" && member == "GetAll") {
            QVariantMap all;
            for (const char* name : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                all.insert(name, property(name));
            connection.send(message.createReply(all));
            return true;
        }
        return false;
    }

private:
    QVariant property(const QString& name) const {
        if (name == "RegisteredStatusNotifierItems") return items;
        if (name == "IsStatusNotifierHostRegistered") return true;
        if (name == "ProtocolVersion") return 0;
        return {};
    }
};

// One entry of a dbusmenu layout, with the label as a tray shows it.
struct Entry {
    std::string label;
    bool separator = false;
    std::string toggleType;  // "checkmark", "radio" or none
    int toggleState = -1;
    std::vector<Entry> children;
};

// The protocol's "_" marks a mnemonic and "__" is a plain underscore.
std::string shown(const QString& label) {
    std::string out;
    const std::string text = label.toStdString();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '_') {
            out += '_';
            ++i;
        }
    }
    return out;
}

Entry readEntry(const QDBusArgument& arg) {
    Entry entry;
    int id = 0;
    QVariantMap properties;
    arg.beginStructure();
    arg >> id >> properties;
    entry.label = shown(properties.value("label").toString());
    entry.separator = properties.value("type").toString() == "separator";
    entry.toggleType = properties.value("toggle-type").toString().toStdString();
    if (properties.contains("toggle-state")) entry.toggleState = properties.value("toggle-state").toInt();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        entry.children.push_back(readEntry(qvariant_cast<QDBusArgument>(child.variant())));
    }
    arg.endArray();
    arg.endStructure();
    return entry;
}

std::vector<std::string> labels(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "-" : e.label);
    return out;
}

const Entry* child(const Entry& root, std::string_view label) {
    for (const auto& e : root.children)
        if (e.label == label) return &e;
    return nullptr;
}

// Runs the test's own events (the watcher answers in them) until pred holds.
template <class Pred>
bool pumpUntil(Pred pred, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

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
        address = "unix:path=" + (home / "bus").string();
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{MIROLA_DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--address=" + address});
        xvfb = std::make_unique<ChildProcess>(
            std::vector<std::string>{MIROLA_XVFB, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            ChildProcess::Talk{});
        display = ":" + xvfb->readLine();
        ASSERT_GT(display.size(), 1u);

        static int argc = 1;
        static char* argv[] = {program_invocation_name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        // The bus takes a moment to listen.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (QDBusConnection(QStringLiteral("tray")).isConnected()) return true;
                QDBusConnection::disconnectFromBus("tray");
                return QDBusConnection::connectToBus(QString::fromStdString(address), "tray").isConnected();
            },
            20));
#endif
    }

    void TearDown() override {
        if (app) {
            ::kill(app->pid(), SIGTERM);
            app->wait();
        }
        if (watching) connection().unregisterService(watcherService);
        QDBusConnection::disconnectFromBus("tray");
        std::error_code ec;
        if (!home.empty()) fs::remove_all(home, ec);
    }

    QDBusConnection connection() const { return QDBusConnection(QStringLiteral("tray")); }

    // The tray's watcher comes onto the bus (again).
    void watch() {
        ASSERT_TRUE(connection().registerVirtualObject(watcherPath, &watcher));
        ASSERT_TRUE(connection().registerService(watcherService));
        watching = true;
    }
    void stopWatching() {
        connection().unregisterService(watcherService);
        connection().unregisterObject(watcherPath);
        watching = false;
    }

    void startApp() {
#if defined(MIROLA_XVFB) && defined(MIROLA_DBUS_DAEMON)
        using mirola::test::freePort;
        app = std::make_unique<ChildProcess>(
            std::vector<std::string>{MIROLA_APP},
            std::vector<std::string>{"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + address,
                                     "PULSE_SERVER=" + pulse.server(), "MIROLA_HOME=" + home.string(),
                                     "HOME=" + home.string(), "MIROLA_LOG_SYSLOG=0",
                                     "MIROLA_COMMAND_PORT=" + std::to_string(freePort(SOCK_STREAM)),
                                     "MIROLA_FRAME_PORT=" + std::to_string(freePort(SOCK_STREAM)),
                                     "MIROLA_MIC_PORT=" + std::to_string(freePort(SOCK_DGRAM))});
#endif
    }

    // A property of the registered item.
    QVariant itemProperty(const QString& name) {
        const QString service = watcher.items.last().section('/', 0, 0);
        QDBusMessage get =
            QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        get << QString("org.kde.StatusNotifierItem") << name;
        const QDBusMessage reply = connection().call(get, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << name.toStdString() << ": " << reply.errorMessage().toStdString();
            return {};
        }
        return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    }

    mirola::testing::PrivatePulse pulse;
    std::shared_ptr<mirola::PulseAudioSystem> sound;
    fs::path home;
    std::string address, display;
    std::unique_ptr<ChildProcess> bus, xvfb, app;
    Watcher watcher;
    bool watching = false;
};

TEST_F(TrayDBus, TheMenuIsPublishedWholeFromTheStartAndFollowsTheDevices) {
    // Names a tray's protocol would mangle if they went unescaped.
    ASSERT_TRUE(sound->loadModule("module-null-source", "source_name=desk_mic description=Desk_Microphone"));
    ASSERT_TRUE(sound->loadModule("module-null-source", "source_name=tom_mic description=\"Tom & Jerry\""));
    watch();
    startApp();
    ASSERT_TRUE(pumpUntil([&] { return !watcher.items.isEmpty(); }, 60)) << "the app never registered its status item";

    const QString service = watcher.items.first().section('/', 0, 0);
    const QString menuPath = qvariant_cast<QDBusObjectPath>(itemProperty("Menu")).path();
    ASSERT_FALSE(menuPath.isEmpty());

    auto layout = [&] {
        QDBusMessage call = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
        call << 0 << -1 << QStringList();
        const QDBusMessage reply = connection().call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return Entry{};
        return readEntry(qvariant_cast<QDBusArgument>(reply.arguments().at(1)));
    };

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
    ASSERT_TRUE(pumpUntil([&] { return !watcher.items.isEmpty(); }, 30)) << "a late watcher never got the item";

    // Its icon by name, with the symbolic sibling trays that ask for one find beside it.
    const QString name = itemProperty("IconName").toString();
    EXPECT_EQ(name, "mirola-phone");
    const fs::path theme = itemProperty("IconThemePath").toString().toStdString();
    for (const char* form : {".svg", "-symbolic.svg"})
        EXPECT_TRUE(fs::exists(theme / "hicolor" / "scalable" / "status" / (name.toStdString() + form))) << theme << form;
    EXPECT_FALSE(itemProperty("IconPixmap").isNull());

    // The tray restarts: its new watcher gets the item again.
    stopWatching();
    watcher.items.clear();
    watch();
    EXPECT_TRUE(pumpUntil([&] { return !watcher.items.isEmpty(); }, 30)) << "a restarted watcher never got the item";
}
