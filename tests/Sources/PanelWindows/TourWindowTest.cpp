// The tour window under the offscreen platform: its buttons on the first,
// middle and last cards, Done and Return closing it and marking it seen,
// and a second showing starting over in the same window.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeyEvent>

#include "Platform/Defaults/Defaults.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/TourWindow.h"
#include "tests/Sources/PanelWindows/WindowTestSupport.h"
#include "tests/Support/Keys.h"
#include "tests/Support/Touch.h"

using namespace mirola;
using namespace mirola::windowtest;

namespace {

class TourWindow : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        char tmpl[] = "/tmp/mirola-tour-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Takes where most users have them, whatever this machine's
        // folders: the pictures of the tour show that.
        ::setenv("MIROLA_TAKES_DIR", "/home/ana/Videos/Mirola", 1);
        defaults = std::make_unique<Defaults>(dir / "defaults.json");
        controller = std::make_unique<TourWindowController>([this] { ++closedCalls; }, defaults.get());
    }
    void TearDown() override {
        controller.reset();
        ::unsetenv("MIROLA_TAKES_DIR");
        std::filesystem::remove_all(dir);
    }
    bool shown(const char* name) { return controller->view()->control(name) != nullptr; }
    void press(const char* name) {
        HitArea* hit = controller->view()->control(name);
        ASSERT_NE(hit, nullptr) << name;
        hit->click();
    }
    void pressReturn() {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(controller->view(), &key);
    }

    std::filesystem::path dir;
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<TourWindowController> controller;
    int closedCalls = 0;
};

}  // namespace

TEST_F(TourWindow, ButtonsOnEachCard) {
    controller->show();
    TourView& view = *controller->view();
    view.setFixedTime(4.5);
    struct Card {
        bool back, skip;
        const char* primary;
        const char* dots;
    } cards[] = {
        {false, true, "Next", "Card 1 of 4"},
        {true, true, "Next", "Card 2 of 4"},
        {true, true, "Next", "Card 3 of 4"},
        {true, false, "Done", "Card 4 of 4"},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(controller->model().index(), i);
        EXPECT_EQ(shown("Back"), cards[i].back);
        EXPECT_EQ(shown("Skip"), cards[i].skip);
        EXPECT_TRUE(shown(cards[i].primary));
        EXPECT_EQ(view.dotsLabel(), cards[i].dots);
        // The current dot is lime, the others raised.
        const QImage shot = render(view);
        const QRectF card = view.cardRect();
        const double firstDot = card.center().x() - (4 * 8 + 3 * 8) / 2.0 + 4;
        for (int d = 0; d < 4; ++d) {
            const QPoint at(int(firstDot + d * 16), int(card.bottom() - 28 - 4));
            EXPECT_LT(distance(shot.pixel(at), (d == i ? Theme::lime : Theme::raised).resolve().rgb()), 12) << d;
        }
        if (i == 0) shoot(*controller->window(), "tour-first-card.png");
        if (i == 3) shoot(*controller->window(), "tour-last-card.png");
        if (i < 3) press("Next");
    }
    // Back steps back; the tour ends where Return (the default button) presses Done.
    press("Back");
    EXPECT_EQ(controller->model().index(), 2);
    pressReturn();
    EXPECT_EQ(controller->model().index(), 3);
    EXPECT_FALSE(defaults->boolean("tourSeen").has_value());
    pressReturn();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(defaults->boolean("tourSeen"), true);
    pump();
    EXPECT_EQ(closedCalls, 1);
}

TEST_F(TourWindow, TheTitleIsAHeadingAndThePillsBrightenUnderThePointer) {
    controller->show();
    TourView& view = *controller->view();
    view.setFixedTime(4.5);
    QAccessibleInterface* title = QAccessible::queryAccessibleInterface(view.title());
    ASSERT_TRUE(title);
    EXPECT_EQ(title->role(), QAccessible::Heading);
    EXPECT_EQ(title->text(QAccessible::Name).toStdString(), controller->model().card().title);
    EXPECT_EQ(title->parent()->text(QAccessible::Name).toStdString(), controller->model().card().title)
        << "inside the card's element";
    for (const char* name : {"Next", "Skip"}) {
        SCOPED_TRACE(name);
        HitArea* hit = view.control(name);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->cursor().shape(), Qt::PointingHandCursor);
        const QPoint capsule = hit->geometry().topLeft() + QPoint(12, 22);
        const test::TouchLooks looks = test::touch(view, *hit);
        EXPECT_NEAR(looks.hoverLift(capsule), 10, 2);
        EXPECT_NEAR(looks.pressLift(capsule), 20, 2);
        if (std::string(name) == "Next") {
            EXPECT_EQ(controller->model().index(), 1);
            EXPECT_EQ(title->text(QAccessible::Name).toStdString(), controller->model().card().title);
        }
    }
    EXPECT_FALSE(controller->window()->isVisible()) << "Skip closed the tour";
}

