// The setup wizard's window under the offscreen platform, on the real wizard
// model: which button each step and state offers (enabled or not), where a
// click goes, the step list, the rendered colours of done steps, and the
// window's life: shown, moved to a step, closed, reopened.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QScreen>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/SetupView.h"
#include "Sources/PanelViews/ScreenFit.h"
#include "Sources/PanelViews/SetupWindow.h"
#include "tests/Support/Keys.h"
#include "tests/Support/QtApp.h"
#include "tests/Support/Touch.h"

using namespace mirola;

namespace {

// What the rest of the app says, as the wizard reads it.
struct Readings {
    bool streaming = false;
    ActivationSnapshot camera{ActivationState::unknown, std::nullopt};
    CameraAccess access = CameraAccess::granted;
    MicDriverStatus mic = MicDriverStatus::missing;
    MicInstallPhase phase;
    bool misplaced = false;
    bool picked = false;
};

MicInstallPhase phaseOf(MicInstallPhase::Kind kind) { return MicInstallPhase{kind, {}}; }

class SetupWindowTest : public ::testing::Test {
protected:
    void make(Readings readings) {
        test::qtApp();
        r = readings;
        SetupSources s;
        s.micStatus = [this] { return r.mic; };
        s.activation = [this] { return r.camera; };
        s.cameraAccess = [this] { return r.access; };
        s.phoneHeard = [] { return false; };
        s.watchPhase = [this](std::function<void(const MicInstallPhase&)> f) {
            phaseSink = f;
            f(r.phase);
            return std::make_shared<int>(0);
        };
        model = SetupModel::create(std::move(s), server, main, r.misplaced, r.picked);
        SetupActions a;
        auto record = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
        a.openAppStore = record("openAppStore");
        a.activateCamera = record("activateCamera");
        a.openCameraApproval = record("openCameraApproval");
        a.allowCameraAccess = record("allowCameraAccess");
        a.installMicDriver = record("installMicDriver");
        a.quit = record("quit");
        a.storePickedInCall = [this](bool on) { stored.push_back(on); };
        actions = a;
        // Read the state once, as the window's first showing does.
        model->startUpdating(std::nullopt);
        main->runUntilIdle();
        model->stopUpdating();
        view = std::make_unique<SetupView>(model, actions);
        view->setFixedTime(4.7);
        view->show();
    }
    std::vector<std::string> controlNames() const {
        std::vector<std::string> names;
        for (HitArea* h : view->controls()) names.push_back(h->accessibleName().toStdString());
        return names;
    }

