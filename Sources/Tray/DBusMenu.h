#pragma once
// The advanced menu as a tray that draws menus itself reads it: the
// com.canonical.dbusmenu object beside the status item. The layout is the
// menu's items numbered depth first from 1 (the root is 0); a click on an
// entry comes back as its action. It is kept current as the host's state
// changes, so a tray that reads it at any moment finds every item.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDBusArgument>
#include <QDBusVirtualObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include "Sources/AppCore/AdvancedMenu.h"

namespace mirola {

// One entry of a layout as the protocol sends it: (ia{sv}av).
struct DBusMenuEntry {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuEntry> children;
};

// One entry's properties as GetGroupProperties answers them: (ia{sv}).
struct DBusMenuProperties {
    int id = 0;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEntry& entry);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEntry& entry);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuProperties& entry);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuProperties& entry);

namespace DBusMenuLayout {
// The protocol marks a mnemonic with "_": a title's own "_" is written twice.
QString label(const std::string& title);
// The whole tree under a root of id 0.
DBusMenuEntry build(const std::vector<MenuItem>& items);
// The item with that id, or none.
const MenuItem* find(const std::vector<MenuItem>& items, int id);
// The subtree at `id` to `depth` levels of children (-1: all), with only the
// named properties (none named: all); none when no entry has that id.
std::optional<DBusMenuEntry> subtree(const DBusMenuEntry& root, int id, int depth, const QStringList& names);
}  // namespace DBusMenuLayout

class DBusMenuObject final : public QDBusVirtualObject {
public:
    using Chosen = std::function<void(MenuAction, const std::string&)>;
    static constexpr const char* interfaceName = "com.canonical.dbusmenu";

    // `fresh` gives the menu as it is now (asked when a tray is about to
    // show it); `chosen` takes a clicked entry's action.
    DBusMenuObject(std::function<std::vector<MenuItem>()> fresh, Chosen chosen);

    // Where the layout-changed signal goes.
    void publishOn(const QDBusConnection& bus, const QString& path);
    // A changed menu gets a new revision and the signal; the same one nothing.
    bool setItems(const std::vector<MenuItem>& items);
    uint32_t revision() const { return revision_; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QVariant property(const QString& name) const;
    void clicked(int id);

    std::function<std::vector<MenuItem>()> fresh_;
    Chosen chosen_;
    std::vector<MenuItem> items_;
    DBusMenuEntry layout_;
    uint32_t revision_ = 1;
    QString bus_, path_;
};

// The marshalling of the types above, registered once per process.
void registerDBusMenuTypes();

}  // namespace mirola

Q_DECLARE_METATYPE(mirola::DBusMenuEntry)
Q_DECLARE_METATYPE(mirola::DBusMenuProperties)
