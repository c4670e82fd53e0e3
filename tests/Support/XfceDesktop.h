#pragma once
// Debian's Xfce desktop on a virtual display, as it ships: Xvfb at a given
// size, a private session bus, the xfwm4 window manager and xfce4-panel at
// their default settings (a panel along the top, whose space the window
// manager keeps windows out of, and a launcher dock at the bottom), all in a
// temp home. For tests of what a user sees where a panel takes part of the
// screen. The programs come from the consumer's CMake: MIROLA_XVFB,
// MIROLA_XFWM4, MIROLA_XFCE4_PANEL, MIROLA_DBUS_DAEMON, MIROLA_XPROP (and
// MIROLA_IMPORT for screenshots); missing() says which one is not there.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QRect>

#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {

class XfceDesktop {
public:
    // The first program the desktop needs that is not installed, if any.
    static std::optional<std::string> missing() {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_XFWM4) || !defined(MIROLA_XFCE4_PANEL) || \
    !defined(MIROLA_DBUS_DAEMON) || !defined(MIROLA_XPROP)
        return std::string("Xvfb, xfwm4, xfce4-panel, dbus-daemon or xprop is not installed");
#else
        return std::nullopt;
#endif
    }

    XfceDesktop(int width, int height) {
#if defined(MIROLA_XVFB) && defined(MIROLA_XFWM4) && defined(MIROLA_XFCE4_PANEL) && defined(MIROLA_DBUS_DAEMON) && \
    defined(MIROLA_XPROP)
        char tmpl[] = "/tmp/mirola-xfce-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        home_ = tmpl;
        for (const char* dir : {"config", "cache", "data", "runtime"}) std::filesystem::create_directories(home_ / dir);
        std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
        // The bus starts xfconfd, which keeps the desktop's settings: in the temp home too.
        const std::vector<std::string> homeEnv{"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                               "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                               "XDG_DATA_HOME=" + (home_ / "data").string(),
                                               "XDG_RUNTIME_DIR=" + (home_ / "runtime").string()};
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MIROLA_DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--print-address=1"},
            homeEnv, ChildProcess::Talk{});
        busAddress_ = bus_->readLine();
        xvfb_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MIROLA_XVFB, "-displayfd", "1", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
            ChildProcess::Talk{});
        const std::string number = xvfb_->readLine();
        if (busAddress_.empty() || number.empty()) {
            stuck_ = busAddress_.empty() ? "the session bus named no address" : "Xvfb named no display";
            return;
        }
        display_ = ":" + number;
        env_ = homeEnv;
        env_.push_back("DISPLAY=" + display_);
        env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress_);
        // A busy machine has refused the display's first client just after
        // Xvfb named it, and the window manager gives up at once on a display
        // it cannot open: it starts once the display answers, and again if it
        // ended all the same. Each step may take tens of seconds there (the
        // window manager's settings daemon is started on the bus first).
        if (!waitFor([&] { return answers(); }, 60)) {
            stuck_ = "the display " + display_ + " took no client";
            return;
        }
        int wmStarts = 0;
        // The window manager first, so the panel's space is taken from its work area.
        if (!waitFor(
                [&] {
                    if (!wm_ || wm_->waitFor(0).has_value()) {
                        wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIROLA_XFWM4, "--compositor=off"},
                                                             env_);
                        ++wmStarts;
                    }
                    return !property("_NET_SUPPORTING_WM_CHECK").empty();
                },
                60)) {
            stuck_ = "xfwm4 did not take the display (started " + std::to_string(wmStarts) + " times)";
            return;
        }
        panel_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIROLA_XFCE4_PANEL}, env_);
        ready_ = waitFor(
            [&] {
                const QRect work = workArea();
                return work.isValid() && work != QRect(0, 0, width, height);
            },
            60);
        if (!ready_) stuck_ = "the panel took no strip of the work area: " + property("_NET_WORKAREA");
#else
        (void)width;
        (void)height;
#endif
    }
    ~XfceDesktop() {
        panel_.reset();
        wm_.reset();
        xvfb_.reset();
        bus_.reset();
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }
    XfceDesktop(const XfceDesktop&) = delete;
    XfceDesktop& operator=(const XfceDesktop&) = delete;

    // The panel is up and the window manager keeps its space.
    bool ready() const { return ready_; }
    // The step it did not get past, when it is not ready.
    const std::string& stuck() const { return stuck_; }
    // What a program on the desktop is started with: the display, the bus and the temp home.
    const std::vector<std::string>& environment() const { return env_; }
    const std::string& display() const { return display_; }

    // The display takes a client.
    bool answers() const {
#if defined(MIROLA_XPROP)
        ChildProcess xprop({MIROLA_XPROP, "-display", display_, "-root", "-len", "0", "WM_NAME"}, {}, ChildProcess::Talk{});
        xprop.readLine();
        return xprop.wait() == 0;
#else
        return false;
#endif
    }
    // The root window's property as xprop prints its value, or "" when it is not set.
    std::string property(const std::string& name) const {
#if defined(MIROLA_XPROP)
        ChildProcess xprop({MIROLA_XPROP, "-display", display_, "-root", name}, {}, ChildProcess::Talk{});
        const std::string line = xprop.readLine();
        xprop.wait();
        // "NAME(TYPE) = values", "NAME(WINDOW): window id # ..." or "NAME:  not found."
        if (line.find("not found") != std::string::npos || line.find("no such atom") != std::string::npos) return {};
        const size_t equals = line.find(" = "), colon = line.find(": ");
        if (equals != std::string::npos) return line.substr(equals + 3);
        return colon == std::string::npos ? std::string() : line.substr(colon + 2);
#else
        (void)name;
        return {};
#endif
    }
    // The part of the screen the window manager gives to windows (_NET_WORKAREA).
    QRect workArea() const {
        std::string text = property("_NET_WORKAREA");
        for (char& c : text)
            if (c == ',') c = ' ';
        std::istringstream in(text);
        int x = 0, y = 0, w = 0, h = 0;
        if (!(in >> x >> y >> w >> h)) return {};
        return {x, y, w, h};
    }

    // The whole screen as a PNG file.
    bool screenshot(const std::filesystem::path& file) const {
#if defined(MIROLA_IMPORT)
        ChildProcess grab({MIROLA_IMPORT, "-display", display_, "-window", "root", file.string()});
        return grab.wait() == 0;
#else
        (void)file;
        return false;
#endif
    }

private:
    std::filesystem::path home_;
    std::string busAddress_, display_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> bus_, xvfb_, wm_, panel_;
    bool ready_ = false;
    std::string stuck_;
};

}  // namespace mirola::test
