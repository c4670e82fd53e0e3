// Settings addresses on this desktop: which tool shows which pane, and the
// opener starting that tool for real (a stand-in program first on PATH that
// writes down its arguments), or refusing a pane the desktop does not have.
#include "Sources/AppCore/DesktopSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Sources/AppCore/CameraInstaller.h"
#include "Sources/AppCore/HeadlessUi.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view sound = "x-apple.systempreferences:com.apple.Sound-Settings.extension";

using Argv = std::optional<std::vector<std::string>>;
}  // namespace

// The addresses are macOS settings links, and command turns them into a program with its
// arguments. No value means this desktop has no such pane. The desktop name may be a list such as
// "ubuntu:GNOME", and its case does not matter. With no desktop named, sound still has pavucontrol
// to fall back on, but the general settings have nothing.
TEST(DesktopSettings, EachPaneMapsToTheDesktopsOwnTool) {
    struct Case {
        std::string_view url;
        const char* desktop;
        Argv expected;
    };
    const std::vector<Case> cases = {
        {CameraInstaller::privacyCameraURL, "GNOME", std::vector<std::string>{"gnome-control-center", "camera"}},
        {CameraInstaller::privacyCameraURL, "ubuntu:GNOME", std::vector<std::string>{"gnome-control-center", "camera"}},
        {CameraInstaller::privacyCameraURL, "KDE", std::nullopt},
        {sound, "GNOME", std::vector<std::string>{"gnome-control-center", "sound"}},
        {sound, "KDE", std::vector<std::string>{"systemsettings", "kcm_pulseaudio"}},
        {sound, "", std::vector<std::string>{"pavucontrol"}},
        {CameraInstaller::settingsURL, "kde", std::vector<std::string>{"systemsettings"}},
        {CameraInstaller::settingsURL, "XFCE", std::vector<std::string>{"xfce4-settings-manager"}},
        {CameraInstaller::settingsURL, "", std::nullopt},
        // Nothing here approves the camera: the installer falls back to the settings app.
        {CameraInstaller::approvalURL, "GNOME", std::nullopt},
        {"x-apple.systempreferences:com.apple.Other", "GNOME", std::nullopt},
        {"https://mirola.app/support", "GNOME", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopSettings::command(c.url, c.desktop), c.expected) << c.url << " on " << c.desktop;
}

TEST(DesktopSettings, TheOpenerStartsTheToolWithItsArgumentsAlone) {
    char tmpl[] = "/tmp/mirola-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path said = dir / "said";
    const fs::path tool = dir / "gnome-control-center";
    {
        // The block closes the script before it is run: Linux refuses to execute a file that is
        // still open for writing.
        std::ofstream script(tool);
        // Each argument is written with a bar after it, so their number can be seen as well as
        // their text. The words go to another file that is then renamed, so "said" never exists
        // half written.
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > " << (dir / "partial").string() << "\nmv " << (dir / "partial").string()
               << " " << said.string() << "\n";
    }
    ::chmod(tool.c_str(), 0755);
    const std::string path = dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);

    EXPECT_TRUE(openWithDesktop(CameraInstaller::privacyCameraURL));
    // The tool runs as its own process, so its file may appear some time after the opener has
    // returned.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(said); }, 10));
    std::ifstream in(said);
    std::stringstream words;
    words << in.rdbuf();
    // One word and one bar: the pane's name was the only argument.
    EXPECT_EQ(words.str(), "camera|");

    EXPECT_FALSE(openWithDesktop(CameraInstaller::approvalURL)) << "no such pane here";
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    ::setenv("PATH", dir.c_str(), 1);
    EXPECT_FALSE(openWithDesktop(CameraInstaller::settingsURL)) << "a tool that is not there";
    fs::remove_all(dir);
}
