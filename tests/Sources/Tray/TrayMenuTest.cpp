#include <QAccessible>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMenu>

#include <gtest/gtest.h>

#include "Sources/Tray/DBusMenu.h"
#include "Sources/Tray/TrayUi.h"
#include "tests/Support/QtApp.h"

namespace mirola {
namespace {

TEST(TrayMenu, TheModelBecomesRealMenuItemsAndChoicesComeBack) {
    test::qtApp();
    MenuInputs in;
    in.defaultCameraName = "Integrated Camera";
    in.inputs = {{20, "Built-in Microphone", "mic-a"}, {21, "USB Mic", "mic-b"}};
    in.defaultInputID = 21;
    in.loginEnabled = true;
    std::vector<std::pair<MenuAction, std::string>> chosen;
    QMenu menu;
    fillMenu(menu, AdvancedMenu::build(in), [&](MenuAction a, const std::string& r) { chosen.emplace_back(a, r); });
    fillMenu(menu, AdvancedMenu::build(in), [&](MenuAction a, const std::string& r) { chosen.emplace_back(a, r); });  // rebuilt, not doubled

    EXPECT_EQ(menu.findChildren<QMenu*>().size(), 3);  // the three submenus, once
    auto actions = menu.actions();
    ASSERT_EQ(actions.size(), 19);
    EXPECT_EQ(actions[0]->text(), "iPhone not detected");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4]->text(), "Use iPhone as mic + camera");
    EXPECT_FALSE(actions[4]->isEnabled());
    EXPECT_EQ(actions[4]->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_TRUE(actions[16]->isChecked());  // Launch at login
    EXPECT_FALSE(actions[15]->isChecked());
    // Every switch is one on and off alike, as assistive tools read the menu:
    // "Use iPhone as mic + camera", "Connect automatically" (off) and
    // "Launch at login" (on); commands are not.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&menu);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->childCount(), actions.size());
    std::vector<std::tuple<std::string, bool, bool>> switches;
    for (int i = 0; i < read->childCount(); ++i) {
        const QAccessible::State state = read->child(i)->state();
        if (state.checkable) switches.emplace_back(read->child(i)->text(QAccessible::Name).toStdString(), state.checkable, state.checked);
    }
    EXPECT_EQ(switches, (std::vector<std::tuple<std::string, bool, bool>>{{"Use iPhone as mic + camera", true, false},
                                                                          {"Connect automatically", true, false},
                                                                          {"Launch at login", true, true}}));

    QMenu* mics = actions[11]->menu();
    ASSERT_NE(mics, nullptr);
    EXPECT_EQ(mics->title(), "Default microphone");
    ASSERT_EQ(mics->actions().size(), 2);
    EXPECT_TRUE(mics->actions()[1]->isChecked());
    // The microphones are one choice: each a radio item, the default chosen.
    for (QAction* mic : mics->actions()) {
        EXPECT_TRUE(mic->isCheckable());
        ASSERT_NE(mic->actionGroup(), nullptr);
        EXPECT_TRUE(mic->actionGroup()->isExclusive());
    }
    EXPECT_EQ(mics->actions()[0]->actionGroup(), mics->actions()[1]->actionGroup());
    mics->actions()[0]->trigger();
    actions.back()->trigger();
    actions[4]->trigger();  // disabled: nothing
    EXPECT_EQ(chosen, (std::vector<std::pair<MenuAction, std::string>>{{MenuAction::selectMic, "mic-a"}, {MenuAction::quit, ""}}));
}

// The menu as a tray reads it over D-Bus: entries numbered depth first, the
// protocol's mnemonic mark kept out of titles, what Qt's menu shows (disabled
// lines, check marks, key equivalents, submenus), and a click's action back
// for enabled actions alone.
TEST(TrayMenu, PublishedLayoutNumbersEntriesAndKeepsTitlesAsTheyAre) {
    MenuInputs in;
    in.inputs = {{20, "Desk_Mic", "mic-a"}, {21, "Tom & Jerry", "mic-b"}};
    in.defaultInputID = 21;
    in.autoConnect = true;
    const auto items = AdvancedMenu::build(in);
    const DBusMenuEntry root = DBusMenuLayout::build(items);
    ASSERT_EQ(root.children.size(), 19);
    EXPECT_EQ(root.id, 0);
    std::vector<int> ids;
    std::function<void(const DBusMenuEntry&)> walk = [&](const DBusMenuEntry& e) {
        ids.push_back(e.id);
        for (const auto& c : e.children) walk(c);
    };
    walk(root);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], int(i)) << "depth first from the root";

    const DBusMenuEntry& detected = root.children[0];
    EXPECT_EQ(detected.properties.value("enabled"), QVariant(false));
    EXPECT_EQ(root.children[3].properties.value("type").toString(), "separator");
    const DBusMenuEntry& use = root.children[4];
    EXPECT_EQ(use.properties.value("label").toString(), "Use iPhone as mic + camera");
    EXPECT_EQ(use.properties.value("enabled"), QVariant(false));
    EXPECT_EQ(qvariant_cast<QList<QStringList>>(use.properties.value("shortcut")),
              (QList<QStringList>{{"Control", "u"}}));
    // A tray draws (and reads out) every switch with its mark, set or not,
    // the microphones as radio items; a command has none.
    const DBusMenuEntry& autoConnect = root.children[15];
    EXPECT_EQ(autoConnect.properties.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(autoConnect.properties.value("toggle-state"), QVariant(1));
    const DBusMenuEntry& login = root.children[16];
    EXPECT_EQ(login.properties.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(login.properties.value("toggle-state"), QVariant(0)) << "off, and still a switch";
    EXPECT_EQ(use.properties.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(use.properties.value("toggle-state"), QVariant(0));
    EXPECT_FALSE(root.children[18].properties.contains("toggle-type")) << "Quit is a command";
    const DBusMenuEntry& mics = root.children[11];
    EXPECT_EQ(mics.properties.value("children-display").toString(), "submenu");
    ASSERT_EQ(mics.children.size(), 2);
    EXPECT_EQ(mics.children[0].properties.value("label").toString(), "Desk__Mic");
    EXPECT_EQ(mics.children[1].properties.value("label").toString(), "Tom & Jerry");
    EXPECT_EQ(mics.children[1].properties.value("toggle-state"), QVariant(1));
    EXPECT_EQ(mics.children[0].properties.value("toggle-type").toString(), "radio");
    EXPECT_EQ(mics.children[0].properties.value("toggle-state"), QVariant(0));

    // An id finds its item, submenus included; a part of the tree goes to the depth and properties asked.
    const MenuItem* second = DBusMenuLayout::find(items, mics.children[1].id);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->represented, "mic-b");
    EXPECT_EQ(DBusMenuLayout::find(items, 0), nullptr);
    EXPECT_EQ(DBusMenuLayout::find(items, ids.back() + 1), nullptr);
    const auto part = DBusMenuLayout::subtree(root, mics.id, 0, {"label"});
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->children.isEmpty());
    EXPECT_EQ(part->properties.keys(), QStringList{"label"});
    EXPECT_FALSE(DBusMenuLayout::subtree(root, ids.back() + 1, -1, {}));

    // Clicks come back as the item's action, only for enabled actions.
    std::vector<std::pair<MenuAction, std::string>> chosen;
    DBusMenuObject menu(nullptr, [&](MenuAction a, const std::string& r) { chosen.emplace_back(a, r); });
    EXPECT_TRUE(menu.setItems(items));
    const uint32_t revision = menu.revision();
    EXPECT_FALSE(menu.setItems(items));
    EXPECT_EQ(menu.revision(), revision) << "the same menu is no new revision";
    auto click = [&](int id) {
        QDBusMessage event = QDBusMessage::createMethodCall("x.y", "/MenuBar", DBusMenuObject::interfaceName, "Event");
        event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        EXPECT_TRUE(menu.handleMessage(event, QDBusConnection("not-connected")));
    };
    click(mics.children[0].id);
    click(use.id);  // disabled
    click(detected.id);  // an info line
    click(root.children.back().id);
    EXPECT_EQ(chosen, (std::vector<std::pair<MenuAction, std::string>>{{MenuAction::selectMic, "mic-a"}, {MenuAction::quit, ""}}));
}

