/*
 * Puts a tray icon on the session bus as a StatusNotifierItem, with its menu as a second object on
 * the same connection. create() builds the item and publish() then connects, registers both
 * objects, claims a service name and only then looks for the tray's watcher, which is told that
 * name. A service watch repeats the registration whenever a watcher takes the bus name later.
 * setIcon() and setToolTip() store new values in the Item and send a signal, and a tray reads the
 * values back through property requests. Clicks come in as method calls and go out through the
 * handlers.
 */
#include "Sources/Tray/StatusNotifier.h"

#include <unistd.h>

#include <atomic>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QtEndian>

#include "Platform/Log/Log.h"

namespace mirola {

// The order of the fields is the wire format (iiay) that introspect() declares for the pictures;
// the reader below must take them in the same order.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusIconPicture& picture) {
    arg.beginStructure();
    arg << picture.width << picture.height << picture.argb;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusIconPicture& picture) {
    arg.beginStructure();
    arg >> picture.width >> picture.height >> picture.argb;
    arg.endStructure();
    return arg;
}

// Gives (sa(iiay)ss), the type introspect() declares for ToolTip; the nested pictures go through
// the operator above.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusToolTip& tip) {
    arg.beginStructure();
    arg << tip.iconName << tip.pictures << tip.title << tip.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusToolTip& tip) {
    arg.beginStructure();
    arg >> tip.iconName >> tip.pictures >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}

// Renders the icon at six sides and packs each as width, height and raw pixels. An icon with
// nothing to draw gives an empty list.
DBusIconPictures iconPictures(const QIcon& icon) {
    DBusIconPictures out;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        // QIcon does not enlarge a pixmap, so an icon whose largest picture is 32 wide comes back
        // short for 48 and 64, and those sides are left out.
        if (image.isNull() || image.width() != side) continue;
        DBusIconPicture picture{image.width(), image.height(), {}};
        // Four bytes a pixel: a 16 x 16 picture takes 1024.
        picture.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* out32 = reinterpret_cast<uint32_t*>(picture.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
            // The protocol wants the bytes as A, R, G, B. The pixel 0xFF102030 lies in memory as
            // 30 20 10 FF on a little-endian machine and is sent as FF 10 20 30.
            for (int x = 0; x < image.width(); ++x) *out32++ = qToBigEndian(row[x]);
        }
        out.push_back(std::move(picture));
    }
    return out;
}

namespace {
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";

// QtDBus can only marshal a custom type that has been registered, so this has to run before any
// property is sent. The static initialiser makes later calls do nothing.
void registerTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<DBusIconPicture>();
        qDBusRegisterMetaType<DBusIconPictures>();
        qDBusRegisterMetaType<DBusToolTip>();
        return true;
    }();
    (void)once;
}
}  // namespace

// The item object: its properties and the clicks a tray sends it.
class StatusNotifierItem::Item final : public QDBusVirtualObject {
public:
    // The item is owned by the object it refers to, through item_, and reads the handlers from it
    // at each click.
    explicit Item(StatusNotifierItem& owner) : owner_(owner) {}

    // Written by setIcon() and setToolTip(), read by property() when a tray asks.
    QString iconName, themePath, toolTip;
    DBusIconPictures pictures;

