// The panel for keyboard and screen-reader users, under the offscreen
// platform: Tab goes through the controls in reading order, Return, Enter
// and Space act on the one the keyboard is on, a ring shows it (for the
// keyboard, not the mouse), and assistive tools read each control as what
// it is and can press it.
#include <gtest/gtest.h>

#include <set>

#include <QCursor>
#include <QMenu>

#include "Sources/PanelViews/PanelSettingsView.h"
#include "tests/Sources/PanelViews/PanelViewsFixture.h"
#include "tests/Support/Keys.h"
#include "tests/Support/Touch.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;

namespace {

class PanelKeys : public paneltest::PanelViews {
protected:
    void SetUp() override {
        PanelViews::SetUp();
        ASSERT_TRUE(test::activate(*view));
    }
    // Tab from the start of the page.
    std::vector<std::string> stops() {
        view->setFocus(Qt::OtherFocusReason);
        return test::tabStops();
    }
    HitArea* focused() { return dynamic_cast<HitArea*>(QApplication::focusWidget()); }
    // Runs the model's answers until `holds` (details come from their own queue).
    bool until(const std::function<bool()>& holds) {
        return test::waitFor(
            [&] {
                main->runUntilIdle();
                QApplication::processEvents();
                return holds();
            },
            10);
    }
    void openSettings() {
        control("Settings")->click();
        settle();
    }
    // Pixels that differ between two renders, inside and outside `box`.
    static std::pair<int, int> differ(const QImage& a, const QImage& b, const QRect& box) {
        int inside = 0, outside = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) ++(box.contains(x, y) ? inside : outside);
        return {inside, outside};
    }
};

}  // namespace