// A keyboard user: Tab goes Skip, Back, Next (or Done), the buttons there
// are on the card; a key acts on the button the keyboard is on, which may
// not be the default one; a button that goes hands the keyboard on.
TEST_F(TourWindow, TheKeyboardGoesThroughTheButtonsAndPressesThem) {
    controller->show();
    ASSERT_TRUE(test::activate(*controller->window()));
    TourView& view = *controller->view();
    const struct {
        int card;
        std::vector<std::string> stops;
    } cards[] = {{0, {"Skip", "Next"}}, {1, {"Skip", "Back", "Next"}}, {3, {"Back", "Done"}}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.card);
        controller->model().setIndex(c.card);
        view.setFocus(Qt::OtherFocusReason);
        EXPECT_EQ(test::tabStops(), c.stops);
        for (const std::string& name : c.stops) {
            const test::Reading read = test::read(view.control(QString::fromStdString(name)));
            EXPECT_EQ(read.role, QAccessible::Button) << name;
            EXPECT_TRUE(read.actions.contains(QAccessibleActionInterface::pressAction())) << name;
        }
    }
    auto on = [] { return dynamic_cast<HitArea*>(QApplication::focusWidget()); };
    controller->model().setIndex(1);
    view.control("Back")->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Return);
    EXPECT_EQ(controller->model().index(), 0) << "Return pressed Back, the button the keyboard is on";
    ASSERT_TRUE(on());
    EXPECT_EQ(on()->accessibleName(), "Next") << "Back is gone on the first card";
    EXPECT_TRUE(on()->ringShown());
    test::key(Qt::Key_Space);
    EXPECT_EQ(controller->model().index(), 1);
    view.control("Skip")->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(defaults->boolean("tourSeen"), true);
}

// While the view holds the keyboard a screen reader reads it as the card it
// shows (no unnamed filler), and hears of the next; Escape closes the tour as
// Skip does, from the view or from a button.
TEST_F(TourWindow, TheKeyboardIsOnTheNamedCardAndEscapeCloses) {
    for (bool onButton : {false, true}) {
        SCOPED_TRACE(onButton);
        controller->show();
        ASSERT_TRUE(test::activate(*controller->window()));
        QWidget* focus = QApplication::focusWidget();
        ASSERT_EQ(focus, controller->view());
        EXPECT_EQ(test::read(focus).role, QAccessible::Client);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name).toStdString(),
                  controller->model().card().title);
        pressReturn();
        EXPECT_EQ(QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name).toStdString(),
                  controller->model().card().title)
            << "the second card";
        if (onButton) controller->view()->control("Back")->setFocus(Qt::TabFocusReason);
        defaults->remove("tourSeen");
        test::key(Qt::Key_Escape);
        EXPECT_FALSE(controller->window()->isVisible());
        EXPECT_EQ(defaults->boolean("tourSeen"), true);
    }
}

TEST_F(TourWindow, ShowingAgainStartsOverInTheSameWindow) {
    controller->show();
    QWidget* window = controller->window();
    const QPoint place = window->pos();
    press("Next");
    press("Next");
    press("Skip");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(defaults->boolean("tourSeen"), true);

    controller->show();
    EXPECT_EQ(controller->window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), place);
    EXPECT_EQ(controller->model().index(), 0);
    EXPECT_FALSE(shown("Back"));
    // The title bar's close button marks it seen too; another app window
    // still up keeps the app a window app.
    QWidget other;
    other.setWindowTitle("Another window");
    other.show();
    defaults->remove("tourSeen");
    window->close();
    EXPECT_EQ(defaults->boolean("tourSeen"), true);
    pump();
    EXPECT_EQ(closedCalls, 2);
    EXPECT_EQ(AppPresence::shared().current(), Presence::regular);
    other.close();
    AppPresence::shared().windowClosed();
    pump();
    EXPECT_EQ(AppPresence::shared().current(), Presence::accessory);
}

TEST(TourModelBounds, NeverLeavesTheCards) {
    TourModel model("Videos \u203A Mirola");
    ASSERT_EQ(model.cards().size(), 4u);
    model.back();
    EXPECT_EQ(model.index(), 0);
    model.setIndex(9);
    EXPECT_EQ(model.index(), 3);
    EXPECT_EQ(model.dotsLabel(), "Card 4 of 4");
    EXPECT_EQ(model.card().body, "Press Record in Vantry. Recordings go to Videos \u203A Mirola.");
    EXPECT_EQ(model.cards()[1].body, "Click Mirola in the tray and scan the QR code with the phone.");
}

TEST(TourModelBounds, TheRecordCardSaysWhereTakesReallyGo) {
    // The recorder's folder, as the record line shows it: here the one
    // MIROLA_TAKES_DIR names.
    ::setenv("MIROLA_TAKES_DIR", "/srv/media/Takes of Ana/", 1);
    TourModel model;
    ::unsetenv("MIROLA_TAKES_DIR");
    EXPECT_EQ(model.cards().back().body, "Press Record in Vantry. Recordings go to media \u203A Takes of Ana.");
}