    // Each value must have the type introspect() declares for its name, since the variant's type
    // decides the signature sent. An unknown name gives an invalid variant, which Get answers with
    // an error. A new property has to be added here, in introspect() and in the list of GetAll.
    QVariant property(const QString& name) const {
        if (name == "Category") return QStringLiteral("Hardware");
        if (name == "Id") return QStringLiteral("mirola");
        if (name == "Title") return QStringLiteral("Mirola");
        if (name == "Status") return QStringLiteral("Active");
        if (name == "WindowId") return 0;
        if (name == "IconName") return iconName;
        if (name == "IconThemePath") return themePath;
        if (name == "IconPixmap") return QVariant::fromValue(pictures);
        if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") return QString();
        // An empty list of the registered type still goes out as a(iiay); a plain empty variant
        // would carry no type.
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return QVariant::fromValue(DBusIconPictures{});
        // The stored text goes in the tip's title; its pictures and body text stay empty.
        if (name == "ToolTip") return QVariant::fromValue(DBusToolTip{iconName, {}, toolTip, {}});
        if (name == "ItemIsMenu") return false;
        // Wrapped as an object path because the property is declared "o", not "s".
        if (name == "Menu") return QVariant::fromValue(QDBusObjectPath(menuPath));
        return {};
    }

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierItem\">"
            "<property name=\"Category\" type=\"s\" access=\"read\"/>"
            "<property name=\"Id\" type=\"s\" access=\"read\"/>"
            "<property name=\"Title\" type=\"s\" access=\"read\"/>"
            "<property name=\"Status\" type=\"s\" access=\"read\"/>"
            "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
            "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
            "<property name=\"IconThemePath\" type=\"s\" access=\"read\"/>"
            "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
            "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
            "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
            "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
            "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
            "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
            "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
            "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
            "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
            "<method name=\"ContextMenu\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/></method>"
            "<method name=\"Activate\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/></method>"
            "<method name=\"SecondaryActivate\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/></method>"
            "<method name=\"Scroll\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method>"
            "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewAttentionIcon\"/>"
            "<signal name=\"NewOverlayIcon\"/><signal name=\"NewToolTip\"/><signal name=\"NewMenu\"/>"
            "<signal name=\"NewStatus\"><arg type=\"s\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // What a tray sends is read only in the shapes the protocol gives it.
        const QString wanted = member == "Get" ? "ss" : member == "GetAll" ? "s" : member == "Scroll" ? "is"
                               : (member == "Activate" || member == "ContextMenu" || member == "SecondaryActivate") ? "ii"
                                                                                                                  : QString();
        // A member without an entry above has an empty `wanted` and passes unchecked. So does a
        // call without arguments, whose signature is empty.
        if (!wanted.isEmpty() && !message.signature().isEmpty() && message.signature() != wanted) {
            connection.send(message.createErrorReply(QDBusError::InvalidSignature, "expected " + wanted));
            return true;
        }
        if (message.interface() == "org.freedesktop.DBus.Properties") {
            if (member == "Get" && args.size() == 2) {
                const QVariant value = property(args.at(1).toString());
                if (!value.isValid()) {
                    connection.send(message.createErrorReply(QDBusError::InvalidArgs, "no such property"));
                    return true;
                }
                // Get is defined to return a variant, so the value is wrapped once more; without
                // the wrapper the reply would have the value's own signature. The map of GetAll is
                // marshalled as a{sv} without such help.
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
                return true;
            }
            if (member == "GetAll") {
                QVariantMap all;
                for (const char* name : {"Category", "Id", "Title", "Status", "WindowId", "IconName", "IconThemePath",
                                         "IconPixmap", "OverlayIconName", "OverlayIconPixmap", "AttentionIconName",
                                         "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"})
                    all.insert(name, property(name));
                connection.send(message.createReply(all));
                return true;
            }
            // Left to QtDBus to answer as not handled; a Set ends here, as every property is read
            // only.
            return false;
        }
        // The screen position of a click. For Scroll the pair is a distance and a direction, and
        // the point is not used.
        const QPoint at = args.size() >= 2 ? QPoint(args.at(0).toInt(), args.at(1).toInt()) : QPoint();
        // Answered first: what a click opens may take a while.
        if (member == "Activate" || member == "ContextMenu" || member == "SecondaryActivate" || member == "Scroll" ||
            member == "ProvideXdgActivationToken") {
            connection.send(message.createReply());
            // Only Activate and ContextMenu reach a handler, and only when one is set. The other
            // calls are answered and dropped, so the tray gets no error.
            const auto& h = owner_.handlers_;
            if (member == "Activate" && h.activate) h.activate(at);
            if (member == "ContextMenu" && h.contextMenu) h.contextMenu(at);
            return true;
        }
        return false;
    }

private:
    StatusNotifierItem& owner_;
};

// Prepares names and objects without touching the bus; publish() does that. The counter keeps
// several items in one process apart: with process id 4242 the first is
// org.kde.StatusNotifierItem-4242-1, the second ends in -2.
StatusNotifierItem::StatusNotifierItem(Handlers handlers) : handlers_(std::move(handlers)) {
    registerTypes();
    static std::atomic<int> count{0};
    const int n = ++count;
    connectionName_ = QStringLiteral("mirola-status-item-%1").arg(n);
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(n);
    item_ = std::make_unique<Item>(*this);
    menu_ = std::make_unique<DBusMenuObject>(handlers_.freshMenu, handlers_.chosen);
    // A plain QObject that serves as parent of the watchers and as context of their connections,
    // so deleting it ends all callbacks that hold `this`.
    owner_ = std::make_unique<QObject>();
}

