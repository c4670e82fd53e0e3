/*
 * Serves a MenuItem tree to a tray over D-Bus as com.canonical.dbusmenu. setItems keeps the items
 * and builds from them a tree of numbered entries; the layout and property calls answer from that
 * tree, and a click goes the other way, from number to item to the chosen_ callback. Both
 * directions count the items in the same order, so add and findIn have to change together. Opening
 * the root asks fresh_ for new items, and a changed tree raises the revision and, once publishOn
 * has named a bus, sends LayoutUpdated.
 */
#include "Sources/Tray/DBusMenu.h"

#include <map>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

namespace mirola {

// Writes (ia{sv}av). D-Bus has no recursive types, so each child goes into a variant, and writing
// that variant comes back here for the child's own children.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEntry& entry) {
    arg.beginStructure();
    arg << entry.id << entry.properties;
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuEntry& child : entry.children) arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEntry& entry) {
    // Children are appended below, so whatever a reused entry held has to go first.
    entry = {};
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        DBusMenuEntry read;
        qvariant_cast<QDBusArgument>(child.variant()) >> read;
        entry.children.push_back(std::move(read));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuProperties& entry) {
    arg.beginStructure();
    arg << entry.id << entry.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuProperties& entry) {
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.endStructure();
    return arg;
}

void registerDBusMenuTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<DBusMenuEntry>();
        qDBusRegisterMetaType<DBusMenuProperties>();
        qDBusRegisterMetaType<QList<DBusMenuProperties>>();
        qDBusRegisterMetaType<QList<QStringList>>();
        return true;
    }();
    (void)once;
}

namespace DBusMenuLayout {

// A single underscore marks the access key in this protocol and a double one shows as one, so
// save_as goes out as save__as.
QString label(const std::string& title) { return QString::fromStdString(title).replace(u'_', QStringLiteral("__")); }

namespace {

// Properties at their protocol default are left out: no type means a standard entry, no enabled
// means true.
QVariantMap propertiesOf(const MenuItem& item) {
    QVariantMap p;
    switch (item.kind) {
        case MenuItem::Kind::separator: p.insert("type", QStringLiteral("separator")); return p;
        case MenuItem::Kind::info:
            p.insert("label", label(item.title));
            p.insert("enabled", false);
            return p;
        case MenuItem::Kind::submenu:
            p.insert("label", label(item.title));
            p.insert("children-display", QStringLiteral("submenu"));
            return p;
        case MenuItem::Kind::action:
            p.insert("label", label(item.title));
            if (!item.enabled) p.insert("enabled", false);
            // The protocol wants a list of key presses, each a list of modifiers and a key: for
            // key Q this gives one press, Control and Q.
            if (!item.key.empty())
                p.insert("shortcut", QVariant::fromValue(QList<QStringList>{{"Control", QString::fromStdString(item.key)}}));
            // A switch or a choice is one while off too: a tray draws its mark, empty or not, and reads its state.
            if (item.toggle != MenuItem::Toggle::none) {
                p.insert("toggle-type", item.toggle == MenuItem::Toggle::radio ? QStringLiteral("radio")
                                                                                : QStringLiteral("checkmark"));
                p.insert("toggle-state", item.checked ? 1 : 0);
            }
            return p;
    }
    return p;
}

// Numbers a parent first, then its children: A, a submenu B with C and D, then E get 1, 2, 3, 4
// and 5. Separators take a number too.
void add(DBusMenuEntry& parent, const std::vector<MenuItem>& items, int& next) {
    for (const MenuItem& item : items) {
        DBusMenuEntry entry;
        entry.id = next++;
        entry.properties = propertiesOf(item);
        if (item.kind == MenuItem::Kind::submenu) add(entry, item.items, next);
        parent.children.push_back(std::move(entry));
    }
}

// Repeats add's count without building anything: next goes up for each item passed, at any depth,
// and the item reached at id is the one add gave that number. It must go down into the same kind
// of item as add does.
const MenuItem* findIn(const std::vector<MenuItem>& items, int id, int& next) {
    for (const MenuItem& item : items) {
        if (next++ == id) return &item;
        if (item.kind == MenuItem::Kind::submenu)
            if (const MenuItem* found = findIn(item.items, id, next)) return found;
    }
    return nullptr;
}

const DBusMenuEntry* entryWithID(const DBusMenuEntry& entry, int id) {
    if (entry.id == id) return &entry;
    for (const DBusMenuEntry& child : entry.children)
        if (const DBusMenuEntry* found = entryWithID(child, id)) return found;
    return nullptr;
}

// Copies an entry down to depth levels below it: 0 the entry alone, 1 its children too, a negative
// depth everything. An empty names list keeps all properties; a name the entry lacks is skipped.
DBusMenuEntry cut(const DBusMenuEntry& entry, int depth, const QStringList& names) {
    DBusMenuEntry out;
    out.id = entry.id;
    if (names.isEmpty()) {
        out.properties = entry.properties;
    } else {
        for (const QString& name : names)
            if (entry.properties.contains(name)) out.properties.insert(name, entry.properties.value(name));
    }
    // A depth of 2 passes 1 to the children and 0 to theirs, where it stops; any negative value
    // stays -1 and so never reaches 0.
    if (depth != 0)
        for (const DBusMenuEntry& child : entry.children) out.children.push_back(cut(child, depth < 0 ? -1 : depth - 1, names));
    return out;
}

}  // namespace

DBusMenuEntry build(const std::vector<MenuItem>& items) {
    DBusMenuEntry root;
    root.properties.insert("children-display", QStringLiteral("submenu"));
    // 0 is the protocol's id for the root, so items count from 1.
    int next = 1;
    add(root, items, next);
    return root;
}

const MenuItem* find(const std::vector<MenuItem>& items, int id) {
    int next = 1;
    return id > 0 ? findIn(items, id, next) : nullptr;
}

// An empty result means the id is unknown, which callers can tell from an entry that has no
// properties.
std::optional<DBusMenuEntry> subtree(const DBusMenuEntry& root, int id, int depth, const QStringList& names) {
    const DBusMenuEntry* entry = entryWithID(root, id);
    if (!entry) return std::nullopt;
    return cut(*entry, depth, names);
}

}  // namespace DBusMenuLayout