TEST_F(PanelKeys, TabFollowsTheReadingOrderOfEachPage) {
    struct Case {
        const char* name;
        std::function<void()> state;
        std::vector<std::string> stops;
    } cases[] = {
        {"pairing: the QR code, no foot row",
         [&] { model->refreshState(false); },
         {"Add device", "Settings", "Mic, off. Open the level meter"}},
        {"a live phone",
         [&] {
             r.micLive = true;
             r.talking = "Ann";
             model->refreshState(true);
         },
         {"Add device", "Settings", "Camera, live. Open the camera window", "Portrait", "Horizontal",
          "Mic, live. Open the level meter"}},
        {"two devices sending",
         [&] {
             r.seated = {"P2"};
             model->refreshState(true);
         },
         {"Add device", "Settings", "Camera, live. Open the camera window", "Portrait", "Horizontal",
          "Mic, live. Open the level meter", "Open Vantry"}},
        // Rows that only say something and disabled rows are no stops.
        {"the settings page",
         [&] {
             r = {};
             model->refreshState(false);
             openSettings();
         },
         {"Back", "Restore previous devices", "Connect automatically", "Turn on or update Mirola Camera",
          "Remove Mirola Camera", "Full camera window", "Install or reinstall Mirola Mic", "Remove Mirola Mic",
          "Mic level", "Sound settings", "Set up Mirola", "How to use Mirola", "Launch at login", "Quit Mirola",
          "Support", "Privacy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.state();
        const std::vector<std::string> found = stops();
        EXPECT_EQ(found, c.stops);
        // Each name says what it acts on: no two controls of a page share one.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size());
        // Every stop shows where the keyboard is.
        test::key(Qt::Key_Tab);
        ASSERT_TRUE(focused());
        EXPECT_TRUE(focused()->ringShown());
    }
    // Shift+Tab walks the same stops backwards.
    view->setFocus(Qt::OtherFocusReason);
    const auto back = test::tabStops(40, true);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.front(), "Privacy");
    EXPECT_EQ(back.back(), "Back");
}

TEST_F(PanelKeys, ControlsAreReadAsWhatTheyAreAndPressedByAssistiveTools) {
    r.micLive = true;
    r.talking = "Ann";
    r.autoConnect = true;
    model->refreshState(true);
    control("Portrait")->click();
    const QStringList press{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::setFocusAction()};
    const QStringList toggle{QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::setFocusAction()};
    struct Case {
        const char* name;
        bool onSettings;
        QAccessible::Role role;
        bool focusable, disabled, checkable, checked;
        QStringList actions;
        const char* acts;  // the action that pressing it runs
    } cases[] = {
        {"Add device", false, QAccessible::Button, true, false, false, false, press, "openVantry"},
        {"Camera, live. Open the camera window", false, QAccessible::Button, true, false, false, false, press, "openPreview"},
        {"Portrait", false, QAccessible::RadioButton, true, false, true, true, press, nullptr},
        {"Horizontal", false, QAccessible::RadioButton, true, false, true, false, press, "horizontal"},
        {"Mic, live. Open the level meter", false, QAccessible::Button, true, false, false, false, press, "openMeter"},
        {"Ann", false, QAccessible::StaticText, false, false, false, false, {}, nullptr},
        {"Connect automatically", true, QAccessible::CheckBox, true, false, true, true, toggle, "toggleAutoConnect"},
        {"Launch at login", true, QAccessible::CheckBox, true, false, true, false, toggle, "toggleLogin"},
        // Its check mark is a state: a switch, off (and disabled: no phone).
        {"Use iPhone as mic and camera", true, QAccessible::CheckBox, true, true, true, false, {}, nullptr},
        {"Restore previous devices", true, QAccessible::Button, true, false, false, false, press, "restoreDevices"},
        {"iPhone", true, QAccessible::StaticText, false, false, false, false, {}, nullptr},
        {"Code for a new phone", true, QAccessible::StaticText, false, false, false, false, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onSettings && !model->showingSettings()) openSettings();
        HitArea* hit = control(c.name);
        ASSERT_TRUE(hit);
        const test::Reading read = test::read(hit);
        EXPECT_EQ(read.role, c.role);
        EXPECT_EQ(read.focusable, c.focusable);
        EXPECT_EQ(read.disabled, c.disabled);
        EXPECT_EQ(read.checkable, c.checkable);
        EXPECT_EQ(read.checked, c.checked);
        EXPECT_EQ(read.actions, c.actions);
        calls.clear();
        if (!c.actions.isEmpty()) {
            EXPECT_TRUE(test::act(hit, c.actions.front()));
        }
        EXPECT_EQ(calls, c.acts ? std::vector<std::string>{c.acts} : std::vector<std::string>{});
    }
    // A toggle's state follows the model, not the press.
    HitArea* autoConnect = control("Connect automatically");
    EXPECT_TRUE(test::read(autoConnect).checked);
    r.autoConnect = false;
    model->loadDetails();
    EXPECT_TRUE(until([&] { return !test::read(control("Connect automatically")).checked; }));
    // The phone in use: the row's mark shows, and it reads checked.
    r.phonePresent = r.usingPhone = true;
    model->loadDetails();
    EXPECT_TRUE(until([&] { return test::read(control("Use iPhone as mic and camera")).checked; }));
}

TEST_F(PanelKeys, ReturnEnterAndSpaceActOnTheControlTheKeyboardIsOn) {
    model->refreshState(false);
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Space, Qt::NoModifier}};
    for (const auto& [key, modifiers] : keys) {
        SCOPED_TRACE(key);
        calls.clear();
        control("Mic, off. Open the level meter")->setFocus(Qt::TabFocusReason);
        test::key(key, modifiers);
        EXPECT_EQ(calls, std::vector<std::string>{"openMeter"});
        // With Ctrl held it is some other command, not a press.
        test::key(key, modifiers | Qt::ControlModifier);
        EXPECT_EQ(calls.size(), 1u);
    }

    // Into the settings page and back: the keyboard goes along, with its ring.
    control("Settings")->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Space);
    ASSERT_TRUE(model->showingSettings());
    settle();
    ASSERT_TRUE(focused());
    EXPECT_EQ(focused()->accessibleName(), "Back");
    EXPECT_TRUE(focused()->ringShown());
    test::key(Qt::Key_Tab);
    test::key(Qt::Key_Tab);
    EXPECT_EQ(focused()->accessibleName(), "Connect automatically");
    calls.clear();
    test::key(Qt::Key_Space);
    EXPECT_EQ(calls, std::vector<std::string>{"toggleAutoConnect"});
    control("Back")->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Return);
    EXPECT_FALSE(model->showingSettings());
    ASSERT_TRUE(focused());
    EXPECT_EQ(focused()->accessibleName(), "Settings");
    EXPECT_TRUE(focused()->ringShown());
}

