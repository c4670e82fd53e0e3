/*
 * Exercises the JSON-backed settings store on real files in a temporary folder made for each test.
 * Values are set through one store and mostly checked through a second one on the same path, or by
 * reading the file itself, so that what reached the disk is tested and not just memory. The cases
 * cover types, file modes, unreadable content, failed writes and writers competing across threads
 * and processes.
 */
#include "Platform/Defaults/Defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Log/Log.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mirola-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only named here, not created: a test starts with no file unless it spits one.
        file_ = dir_ / "defaults.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The temporary stream closes at the end of the statement, so the data is in the file before a
    // store opens it.
    static void spit(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        // Drops the file type bits, leaving a value that compares directly with 0600.
        return st.st_mode & 07777;
    }

    fs::path dir_, file_;
};

TEST_F(DefaultsTest, TypedValuesSurviveReloadAndOtherTypesReadAbsent) {
    {
        // The inner scope destroys this store before the next one opens, so the values below must
        // come from the file.
        Defaults d(file_);
        EXPECT_FALSE(d.contains("onboarded"));
        EXPECT_TRUE(d.setBool("onboarded", true));
        EXPECT_TRUE(d.setInteger("count", -7));
        EXPECT_TRUE(d.setReal("delay", 3.0));
        EXPECT_TRUE(d.setString("audioDeviceName", "Mic \"1\" \xC3\xA9"));
        EXPECT_TRUE(d.setBytes("blob", {0, 1, 254, 255}));
        // The inner {"a", "b"} becomes an array, as its elements are not key and value pairs;
        // index 1 is therefore "b" below.
        EXPECT_TRUE(d.setValue("vantryScene", {{"layout", "grid"}, {"devices", {"a", "b"}}}));
        EXPECT_TRUE(d.setString("gone", "x"));
        EXPECT_TRUE(d.remove("gone"));
        // Removing an absent key counts as success.
        EXPECT_TRUE(d.remove("never-there"));
    }
    Defaults d(file_);
    EXPECT_EQ(d.boolean("onboarded"), true);
    EXPECT_EQ(d.integer("count"), -7);
    EXPECT_EQ(d.real("count"), -7.0);  // integers read as doubles too
    EXPECT_EQ(d.real("delay"), 3.0);
    // 3.0 is whole but was stored as a real, so the file has to keep it distinct from the integer
    // 3.
    EXPECT_EQ(d.integer("delay"), std::nullopt);
    EXPECT_EQ(d.string("audioDeviceName"), "Mic \"1\" \xC3\xA9");
    EXPECT_EQ(d.bytes("blob"), (std::vector<uint8_t>{0, 1, 254, 255}));
    EXPECT_EQ(d.value("vantryScene")->at("devices")[1], "b");
    EXPECT_FALSE(d.contains("gone"));
    EXPECT_EQ(d.boolean("count"), std::nullopt);
    EXPECT_EQ(d.string("onboarded"), std::nullopt);
    EXPECT_EQ(d.bytes("audioDeviceName"), std::nullopt);  // not base64
    // Bytes are kept as base64 text in the file.
    EXPECT_NE(slurp(file_).find("\"AAH+/w==\""), std::string::npos);
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(DefaultsTest, ExistingFileIsMadePrivate) {
    spit(file_, R"({"a":1})");
    chmod(file_.c_str(), 0644);
    Defaults d(file_);
    EXPECT_EQ(d.integer("a"), 1);
    // Checked before any set call, so opening or reading alone must have tightened the mode.
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_TRUE(d.setInteger("b", 2));
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(DefaultsTest, UnreadableFileIsReportedOnceKeptAndReplacedOnlyByAChange) {
    // The second case passes its length, 3 + 7 = 10 bytes, because its leading zero byte would
    // otherwise end the string at once. The last case is valid JSON but not an object.
    const std::string cases[] = {
        R"({"onboarded":true,"pairedPhones":[{"id":"p1")",  // torn mid-write
        std::string("\x00\xff\x10garbage", 10),
        "",
        "[1,2,3]",
    };
    for (const auto& bytes : cases) {
        // Clears the copy left by the previous case, so the one checked below was made from this
        // case's bytes.
        fs::remove(file_.string() + ".corrupt");
        spit(file_, bytes);
        log::CaptureLines capture;
        Defaults d(file_);
        EXPECT_FALSE(d.contains("onboarded"));
        // Tests that the optional is empty, not that it holds false.
        EXPECT_FALSE(d.boolean("onboarded"));
        EXPECT_EQ(capture.count("Mirola defaults: cannot read"), 1u) << bytes;
        EXPECT_EQ(slurp(file_), bytes) << "reads must not touch the file";

        ASSERT_TRUE(d.setBool("tourSeen", true));
        EXPECT_EQ(slurp(file_.string() + ".corrupt"), bytes);
        EXPECT_EQ(modeOf(file_.string() + ".corrupt"), 0600u);
        EXPECT_EQ(nlohmann::json::parse(slurp(file_)), (nlohmann::json{{"tourSeen", true}}));
        // The file is valid by now; a second copy would overwrite the unreadable bytes kept in
        // .corrupt.
        EXPECT_TRUE(d.setBool("second", true));
        EXPECT_EQ(slurp(file_.string() + ".corrupt"), bytes) << "the copy is made once";
        EXPECT_EQ(capture.count("Mirola defaults: cannot read"), 1u);
    }
}

TEST_F(DefaultsTest, FailedWriteKeepsValueAndWritesItWithTheNextChange) {
    // A regular file in the folder's place makes creating it fail even for root, whom permission
    // bits would not stop.
    fs::path blocked = dir_ / "sub";
    spit(blocked, "a file where the folder should be");
    Defaults d(blocked / "defaults.json");
    log::CaptureLines capture;
    EXPECT_FALSE(d.setString("pinDeviceName", "Phone"));
    EXPECT_EQ(d.string("pinDeviceName"), "Phone");
    EXPECT_TRUE(capture.contains("Mirola defaults: cannot create"));

    fs::remove(blocked);
    // This one change must write both keys: the name that failed earlier is still held in memory.
    EXPECT_TRUE(d.setBool("autoConnect", false));
    Defaults fresh(blocked / "defaults.json");
    EXPECT_EQ(fresh.string("pinDeviceName"), "Phone");
    EXPECT_EQ(fresh.boolean("autoConnect"), false);
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNoKeys) {
    // Two stores on one file in this process, and one in a child process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Defaults other(file_);
        bool ok = true;
        // The call stands left of && so that one failed write does not skip the rest.
        for (int i = 0; i < 40; ++i) ok = other.setInteger("child" + std::to_string(i), i) && ok;
        // _exit keeps the child from returning into the test runner, where TearDown would delete
        // the folder the parent still uses.
        _exit(ok ? 0 : 1);
    }
    Defaults a(file_), b(file_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads share a and even ones b, which covers two threads in one store as well
            // as two stores on one file.
            Defaults& d = (t % 2) ? a : b;
            // Keys such as "t2-17" are unique to their thread, so a missing one means a lost
            // write.
            for (int i = 0; i < 40; ++i) d.setInteger("t" + std::to_string(t) + "-" + std::to_string(i), i);
        });
    }
    for (auto& th : threads) th.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Defaults check(file_);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(check.integer("child" + std::to_string(i)), i);
        for (int t = 0; t < 4; ++t) EXPECT_EQ(check.integer("t" + std::to_string(t) + "-" + std::to_string(i)), i);
    }
    // A store that read earlier sees what others wrote since.
    EXPECT_EQ(a.integer("child39"), 39);
    // 40 keys from the child plus 4 * 40 from the threads.
    EXPECT_EQ(nlohmann::json::parse(slurp(file_)).size(), 200u);
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "temp file left behind";
    }
}

TEST_F(DefaultsTest, StandardStoreLivesInConfigDir) {
    setenv("MIROLA_HOME", dir_.c_str(), 1);
    // The test does not create the config folder itself; the write below succeeds only if it gets
    // made.
    EXPECT_EQ(Defaults::standard().file(), dir_ / "config" / "defaults.json");
    EXPECT_TRUE(Defaults::standard().setBool("onboarded", true));
    EXPECT_EQ(Defaults(dir_ / "config" / "defaults.json").boolean("onboarded"), true);
}

}  // namespace
}  // namespace mirola
