#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>

#include <gtest/gtest.h>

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

// A pixel's alpha of the icon drawn at 32 px.
int alphaAt(const QIcon& icon, int x, int y) { return icon.pixmap(32, 32).toImage().pixelColor(x, y).alpha(); }

// "In use" and "not in use" differ by alpha, with the drawn phone and with
// an icon the theme gives for the look's symbols alike.
TEST(TrayIcon, InUseAndNotInUseDifferWithAThemeIconToo) {
    test::qtApp();
    namespace fs = std::filesystem;
    const fs::path icons = fs::temp_directory_path() / ("mirola-icons-" + std::to_string(getpid()));
    const fs::path theme = icons / "mirolatest";
    fs::create_directories(theme / "32x32" / "apps");
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=mirolatest\nDirectories=32x32/apps\n\n"
                                            "[32x32/apps]\nSize=32\nType=Fixed\n";
    QImage square(32, 32, QImage::Format_ARGB32);
    square.fill(Qt::red);
    for (const char* name : {"iphone.radiowaves.left.and.right", "iphone.gen3"}) {
        ASSERT_TRUE(square.save(QString::fromStdString((theme / "32x32" / "apps" / (std::string(name) + ".png")).string())));
    }
    const StatusLook inUse = StatusLooks::decide(true, "Mirola Mic", "Mirola Camera");
    const StatusLook idle = StatusLooks::decide(false, std::nullopt, "Integrated Camera");

    // No theme has the symbols: the drawn phone (a point on its outline).
    QIcon::setThemeName("none-such");
    EXPECT_EQ(alphaAt(statusIcon(inUse), 10, 16), 255);
    EXPECT_NEAR(alphaAt(statusIcon(idle), 10, 16), 0.45 * 255, 3);

    QIcon::setThemeSearchPaths({QString::fromStdString(icons.string())});
    QIcon::setThemeName("mirolatest");
    ASSERT_FALSE(QIcon::fromTheme("iphone.gen3").isNull());
    EXPECT_EQ(alphaAt(statusIcon(inUse), 16, 16), 255);
    EXPECT_NEAR(alphaAt(statusIcon(idle), 16, 16), 0.45 * 255, 3);
    fs::remove_all(icons);
}

}  // namespace
}  // namespace mirola