TEST_F(PanelKeys, TheRingShowsWhereTabGoesAndNotAfterAClick) {
    model->refreshState(false);
    const QImage idle = render();
    struct Case {
        const char* name;
        QPoint edge;  // a pixel on the ring's paper line
    } cases[] = {
        {"Add device", QPoint(int(PanelLayout::addButton.center().x()), int(PanelLayout::addButton.top()) + 1)},
        {"Settings", QPoint(int(PanelLayout::settingsButton.center().x()), int(PanelLayout::settingsButton.bottom()) - 1)},
        {"Mic, off. Open the level meter", QPoint(int(PanelLayout::micRow.center().x()), int(PanelLayout::micRow.top()) + 1)},
    };
    view->setFocus(Qt::OtherFocusReason);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::key(Qt::Key_Tab);
        HitArea* hit = control(c.name);
        ASSERT_EQ(focused(), hit);
        const QImage ringed = render();
        const auto [inside, outside] = differ(idle, ringed, hit->geometry());
        EXPECT_GT(inside, 200);
        EXPECT_EQ(outside, 0);
        const QColor at = ringed.pixelColor(c.edge);
        EXPECT_GT(std::min({at.red(), at.green(), at.blue()}), 200) << "paper at the edge";
    }
    // A click on the ringed control: it acts, and the ring goes.
    const test::TouchLooks looks = test::touch(*view, *control("Mic, off. Open the level meter"));
    EXPECT_EQ(calls.back(), "openMeter");
    EXPECT_EQ(render(), idle);
    // A key brings it back on the control the keyboard is on.
    test::key(Qt::Key_Tab);
    EXPECT_NE(render(), idle);
}

// The view redraws its controls on every change of the model (each second
// while the panel is open) and rebuilds the settings rows on each reload of
// the details: the keyboard stays on the control it is on.
TEST_F(PanelKeys, TheKeyboardStaysOnItsControlThroughUpdates) {
    model->refreshState(false);
    HitArea* mic = control("Mic, off. Open the level meter");
    mic->setFocus(Qt::TabFocusReason);
    r.micLive = true;
    r.talking = "Ann";
    model->refreshState(true);
    EXPECT_EQ(focused(), mic);
    EXPECT_EQ(mic->accessibleName(), "Mic, live. Open the level meter");
    EXPECT_TRUE(mic->ringShown());

    openSettings();
    HitArea* row = control("Connect automatically");
    row->setFocus(Qt::TabFocusReason);
    r.autoConnect = true;
    r.phonePresent = true;  // the row above it turns on
    model->loadDetails();
    ASSERT_TRUE(until([&] { return control("Use iPhone as mic and camera")->isEnabled(); }));
    EXPECT_EQ(focused(), row);
    EXPECT_TRUE(row->ringShown());
    EXPECT_TRUE(test::read(row).checked);
    test::key(Qt::Key_Tab);
    EXPECT_EQ(focused()->accessibleName(), "Turn on or update Mirola Camera") << "Tab goes on from where it is";

    // Rows that came with the details ("In call apps") are read in their
    // place: assistive tools find the list's children top to bottom, each
    // card's heading before its rows.
    ASSERT_TRUE(control("In call apps"));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view->settings()->list());
    ASSERT_TRUE(list);
    std::vector<std::pair<int, std::string>> read;
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface* c = list->child(i); !c->state().invisible)
            read.emplace_back(c->rect().top(), c->text(QAccessible::Name).toStdString());
    ASSERT_GT(read.size(), 20u);
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end(), [](auto& a, auto& b) { return a.first < b.first; }))
        << testing::PrintToString(read);
    EXPECT_EQ(read.front().second, "iPhone or iPad");
}

// The inputs menu opens under its row when the keyboard chose it (the
// pointer may be anywhere), and the keyboard picks from it.
TEST_F(PanelKeys, TheInputsMenuOpensUnderItsRowForTheKeyboard) {
    r.inputs = {{1, "Desk Microphone", "desk"}, {2, "Headset", "headset"}};
    r.defaultInput = 1;
    model->refreshState(false);
    openSettings();
    ASSERT_TRUE(until([&] { return control("Default microphone")->isEnabled(); }));
    QCursor::setPos(view->mapToGlobal(QPoint(370, 20)));
    control("Back")->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 10 && focused() && focused()->accessibleName() != "Default microphone"; ++i)
        test::key(Qt::Key_Tab);
    HitArea* row = focused();
    ASSERT_TRUE(row && row->accessibleName() == "Default microphone");
    test::key(Qt::Key_Space);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_TRUE(menu->actions()[0]->isChecked());
    const QPoint under = row->mapToGlobal(QPoint(16, row->height()));
    EXPECT_LE((menu->geometry().topLeft() - under).manhattanLength(), 4)
        << menu->geometry().x() << "," << menu->geometry().y() << " for " << under.x() << "," << under.y();
    calls.clear();
    test::key(Qt::Key_Down);
    test::key(Qt::Key_Down);
    test::key(Qt::Key_Return);
    EXPECT_EQ(calls, std::vector<std::string>{"selectMic headset"});
}
