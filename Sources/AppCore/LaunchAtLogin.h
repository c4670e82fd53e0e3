#pragma once
// The login item: an XDG autostart entry (autostart/mirola.desktop in the
// user's config folder) that starts the app at login.
#include <filesystem>

namespace mirola {

class LaunchAtLogin {
public:
    // The entry for this user: $MIROLA_HOME/config/autostart, else
    // $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
    static std::filesystem::path defaultEntry();

    LaunchAtLogin(std::filesystem::path entry, std::filesystem::path executable);

    // Failures are logged and otherwise ignored; isEnabled tells the truth.
    void set(bool on) const;
    // The entry exists, is ours and starts this executable.
    bool isEnabled() const;

    // The entry's text; the executable path is quoted as the desktop entry
    // format asks, so a path with spaces or quotes cannot run anything else.
    static std::string entryText(const std::filesystem::path& executable);

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

}  // namespace mirola
