/*
 * Writes, removes and checks the desktop file that starts the app at login. The file itself is the
 * only state kept: set creates or deletes it, and isEnabled compares it with the text that
 * entryText would give now.
 */
#include "Sources/AppCore/LaunchAtLogin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola {
namespace fs = std::filesystem;

namespace {
std::string quoteExec(const std::string& path) {
    // Desktop entry Exec quoting: inside double quotes escape `"`, `` ` ``,
    // `$` and `\` with a backslash; `%` becomes "%%" (field codes).
    std::string out = "\"";
    for (char c : path) {
        // The path /a$b%c comes out as "/a\$b%%c", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}
}  // namespace

fs::path LaunchAtLogin::defaultEntry() {
    // An empty or relative value is passed over, here and for XDG_CONFIG_HOME below, and the next
    // choice is tried.
    if (const char* home = std::getenv("MIROLA_HOME"); home && home[0] == '/') {
        return fs::path(home) / "config" / "autostart" / "mirola.desktop";
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        return fs::path(xdg) / "autostart" / "mirola.desktop";
    }
    return paths::homeDir() / ".config" / "autostart" / "mirola.desktop";
}

LaunchAtLogin::LaunchAtLogin(fs::path entry, fs::path executable) : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::string LaunchAtLogin::entryText(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Mirola\n"
           "Comment=Your phone as this computer's camera and microphone\n"
           "Exec=" + quoteExec(executable.string()) + "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "NoDisplay=false\n"
           "Terminal=false\n";
}

void LaunchAtLogin::set(bool on) const {
    if (on) {
        std::error_code ec;
        fs::create_directories(entry_.parent_path(), ec);
        // The write is skipped once ec is set, so errno is read only after a failed write.
        if (ec || !paths::writeFileAtomic(entry_, entryText(executable_), 0644)) {
            log::error("Orvanex: launch at login register failed: " + std::string(ec ? ec.message() : std::strerror(errno)));
        }
        return;
    }
    std::error_code ec;
    // With no entry there, remove returns false without an error, so switching off twice logs
    // nothing.
    if (!fs::remove(entry_, ec) && ec) log::error("Orvanex: launch at login unregister failed: " + ec.message());
}

bool LaunchAtLogin::isEnabled() const {
    // Any difference counts as off, even an entry edited by hand or one naming another path.
    return paths::readFile(entry_) == entryText(executable_);
}

}  // namespace mirola
