#pragma once
// Every window of the app, each built by its own controller as the app
// builds it: the panel, the Vantry window on the real model with two phones
// sending (and its record sheet), the setup, the tour, the camera window and
// the level meter. What a test asks of each: where it lies against the
// screen's available area, and whether every control is in sight when the
// keyboard is on it.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "Sources/PanelViews/CameraWindow.h"
#include "Sources/PanelViews/MenuPanelController.h"
#include "Sources/PanelViews/MeterWindow.h"
#include "Sources/PanelViews/ScreenFit.h"
#include "Sources/PanelViews/SetupWindow.h"
#include "Sources/PanelViews/TourWindow.h"
#include "Sources/VantryViews/VantryParts.h"
#include "Sources/VantryViews/VantryWindow.h"
#include "tests/Sources/PanelViews/PanelViewsFixture.h"
#include "tests/Support/Keys.h"
#include "tests/Support/TwoPhoneVantry.h"
#include "tests/Support/WaitFor.h"

namespace mirola::fittest {

// The part of `w` that shows, in screen coordinates: its rectangle cut by
// every parent's (a scroll area's viewport hides what is scrolled away).
inline QRect shownPart(const QWidget* w) {
    QRect shown(w->mapToGlobal(QPoint()), w->size());
    for (const QWidget* p = w->parentWidget(); p; p = p->isWindow() ? nullptr : p->parentWidget())
        shown &= QRect(p->mapToGlobal(QPoint()), p->size());
    return shown;
}

inline std::string nameOf(QWidget* w) {
    QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return a ? a->text(QAccessible::Name).toStdString() : std::string();
}

inline QRect area(const QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    return screen->availableGeometry();
}

// Tabs through the active window from where the keyboard is, round once:
// for each stop, a line when it is not all in sight on the screen's area.
inline std::vector<std::string> stopsOutOfSight(int most = 60) {
    std::vector<std::string> out;
    QWidget* first = nullptr;
    for (int i = 0; i < most; ++i) {
        test::key(Qt::Key_Tab);
        QWidget* at = QApplication::focusWidget();
        if (!at || at == first) break;
        if (!first) first = at;
        const QRect whole(at->mapToGlobal(QPoint()), at->size());
        const QRect shown = shownPart(at);
        if (shown != whole || !area(at->window()).contains(whole))
            out.push_back(nameOf(at) + " at " + std::to_string(whole.x()) + "," + std::to_string(whole.y()) + " " +
                          std::to_string(whole.width()) + "x" + std::to_string(whole.height()) + ", shown " +
                          std::to_string(shown.width()) + "x" + std::to_string(shown.height()));
    }
    if (!first) out.push_back("no stop took the keyboard");
    return out;
}

class AllWindows : public paneltest::PanelViews, protected test::TwoPhoneVantry {
protected:
    void SetUp() override {
        // The windows' own store (where the tips opened by themselves) in a
        // home of the test's, before anything reads it.
        static const std::string appHome = [] {
            char tmpl[] = "/tmp/mirola-fit-home-XXXXXX";
            return std::string(::mkdtemp(tmpl));
        }();
        ::setenv("MIROLA_HOME", appHome.c_str(), 1);
        PanelViews::SetUp();
        // The panel's view on its own is no window of the app's: hidden once
        // up (hidden before the window manager framed it, the frame would stay).
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->hide();
        TwoPhoneVantry::setUp();
        ASSERT_FALSE(HasFatalFailure());

        r.micLive = true;
        r.talking = "Ana";
        r.seated = {"phone-b"};
        PanelViews::model->refreshState(true);
        // As the app's host does: the panel closes, then the window opens.
        auto opening = [this](std::function<void()> show) {
            return [this, show] {
                panel->close();
                show();
            };
        };
        actions.openPreview = opening([this] { camera->show(); });
        actions.openMeter = opening([this] { meter->show(); });
        actions.openVantry = opening([this] { vantry->show(); });
        actions.setUp = opening([this] { setup->show(std::nullopt); });
        actions.showTour = opening([this] { tour->show(); });
        panel = std::make_unique<MenuPanelController>(actions, PanelViews::model, "1.2.3");

        VantryRecordSide record;
        record.look = [] {
            RecordLook look;
            look.canRecord = true;
            return look;
        };
        record.room = [](RecordChoice) { return int64_t(600); };
        record.start = [](RecordChoice) {};
        record.stop = [] {};
        vantry = std::make_unique<VantryWindowController>(TwoPhoneVantry::model, record);

        SetupSources sources;
        sources.micStatus = [] { return MicDriverStatus::current; };
        sources.activation = [] { return ActivationSnapshot{ActivationState::activated, std::nullopt}; };
        sources.cameraAccess = [] { return CameraAccess::granted; };
        sources.phoneHeard = [] { return true; };
        sources.refreshUnlessActivating = [] {};
        sources.watchPhase = [](std::function<void(const MicInstallPhase&)> f) {
            f(MicInstallPhase{});
            return std::make_shared<int>(0);
        };
        setup = std::make_unique<SetupWindowController>(
            SetupModel::create(std::move(sources), server, PanelViews::main, false, false), SetupActions{});
        tour = std::make_unique<TourWindowController>(std::function<void()>{}, TwoPhoneVantry::defaults.get());
        camera = std::make_unique<PreviewController>(CameraWindowModel::create(
            {[] { return true; }, [] { return false; }, [] { return std::optional<std::string>("Ana"); }}, server,
            PanelViews::main));
        meter = std::make_unique<MeterWindow>(MeterController::create(
            PanelViews::main, [](PulseLevelCapture::OnLevel, std::string* why, PulseLevelCapture::Failure*) {
                if (why) *why = "no sound server in this test";
                return std::unique_ptr<PulseLevelCapture>();
            }));
    }
    void closeAll() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->close();
        QApplication::processEvents();
    }
    void TearDown() override {
        closeAll();
        panel.reset();
        vantry.reset();
        setup.reset();
        tour.reset();
        camera.reset();
        meter.reset();
        TwoPhoneVantry::tearDown();
    }

