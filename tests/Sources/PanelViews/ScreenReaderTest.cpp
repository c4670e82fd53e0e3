// What a screen reader meets of the panel and the app's windows, read
// through the accessibility interfaces under the offscreen platform: the
// focus it is told of as the panel closes (Qt tells assistive tools of each
// widget that gets the keyboard in an active window, so each focus change is
// one announcement), and the application's windows as a "where am I" or a
// review of the app finds them, the open panel among them.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>

#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/MenuPanelController.h"
#include "Sources/PanelViews/SetupView.h"
#include "Sources/PanelViews/SetupWindow.h"
#include "tests/Sources/PanelViews/PanelViewsFixture.h"
#include "tests/Support/Keys.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;

namespace {

class ScreenReader : public paneltest::PanelViews {
protected:
    void SetUp() override {
        PanelViews::SetUp();
        view->hide();
        // Opening a window from the panel closes the panel first, as the app does.
        actions.openPreview = [this] {
            calls.push_back("openPreview");
            panel->close();
            other->bringForward();
        };
        panel = std::make_unique<MenuPanelController>(actions, model, "1.2.3");
        other = std::make_unique<KeptWindow>("Mirola Camera", [] {});
        otherControl = new HitArea(other.get(), [] {});
        otherControl->set(QRectF(10, 10, 80, 30), "Close the camera window");
        other->resize(200, 120);
        QObject::connect(qApp, &QApplication::focusChanged, &watch, [this](QWidget*, QWidget* now) {
            if (now) focused.push_back(now);
        });
    }
    void TearDown() override {
        QObject::disconnect(qApp, &QApplication::focusChanged, &watch, nullptr);
        panel->close();
        other->hide();
    }
    // Opens the panel with the keyboard on the control named `name`.
    void openWithKeyboardOn(const std::string& name, bool settings = false) {
        panel->show(std::nullopt);
        ASSERT_TRUE(test::waitFor([&] {
            QApplication::processEvents();
            return panel->isShown() && QApplication::activePopupWidget() == panel->window();
        }));
        if (settings) {
            panel->view()->control("Settings")->click();
            settle();
        }
        for (int i = 0; i < 40; ++i) {
            test::key(Qt::Key_Tab);
            QAccessibleInterface* at = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
            if (at && at->text(QAccessible::Name).toStdString() == name) return;
        }
        FAIL() << "Tab never reached " << name;
    }
    // The names of the widgets that got the keyboard since the last call.
    std::vector<std::string> announced() {
        std::vector<std::string> names;
        for (QWidget* w : focused) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            names.push_back(a ? a->text(QAccessible::Name).toStdString() : std::string());
        }
        focused.clear();
        return names;
    }
    static QAccessibleInterface* app() { return QAccessible::queryAccessibleInterface(qApp); }
    // The application's windows as assistive tools list them: role and name.
    static std::vector<std::pair<QAccessible::Role, std::string>> windows() {
        std::vector<std::pair<QAccessible::Role, std::string>> out;
        for (int i = 0; i < app()->childCount(); ++i) {
            QAccessibleInterface* w = app()->child(i);
            if (w && !w->state().invisible) out.emplace_back(w->role(), w->text(QAccessible::Name).toStdString());
        }
        return out;
    }

    std::unique_ptr<MenuPanelController> panel;
    std::unique_ptr<KeptWindow> other;
    HitArea* otherControl = nullptr;
    QObject watch;
    std::vector<QWidget*> focused;
};

}  // namespace

// Closing the panel with Escape tells of no control going away with it; a
// window opened from it tells of the one control that has the keyboard there.
TEST_F(ScreenReader, ClosingThePanelAnnouncesOnlyWhereTheKeyboardEndsUp) {
    model->refreshState(false);
    openWithKeyboardOn("Add device");
    announced();
    test::key(Qt::Key_Escape);
    ASSERT_TRUE(test::waitFor([&] {
        QApplication::processEvents();
        return !panel->isShown();
    }));
    EXPECT_EQ(announced(), std::vector<std::string>{}) << "Escape: the panel's controls go with it, unannounced";

    openWithKeyboardOn("Full camera window", true);
    announced();
    test::key(Qt::Key_Return);
    EXPECT_EQ(calls.back(), "openPreview");
    ASSERT_TRUE(test::waitFor([&] {
        QApplication::processEvents();
        return !panel->isShown() && QApplication::focusWidget() == otherControl;
    }));
    EXPECT_EQ(announced(), std::vector<std::string>{"Close the camera window"});

    // Back again, the panel's keyboard is where it was.
    other->hide();
    panel->show(std::nullopt);
    ASSERT_TRUE(test::waitFor([&] {
        QApplication::processEvents();
        return QApplication::activePopupWidget() == panel->window();
    }));
    EXPECT_TRUE(panel->window()->isAncestorOf(QApplication::focusWidget()));
}

