#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include "Sources/Tray/TrayUi.h"

namespace mirola {
namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "tray_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

TEST(TrayMenu, TheModelBecomesRealMenuItemsAndChoicesComeBack) {
    app();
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

    QMenu* mics = actions[11]->menu();
    ASSERT_NE(mics, nullptr);
    EXPECT_EQ(mics->title(), "Default microphone");
    ASSERT_EQ(mics->actions().size(), 2);
    EXPECT_TRUE(mics->actions()[1]->isChecked());
    mics->actions()[0]->trigger();
    actions.back()->trigger();
    actions[4]->trigger();  // disabled: nothing
    EXPECT_EQ(chosen, (std::vector<std::pair<MenuAction, std::string>>{{MenuAction::selectMic, "mic-a"}, {MenuAction::quit, ""}}));
}

}  // namespace
}  // namespace mirola