// Building from no items gives layout_ a root at once, so a tray asking before the first setItems
// gets an empty menu.
DBusMenuObject::DBusMenuObject(std::function<std::vector<MenuItem>()> fresh, Chosen chosen)
    : fresh_(std::move(fresh)), chosen_(std::move(chosen)), layout_(DBusMenuLayout::build({})) {
    registerDBusMenuTypes();
}

void DBusMenuObject::publishOn(const QDBusConnection& bus, const QString& path) {
    bus_ = bus.name();
    path_ = path;
}

bool DBusMenuObject::setItems(const std::vector<MenuItem>& items) {
    if (items == items_) return false;
    items_ = items;
    layout_ = DBusMenuLayout::build(items_);
    // Raised after items_ and layout_ are both new, so a GetLayout set off by the signal gets the
    // tree that goes with this revision.
    ++revision_;
    if (!bus_.isEmpty()) {
        QDBusMessage signal = QDBusMessage::createSignal(path_, interfaceName, "LayoutUpdated");
        // The 0 is the root's id: the whole menu is to be fetched again.
        signal << revision_ << 0;
        QDBusConnection(bus_).send(signal);
    }
    return true;
}

QVariant DBusMenuObject::property(const QString& name) const {
    // The property is declared as u, so it has to be an unsigned 32-bit value; a plain int would
    // travel as i.
    if (name == "Version") return QVariant::fromValue(uint32_t(3));
    if (name == "TextDirection") return QStringLiteral("ltr");
    if (name == "Status") return QStringLiteral("normal");
    if (name == "IconThemePath") return QStringList();
    return {};
}

void DBusMenuObject::clicked(int id) {
    const MenuItem* item = DBusMenuLayout::find(items_, id);
    // Checked here whatever the tray shows: a separator, info line, submenu or disabled item runs
    // nothing, even when its id is sent.
    if (!item || item->kind != MenuItem::Kind::action || !item->enabled || !chosen_) return;
    // The action may rebuild the menu: what it needs is copied first.
    const MenuAction action = item->action;
    const std::string represented = item->represented;
    chosen_(action, represented);
}

QString DBusMenuObject::introspect(const QString&) const {
    // The types here have to agree with the signatures table in handleMessage: GetLayout's i, i
    // and as are iias there.
    return QStringLiteral(
        "<interface name=\"com.canonical.dbusmenu\">"
        "<property name=\"Version\" type=\"u\" access=\"read\"/>"
        "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
        "<property name=\"Status\" type=\"s\" access=\"read\"/>"
        "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
        "<method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
        "<arg type=\"as\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
        "<arg type=\"(ia{sv}av)\" direction=\"out\"/></method>"
        "<method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
        "<arg type=\"a(ia{sv})\" direction=\"out\"/></method>"
        "<method name=\"GetProperty\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<method name=\"Event\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>"
        "<method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/></method>"
        "<method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/><arg type=\"b\" direction=\"out\"/></method>"
        "<method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/>"
        "<arg type=\"ai\" direction=\"out\"/></method>"
        "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\"/><arg type=\"a(ias)\"/></signal>"
        "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
        "<signal name=\"ItemActivationRequested\"><arg type=\"i\"/><arg type=\"u\"/></signal>"
        "</interface>");
}

