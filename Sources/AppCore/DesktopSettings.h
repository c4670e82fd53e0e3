#pragma once
// The settings panes the app points the user to, mapped to this desktop's own
// settings tools. The panes are named by their settings addresses
// ("x-apple.systempreferences:..."); a desktop that has no such pane gets
// none, and the caller falls back (to the settings app, or a log line).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola::DesktopSettings {

inline constexpr std::string_view scheme = "x-apple.systempreferences:";

// The program and arguments that show the pane `url` names on `desktop`
// (the words of XDG_CURRENT_DESKTOP, colon-separated); none when this
// desktop has no such pane or `url` is not a settings address.
std::optional<std::vector<std::string>> command(std::string_view url, std::string_view desktop);

// The desktop as the session names it (XDG_CURRENT_DESKTOP), empty when unset.
std::string currentDesktop();

}  // namespace mirola::DesktopSettings
