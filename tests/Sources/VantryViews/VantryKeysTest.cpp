// The Vantry window for keyboard and screen-reader users, under the offscreen
// platform, on the real model with two phones posting: Tab goes through the
// controls in reading order, Return, Enter and Space press the one the
// keyboard is on, a ring shows it (for the keyboard, not the mouse),
// assistive tools read each control as what it is and can press it, and the
// record sheet's choices are picked with the arrow keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

#include "Sources/VantryViews/VantryParts.h"
#include "Sources/VantryViews/VantryWindow.h"
#include "tests/Sources/VantryViews/VantryWindowRig.h"
#include "tests/Support/Keys.h"
#include "tests/Support/Touch.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;

class VantryKeys : public test::VantryWindowRig {
protected:
    void SetUp() override {
        VantryWindowRig::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        VantryRecordSide side;
        side.room = [](RecordChoice) { return int64_t(600); };
        side.start = [this](RecordChoice c) { started.push_back(c); };
        side.reveal = [](const fs::path&) {};
        view = std::make_unique<VantryView>(model, side, defaults.get());
        view->resize(880, 840);
        postBoth();
        view->setPreview(RecordLook{RecorderState::idle(), {}, true});
        ASSERT_TRUE(test::activate(*view));
    }
    // Tab from the start of the window.
    std::vector<std::string> stops() {
        view->setFocus(Qt::OtherFocusReason);
        return test::tabStops();
    }
    KeyButton* focused() { return dynamic_cast<KeyButton*>(QApplication::focusWidget()); }
    VantryTileView* tile(size_t i) { return view->tileRow()->tiles().at(i); }
    LayoutKind layout() const { return model->scene().layout; }
    QImage render() { return view->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    std::vector<RecordChoice> started;
};

const QStringList press{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::setFocusAction()};
const QStringList toggle{QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::setFocusAction()};

TEST_F(VantryKeys, TabFollowsTheReadingOrder) {
    const std::vector<std::string> bar{"Vantry tips", "Record"};
    // Each tile's controls are named with the device they act on.
    const std::vector<std::string> tiles{"Ana, camera 1",  "Camera of Ana", "Mic of Ana", "Auto delay of Ana",
                                         "Mic delay of Ana", "Ben, camera 2", "Camera of Ben", "Mic of Ben",
                                         "Auto delay of Ben", "Mic delay of Ben"};
    const std::vector<std::string> layouts{"Full", "Side by side", "Picture in picture", "Grid", "Main + strip",
                                           "Main + two", "Auto"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        std::function<void()> state;
        std::vector<std::string> stops;
    } cases[] = {
        {"two phones side by side", [] {}, join({bar, {"Ana, spot 1 of 2", "Ben, spot 2 of 2"}, tiles, layouts})},
        // Spots and corner buttons made after the window keep their places.
        {"picture in picture: its spots and corners",
         [&] { view->layoutRow()->layoutButton(LayoutKind::pictureInPicture)->click(); },
         join({bar, {"Ana, spot 1 of 4", "Ben, spot 2 of 4"}, tiles, layouts,
               {"Top left", "Top right", "Bottom left", "Bottom right"}})},
        // A disabled picture is no stop; the result line's button comes after the bar's.
        {"Ben's camera off, a take saved",
         [&] {
             view->layoutRow()->layoutButton(LayoutKind::sideBySide)->click();
             tile(1)->cameraSwitch()->click();
             view->setPreview(RecordLook{RecorderState::saved(home / "Take 1"), {}, true});
         },
         join({bar, {"Show in file manager", "Ana, spot 1 of 2"}, {tiles.begin(), tiles.begin() + 5},
               {"Camera of Ben", "Mic of Ben", "Auto delay of Ben", "Mic delay of Ben"}, layouts})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.state();
        EXPECT_EQ(stops(), c.stops);
    }
    // Shift+Tab walks the same stops backwards.
    view->setFocus(Qt::OtherFocusReason);
    const auto back = test::tabStops(60, true);
    std::vector<std::string> forward = cases[2].stops;
    std::reverse(forward.begin(), forward.end());
    EXPECT_EQ(back, forward);
}

TEST_F(VantryKeys, ControlsAreReadAsWhatTheyAreAndPressedByAssistiveTools) {
    struct Case {
        const char* name;
        std::function<QWidget*()> control;
        QAccessible::Role role;
        bool checked;
        QStringList actions;
        std::function<bool()> acted;  // what its action did
    } cases[] = {
        {"Vantry tips", [&] { return view->tipsButton(); }, QAccessible::Button, false, press,
         [&] { return view->tip() == 0; }},
        {"Ana's picture", [&] { return tile(0)->picture(); }, QAccessible::Button, false, press,
         [&] { return model->scene().cut == "phone-a"; }},
        {"Ben's camera", [&] { return tile(1)->cameraSwitch(); }, QAccessible::CheckBox, true, toggle,
         [&] { return !model->devices()[1].cameraOn; }},
        {"Ana's mic", [&] { return tile(0)->micSwitch(); }, QAccessible::CheckBox, true, toggle,
         [&] { return !model->devices()[0].micOn; }},
        {"Grid", [&] { return view->layoutRow()->layoutButton(LayoutKind::grid); }, QAccessible::RadioButton, false,
         press, [&] { return layout() == LayoutKind::grid; }},
        {"Auto", [&] { return view->layoutRow()->autoButton(); }, QAccessible::CheckBox, false, toggle,
         [&] { return model->autoOn(); }},
        {"Record", [&] { return view->recordButton(); }, QAccessible::Button, false, press,
         [&] { return view->sheet() != nullptr; }},
        {"Each camera only", [&] { return view->sheet()->row(RecordChoice::camerasOnly); }, QAccessible::RadioButton,
         false, press, [&] { return view->sheet()->choice() == RecordChoice::camerasOnly; }},
        {"Program and each camera", [&] { return view->sheet()->row(RecordChoice::programAndCameras); },
         QAccessible::RadioButton, false, press,
         [&] { return view->sheet()->choice() == RecordChoice::programAndCameras; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* control = c.control();
        const test::Reading read = test::read(control);
        EXPECT_EQ(read.role, c.role);
        EXPECT_TRUE(read.focusable);
        EXPECT_EQ(read.checkable, c.role != QAccessible::Button);
        EXPECT_EQ(read.checked, c.checked);
        EXPECT_EQ(read.actions, c.actions);
        EXPECT_TRUE(test::act(control, c.actions.front()));
        EXPECT_TRUE(c.acted());
        // The state read follows what was done.
        if (c.role != QAccessible::Button) {
            EXPECT_NE(test::read(c.control()).checked, c.checked);
        }
    }
    EXPECT_FALSE(test::read(view->sheet()->row(RecordChoice::camerasOnly)).checked) << "one choice at a time";
}

TEST_F(VantryKeys, ReturnEnterAndSpacePressAndTheWindowsKeysStillCut) {
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Space, Qt::NoModifier}};
    PaintButton* camera = tile(1)->cameraSwitch();
    for (const auto& [key, modifiers] : keys) {
        SCOPED_TRACE(key);
        const bool on = model->devices()[1].cameraOn;
        camera->setFocus(Qt::TabFocusReason);
        test::key(key, modifiers);
        EXPECT_NE(model->devices()[1].cameraOn, on);
        EXPECT_EQ(camera->isChecked(), !on);
        // With Ctrl held it is some other command, not a press.
        test::key(key, modifiers | Qt::ControlModifier);
        EXPECT_NE(model->devices()[1].cameraOn, on);
    }

    // 1 to 4 and 0 cut and go back wherever the keyboard is.
    view->layoutRow()->layoutButton(LayoutKind::grid)->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_1);
    EXPECT_EQ(model->scene().cut, "phone-a");
    test::key(Qt::Key_0);
    EXPECT_FALSE(model->scene().cut);
    test::key(Qt::Key_Space);
    EXPECT_EQ(layout(), LayoutKind::grid);
    ASSERT_TRUE(focused());
    EXPECT_TRUE(focused()->ringShown());
}

// The tips card takes the keyboard as it shows, from "?" or by itself: a
// screen reader reads it as one container labelled with the whole step (its
// heading, words and buttons inside), Return goes on through the steps, and
// Tab goes on to its own buttons.
TEST_F(VantryKeys, TheTipsCardTakesTheKeyboardIsReadAndReturnGoesOn) {
    const auto& steps = view->steps();
    ASSERT_EQ(steps.size(), 4u);
    auto label = [&](int i) {
        return VantryLook::tipCardLabel(i, 4, steps[size_t(i)].title, steps[size_t(i)].body);
    };
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(view->tipCard());
    ASSERT_TRUE(card);
    view->tipsButton()->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Return);
    ASSERT_EQ(view->tip(), 0);
    EXPECT_EQ(QApplication::focusWidget(), view->tipCard());
    EXPECT_EQ(card->role(), QAccessible::Grouping);
    EXPECT_EQ(card->text(QAccessible::Name).toStdString(), label(0));
    std::vector<std::pair<QAccessible::Role, std::string>> inside;
    for (int i = 0; i < card->childCount(); ++i)
        inside.emplace_back(card->child(i)->role(), card->child(i)->text(QAccessible::Name).toStdString());
    EXPECT_EQ(inside, (std::vector<std::pair<QAccessible::Role, std::string>>{
                          {QAccessible::Heading, steps[0].title},
                          {QAccessible::StaticText, steps[0].body},
                          {QAccessible::Button, "Skip"},
                          {QAccessible::StaticText, "1 of 4"},
                          {QAccessible::Button, "Next"}}));

