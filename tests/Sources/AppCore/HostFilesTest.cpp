// The host lock and the login item against real files in a temp folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Sources/AppCore/HostInstanceLock.h"
#include "Sources/AppCore/LaunchAtLogin.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("mirola-shell-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One test: the lock is process-wide state, taken once for the process's life.
TEST(HostInstanceLock, HeldElsewhereRefusesBrokenFolderRunsAnywayThenTakesAndNamesItsHolder) {
    TempDir dir;
    fs::path lockFolder = dir.path / "data";
    fs::create_directories(lockFolder);
    int other = ::open((lockFolder / "host.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // another host holds it
    EXPECT_FALSE(HostInstanceLock::acquire(lockFolder));
    EXPECT_EQ(HostInstanceLock::descriptor(), -1);

    {
        // A folder that cannot be made: logged, and the app runs as host.
        log::CaptureLines lines;
        std::ofstream(dir.path / "file") << "x";
        EXPECT_TRUE(HostInstanceLock::acquire(dir.path / "file" / "sub"));
        EXPECT_TRUE(lines.contains("Orvanex: cannot create " + (dir.path / "file" / "sub").string()));
        EXPECT_EQ(HostInstanceLock::descriptor(), -1);
    }

    ::close(other);  // the other host ended
    EXPECT_TRUE(HostInstanceLock::acquire(lockFolder));
    EXPECT_GE(HostInstanceLock::descriptor(), 0);
    const auto self = process::identify(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(read(lockFolder / "host.lock"), std::to_string(getpid()) + " " + std::to_string(self->started) + "\n");
    EXPECT_EQ(HostInstanceLock::holder(lockFolder), self);
    EXPECT_EQ(HostInstanceLock::runningApp(lockFolder), std::nullopt) << "this process is no other run";
    struct stat st {};
    ASSERT_EQ(::stat((lockFolder / "host.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Another open of the file cannot take it while we hold it.
    int again = ::open((lockFolder / "host.lock").c_str(), O_RDWR);
    EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);

    // What the file may name: a process gone, a later one given a pid that
    // is gone, and the pid alone, as older apps wrote it.
    const std::pair<std::string, std::optional<process::Identity>> files[] = {
        {"999999999\n", std::nullopt},
        {std::to_string(getpid()) + " " + std::to_string(self->started + 1) + "\n", std::nullopt},
        {std::to_string(getpid()) + "\n", self},
        {"", std::nullopt},
    };
    for (const auto& [text, named] : files) {
        std::ofstream(dir.path / "other.lock") << text;
        fs::create_directories(dir.path / "other");
        fs::rename(dir.path / "other.lock", dir.path / "other" / "host.lock");
        EXPECT_EQ(HostInstanceLock::holder(dir.path / "other"), named) << text;
    }
}

TEST(AppLocation, InstalledMeansUnderThePrefixBin) {
    EXPECT_TRUE(AppLocation::isInstalled("/usr/local/bin/mirola", "/usr/local"));
    EXPECT_TRUE(AppLocation::isInstalled("/usr/local/./bin/mirola", "/usr/local/"));
    EXPECT_FALSE(AppLocation::isInstalled("/usr/local/binx/mirola", "/usr/local"));
    EXPECT_FALSE(AppLocation::isInstalled("/usr/local/bin", "/usr/local"));
    EXPECT_FALSE(AppLocation::isInstalled("/usr/local/bin/../../tmp/mirola", "/usr/local"));
    EXPECT_FALSE(AppLocation::isInstalled("/home/me/Downloads/mirola", "/usr/local"));
    EXPECT_EQ(AppLocation::executableOf(getpid()), AppLocation::ownExecutable());
}

TEST(LaunchAtLogin, EntryStartsThisProgramAndOnlyThat) {
    TempDir dir;
    fs::path entry = dir.path / "autostart" / "mirola.desktop";
    LaunchAtLogin login(entry, "/opt/My Apps/mirola \"$(rm)\"%u");
    EXPECT_FALSE(login.isEnabled());
    login.set(true);
    EXPECT_TRUE(login.isEnabled());
    std::string text = read(entry);
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/mirola \\\"\\$(rm)\\\"%%u\"\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
    // An entry for another copy is not ours.
    EXPECT_FALSE(LaunchAtLogin(entry, "/usr/bin/mirola").isEnabled());
    login.set(false);
    EXPECT_FALSE(fs::exists(entry));
    login.set(false);  // already off: nothing to report
    EXPECT_FALSE(login.isEnabled());

    // A place that cannot hold the entry: logged, and it stays off.
    std::ofstream(dir.path / "blocker") << "x";
    log::CaptureLines lines;
    LaunchAtLogin blocked(dir.path / "blocker" / "mirola.desktop", "/usr/bin/mirola");
    blocked.set(true);
    EXPECT_FALSE(blocked.isEnabled());
    EXPECT_TRUE(lines.contains("Orvanex: launch at login register failed: "));
}

}  // namespace
}  // namespace mirola