// Returns true once a reply or error has been sent, and false to leave the message to Qt.
bool DBusMenuObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    // What a tray sends is read only in the shapes the protocol gives it.
    static const std::map<QString, QString> signatures{
        {"Get", "ss"},         {"GetAll", "s"},           {"GetLayout", "iias"}, {"GetGroupProperties", "aias"},
        {"GetProperty", "is"}, {"Event", "isvu"},         {"EventGroup", "a(isvu)"}, {"AboutToShow", "i"},
        {"AboutToShowGroup", "ai"}};
    // A signature is compared only when the member is in the table and the message has one;
    // otherwise the argument counts below decide. GetLayout sent as iis is refused here, before
    // its third argument is read as a list.
    if (const auto wanted = signatures.find(member); wanted != signatures.end() && !message.signature().isEmpty() &&
        message.signature() != wanted->second) {
        connection.send(message.createErrorReply(QDBusError::InvalidSignature, "expected " + wanted->second));
        return true;
    }
    auto reply = [&](const QVariantList& values) { connection.send(message.createReply(values)); };
    auto refuse = [&](const QString& why) {
        connection.send(message.createErrorReply(QDBusError::InvalidArgs, why));
        return true;
    };
    if (message.interface() == "org.freedesktop.DBus.Properties") {
        if (member == "Get" && args.size() == 2) {
            const QVariant value = property(args.at(1).toString());
            if (!value.isValid()) return refuse("no such property");
            reply({QVariant::fromValue(QDBusVariant(value))});
            return true;
        }
        if (member == "GetAll") {
            QVariantMap all;
            for (const char* name : {"Version", "TextDirection", "Status", "IconThemePath"}) all.insert(name, property(name));
            reply({all});
            return true;
        }
        return false;
    }
    if (member == "GetLayout" && args.size() == 3) {
        const auto entry = DBusMenuLayout::subtree(layout_, args.at(0).toInt(), args.at(1).toInt(),
                                                   qdbus_cast<QStringList>(args.at(2)));
        if (!entry) return refuse("no such menu entry");
        reply({QVariant::fromValue(revision_), QVariant::fromValue(*entry)});
        return true;
    }
    if (member == "GetGroupProperties" && args.size() == 2) {
        const auto ids = qdbus_cast<QList<int>>(args.at(0));
        const auto names = qdbus_cast<QStringList>(args.at(1));
        QList<DBusMenuProperties> out;
        // No ids asks for every entry.
        auto addEntry = [&](const DBusMenuEntry& e) { out.push_back({e.id, e.properties}); };
        std::function<void(const DBusMenuEntry&)> addAll = [&](const DBusMenuEntry& e) {
            addEntry(e);
            for (const auto& c : e.children) addAll(c);
        };
        if (ids.isEmpty()) {
            addAll(layout_);
        } else {
            // Ids without an entry are left out of the answer; depth 0 spares copying children
            // that are not used.
            for (int id : ids)
                if (auto entry = DBusMenuLayout::subtree(layout_, id, 0, names)) addEntry(*entry);
        }
        reply({QVariant::fromValue(out)});
        return true;
    }
    if (member == "GetProperty" && args.size() == 2) {
        const auto entry = DBusMenuLayout::subtree(layout_, args.at(0).toInt(), 0, {args.at(1).toString()});
        // With one name asked for, at most one property is left, so first below is the wanted one.
        if (!entry || entry->properties.isEmpty()) return refuse("no such property");
        reply({QVariant::fromValue(QDBusVariant(entry->properties.first()))});
        return true;
    }
    if (member == "Event" && args.size() >= 2) {
        // Answered first: the action may open a window and run for a while.
        reply({});
        if (args.at(1).toString() == "clicked") clicked(args.at(0).toInt());
        return true;
    }
    if (member == "EventGroup" && args.size() == 1) {
        QList<int> clickedIDs, unknown;
        const QDBusArgument events = qvariant_cast<QDBusArgument>(args.at(0));
        events.beginArray();
        while (!events.atEnd()) {
            int id = 0;
            QString kind;
            QDBusVariant data;
            uint timestamp = 0;
            events.beginStructure();
            // All four fields are read, though data and timestamp go unused, because the structure
            // has to be read to its end.
            events >> id >> kind >> data >> timestamp;
            events.endStructure();
            // Clicks are gathered here and run after the reply, in the order sent.
            if (!DBusMenuLayout::subtree(layout_, id, 0, {})) unknown.push_back(id);
            else if (kind == "clicked") clickedIDs.push_back(id);
        }
        events.endArray();
        reply({QVariant::fromValue(unknown)});
        for (int id : clickedIDs) clicked(id);
        return true;
    }
    if (member == "AboutToShow" && args.size() == 1) {
        // The menu is made afresh each time it opens.
        const bool changed = args.at(0).toInt() == 0 && fresh_ && setItems(fresh_());
        reply({changed});
        return true;
    }
    if (member == "AboutToShowGroup" && args.size() == 1) {
        const auto ids = qdbus_cast<QList<int>>(args.at(0));
        QList<int> updated, unknown;
        bool changed = false;
        for (int id : ids) {
            if (!DBusMenuLayout::subtree(layout_, id, 0, {})) unknown.push_back(id);
            else if (id == 0 && fresh_) changed = setItems(fresh_());
        }
        // The tree is replaced as a whole, so the root is the one id reported as updated.
        if (changed) updated.push_back(0);
        reply({QVariant::fromValue(updated), QVariant::fromValue(unknown)});
        return true;
    }
    return false;
}

}  // namespace mirola
