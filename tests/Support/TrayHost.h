#pragma once
// A desktop's tray as the real app meets it, for tests: a virtual display
// (Xvfb) and a private session bus on which the test is the tray. It answers
// as the StatusNotifierWatcher (the registry a tray keeps), reads a
// registered item's properties (its icon name, its menu object) and its
// menu over com.canonical.dbusmenu as trays do, at once and without asking
// the app to get it ready, and clicks menu entries as a user's click does.
// Needs a QCoreApplication, made here when there is none.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

#include "tests/Support/ChildProcess.h"

namespace mirola::test {

inline constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
inline constexpr const char* watcherPath = "/StatusNotifierWatcher";

// The tray's registry: items register here; a host is said to be there.
class TrayWatcher final : public QDBusVirtualObject {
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
struct TrayEntry {
    int id = 0;
    std::string label;
    bool separator = false;
    bool enabled = true;
    std::string toggleType;  // "checkmark", "radio" or none
    int toggleState = -1;
    std::vector<TrayEntry> children;
};

// The protocol's "_" marks a mnemonic and "__" is a plain underscore.
inline std::string shownLabel(const QString& label) {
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

inline TrayEntry readTrayEntry(const QDBusArgument& arg) {
    TrayEntry entry;
    QVariantMap properties;
    arg.beginStructure();
    arg >> entry.id >> properties;
    entry.label = shownLabel(properties.value("label").toString());
    entry.separator = properties.value("type").toString() == "separator";
    entry.enabled = !properties.contains("enabled") || properties.value("enabled").toBool();
    entry.toggleType = properties.value("toggle-type").toString().toStdString();
    if (properties.contains("toggle-state")) entry.toggleState = properties.value("toggle-state").toInt();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        entry.children.push_back(readTrayEntry(qvariant_cast<QDBusArgument>(child.variant())));
    }
    arg.endArray();
    arg.endStructure();
    return entry;
}

inline std::vector<std::string> trayLabels(const std::vector<TrayEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "-" : e.label);
    return out;
}

inline const TrayEntry* trayChild(const TrayEntry& root, std::string_view label) {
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

// The display and the session bus, and the tray on that bus.
class TrayHost {
public:
    // The bus's socket and what the display writes go into folder.
    TrayHost(const std::string& xvfb, const std::string& dbusDaemon, const std::filesystem::path& folder)
        : address_("unix:path=" + (folder / "bus").string()) {
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{dbusDaemon, "--session", "--nofork", "--nopidfile", "--address=" + address_});
        xvfb_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            ChildProcess::Talk{});
        display_ = ":" + xvfb_->readLine();
        static int argc = 1;
        static char* argv[] = {program_invocation_name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        // The bus takes a moment to listen.
        connected_ = pumpUntil(
            [&] {
                if (QDBusConnection(name()).isConnected()) return true;
                QDBusConnection::disconnectFromBus(name());
                return QDBusConnection::connectToBus(QString::fromStdString(address_), name()).isConnected();
            },
            20);
    }
    ~TrayHost() {
        if (watching_) stopWatching();
        QDBusConnection::disconnectFromBus(name());
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool ready() const { return connected_ && display_.size() > 1; }
    const std::string& display() const { return display_; }
    const std::string& address() const { return address_; }
    // What a program of this desktop is started with.
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + address_};
    }
    QDBusConnection connection() const { return QDBusConnection(name()); }
    TrayWatcher& watcher() { return watcher_; }

    // The tray's watcher comes onto the bus (again), or goes.
    bool watch() {
        watching_ = connection().registerVirtualObject(watcherPath, &watcher_) &&
                    connection().registerService(watcherService);
        return watching_;
    }
    void stopWatching() {
        connection().unregisterService(watcherService);
        connection().unregisterObject(watcherPath);
        watching_ = false;
    }
    bool itemRegistered(double seconds) {
        return pumpUntil([&] { return !watcher_.items.isEmpty(); }, seconds);
    }

    // A property of the last registered item; invalid when it does not answer.
    QVariant itemProperty(const QString& property) {
        if (watcher_.items.isEmpty()) return {};
        QDBusMessage get =
            QDBusMessage::createMethodCall(service(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        get << QString("org.kde.StatusNotifierItem") << property;
        const QDBusMessage reply = connection().call(get, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    }
    std::string iconName() { return itemProperty("IconName").toString().toStdString(); }

    // The item's whole menu as a tray reads it; an empty root when it does not answer.
    TrayEntry menu() {
        QDBusMessage call = QDBusMessage::createMethodCall(service(), menuPath(), "com.canonical.dbusmenu", "GetLayout");
        call << 0 << -1 << QStringList();
        const QDBusMessage reply = connection().call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return TrayEntry{};
        return readTrayEntry(qvariant_cast<QDBusArgument>(reply.arguments().at(1)));
    }
    // A user's click on the entry: the events a tray sends for it.
    bool click(int id) {
        QDBusMessage event = QDBusMessage::createMethodCall(service(), menuPath(), "com.canonical.dbusmenu", "Event");
        event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << uint(0);
        return connection().call(event, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }
    bool click(std::string_view label) {
        const TrayEntry root = menu();
        const TrayEntry* entry = trayChild(root, label);
        return entry && click(entry->id);
    }

private:
    static QString name() { return QStringLiteral("tray"); }
    QString service() const { return watcher_.items.last().section('/', 0, 0); }
    QString menuPath() {
        if (menuPath_.isEmpty()) menuPath_ = qvariant_cast<QDBusObjectPath>(itemProperty("Menu")).path();
        return menuPath_;
    }

    std::string address_, display_;
    std::unique_ptr<ChildProcess> bus_, xvfb_;
    TrayWatcher watcher_;
    QString menuPath_;
    bool connected_ = false;
    bool watching_ = false;
};

}  // namespace mirola::test
