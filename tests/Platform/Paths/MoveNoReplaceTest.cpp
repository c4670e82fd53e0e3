// The no-replace move on this machine's file system as it is, and as file
// systems that refuse the no-replace flag (FUSE, network folders) and hard
// links behave.
#include "Platform/Paths/MoveNoReplace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mirola::paths {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
// below rather than stopping the test.
std::string contents(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fails the way a system call does, with -1 and the reason in errno, so moveNoReplace cannot tell
// it from a real refusal.
int refuseWith(int error) {
    errno = error;
    return -1;
}

// One behaviour to imitate: the calls moveNoReplace is to go through, the flagged move first and
// the hard link second.
struct FileSystem {
    const char* name;
    MoveCalls calls;
};

TEST(MoveNoReplace, movesOnlyToAFreeNameWhateverTheFileSystemRefuses) {
    // A copy, taken before the loop overwrites the shared calls; it also supplies the working link
    // for the second row.
    const MoveCalls real = moveCalls();
    const FileSystem systems[] = {
        {"takes the flag", real},
        {"refuses the flag (EINVAL), links work",
         {[](const char*, const char*) { return refuseWith(EINVAL); }, real.link}},
        {"refuses the flag (EOPNOTSUPP) and links (EPERM)",
         {[](const char*, const char*) { return refuseWith(EOPNOTSUPP); },
          [](const char*, const char*) { return refuseWith(EPERM); }}},
        {"knows neither call (ENOSYS)",
         {[](const char*, const char*) { return refuseWith(ENOSYS); },
          [](const char*, const char*) { return refuseWith(ENOSYS); }}},
    };
    for (const auto& system : systems) {
        SCOPED_TRACE(system.name);
        char tmpl[] = "/tmp/mirola-move-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const fs::path dir = tmpl;
        // Replaces the calls for the whole process until they are put back at the end of the
        // round. The loop's one ASSERT stands before this line, so leaving early cannot keep the
        // imitations in place.
        moveCalls() = system.calls;

        std::ofstream(dir / "part") << "pictures";
        EXPECT_EQ(moveNoReplace(dir / "part", dir / "take.mp4"), 0);
        EXPECT_FALSE(fs::exists(dir / "part"));
        EXPECT_EQ(contents(dir / "take.mp4"), "pictures");

        std::ofstream(dir / "other") << "other pictures";
        EXPECT_EQ(moveNoReplace(dir / "other", dir / "take.mp4"), EEXIST);
        EXPECT_EQ(contents(dir / "take.mp4"), "pictures");
        EXPECT_EQ(contents(dir / "other"), "other pictures");

        // A plain rename would put a folder over an empty one.
        fs::create_directories(dir / "parts" / "a");
        fs::create_directories(dir / "empty");
        // Folders cannot be hard-linked on Linux, so working links do not help here: a row that
        // refuses the flag needs another way to spot the taken name.
        EXPECT_EQ(moveNoReplace(dir / "parts", dir / "empty"), EEXIST);
        EXPECT_TRUE(fs::exists(dir / "parts" / "a"));
        EXPECT_EQ(moveNoReplace(dir / "parts", dir / "plain"), 0);
        EXPECT_TRUE(fs::exists(dir / "plain" / "a"));

        // A missing source must be reported as such, and nothing may be left at the target name.
        EXPECT_EQ(moveNoReplace(dir / "missing", dir / "free"), ENOENT);
        EXPECT_FALSE(fs::exists(dir / "free"));

        moveCalls() = real;
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace mirola::paths
