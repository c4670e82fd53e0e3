// `./run` installs with `cmake --install build --prefix ~/.local`; the
// README then has the user run `mirola-phone`: it is installed beside
// `mirola`, and the installed copy runs.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/EndToEnd/Phone/PhoneRun.h"

namespace fs = std::filesystem;
using mirola::phonetest::ToolRun;

TEST(InstalledPhone, MirolaPhoneIsInstalledBesideTheApp) {
    char tmpl[] = "/tmp/mirola-phone-prefix-XXXXXX";
    const fs::path prefix = ::mkdtemp(tmpl);
    // The install rules of the app's and the phone's folders, as
    // `cmake --install` runs them.
    for (const char* folder : {"Sources", "tools/Phone"}) {
        ToolRun install(prefix, "install",
                        {MIROLA_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix.string(), "-P",
                         (fs::path(MIROLA_BUILD_DIR) / folder / "cmake_install.cmake").string()});
        ASSERT_EQ(install.wait(120), 0) << folder << ": " << install.all();
    }
    EXPECT_TRUE(fs::exists(prefix / "bin" / "mirola"));
    ToolRun help(prefix, "help", {(prefix / "bin" / "mirola-phone").string(), "--help"});
    EXPECT_EQ(help.wait(), 0) << help.all();
    EXPECT_NE(help.out().find("usage: mirola-phone"), std::string::npos) << help.all();
    fs::remove_all(prefix);
}