    for (int step = 1; step <= 3; ++step) {
        test::key(step == 1 ? Qt::Key_Return : Qt::Key_Enter, step == 1 ? Qt::NoModifier : Qt::KeypadModifier);
        ASSERT_EQ(view->tip(), step);
        EXPECT_EQ(QApplication::focusWidget(), view->tipCard());
        EXPECT_EQ(card->text(QAccessible::Name).toStdString(), label(step));
    }
    test::key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), "Skip");
    test::key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), "Done");
    view->tipCard()->setFocus(Qt::OtherFocusReason);
    test::key(Qt::Key_Return);
    EXPECT_FALSE(view->tip()) << "Return on the last step is Done";
    EXPECT_EQ(QApplication::focusWidget(), view->tipsButton());
    ASSERT_TRUE(focused());
    EXPECT_TRUE(focused()->ringShown());

    // Opened by itself as two cameras go live, with the keyboard on a tile:
    // it takes the keyboard there and gives it back there.
    tile(1)->cameraSwitch()->setFocus(Qt::TabFocusReason);
    pictures();
    ASSERT_EQ(view->tip(), 0);
    EXPECT_EQ(QApplication::focusWidget(), view->tipCard());
    test::key(Qt::Key_Escape);
    EXPECT_FALSE(view->tip());
    EXPECT_EQ(QApplication::focusWidget(), tile(1)->cameraSwitch());
    EXPECT_TRUE(focused()->ringShown());
}