StatusNotifierItem::~StatusNotifierItem() {
    owner_.reset();  // the watch first: nothing calls back while the rest goes
    QDBusConnection bus(connectionName_);
    // Also reached after a failed publish(), when the connection may never have opened. The
    // objects are unregistered while item_ and menu_ still exist, so the bus is not left pointing
    // at freed ones.
    if (bus.isConnected()) {
        bus.unregisterObject(itemPath);
        bus.unregisterObject(menuPath);
        bus.unregisterService(service_);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
}

// Gives null when publish() fails; the half-built item is then destroyed, and its destructor takes
// back what was registered.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(Handlers handlers) {
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(handlers)));
    if (!item->publish()) return nullptr;
    return item;
}

bool StatusNotifierItem::publish() {
    // A connection of its own, found again by name in the other methods, so closing it does not
    // disturb the app's other use of the session bus.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
    if (!bus.isConnected()) return false;
    // Both objects must be in place before the watcher hears of the item, since a tray may read
    // them at once.
    if (!bus.registerVirtualObject(itemPath, item_.get()) || !bus.registerVirtualObject(menuPath, menu_.get())) {
        log::error("Mirola: the status item could not be published on the session bus");
        return false;
    }
    menu_->publishOn(bus, menuPath);
    // A well-known name as trays expect; the item is reachable by the
    // connection's own name as well should the name be refused.
    if (!bus.registerService(service_)) service_ = bus.baseService();

    // Set up before lookForWatcher(), so a watcher that appears between the two steps is not
    // missed.
    watch_ = new QDBusServiceWatcher(watcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, owner_.get());
    QObject::connect(watch_, &QDBusServiceWatcher::serviceOwnerChanged, owner_.get(),
                     [this](const QString&, const QString&, const QString& now) {
                         // The new owner is empty when the name has gone. When it passes straight
                         // from one owner to another it is not, and the item registers again with
                         // the newcomer.
                         const bool present = !now.isEmpty();
                         watcherPresent_ = present;
                         if (present) {
                             log::info("Mirola: a tray's StatusNotifierWatcher appeared; registering the status item");
                             registerWithWatcher();
                         } else {
                             log::info("Mirola: the tray's StatusNotifierWatcher went away");
                         }
                         // Called for changes of owner only: a watcher that lookForWatcher() finds
                         // is not reported this way.
                         if (handlers_.watcher) handlers_.watcher(present);
                     });
    // The result is not needed: without a watcher the item stays published and waits for one.
    lookForWatcher();
    return true;
}

// Returns whether a watcher is known. Once one is, further calls do not register again. The query
// waits for the bus's answer, and a failed query counts as no watcher.
bool StatusNotifierItem::lookForWatcher() {
    QDBusConnection bus(connectionName_);
    if (watcherPresent_ || !bus.interface() || !bus.interface()->isServiceRegistered(watcherService).value())
        return watcherPresent_;
    watcherPresent_ = true;
    registerWithWatcher();
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    QDBusConnection bus(connectionName_);
    QDBusMessage call = QDBusMessage::createMethodCall(watcherService, watcherPath, watcherService,
                                                       "RegisterStatusNotifierItem");
    // Either the well-known name or, if that was refused, the connection's unique name, as
    // publish() left it.
    call << service_;
    // Asynchronous, so a slow tray does not hold up the app; after 10 seconds without an answer
    // the call ends as an error and is logged.
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), owner_.get());
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, owner_.get(), [](QDBusPendingCallWatcher* done) {
        // Deleted later because the object is still sending this signal and is read just below.
        done->deleteLater();
        if (done->isError())
            log::error("Mirola: the tray's watcher refused the status item: " + done->error().message().toStdString());
    });
}

// The signals tell a tray only that something changed, so a new value must be stored before its
// signal is sent.
void StatusNotifierItem::emitSignal(const char* name, const QVariantList& args) {
    QDBusMessage signal = QDBusMessage::createSignal(itemPath, itemInterface, name);
    signal.setArguments(args);
    QDBusConnection(connectionName_).send(signal);
}

void StatusNotifierItem::setIcon(const QString& name, const QIcon& pictures, const QString& themePath) {
    // Drawn before comparing, because the test is on pixels: a new QIcon that looks the same
    // causes no signal, while changed palette colours do.
    DBusIconPictures drawn = iconPictures(pictures);
    if (item_->iconName == name && item_->themePath == themePath && item_->pictures == drawn) return;
    item_->iconName = name;
    item_->themePath = themePath;
    item_->pictures = std::move(drawn);
    emitSignal("NewIcon");
}

void StatusNotifierItem::setToolTip(const QString& title) {
    if (item_->toolTip == title) return;
    item_->toolTip = title;
    emitSignal("NewToolTip");
}

}  // namespace mirola