// A page that goes (the settings page, back to the main one) hands the
// keyboard to one control that stays, announced once.
TEST_F(ScreenReader, APageThatGoesHandsTheKeyboardOnOnce) {
    model->refreshState(false);
    openWithKeyboardOn("Quit Mirola", true);
    announced();
    model->setShowingSettings(false);
    QApplication::processEvents();
    const std::vector<std::string> heard = announced();
    ASSERT_LE(heard.size(), 1u) << ::testing::PrintToString(heard);
    if (!heard.empty()) {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_TRUE(QApplication::focusWidget()->isVisible());
        EXPECT_EQ(heard.front(), QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                                     ->text(QAccessible::Name)
                                     .toStdString());
    }
}

// The open panel is one of the application's windows, under its title, and
// the control with the keyboard leads up to it and to the application.
TEST_F(ScreenReader, TheOpenPanelAndEachWindowAreFoundFromTheApplication) {
    using Window = std::pair<QAccessible::Role, std::string>;
    auto has = [](const std::vector<Window>& list, const Window& w) {
        return std::find(list.begin(), list.end(), w) != list.end();
    };
    ASSERT_NE(app(), nullptr);
    EXPECT_EQ(app()->role(), QAccessible::Application);
    EXPECT_FALSE(has(windows(), {QAccessible::Window, "Mirola"})) << "a closed panel is not listed";

    model->refreshState(false);
    openWithKeyboardOn("Settings");
    EXPECT_TRUE(has(windows(), {QAccessible::Window, "Mirola"})) << ::testing::PrintToString(windows().size());
    // "Where am I": from the control up, each a child of the one above.
    QAccessibleInterface* at = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    ASSERT_NE(at, nullptr);
    std::vector<std::string> path;
    for (int steps = 0; at && at->role() != QAccessible::Application && steps < 20; ++steps) {
        QAccessibleInterface* up = at->parent();
        ASSERT_NE(up, nullptr);
        EXPECT_GE(up->indexOfChild(at), 0) << at->text(QAccessible::Name).toStdString() << " is not among its parent's children";
        if (up->role() == QAccessible::Window) path.push_back(up->text(QAccessible::Name).toStdString());
        at = up;
    }
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->role(), QAccessible::Application);
    EXPECT_EQ(path, std::vector<std::string>{"Mirola"});
    panel->close();

    // Titled windows: a window with its title, not an unnamed filler.
    other->bringForward();
    SetupSources sources;
    sources.micStatus = [] { return MicDriverStatus::current; };
    sources.activation = [] { return ActivationSnapshot{ActivationState::activated, std::nullopt}; };
    sources.cameraAccess = [] { return CameraAccess::granted; };
    sources.phoneHeard = [] { return false; };
    sources.refreshUnlessActivating = [] {};
    sources.watchPhase = [](std::function<void(const MicInstallPhase&)> f) {
        f(MicInstallPhase{});
        return std::make_shared<int>(0);
    };
    SetupWindowController setup(SetupModel::create(std::move(sources), server, main, false, false), {});
    setup.show(std::nullopt);
    QApplication::processEvents();
    const auto listed = windows();
    EXPECT_TRUE(has(listed, {QAccessible::Window, "Mirola Camera"}));
    EXPECT_TRUE(has(listed, {QAccessible::Window, SetupWindowController::title}));
    for (const auto& [role, name] : listed) {
        EXPECT_NE(role, QAccessible::Client) << name;
        EXPECT_FALSE(name.empty());
    }
    setup.window()->close();
}