    // The Vantry window with the tiles' and the program's pictures, as the
    // feed delivers them while the window is open.
    void showVantry() {
        vantry->show();
        // Both phones' pictures in the program: it is made as time goes.
        TwoPhoneVantry::postBoth(640, 360);
        pipe->advance(0.5);
        TwoPhoneVantry::postBoth(640, 360);
        TwoPhoneVantry::main->advance(VantryModel::pollInterval);
        TwoPhoneVantry::model->apply();
        feedQueue->runUntilIdle();
        TwoPhoneVantry::main->runUntilIdle();
        QApplication::processEvents();
    }

    // A window the app opens: its name, how it opens, the size it wants,
    // whether that size is set (not resizable) and its top-level widget.
    struct Opened {
        std::string name;
        std::function<void()> open;
        QSize wanted;
        bool set;
        std::function<QWidget*()> window;

        // Its size with `room` for it: as wanted where that fits, else cut
        // to the room; one of a set size cut in height is wider by the scroll
        // bar, where the room allows.
        QSize within(QSize room) const {
            QSize size = wanted;
            if (set && size.height() > room.height()) size.rwidth() += ScreenFit::scrollBar;
            return size.boundedTo(room);
        }
    };
    std::vector<Opened> windows() {
        return {
            {"Vantry", [this] { showVantry(); }, {880, 840}, false, [this] { return vantry->window(); }},
            {"setup", [this] { setup->show(std::nullopt); }, {860, 620}, true, [this] { return setup->window(); }},
            {"tour", [this] { tour->show(); }, {560, 520}, true, [this] { return tour->window(); }},
            {"camera window", [this] { camera->show(); }, {1000, 640}, false, [this] { return camera->window(); }},
            {"level meter", [this] { meter->show(); }, {520, 320}, true, [this] { return meter->window(); }},
            {"panel", [this] { panel->show(std::nullopt); }, {380, 560}, true, [this] { return panel->window(); }},
        };
    }

    // A window the panel opens, by the name of the control that opens it
    // (on the settings page or not), over another window of the app.
    struct FromPanel {
        std::string name, control;
        bool settings;
        std::function<void()> under;
        std::function<QWidget*()> window;
    };
    std::vector<FromPanel> fromPanel() {
        auto setupUnder = [this] { setup->show(std::nullopt); };
        return {
            {"camera window", "Camera, live. Open the camera window", false, setupUnder, [this] { return camera->window(); }},
            {"level meter", "Mic, live. Open the level meter", false, setupUnder, [this] { return meter->window(); }},
            {"Vantry", "Open Vantry", false, setupUnder, [this] { return vantry->window(); }},
            {"tour", "How to use Mirola", true, setupUnder, [this] { return tour->window(); }},
            {"setup", "Set up Mirola", true, [this] { camera->show(); }, [this] { return setup->window(); }},
        };
    }
    // The window under in front with the keyboard, the panel opened over it
    // and Tab to the control, then Return: the names of the controls that got
    // the keyboard from then on (each is announced to a screen reader), once
    // the window opened has it and `settle` seconds have passed.
    std::vector<std::string> announcedOpening(const FromPanel& c, double settle = 0) {
        c.under();
        std::vector<std::string> heard;
        // A busy window manager gives the window under the keyboard late:
        // given after the panel's window, it would be a focus change of its own.
        if (!test::waitFor([&] {
                QApplication::processEvents();
                return QApplication::activeWindow() && QApplication::activeWindow()->isVisible();
            }, 30)) {
            ADD_FAILURE() << "the window under never got the keyboard";
            return heard;
        }
        QObject watch;
        panel->show(std::nullopt);
        if (!test::waitFor([&] {
                QApplication::processEvents();
                return QApplication::activePopupWidget() == panel->window();
            })) {
            ADD_FAILURE() << "the panel did not open";
            return heard;
        }
        if (c.settings) {
            panel->view()->control("Settings")->click();
            QApplication::processEvents();
        }
        for (int i = 0; i < 40 && nameOf(QApplication::focusWidget()) != c.control; ++i) test::key(Qt::Key_Tab);
        if (nameOf(QApplication::focusWidget()) != c.control) {
            ADD_FAILURE() << "Tab never reached " << c.control;
            return heard;
        }
        QObject::connect(qApp, &QApplication::focusChanged, &watch, [&](QWidget*, QWidget* now) {
            if (now) heard.push_back(nameOf(now));
        });
        test::key(Qt::Key_Return);
        EXPECT_TRUE(test::waitFor(
            [&] {
                QApplication::processEvents();
                return c.window() && QApplication::activeWindow() == c.window() && !panel->isShown();
            },
            10))
            << "the window asked for did not get the keyboard";
        test::waitFor(
            [] {
                QApplication::processEvents();
                return false;
            },
            settle);
        return heard;
    }

    std::unique_ptr<MenuPanelController> panel;
    std::unique_ptr<VantryWindowController> vantry;
    std::unique_ptr<SetupWindowController> setup;
    std::unique_ptr<TourWindowController> tour;
    std::unique_ptr<PreviewController> camera;
    std::unique_ptr<MeterWindow> meter;
};

}  // namespace mirola::fittest
