#pragma once
// The status item as a StatusNotifierItem on the session bus, the tray
// protocol of today's desktops: the item and its menu live on a connection
// of their own, and the item registers with the tray's watcher
// (org.kde.StatusNotifierWatcher) whenever one appears, at start, later,
// or again after the tray restarts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QString>

#include "Sources/Tray/DBusMenu.h"

class QDBusServiceWatcher;

namespace mirola {

// One picture of an icon as the protocol sends it: (iiay), ARGB32 with the
// bytes of each pixel in network order.
struct DBusIconPicture {
    int width = 0;
    int height = 0;
    QByteArray argb;
    friend bool operator==(const DBusIconPicture&, const DBusIconPicture&) = default;
};
using DBusIconPictures = QList<DBusIconPicture>;

// (sa(iiay)ss): icon name, pictures, title, text.
struct DBusToolTip {
    QString iconName;
    DBusIconPictures pictures;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& arg, const DBusIconPicture& picture);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusIconPicture& picture);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusToolTip& tip);

// The pictures of an icon at the sizes trays draw.
DBusIconPictures iconPictures(const QIcon& icon);

class StatusNotifierItem final {
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* watcherPath = "/StatusNotifierWatcher";
    static constexpr const char* itemPath = "/StatusNotifierItem";
    static constexpr const char* menuPath = "/MenuBar";

    struct Handlers {
        // A primary click (Activate) and a tray's request for the menu
        // (ContextMenu), with where they happened on the screen.
        std::function<void(QPoint)> activate;
        std::function<void(QPoint)> contextMenu;
        // The watcher came (true) or went (false).
        std::function<void(bool)> watcher;
        std::function<std::vector<MenuItem>()> freshMenu;
        DBusMenuObject::Chosen chosen;
    };

    // Published on the session bus, or none when there is no session bus.
    static std::unique_ptr<StatusNotifierItem> create(Handlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    bool watcherPresent() const { return watcherPresent_; }
    // Asks the bus now rather than waiting for its word, and registers with
    // a watcher found so; whether one is there.
    bool lookForWatcher();
    QString serviceName() const { return service_; }

    // The icon by its theme name (trays that find it may tint it, a
    // "-symbolic" one in their text colour) and as pictures for the rest;
    // `themePath` is a folder holding an icon theme with that name.
    void setIcon(const QString& name, const QIcon& pictures, const QString& themePath = {});
    void setToolTip(const QString& title);
    void setMenu(const std::vector<MenuItem>& items) { menu_->setItems(items); }

private:
    class Item;
    explicit StatusNotifierItem(Handlers handlers);
    bool publish();
    void registerWithWatcher();
    void emitSignal(const char* name, const QVariantList& args = {});

    Handlers handlers_;
    QString connectionName_;
    QString service_;
    std::unique_ptr<Item> item_;
    std::unique_ptr<DBusMenuObject> menu_;
    std::unique_ptr<QObject> owner_;  // the watch's signal connections
    QDBusServiceWatcher* watch_ = nullptr;
    bool watcherPresent_ = false;
};

}  // namespace mirola

Q_DECLARE_METATYPE(mirola::DBusIconPicture)
Q_DECLARE_METATYPE(mirola::DBusToolTip)
