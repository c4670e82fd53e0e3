/*
 * Switches the app between regular and accessory presence. Showing a window raises it through
 * becomeRegular; closing one leads to settle, which looks at the top-level windows and may lower
 * it. Both go through set, which reports real changes only.
 */
#include "Sources/PanelViews/AppPresence.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace mirola {

std::string_view caseName(Presence presence) {
    return presence == Presence::regular ? "regular" : "accessory";
}

namespace PresenceRule {
Presence settled(Presence current, const std::vector<WindowFacts>& windows) {
    bool titledUp = std::any_of(windows.begin(), windows.end(), [](const WindowFacts& w) { return w.visible && w.titled; });
    // Returns `current`, not regular: a visible window keeps the presence but never raises it.
    if (titledUp) return current;
    return Presence::accessory;
}
}  // namespace PresenceRule

AppPresence& AppPresence::shared() {
    // Never deleted, so late callbacks can still use it while the program exits.
    static AppPresence* presence = new AppPresence();
    return *presence;
}

void AppPresence::set(Presence presence) {
    if (presence == current_) return;
    // Stored before the callback, so that current() already gives the new value there.
    current_ = presence;
    if (onChange_) onChange_(presence);
}

void AppPresence::becomeRegular() { set(Presence::regular); }

void AppPresence::settle() { set(PresenceRule::settled(current_, windows())); }

void AppPresence::windowClosed(std::function<void()> then) {
    // Decided on a later turn, from what is on screen then: a window shown
    // again meanwhile (the setup window's close opening the tour) counts.
    QTimer::singleShot(0, qApp, [then = std::move(then)] {
        AppPresence::shared().settle();
        if (then) then();
    });
}

bool AppPresence::titled(const QWidget& window) {
    if (!window.isWindow()) return false;
    Qt::WindowType type = window.windowType();
    // Popups, tool windows and splash screens have types of their own and fail here.
    if (type != Qt::Window && type != Qt::Dialog) return false;
    return !window.windowFlags().testFlag(Qt::FramelessWindowHint);
}

std::vector<WindowFacts> AppPresence::windows() {
    std::vector<WindowFacts> out;
    // Without an application the list is empty, which settle treats as no window visible.
    if (!qApp) return out;
    for (QWidget* w : QApplication::topLevelWidgets()) out.push_back({w->isVisible(), titled(*w)});
    return out;
}

bool AppPresence::titledWindowVisible() {
    for (const WindowFacts& w : windows())
        if (w.visible && w.titled) return true;
    return false;
}

}  // namespace mirola
