#pragma once
// The words the app's texts use for this desktop: what the machine is called,
// where the app lives, which tools show files and settings, where the
// installed copy runs from. Every window, menu and the command line make
// their sentences with these, so another desktop changes this table only.
// Texts that phones, files and scripts read never come from here.
#include <string>
#include <string_view>

namespace mirola {

struct DesktopWords {
    std::string_view computer;       // the machine the app runs on, inside a sentence
    std::string_view appKind;        // what kind of app Mirola is here
    std::string_view appTitle;       // the app beside the phone app, as a title
    std::string_view appHome;        // where its icon and panel live
    std::string_view openPanel;      // how the user opens the panel
    std::string_view fileManager;    // what shows a file in its folder
    std::string_view settings;       // the desktop's own settings tool
    std::string_view installFolder;  // where the installed copy runs from
    std::string_view soundServer;    // what lists the microphones
    std::string_view callApps;       // call apps a user here knows

    // "this computer's", with the apostrophe of the sentence it goes in.
    std::string computers(std::string_view apostrophe = "'") const;
};

// This Linux desktop.
inline constexpr DesktopWords desktopWords{
    .computer = "this computer",
    .appKind = "tray app",
    .appTitle = "Computer app",
    .appHome = "the tray",
    .openPanel = "Click Mirola in the tray",
    .fileManager = "file manager",
    .settings = "the desktop's settings",
    .installFolder = "~/.local/bin",
    .soundServer = "the sound server",
    .callApps = "Zoom or a call in your browser",
};

// The words with their first letter upper case, to open a sentence or a title.
std::string sentenceStart(std::string_view words);

}  // namespace mirola
