// What `./run sanitize` promises: a sanitizer report from a child process
// whose output nobody reads still lands in the report folder, and a leak
// check at exit that runs to its end lands none. The options are the ones
// this test was started with, with the folder moved to its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

// `options` ("a=1:b=2") with its log_path set to `path`.
std::string withLogPath(const std::string& options, const std::string& path) {
    std::string out;
    std::istringstream in(options);
    for (std::string item; std::getline(in, item, ':');) {
        if (item.empty() || item.rfind("log_path=", 0) == 0) continue;
        out += item + ":";
    }
    return out + "log_path=" + path;
}

// Before the probe's exec: its standard error goes nowhere, as in a test
// that keeps a child's output to itself.
bool silenceStandardError() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool moved = ::dup2(fd, 2) == 2;
    ::close(fd);
    return moved;
}

TEST(SanitizerReports, AnUndefinedBehaviourReportOfASilentChildReachesTheReportFolder) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    if (!ubsan || std::string(ubsan).find("log_path=") == std::string::npos) {
        GTEST_SKIP() << "no report folder: ./run sanitize sets one";
    }
    char dir[] = "/tmp/mirola-reports-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string reports = std::string(dir) + "/report";

    mirola::test::ChildProcess::Talk talk;
    talk.beforeExec = silenceStandardError;
    mirola::test::ChildProcess probe({UB_PROBE},
                                     {"ASAN_OPTIONS=" + withLogPath(asan ? asan : "", reports),
                                      "UBSAN_OPTIONS=" + withLogPath(ubsan, reports)},
                                     talk);
    const int code = probe.wait();

    EXPECT_NE(code, 0) << "a process with undefined behaviour must fail";
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream file(entry.path());
        texts.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    fs::remove_all(dir);
    ASSERT_EQ(texts.size(), 1u) << "one report in the folder";
    EXPECT_NE(texts[0].find("__ubsan_handle_add_overflow"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("UBProbe.cpp"), std::string::npos) << texts[0];
}

// A library loaded with dlopen() keeps a value per thread, and the main
// thread's copy sits where GCC 12's runtime, watching those copies itself,
// reads a wild range for it: the leak check at exit still runs, finds the
// block held only there, and the process leaves with success and no report.
TEST(SanitizerReports, TheLeakCheckAtExitGetsPastALoadedLibrarysThreadValues) {
    char dir[] = "/tmp/mirola-reports-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const char* asan = std::getenv("ASAN_OPTIONS");
    mirola::test::ChildProcess probe({THREAD_SLOT_PROBE, THREAD_SLOT_LIBRARY},
                                     {"ASAN_OPTIONS=" + withLogPath(asan ? asan : "", std::string(dir) + "/report")},
                                     mirola::test::ChildProcess::Talk{});
    const std::string placed = probe.readLine();
    const int code = probe.wait();

    std::string reports;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream file(entry.path());
        reports.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    fs::remove_all(dir);
    EXPECT_EQ(placed, "placed") << "the thread's copy landed elsewhere: nothing was shown";
    EXPECT_EQ(code, 0) << reports;
    EXPECT_EQ(reports, "");
}

}  // namespace
