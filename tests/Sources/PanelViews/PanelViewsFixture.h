/*
 * Builds a working panel for each test: a real model and view fed by small functions that read the
 * test's plain fields. A test changes r, asks the model to refresh, then looks at the view through
 * render(), control() or read(). Clicks travel the other way, through actions that write a word
 * into calls. The model and the stream server deliver on a hand-run queue, so answers from
 * elsewhere arrive when the queue is run, as settle() does. The view's clock starts fixed, so
 * pictures can be compared.
 */
#pragma once
// The panel's view on a real model whose sources the test sets, with the
// panel actions it ran; shared by the panel's view tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QThread>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/MacInvite.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/MenuPanelView.h"
#include "tests/Support/QtApp.h"
#include "tools/PanelShots/StandIns.h"

namespace mirola::paneltest {

// The largest difference of any colour channel between two pictures of one size.
inline int apart(const QImage& a, const QImage& b) {
    // Walks the size of a and reads b at the same points, so b must be at least as large. Two
    // empty pictures give 0.
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb pa = a.pixel(x, y), pb = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(pa) - qRed(pb)), std::abs(qGreen(pa) - qGreen(pb)),
                             std::abs(qBlue(pa) - qBlue(pb))});
        }
    return most;
}

// The sources read these fields when the model asks, so a change here shows in the panel after a
// refresh and not before.
struct Readings {
    bool micLive = false;
    std::optional<std::string> talking;
    std::vector<std::string> seated;
    int64_t paired = 0;
    bool phonePresent = false;
    bool usingPhone = false;  // its microphone and camera are the defaults
    bool autoConnect = false;
    std::vector<DeviceEntry> inputs;
    std::optional<uint32_t> defaultInput;
    MicDriverStatus mic = MicDriverStatus::current;
};

class PanelViews : public ::testing::Test {
protected:
    // The application must exist before any widget does, and the model and the actions are filled
    // in before the view that takes them.
    void SetUp() override {
        test::qtApp();
        PanelSources s;
        s.micLive = [this] { return r.micLive; };
        s.cable = [] { return PanelCable{}; };
        s.talkingPhoneName = [this] { return r.talking; };
        // A talking phone has the ID P1 here, so a test that seats P2 as well gets two different
        // devices.
        s.talkingPhoneIDs = [this] { return r.talking ? std::vector<std::string>{"P1"} : std::vector<std::string>{}; };
        s.seatedDevices = [this] { return r.seated; };
        s.pairedCount = [this] { return r.paired; };
        s.showCode = [] { return std::string("482913"); };
        s.invite = [](const std::string& code) { return MacInvite::link(code, {"Studio", "ID-1", {"192.168.1.20"}, 8793}); };
        s.micDriver = [this] { return r.mic; };
        s.activation = [] { return ActivationSnapshot{ActivationState::activated, std::nullopt}; };
        s.cameraAccess = [] { return CameraAccess::granted; };
        s.recording = [] { return false; };
        s.loginEnabled = [] { return false; };
        s.devices = [this] {
            MenuInputs in;
            in.iphoneCamera = r.phonePresent;
            if (r.usingPhone) {
                in.micIsIPhone = in.cameraIsIPhone = true;
                in.defaultCameraName = "Mirola Camera";
            }
            in.autoConnect = r.autoConnect;
            in.inputs = r.inputs;
            in.defaultInputID = r.defaultInput;
            return in;
        };
        s.address = [] { return std::string(); };
        model = MenuPanelModel::create(std::move(s), server, main);
        actions.openVantry = [this] { calls.push_back("openVantry"); };
        actions.openMeter = [this] { calls.push_back("openMeter"); };
        actions.openPreview = [this] { calls.push_back("openPreview"); };
        actions.forgetPhones = [this] { calls.push_back("forgetPhones"); };
        actions.useIPhone = [this] { calls.push_back("useIPhone"); };
        actions.toggleLogin = [this] { calls.push_back("toggleLogin"); };
        actions.toggleAutoConnect = [this] { calls.push_back("toggleAutoConnect"); };
        actions.restoreDevices = [this] { calls.push_back("restoreDevices"); };
        actions.selectMic = [this](const std::string& uid) { calls.push_back("selectMic " + uid); };
        actions.setOrientation = [this](CameraOrientation o) {
            calls.push_back(o == CameraOrientation::portrait ? "portrait" : "horizontal");
        };
        view = std::make_unique<MenuPanelView>(model, actions, "1.2.3");
        // Holds the animation at one moment; otherwise two renders of the same state could differ
        // by the waves alone.
        view->setFixedTime(4.5);
        view->show();
    }

    QImage render() {
        test::qtApp().processEvents();
        return view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    // Waits for the details queue's answer.
    void settle() {
        // Waits up to 200 x 5 ms, one second, for work to be queued on main. Running out of time
        // is not reported here; the caller's next check has to notice it.
        for (int i = 0; i < 200 && main->pendingCount() == 0; ++i) QThread::msleep(5);
        main->runUntilIdle();
        test::qtApp().processEvents();
    }
    // Compares red, green and blue one by one and leaves alpha out.
    bool near(QColor a, QColor b, int tolerance = 12) {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    int countNear(const QImage& img, QRect area, QColor colour) {
        int n = 0;
        // QRect's bottom() and right() are the last pixel inside the rectangle, hence <= in both
        // loops.
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) n += near(img.pixelColor(x, y), colour, 20);
        return n;
    }
    HitArea* control(const char* name) { return view->control(name); }
    // The role and name assistive tools read for a widget.
    static std::pair<QAccessible::Role, QString> read(QObject* element) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(element);
        if (!a) return {QAccessible::NoRole, {}};
        return {a->role(), a->text(QAccessible::Name)};
    }

    Readings r;
    // Declared before the server, whose initialiser uses it. Members are destroyed in reverse
    // order, so the view goes first, while the model, the calls and the readings its functions
    // refer to still exist.
    std::shared_ptr<ManualQueue> main = ManualQueue::create(0, "main");
    StreamServer server{noPictures(), main};
    std::shared_ptr<MenuPanelModel> model;
    MenuPanelActions actions;
    std::vector<std::string> calls;
    std::unique_ptr<MenuPanelView> view;
};


}  // namespace mirola::paneltest
