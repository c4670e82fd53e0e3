/*
 * Exercises the secret store on real files under a temporary folder. Secrets go in and out through
 * put, get and remove, while the tests look at the same folder directly for modes, file names and
 * stray entries. The status returned by get matters as much as the value: an item that does not
 * exist is absent, and one that is there but cannot be read properly is unavailable. Each test
 * builds its own folder tree, so none depends on what another stored.
 */
#include "Platform/Keychain/Keychain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mirola {
namespace {
namespace fs = std::filesystem;

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/mirola-keychain-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        // Gives the owner full access again, without which remove_all could not list or empty the
        // folder.
        chmod(root_.c_str(), 0700);
        fs::remove_all(root_);
    }
    static unsigned modeOf(const fs::path& p) {
        // lstat judges a link itself, not its target. The mask drops the file type but keeps the
        // special bits, so a comparison with 0700 is exact.
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    fs::path root_;
};

TEST_F(KeychainTest, PutGetRemoveWithPrivateFiles) {
    // Two missing levels, so the first put has to create both.
    Keychain kc(root_ / "a" / "keychain");
    EXPECT_EQ(kc.get("cableSigningKey").status, SecretStatus::absent);  // no folder yet
    // The zero byte and 255 show that values are kept as raw bytes, not as text.
    const std::vector<uint8_t> key{0, 1, 2, 255};
    ASSERT_TRUE(kc.put("cableSigningKey", key));
    EXPECT_EQ(modeOf(kc.dir()), 0700u);
    EXPECT_EQ(modeOf(kc.dir() / "cableSigningKey"), 0600u);
    SecretRead r = kc.get("cableSigningKey");
    EXPECT_EQ(r.status, SecretStatus::found);
    EXPECT_EQ(r.value, key);

    // One byte over four: nothing of the longer value may remain.
    ASSERT_TRUE(kc.put("cableSigningKey", {9}));
    EXPECT_EQ(kc.get("cableSigningKey").value, std::vector<uint8_t>{9});
    // An empty secret still counts as stored.
    ASSERT_TRUE(kc.put("empty", {}));
    EXPECT_EQ(kc.get("empty").status, SecretStatus::found);

    EXPECT_TRUE(kc.remove("cableSigningKey"));
    EXPECT_EQ(kc.get("cableSigningKey").status, SecretStatus::absent);
    EXPECT_TRUE(kc.remove("cableSigningKey"));  // already gone counts as gone
}

TEST_F(KeychainTest, NamesNeverLeaveTheFolder) {
    Keychain kc(root_ / "keychain");
    const std::string names[] = {"..", ".", "../escape", "a/b", "/etc/passwd", ".hidden", "%2E%2E", "sp ace\n", "a.b"};
    uint8_t n = 0;
    for (const auto& name : names) {
        ASSERT_TRUE(kc.put(name, {n})) << name;
        fs::path p = kc.itemPath(name);
        EXPECT_EQ(p.parent_path(), kc.dir()) << name;
        EXPECT_NE(p.filename().string()[0], '.') << name;
        ++n;
    }
    // Read back only after all are written. If ".." and "%2E%2E" shared a file, the first would
    // now give 6 instead of 0.
    n = 0;
    for (const auto& name : names) {
        EXPECT_EQ(kc.get(name).value, std::vector<uint8_t>{n}) << name;  // distinct names stay distinct
        ++n;
    }
    // One entry per name also means that put leaves no helper files behind.
    size_t inFolder = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(kc.dir())) ++inFolder;
    EXPECT_EQ(inFolder, std::size(names));
    EXPECT_FALSE(fs::exists(root_ / "escape"));
    EXPECT_FALSE(kc.put("", {1}));
    EXPECT_EQ(kc.get("").status, SecretStatus::absent);
}

TEST_F(KeychainTest, UnreadableStoreIsUnavailableNotAbsent) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& dir, const fs::path& item);
    };
    const Case cases[] = {
        {"item is a folder", [](const fs::path&, const fs::path& item) { fs::create_directories(item); }},
        {"item is a link",
         [](const fs::path& dir, const fs::path& item) {
             fs::create_directories(dir);
             // The target is readable, so following the link would give found.
             std::ofstream(dir / "target") << "secret";
             fs::create_symlink(dir / "target", item);
         }},
        {"item is a pipe",
         [](const fs::path& dir, const fs::path& item) {
             fs::create_directories(dir);
             // Nobody writes to this pipe, so a plain blocking open for reading would hang the
             // test here.
             mkfifo(item.c_str(), 0600);
         }},
        {"folder is a file",
         [](const fs::path& dir, const fs::path&) {
             // Only the parent is created; the store's own path becomes a regular file.
             fs::create_directories(dir.parent_path());
             std::ofstream(dir) << "x";
         }},
        {"item not readable",
         [](const fs::path& dir, const fs::path& item) {
             fs::create_directories(dir);
             std::ofstream(item) << "secret";
             chmod(item.c_str(), 0);
             // Permission bits do not stop root; a folder in place of the file does.
             if (geteuid() == 0) {
                 fs::remove(item);
                 fs::create_directory(item);
             }
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        Keychain kc(root_ / std::to_string(i++) / "keychain");
        c.prepare(kc.dir(), kc.itemPath("cableSigningKey"));
        EXPECT_EQ(kc.get("cableSigningKey").status, SecretStatus::unavailable) << c.name;
    }
}

TEST_F(KeychainTest, OpenFolderIsClosedBeforeASecretGoesIn) {
    Keychain kc(root_ / "keychain");
    fs::create_directory(kc.dir());
    // Set explicitly, since the mode from create_directory depends on the umask.
    chmod(kc.dir().c_str(), 0755);
    ASSERT_TRUE(kc.put("k", {1}));
    EXPECT_EQ(modeOf(kc.dir()), 0700u);
}

TEST_F(KeychainTest, StandardStoreLivesInDataDir) {
    // Set before standard() is called, so that the store's path is derived from the test's folder.
    setenv("MIROLA_HOME", root_.c_str(), 1);
    EXPECT_EQ(Keychain::standard().dir(), root_ / "data" / "keychain");
}

}  // namespace
}  // namespace mirola
