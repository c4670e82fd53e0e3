#pragma once
// The app's presence on the desktop: "regular" (a window app) while one of
// its windows is shown or a camera request may ask the user something, and
// "accessory" (the tray icon alone) otherwise. One rule for every window and
// for the installer: the app drops to accessory only when no titled window
// is visible, so closing one window never hides the app while another is up.
// Main thread.
#include <functional>
#include <string_view>
#include <vector>

class QWidget;

namespace mirola {

enum class Presence { accessory, regular };
std::string_view caseName(Presence presence);

// What the rule needs to know of one top-level window.
struct WindowFacts {
    bool visible = false;
    bool titled = false;  // a normal window with a title bar (not a popup, menu or tool window)
};

namespace PresenceRule {
// The presence once a window has closed or a request has ended: regular
// stays while any titled window is visible, else accessory.
Presence settled(Presence current, const std::vector<WindowFacts>& windows);
}  // namespace PresenceRule

class AppPresence {
public:
    static AppPresence& shared();

    Presence current() const { return current_; }
    // A window is being shown, or a request may ask the user.
    void becomeRegular();
    // Applies the rule now, over the app's top-level windows.
    void settle();
    // A window has closed: on a later turn of the main loop (once it is gone
    // from the screen, and after anything its closing started) apply the
    // rule, then run `then` whatever the outcome.
    void windowClosed(std::function<void()> then = {});

    // True for a top-level window of normal or dialog type with a title bar.
    static bool titled(const QWidget& window);
    static bool titledWindowVisible();
    static std::vector<WindowFacts> windows();

    // What the desktop does on a change. Nothing by default: here a window
    // brings its own taskbar entry and the tray icon stays in every state.
    void setOnChange(std::function<void(Presence)> onChange) { onChange_ = std::move(onChange); }

private:
    void set(Presence presence);

    Presence current_ = Presence::accessory;
    std::function<void(Presence)> onChange_;
};

}  // namespace mirola