// The open panel takes the icon's menu click (a right click, or a left click
// with Ctrl) for the menu; every other press only closes it.
TEST(TrayClick, OnlyAMenuClickOnTheIconOpensTheMenuOverTheOpenPanel) {
    const QRect icon(1000, 0, 24, 24);
    struct Case {
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        QPoint at;
        std::optional<QRect> icon;
        bool opens;
    };
    const Case cases[] = {
        {Qt::RightButton, Qt::NoModifier, {1010, 10}, icon, true},
        {Qt::LeftButton, Qt::ControlModifier, {1010, 10}, icon, true},
        {Qt::LeftButton, Qt::NoModifier, {1010, 10}, icon, false},
        {Qt::RightButton, Qt::NoModifier, {900, 10}, icon, false},
        {Qt::RightButton, Qt::NoModifier, {1010, 10}, std::nullopt, false},
        {Qt::MiddleButton, Qt::ControlModifier, {1010, 10}, icon, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrayUi::opensMenu(c.button, c.modifiers, c.at, c.icon), c.opens) << c.button << " at " << c.at.x();
}

// With a one-button mouse a click with Ctrl held is the right click: the
// menu opens where the pointer is; a plain click is the panel's.
TEST(TrayClick, CtrlClickOpensTheMenuAPlainClickDoesNot) {
    test::qtApp();
    TrayUi ui;
    ui.clicked(Qt::NoModifier);
    EXPECT_EQ(ui.clickMenu(), nullptr);
    ui.clicked(Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_NE(ui.clickMenu(), nullptr);
    EXPECT_TRUE(test::pumpUntil([&] { return ui.clickMenu()->isVisible(); }));
}

}  // namespace
}  // namespace mirola
