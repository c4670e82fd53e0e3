#include "Sources/PanelViews/KeyboardHandover.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace mirola::KeyboardHandover {

namespace {

// How long the panel waits for the window manager to give the opened window
// the keyboard.
constexpr int mostWaitMs = 2000;

struct State {
    int acting = 0;
    std::function<void()> close;  // the panel's, while it waits
    QPointer<QWidget> window;      // the window to have the keyboard
    QMetaObject::Connection watch;
    int round = 0;
};

State& state() {
    static State s;
    return s;
}

// Qt's own record of the active window, which the focus a screen reader is
// told of follows (the window manager is asked apart, by activateWindow).
void makeActive(QWidget* window) {
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(window);
    QT_WARNING_POP
}

void hand() {
    State& s = state();
    QObject::disconnect(s.watch);
    std::function<void()> close = std::move(s.close);
    s.close = nullptr;
    QPointer<QWidget> window = s.window;
    s.window = nullptr;
    // While the panel is open this moves no keyboard focus, so the panel's
    // closing finds no window to give it back to.
    QWidget* before = QApplication::activeWindow();
    if (before && before != window) makeActive(nullptr);
    if (close) close();
    // Its control that is to have the keyboard gets it now, announced.
    if (window && window->isVisible()) makeActive(window);
}

}  // namespace

PanelActing::PanelActing() { ++state().acting; }

PanelActing::~PanelActing() {
    State& s = state();
    if (--s.acting > 0 || !s.close || s.window) return;
    // Nothing opened: the panel closes now.
    std::function<void()> close = std::move(s.close);
    s.close = nullptr;
    close();
}

void panelClosing(std::function<void()> close) {
    State& s = state();
    if (!close) return;
    if (s.acting == 0 || s.close) {
        close();
        return;
    }
    s.close = std::move(close);
}

bool panelHeld() { return bool(state().close); }

void windowOpening(QWidget* window) {
    State& s = state();
    if (!s.close || s.window || !window) return;
    s.window = window;
    const int round = ++s.round;
    const QWindow* handle = window->windowHandle();
    if (handle && QGuiApplication::focusWindow() == handle) {
        hand();
        return;
    }
    // On a later turn, not inside Qt's own handling of the change.
    s.watch = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qApp, [round](QWindow* now) {
        const State& s = state();
        if (s.round == round && s.window && now && now == s.window->windowHandle())
            QTimer::singleShot(0, qApp, [round] {
                if (state().round == round && state().close) hand();
            });
    });
    // A window manager that keeps the keyboard where it is: the panel goes all the same.
    QTimer::singleShot(mostWaitMs, qApp, [round] {
        if (state().round == round && state().close) hand();
    });
}

}  // namespace mirola::KeyboardHandover
