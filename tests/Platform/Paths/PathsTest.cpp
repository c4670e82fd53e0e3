/*
 * Checks where the program's config, data and runtime folders lie for a given environment, which
 * folders count as private, and that a file write replaces the whole file or changes nothing. The
 * fixture gives each test a fresh folder in /tmp and clears the variables that steer the lookup; a
 * test then sets what it needs and compares paths and permission bits. Since the environment
 * belongs to the whole process, that clearing is what keeps one test's folders out of the next.
 */
#include "Platform/Paths/Paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mirola::paths {
namespace {
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X's.
        char tmpl[] = "/tmp/mirola-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* v : {"MIROLA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Uses lstat, so a symlink would show its own mode and not its target's. The mask drops the
    // file type but keeps the setuid, setgid and sticky bits, so a stray one fails the comparison
    // with 0700.
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    fs::path root_;
};

TEST_F(PathsTest, MirolaHomePutsEverythingUnderIt) {
    setenv("MIROLA_HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", "/nonexistent-should-be-ignored", 1);
    EXPECT_EQ(configDir(), root_ / "config");
    EXPECT_EQ(dataDir(), root_ / "data");
    EXPECT_EQ(runtimeDir(), root_ / "runtime");
    for (const char* sub : {"config", "data", "runtime"}) EXPECT_EQ(modeOf(root_ / sub), 0700u) << sub;
}

TEST_F(PathsTest, XdgFoldersThenHome) {
    setenv("XDG_CONFIG_HOME", (root_ / "xc").c_str(), 1);
    // A relative path does not count, so dataDir falls back to .local/share/mirola under HOME.
    setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    EXPECT_EQ(configDir(), root_ / "xc" / "mirola");
    EXPECT_EQ(dataDir(), root_ / "home" / ".local/share/mirola");
    EXPECT_EQ(modeOf(root_ / "home" / ".local"), 0700u);  // missing parents are private too
    EXPECT_EQ(homeDir(), root_ / "home");
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // Unlike the config folder, the runtime folder is taken as given, with no "mirola" added.
    EXPECT_EQ(runtimeDir(), root_ / "run");
}

TEST_F(PathsTest, OwnedPrivateDirRefusesUnsafeFolders) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path&);
        bool accepted;
    };
    const Case cases[] = {
        {"missing is made", [](const fs::path&) {}, true},
        {"private", [](const fs::path& d) { fs::create_directory(d); chmod(d.c_str(), 0700); }, true},
        {"group readable", [](const fs::path& d) { fs::create_directory(d); chmod(d.c_str(), 0750); }, false},
        {"world writable", [](const fs::path& d) { fs::create_directory(d); chmod(d.c_str(), 0703); }, false},
        {"a file", [](const fs::path& d) { std::ofstream(d) << "x"; }, false},
        {"symlink to a private folder",
         [](const fs::path& d) {
             // The target alone would pass, being owned and 0700, so a refusal can only come from
             // the link.
             fs::create_directory(d.string() + "-real");
             chmod((d.string() + "-real").c_str(), 0700);
             fs::create_directory_symlink(d.string() + "-real", d);
         },
         false},
        {"someone else's",
         [](const fs::path& d) {
             fs::create_directory(d);
             chmod(d.c_str(), 0700);
             if (chown(d.c_str(), 65534, 65534) != 0) {
                 // Not root: cannot give it away; make it fail the same check another way.
                 chmod(d.c_str(), 0770);
             }
         },
         false},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets its own name (d0, d1 and so on), so no case meets what an earlier one
        // prepared.
        fs::path dir = root_ / ("d" + std::to_string(i++));
        c.prepare(dir);
        EXPECT_EQ(ensureOwnedPrivateDir(dir), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(modeOf(dir), 0700u) << c.name;
        }
    }
}

TEST_F(PathsTest, AtomicWriteReplacesWholeOrNotAtAll) {
    fs::path file = root_ / "f";
    ASSERT_TRUE(writeFileAtomic(file, "first", 0644));
    EXPECT_EQ(modeOf(file), 0644u);
    // The length is given because the text holds a zero byte: 3 + 1 + 3 = 7, where a plain literal
    // would end after "sec". With no mode passed the file must become 0600, even though it
    // replaces one with 0644.
    ASSERT_TRUE(writeFileAtomic(file, std::string("sec\0ond", 7)));
    EXPECT_EQ(modeOf(file), 0600u);
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("sec\0ond", 7));

    // A folder in the way: the write fails and leaves no temporary file.
    fs::create_directory(root_ / "dir");
    std::ofstream(root_ / "dir" / "keep") << "x";
    EXPECT_FALSE(writeFileAtomic(root_ / "dir", "data"));
    EXPECT_FALSE(writeFileAtomic(root_ / "missing" / "f", "data"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
    // Just "f" and "dir": a temporary file left behind, or a "missing" folder made on the way,
    // would raise the count.
    EXPECT_EQ(entries, 2u);
}

// SetUp has cleared MIROLA_HOME and XDG_RUNTIME_DIR, which leaves the fallback. Its name carries
// the user id, so users sharing /tmp get different folders; it may exist from an earlier run and
// must be 0700 then too.
TEST_F(PathsTest, RuntimeFallbackInTmpIsPrivate) {
    fs::path dir = runtimeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir, fs::path("/tmp") / ("mirola-" + std::to_string(getuid())));
    EXPECT_EQ(modeOf(dir), 0700u);
}

}  // namespace
}  // namespace mirola::paths
