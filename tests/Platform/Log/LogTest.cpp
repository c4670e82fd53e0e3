/*
 * Checks where a log line goes: to every capture alive when it is written, and to the process's
 * stderr unless that is switched off. Identity and the stderr switch are shared by the whole
 * process, so tests that change them put them back, or change them in a forked child.
 */
#include "Platform/Log/Log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace mirola::log {
namespace {

TEST(Log, EveryLiveCaptureSeesLinesUntilItEnds) {
    CaptureLines outer;
    {
        CaptureLines inner;
        info("Mirola audio: one");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"Mirola audio: one"});
    }
    error("Mirola audio: two");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"Mirola audio: one", "Mirola audio: two"}));
    EXPECT_EQ(outer.count("Mirola audio:"), 2u);
    EXPECT_FALSE(outer.contains("three"));
}

TEST(Log, ConcurrentWritersAndCapturesLoseNothing) {
    CaptureLines all;
    // Keeps the thousand lines, 250 from each of four threads, out of the test output.
    setStderrEnabled(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) {
                // Captures come and go while others write.
                CaptureLines shortLived;
                debug("w" + std::to_string(t));
            }
        });
    }
    for (auto& th : threads) th.join();
    setStderrEnabled(true);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(all.count("w" + std::to_string(t)), 250u);
}

TEST(Log, CategoryPrefixAndOneRecordPerLine) {
    CaptureLines capture;
    setIdentity("ex.mirola.mac.camera", "camera");
    // The line break becomes a space, so text inside a message cannot pass for a record of its
    // own.
    info("state\nforged line");
    setIdentity("mirola");
    info("plain");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[camera] state forged line", "plain"}));
}

// The line must reach the real stderr of the process, whole and newline-ended.
TEST(Log, WritesToStderr) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only the child's stderr is redirected; the test runner keeps its own.
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        info("Mirola take: saved");
        setStderrEnabled(false);
        info("hidden");
        // Leaves without running the parent's exit handlers or the rest of the tests in the child.
        _exit(0);
    }
    // While the parent held a write end, the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(out, "Mirola take: saved\n");
}

}  // namespace
}  // namespace mirola::log

// Passes only when the runner sets both variables; started by hand without them, it fails.
TEST(Log, FolderEnvironmentReachesTests) {
    ASSERT_NE(std::getenv("MIROLA_PROBE"), nullptr);
    EXPECT_STREQ(std::getenv("MIROLA_PROBE"), "1");
    EXPECT_STREQ(std::getenv("MIROLA_LOG_SYSLOG"), "0");
}