// Escape puts the tips card away, as its Skip does, wherever the keyboard is;
// from the card or its own buttons the keyboard goes back to where it was
// when the card took it, "?" here, ring and all unless the mouse was last.
TEST_F(VantryKeys, EscapePutsTheTipsAway) {
    const struct {
        const char* on;
        int tabs;    // from the card
        bool click;  // the mouse clicks Next first
        bool ring;
    } cases[] = {
        {"the card", 0, false, true},
        {"the card's Next", 2, false, true},
        {"the card's Next, clicked", 2, true, false},
        {"a layout choice", -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on);
        view->tipsButton()->setFocus(Qt::TabFocusReason);
        test::key(Qt::Key_Space);
        ASSERT_EQ(view->tip(), 0);
        ASSERT_TRUE(view->tipCard()->isVisible());
        ASSERT_EQ(QApplication::focusWidget(), view->tipCard());
        for (int i = 0; i < c.tabs; ++i) test::key(Qt::Key_Tab);
        if (c.tabs > 0) {
            ASSERT_EQ(QApplication::focusWidget()->accessibleName(), "Next");
        }
        if (c.tabs < 0) view->layoutRow()->layoutButton(LayoutKind::grid)->setFocus(Qt::TabFocusReason);
        QWidget* on = QApplication::focusWidget();
        // A click puts the ring away (and turns to the next tip).
        if (c.click) QTest::mouseClick(on, Qt::LeftButton);
        ASSERT_TRUE(view->tip());
        test::key(Qt::Key_Escape);
        EXPECT_FALSE(view->tip());
        EXPECT_FALSE(view->tipCard()->isVisible());
        if (on->isVisible()) {
            EXPECT_EQ(QApplication::focusWidget(), on) << "the keyboard stays where it is";
        } else {
            EXPECT_EQ(QApplication::focusWidget(), view->tipsButton());
            ASSERT_TRUE(focused());
            EXPECT_EQ(focused()->ringShown(), c.ring);
        }
    }
    test::key(Qt::Key_Escape);  // nothing to put away: nothing happens
    EXPECT_TRUE(view->isVisible());
}

