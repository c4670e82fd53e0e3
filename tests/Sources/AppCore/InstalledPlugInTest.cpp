// The app installed into a prefix carries the microphone plug-in and its
// helper in <prefix>/lib/mirola and installs the plug-in from there, so
// "Add the microphone" keeps working once the build tree is gone.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "CameraCore/Mic/Devices/MicDriverBuild.h"
#include "Platform/PrivilegedRunner/PrivilegedRunner.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

TEST(InstalledPlugIn, TheInstalledAppInstallsThePlugInFromBesideIt) {
    char tmpl[] = "/tmp/mirola-prefix-XXXXXX";
    const fs::path prefix = mkdtemp(tmpl);
    // The install rules of the plug-in's and the helper's folders, as
    // `cmake --install` runs them.
    for (const char* folder : {"MicPlugin", "CameraCore/Mic/Devices"}) {
        const auto run = PkexecRunner().runAndWait(
            {MIROLA_CMAKE_COMMAND,
             {"-DCMAKE_INSTALL_PREFIX=" + prefix.string(), "-P", (fs::path(MIROLA_BUILD_DIR) / folder / "cmake_install.cmake").string()},
             false});
        ASSERT_EQ(run.exitStatus, 0) << folder << ": " << run.errorText;
    }

    const auto installed = MicDriverBuild::settings(prefix / "bin" / "mirola");
    EXPECT_EQ(installed.bundledDriver, prefix / "lib" / "mirola" / "MirolaMic.driver");
    EXPECT_EQ(installed.helper, prefix / "lib" / "mirola" / "mirola-mic-helper");
    EXPECT_EQ(bundleDigestHex(installed.bundledDriver), installed.bundledDigestHex)
        << "the installed copy is not the plug-in built with the app";
    // Its own helper puts it into a plug-in folder.
    const fs::path folder = prefix / "Plug-Ins" / "HAL";
    const auto copied = PkexecRunner().runAndWait(
        {installed.helper, MicDriverScript::install(installed.bundledDriver, folder, installed.bundledDigestHex), false});
    EXPECT_EQ(copied.outcome, PrivilegedOutcome::succeeded) << copied.errorText;
    EXPECT_TRUE(fs::exists(folder / "MirolaMic.driver" / "Contents" / "Info.json"));

    // A copy run from the build keeps to the build's plug-in.
    const auto built = MicDriverBuild::settings(fs::path(MIROLA_BUILD_DIR) / "Sources" / "mirola");
    EXPECT_EQ(built.bundledDriver, fs::path(MicDriverBuild::bundlePath));
    EXPECT_EQ(built.helper, fs::path(MicDriverBuild::helperPath));
    fs::remove_all(prefix);
}

}  // namespace
}  // namespace mirola
