/*
 * Translates a macOS settings address into the program and arguments that open the matching pane
 * on this Linux desktop. command strips the scheme, has kind reduce the desktop's words to one of
 * four cases, and picks the command by pane and desktop. It starts nothing itself; the caller runs
 * the result.
 */
#include "Sources/AppCore/DesktopSettings.h"

#include <cctype>
#include <cstdlib>

namespace mirola::DesktopSettings {

namespace {
enum class Desktop { gnome, kde, xfce, other };

Desktop kind(std::string_view desktop) {
    // "ubuntu:GNOME", "KDE", "XFCE": the first word we know wins.
    while (!desktop.empty()) {
        // For "ubuntu:GNOME" the first pass tests "UBUNTU", drops it with its colon, and the
        // second finds "GNOME". Without a colon, substr takes all that is left.
        size_t colon = desktop.find(':');
        std::string upper(desktop.substr(0, colon));
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "GNOME") return Desktop::gnome;
        if (upper == "KDE") return Desktop::kde;
        if (upper == "XFCE") return Desktop::xfce;
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and
        // the last word would be tested forever.
        if (colon == std::string_view::npos) break;
        desktop.remove_prefix(colon + 1);
    }
    return Desktop::other;
}
}  // namespace

std::optional<std::vector<std::string>> command(std::string_view url, std::string_view desktop) {
    if (!url.starts_with(scheme)) return std::nullopt;
    const std::string_view pane = url.substr(scheme.size());
    const Desktop d = kind(desktop);
    if (pane.empty()) {
        switch (d) {
            case Desktop::gnome: return std::vector<std::string>{"gnome-control-center"};
            case Desktop::kde: return std::vector<std::string>{"systemsettings"};
            case Desktop::xfce: return std::vector<std::string>{"xfce4-settings-manager"};
            case Desktop::other: return std::nullopt;
        }
    }
    if (pane == "com.apple.preference.security?Privacy_Camera") {
        if (d == Desktop::gnome) return std::vector<std::string>{"gnome-control-center", "camera"};
        return std::nullopt;
    }
    if (pane == "com.apple.Sound-Settings.extension") {
        switch (d) {
            case Desktop::gnome: return std::vector<std::string>{"gnome-control-center", "sound"};
            case Desktop::kde: return std::vector<std::string>{"systemsettings", "kcm_pulseaudio"};
            case Desktop::xfce:
            // pavucontrol belongs to no desktop, so even an unknown one gets an answer here.
            case Desktop::other: return std::vector<std::string>{"pavucontrol"};
        }
    }
    // The camera extensions pane has no counterpart: Mirola starts its camera
    // itself, nothing on this desktop approves it.
    return std::nullopt;
}

std::string currentDesktop() {
    const char* v = std::getenv("XDG_CURRENT_DESKTOP");
    // getenv gives null when the variable is unset, and a std::string must not be built from null.
    return v ? std::string(v) : std::string();
}

}  // namespace mirola::DesktopSettings