    Readings r;
    std::shared_ptr<ManualQueue> main = ManualQueue::create(0, "main");
    StreamServer server{{[] { return std::make_pair(FrameBody{}, int64_t(0)); }, [this] { return r.streaming; },
                         [] { return std::optional<std::string>(); }},
                        main};
    std::function<void(const MicInstallPhase&)> phaseSink;
    std::shared_ptr<SetupModel> model;
    SetupActions actions;
    std::vector<std::string> calls;
    std::vector<bool> stored;
    std::unique_ptr<SetupView> view;
};

TEST_F(SetupWindowTest, EachStepOffersItsButtonOrItsStatus) {
    struct Case {
        const char* name;
        int step;
        Readings readings;
        std::optional<std::string> key;  // none: the status shows instead
        bool enabled = true;
        const char* clicked = nullptr;  // the action the button runs
    };
    auto with = [](auto change) {
        Readings r;
        change(r);
        return r;
    };
    const ActivationSnapshot activated{ActivationState::activated, std::nullopt};
    const std::vector<Case> cases = {
        {"phone app to get", 1, {}, "Open the App Store", true, "openAppStore"},
        {"phone app seen", 1, with([](Readings& r) { r.streaming = true; }), std::nullopt},
        {"misplaced app", 2, with([](Readings& r) { r.misplaced = true; }), "Quit Mirola", true, "quit"},
        {"installed app", 2, {}, std::nullopt},
        {"camera not on yet", 3, {}, "Turn on the camera", true, "activateCamera"},
        {"camera turning on", 3, with([](Readings& r) { r.camera.state = ActivationState::submitting; }),
         std::nullopt},
        {"camera waits for approval", 3, with([](Readings& r) { r.camera.state = ActivationState::needsApproval; }),
         "Open settings", true, "openCameraApproval"},
        {"camera access not asked", 3,
         with([&](Readings& r) {
             r.camera = activated;
             r.access = CameraAccess::notAsked;
         }),
         "Allow camera access", true, "allowCameraAccess"},
        {"camera access refused", 3,
         with([&](Readings& r) {
             r.camera = activated;
             r.access = CameraAccess::refused;
         }),
         "Open settings", true, "allowCameraAccess"},
        {"camera failed", 3, with([](Readings& r) { r.camera = {ActivationState::failed, 1}; }), "Try again", true,
         "activateCamera"},
        {"camera failed, app must move", 3, with([](Readings& r) { r.camera = {ActivationState::failed, 3}; }),
         "Quit Mirola", true, "quit"},
        {"camera on", 3, with([&](Readings& r) { r.camera = activated; }), std::nullopt},
        {"microphone missing", 4, {}, "Add the microphone", true, "installMicDriver"},
        {"microphone older", 4, with([](Readings& r) { r.mic = MicDriverStatus::older; }), "Update the microphone", true,
         "installMicDriver"},
        {"plug-in copied", 4,
         with([](Readings& r) { r.phase = phaseOf(MicInstallPhase::Kind::waitingForPassword); }), "Adding", false},
        {"sound server listing it", 4, with([](Readings& r) { r.phase = phaseOf(MicInstallPhase::Kind::restartingSound); }),
         "Adding", false},
        {"install failed", 4,
         with([](Readings& r) { r.phase = MicInstallPhase::failed({MicInstallFailure::Kind::conflict, "Other.driver"}); }),
         "Try again", true, "installMicDriver"},
        {"install failed, plug-in current since", 4,
         with([](Readings& r) {
             r.mic = MicDriverStatus::current;
             r.phase = MicInstallPhase::failed({MicInstallFailure::Kind::other, ""});
         }),
         std::nullopt},
        {"not picked yet", 5, {}, "I picked it"},
        {"picked", 5, with([](Readings& r) { r.picked = true; }), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        make(c.readings);
        model->setOpen(c.step);
        if (c.key) {
            HitArea* button = view->control(QString::fromStdString(*c.key));
            ASSERT_NE(button, nullptr) << testing::PrintToString(controlNames());
            EXPECT_EQ(button->isEnabled(), c.enabled);
            button->click();
            if (c.clicked) {
                EXPECT_EQ(calls, std::vector<std::string>{c.clicked});
            } else if (c.step != 5) {
                EXPECT_TRUE(calls.empty()) << "a disabled button takes no click";
            }
        } else {
            // The status label takes the button's place; nothing to click but the steps.
            for (const auto& name : controlNames())
                EXPECT_TRUE(name.starts_with("Step ") || name == "Next step" || name == "Mirola app icon" ||
                            name.starts_with("The Mirola app"))
                    << name;
            EXPECT_FALSE(view->openCopy().key);
        }
        EXPECT_EQ(view->control("Next step") != nullptr, c.step <= 4);
        // No step sends the user through panes of a settings tool here.
        EXPECT_TRUE(view->plan().crumbs.empty());
        EXPECT_FALSE(view->plan().compact);
        // The text is never cut: the picture takes what the card has left.
        EXPECT_GE(view->plan().illustration.top(), view->plan().body.bottom());
        EXPECT_LE(view->plan().illustration.bottom(), view->plan().buttonRow.top());
    }
}

// Every text the window shows is read by assistive tools, in the order a
// sighted user reads it: the word mark and the progress, the steps, then the
// open step's line, heading, explanation, what it shows (step 5's camera and
// microphone) and its status or buttons.
TEST_F(SetupWindowTest, EveryTextShownIsReadInReadingOrder) {
    struct Case {
        const char* name;
        int step;
        Readings readings;
        std::vector<std::string> detail;  // after "Step n of 5", the heading and the explanation
    };
    Readings cameraOn;
    cameraOn.camera = {ActivationState::activated, std::nullopt};
    const Case cases[] = {
        {"the phone app to get", 1, {}, {"The Mirola app on a phone, with its camera and microphone", "Open the App Store",
                                         "Next step"}},
        {"the camera on: its status instead of a button", 3, cameraOn, {"On", "Next step"}},
        {"step 5: what to pick", 5, {}, {"Camera, Mirola Camera", "Microphone, Mirola Mic", "I picked it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.readings);
        model->setOpen(c.step);
        std::vector<std::string> expected{"mirola", model->progress()};
        for (const SetupStep& step : model->steps())
            expected.push_back("Step " + std::to_string(step.id) + ", " + step.title + ", " + step.status);
        const SetupCopy copy = view->openCopy();
        expected.insert(expected.end(), {"Step " + std::to_string(c.step) + " of 5", copy.heading, copy.body});
        expected.insert(expected.end(), c.detail.begin(), c.detail.end());
        EXPECT_EQ(view->reading(), expected);
    }
}

TEST_F(SetupWindowTest, IPickedItMarksTheStepStoresItAndTakesTheButtonAway) {
    make({});
    model->setOpen(5);
    EXPECT_EQ(model->progress(), "1 of 5 done");
    view->control("I picked it")->click();
    EXPECT_TRUE(model->inputs().pickedInCall);
    EXPECT_EQ(stored, std::vector<bool>{true});
    EXPECT_EQ(model->progress(), "2 of 5 done");
    EXPECT_EQ(view->control("I picked it"), nullptr);
    EXPECT_NE(view->control("Step 5, Pick it in your call, Done"), nullptr);
}

TEST_F(SetupWindowTest, RowsAndNextStepOpenStepsAndOnlyTheOpenRowIsSelected) {
    make({});
    EXPECT_EQ(model->open(), 1);
    view->control("Step 4, Add the microphone, Not added yet")->click();
    EXPECT_EQ(model->open(), 4);
    // Assistive tools read the rows as one choice of five, the open one chosen.
    int selected = 0;
    for (HitArea* h : view->controls()) {
        if (!h->accessibleName().startsWith("Step ")) continue;
        const test::Reading read = test::read(h);
        EXPECT_EQ(read.role, QAccessible::RadioButton);
        if (read.checked) {
            ++selected;
            EXPECT_TRUE(h->accessibleName().startsWith("Step 4,"));
        }
    }
    EXPECT_EQ(selected, 1);
    view->control("Next step")->click();
    EXPECT_EQ(model->open(), 5) << "the next step opens even when this one is not done";
    EXPECT_EQ(view->control("Next step"), nullptr);
    for (int outside : {0, 6, -1}) {
        model->setOpen(outside);
        EXPECT_EQ(model->open(), 5) << outside;
    }
}

TEST_F(SetupWindowTest, TheHeadingIsReadAsOneAndEveryButtonBrightensUnderThePointer) {
    make({});
    auto heading = [&] {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view->heading());
        return std::make_pair(a->role(), a->text(QAccessible::Name));
    };
    EXPECT_EQ(heading(), std::make_pair(QAccessible::Heading, QString::fromStdString(view->openCopy().heading)));
    EXPECT_EQ(view->heading()->geometry(), view->plan().heading.toAlignedRect());

    // "Next step": its raised capsule, left of the words.
    HitArea* next = view->control("Next step");
    ASSERT_TRUE(next);
    const QPoint capsule = next->geometry().topLeft() + QPoint(12, 22);
    test::TouchLooks looks = test::touch(*view, *next);
    EXPECT_NEAR(looks.hoverLift(capsule), 10, 2);
    EXPECT_NEAR(looks.pressLift(capsule), 20, 2);
    EXPECT_EQ(model->open(), 2);
    EXPECT_EQ(heading().second, QString::fromStdString(view->openCopy().heading)) << "the heading follows the step";
    // A step row: its number's disc.
    HitArea* row = view->control(QString::fromStdString("Step 4, " + model->steps()[3].title + ", " + model->steps()[3].status));
    ASSERT_TRUE(row);
    const QPoint disc = row->geometry().topLeft() + QPoint(12 + 18 - 12, row->height() / 2);
    looks = test::touch(*view, *row);
    EXPECT_NEAR(looks.hoverLift(disc), 10, 2);
    EXPECT_NEAR(looks.pressLift(disc), 20, 2);
    EXPECT_EQ(model->open(), 4);
    EXPECT_EQ(row->cursor().shape(), Qt::PointingHandCursor);
}

// A keyboard user: Tab goes down the steps, then to the open step's
// buttons; Return, Enter and Space act on the control the keyboard is on,
// which keeps it while the step it opened shows; the ring follows.
TEST_F(SetupWindowTest, TheKeyboardGoesThroughTheStepsAndActsOnThem) {
    make({});
    ASSERT_TRUE(test::activate(*view));
    auto rowName = [&](int id) {
        const SetupStep s = model->steps()[size_t(id - 1)];
        return "Step " + std::to_string(id) + ", " + s.title + ", " + s.status;
    };
    std::vector<std::string> expected;
    for (int id = 1; id <= 5; ++id) expected.push_back(rowName(id));
    expected.insert(expected.end(), {"Open the App Store", "Next step"});
    view->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(test::tabStops(), expected);

    struct Case {
        const char* control;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int opens;                 // the step open after the key
        const char* runs;          // the action run, if any
        const char* keyboardOn;    // where the keyboard is after it
    } cases[] = {
        {"Next step", Qt::Key_Return, Qt::NoModifier, 2, nullptr, "Next step"},
        {"Next step", Qt::Key_Space, Qt::NoModifier, 3, nullptr, "Next step"},
        {"Turn on the camera", Qt::Key_Enter, Qt::KeypadModifier, 3, "activateCamera", "Turn on the camera"},
        {"Step 4", Qt::Key_Space, Qt::NoModifier, 4, nullptr, "Step 4"},
        // Step 5 has no "Next step": the keyboard goes back to the button before it.
        {"Next step", Qt::Key_Return, Qt::NoModifier, 5, nullptr, "I picked it"},
        // Which then goes too: back to the step's row.
        {"I picked it", Qt::Key_Return, Qt::NoModifier, 5, nullptr, "Step 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        HitArea* hit = nullptr;
        for (HitArea* h : view->controls())
            if (h->accessibleName().startsWith(c.control)) hit = h;
        ASSERT_TRUE(hit);
        hit->setFocus(Qt::TabFocusReason);
        calls.clear();
        test::key(c.key, c.modifiers);
        EXPECT_EQ(model->open(), c.opens);
        EXPECT_EQ(calls, c.runs ? std::vector<std::string>{c.runs} : std::vector<std::string>{});
        auto* on = dynamic_cast<HitArea*>(QApplication::focusWidget());
        ASSERT_TRUE(on);
        EXPECT_TRUE(on->accessibleName().startsWith(c.keyboardOn)) << on->accessibleName().toStdString();
        EXPECT_TRUE(on->ringShown());
    }
    // The buttons are buttons; what is only drawn is read as such.
    model->setOpen(1);
    for (const char* name : {"Open the App Store", "Next step"}) {
        const test::Reading button = test::read(view->control(name));
        EXPECT_EQ(button.role, QAccessible::Button) << name;
        EXPECT_TRUE(button.actions.contains(QAccessibleActionInterface::pressAction())) << name;
    }
    ASSERT_TRUE(view->illustration()->isVisible());
    EXPECT_EQ(test::read(view->illustration()).role, QAccessible::Graphic);
    EXPECT_FALSE(test::read(view->illustration()).focusable);
}

TEST_F(SetupWindowTest, DoneStepsShowTheirTintAndStepsToDoTheRaisedDisc) {
    Readings readings;
    readings.mic = MicDriverStatus::current;
    make(readings);
    model->setOpen(4);
    view->resize(860, 620);
    const QImage shot = view->grab().toImage();
    // A point of each row's disc clear of its number or check mark.
    auto disc = [&](int index) {
        const QRectF row = SetupLayout::row(index);
        return QColor(shot.pixel(int(row.left() + 12 + 18 - 13), int(row.center().y())));
    };
    EXPECT_EQ(disc(1), Theme::lime.resolve()) << "the computer app step is done";
    EXPECT_EQ(disc(3), Theme::lilac.resolve()) << "the microphone step is done";
    EXPECT_EQ(disc(0), Theme::raised.resolve());
    EXPECT_EQ(disc(2), Theme::raised.resolve());
    // The open step's status label: a lilac dot, as its step is done.
    const QRectF row = view->plan().buttonRow;
    EXPECT_EQ(QColor(shot.pixel(int(row.left() + 4), int(row.center().y()))), Theme::lilac.resolve());
}

TEST_F(SetupWindowTest, TheWindowComesBackToTheStepAskedAndClosesByTheOneRule) {
    make({});
    view.reset();  // the controller makes its own
    SetupWindowController controller(model, actions);
    int closes = 0;
    controller.setOnClose([&] { ++closes; });
    controller.show(4);
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Set up Mirola");
    // Not resizable; its view is laid out for exactly 860 x 620, and the
    // window is that where the screen holds it (the offscreen one is 800
    // wide: there the view scrolls sideways).
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->size(), QSize(860, 620).boundedTo(window->screen()->availableGeometry().size().shrunkBy(
                                  ScreenFit::frameOf(window))));
    EXPECT_EQ(controller.view()->size(), QSize(860, 620));
    EXPECT_TRUE(AppPresence::titled(*window));
    EXPECT_TRUE(model->updating());
    EXPECT_EQ(AppPresence::shared().current(), Presence::regular);
    main->runUntilIdle();
    EXPECT_EQ(model->open(), 4);

    controller.show(2);
    EXPECT_EQ(model->open(), 2) << "moved at once while open";
    controller.show(std::nullopt);
    EXPECT_EQ(model->open(), 2) << "no step: only brought to the front";

    // Another titled window keeps the app regular through the close.
    QWidget other;
    other.show();
    window->close();
    EXPECT_FALSE(model->updating());
    ASSERT_TRUE(test::pumpUntil([&] { return closes == 1; }));
    EXPECT_EQ(AppPresence::shared().current(), Presence::regular);
    other.close();

    // Reopened: the same window at the same place; a step outside 1...5 is
    // refused and the first step not done opens once fresh state is read.
    const QPoint at = window->pos();
    model->setOpen(3);
    controller.show(9);
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(window->pos(), at);
    main->runUntilIdle();
    EXPECT_EQ(model->open(), 1);
    window->close();
    ASSERT_TRUE(test::pumpUntil([&] { return closes == 2; })) << "onClose runs on every close";
    EXPECT_EQ(AppPresence::shared().current(), Presence::accessory);
}

}  // namespace