TEST_F(VantryKeys, TheRingShowsWhereTabGoesAndNotAfterAClick) {
    const QImage idle = render();
    struct Case {
        const char* name;
        std::function<QWidget*()> control;
        QPoint edge;  // a point on the ring's paper line, in the control
    } cases[] = {
        {"Vantry tips", [&] { return view->tipsButton(); }, {18, 1}},
        {"Record", [&] { return view->recordButton(); }, {30, 1}},
        {"a spot", [&] { return view->programView()->spots()[0]; }, {60, 3}},
        {"Ben's camera", [&] { return tile(1)->cameraSwitch(); }, {16, 1}},
        {"Grid", [&] { return view->layoutRow()->layoutButton(LayoutKind::grid); }, {30, 1}},
        // Around the drawn button, inside the taller area its clicks use.
        {"Auto", [&] { return view->layoutRow()->autoButton(); }, {30, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* control = c.control();
        view->setFocus(Qt::OtherFocusReason);
        for (int i = 0; i < 40 && QApplication::focusWidget() != control; ++i) test::key(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), control);
        const QImage ringed = render();
        const QRect box(control->mapTo(view.get(), QPoint(0, 0)), control->size());
        int inside = 0, outside = 0;
        for (int y = 0; y < idle.height(); ++y)
            for (int x = 0; x < idle.width(); ++x)
                if (idle.pixel(x, y) != ringed.pixel(x, y)) ++(box.contains(x, y) ? inside : outside);
        EXPECT_GT(inside, 50);
        EXPECT_EQ(outside, 0);
        const QColor at = ringed.pixelColor(box.topLeft() + c.edge);
        EXPECT_GT(std::min({at.red(), at.green(), at.blue()}), 200) << "paper at the edge";
    }
    // A click on the ringed control: it acts, and the ring goes; a key brings it back.
    auto* grid = view->layoutRow()->layoutButton(LayoutKind::grid);
    grid->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(grid->ringShown());
    test::touch(*view, *grid);
    EXPECT_EQ(layout(), LayoutKind::grid);
    EXPECT_FALSE(grid->ringShown());
    EXPECT_EQ(QApplication::focusWidget(), grid) << "the keyboard stays where it was";
    test::key(Qt::Key_Space);
    EXPECT_TRUE(grid->ringShown());
}

// The sheet asked for from the keyboard: the keyboard goes to the current
// choice, arrows pick as among radio buttons, Tab walks the choices without
// picking, and Return records the choice it is on.
TEST_F(VantryKeys, TheRecordSheetIsAnsweredFromTheKeyboard) {
    view->recordButton()->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Return);
    RecordSheet* sheet = view->sheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    auto row = [&](RecordChoice c) { return sheet->row(c); };
    ASSERT_EQ(focused(), row(RecordChoice::programAndCameras));
    EXPECT_TRUE(focused()->ringShown());

    using C = RecordChoice;
    struct Step {
        Qt::Key key;
        RecordChoice on, chosen;
    } steps[] = {
        {Qt::Key_Down, C::programOnly, C::programOnly},
        {Qt::Key_Right, C::camerasOnly, C::camerasOnly},
        {Qt::Key_Down, C::camerasOnly, C::camerasOnly},  // the last stays
        {Qt::Key_Up, C::programOnly, C::programOnly},
        {Qt::Key_Left, C::programAndCameras, C::programAndCameras},
        {Qt::Key_Up, C::programAndCameras, C::programAndCameras},
        {Qt::Key_Tab, C::programOnly, C::programAndCameras},
        {Qt::Key_Tab, C::camerasOnly, C::programAndCameras},
        {Qt::Key_Space, C::camerasOnly, C::camerasOnly},
        {Qt::Key_Backtab, C::programOnly, C::camerasOnly},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.key << " to " << RecordWords::choiceText(s.on));
        test::key(s.key, s.key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        ASSERT_EQ(focused(), row(s.on));
        EXPECT_TRUE(focused()->ringShown());
        EXPECT_EQ(sheet->choice(), s.chosen);
        for (C c : RecordWords::choices) EXPECT_EQ(row(c)->isChecked(), c == s.chosen);
    }
    // Return on a choice records that one; the keyboard comes back to the bar.
    test::key(Qt::Key_Return);
    EXPECT_EQ(started, std::vector<RecordChoice>{C::programOnly});
    EXPECT_EQ(view->sheet(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    EXPECT_EQ(focused(), view->recordButton());
    EXPECT_TRUE(view->recordButton()->ringShown());

    // Return on Cancel cancels; a sheet opened with the mouse shows no ring.
    test::touch(*view, *view->recordButton());
    sheet = view->sheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    ASSERT_TRUE(focused());
    EXPECT_FALSE(focused()->ringShown());
    for (int i = 0; i < 5 && focused() != sheet->cancelButton(); ++i) test::key(Qt::Key_Tab);
    ASSERT_EQ(focused(), sheet->cancelButton());
    test::key(Qt::Key_Return);
    EXPECT_EQ(view->sheet(), nullptr);
    EXPECT_EQ(started.size(), 1u);
}

// A tile the keyboard comes to scrolls into sight in a narrow window, from
// outside the row as from within it.
TEST_F(VantryKeys, TabScrollsTheTileRowToTheTileItReaches) {
    view->setMinimumSize(0, 0);
    view->resize(380, 840);  // as narrow as its rows let it be
    QApplication::processEvents();
    QScrollBar* bar = view->tileScroller()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QWidget* viewport = view->tileScroller()->viewport();
    auto inSight = [&](QWidget* tile) { return viewport->rect().contains(QRect(tile->mapTo(viewport, QPoint()), tile->size())); };
    struct Case {
        const char* name;
        QWidget* from;
        bool back;
        QWidget* to;
    } cases[] = {
        {"on from the spots", view->programView()->spots().back(), false, tile(0)->picture()},
        {"back within the row", tile(1)->picture(), true, tile(0)->delaySlider()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bar->setValue(bar->maximum());
        ASSERT_FALSE(inSight(tile(0)));
        c.from->setFocus(Qt::TabFocusReason);
        test::key(c.back ? Qt::Key_Backtab : Qt::Key_Tab, c.back ? Qt::ShiftModifier : Qt::NoModifier);
        ASSERT_EQ(QApplication::focusWidget(), c.to);
        EXPECT_TRUE(inSight(tile(0)));
    }
}

}  // namespace
}  // namespace mirola
