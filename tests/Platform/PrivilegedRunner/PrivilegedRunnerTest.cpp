/*
 * Runs real programs through PkexecRunner and checks the outcome, exit status and standard error
 * it reports. The programs are mostly small shell scripts written into a temporary directory that
 * each test gets afresh and that goes with the fixture. Some tests take the result from the
 * callback of run through a promise, the others from runAndWait. Elevation is only played by
 * scripts passed as the pkexec path, so no test asks for a password.
 */
#include "Platform/PrivilegedRunner/PrivilegedRunner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>

namespace mirola {
namespace {
namespace fs = std::filesystem;

class PrivilegedRunnerTest : public ::testing::Test {
protected:
    PrivilegedRunnerTest() {
        char tmpl[] = "/tmp/mirola-runner-XXXXXX";
        // mkdtemp fills in the X's in tmpl itself and returns that same buffer, so the path must
        // be copied into dir_ before the constructor ends.
        dir_ = mkdtemp(tmpl);
    }
    ~PrivilegedRunnerTest() override { fs::remove_all(dir_); }

    fs::path script(const std::string& name, const std::string& body) {
        const auto p = dir_ / name;
        // The unnamed stream closes at the end of this statement. Linux refuses to execute a file
        // still open for writing, so it must be closed before the script is run.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0700);
        return p;
    }

    fs::path dir_;
};

TEST_F(PrivilegedRunnerTest, ArgumentsArriveAsWordsNeverThroughAShell) {
    const auto out = dir_ / "args";
    const auto program = script("show-args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() +
                                                 "'\necho complaint >&2\nexit 0\n");
    // The empty word comes last on purpose: it prints as a bare newline, which getline reads back
    // as a fifth, empty entry. Were it dropped, seen would hold four.
    const std::vector<std::string> args{"it's a \"path\" with spaces", "$(touch " + (dir_ / "pwned").string() + ")",
                                        "; rm -rf /", "-n", ""};
    std::promise<PrivilegedResult> done;
    PkexecRunner runner;
    runner.run({program, args, false}, [&](PrivilegedResult r) { done.set_value(std::move(r)); });
    const auto result = done.get_future().get();
    EXPECT_EQ(result.outcome, PrivilegedOutcome::succeeded);
    EXPECT_EQ(result.errorText, "complaint\n");
    std::ifstream in(out);
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    EXPECT_EQ(seen, args);
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// The app's threads hold its termination signals back to read them through
// a descriptor; the program it runs starts with none held back, so they end
// it as they end any program. The program here tells its own mask (dd copies
// its /proc status to standard error): a shell would clear it on its own.
TEST_F(PrivilegedRunnerTest, TheProgramStartsWithNoSignalHeldBack) {
    sigset_t held, before;
    sigemptyset(&held);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&held, signal);
    // Blocked before the run, because new threads and child processes inherit the mask of the
    // thread that creates them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    std::promise<PrivilegedResult> done;
    PkexecRunner runner;
    runner.run({"/usr/bin/dd", {"if=/proc/self/status", "of=/dev/stderr", "status=none"}, false},
               [&](PrivilegedResult r) { done.set_value(std::move(r)); });
    const auto result = done.get_future().get();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(result.outcome, PrivilegedOutcome::succeeded) << result.errorText;
    // SigBlk is a hexadecimal mask with bit n-1 for signal n. On x86 the three held signals (2, 10
    // and 15) would show as 4202 at its end.
    EXPECT_NE(result.errorText.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << result.errorText;
}

TEST_F(PrivilegedRunnerTest, OutcomesThroughPkexec) {
    // Stand-ins for pkexec: one the user dismisses, one that lets the program run.
    const auto dismissed = script("pkexec-dismissed", "exit 126\n");
    const auto granted = script("pkexec-granted", "exec \"$@\"\n");
    const auto fails = script("fails", "echo \"/x/Other.driver/Contents/lib.so\" >&2\nexit 64\n");
    const auto ok = script("ok", "exit 0\n");
    struct Case {
        fs::path pkexec, program;
        bool elevate;
        PrivilegedOutcome outcome;
        int status;
    } cases[] = {
        {dismissed, ok, true, PrivilegedOutcome::cancelled, 126},
        {granted, ok, true, PrivilegedOutcome::succeeded, 0},
        {granted, fails, true, PrivilegedOutcome::failed, 64},
        {dir_ / "no-pkexec", ok, true, PrivilegedOutcome::notStarted, -1},
        {dismissed, fails, false, PrivilegedOutcome::failed, 64},  // not elevated: pkexec not used
        {granted, "relative/path", false, PrivilegedOutcome::notStarted, -1},
    };
    for (const auto& c : cases) {
        const auto r = PkexecRunner(c.pkexec).runAndWait({c.program, {}, c.elevate});
        EXPECT_EQ(r.outcome, c.outcome) << c.pkexec << " " << c.program;
        EXPECT_EQ(r.exitStatus, c.status) << c.pkexec << " " << c.program;
    }
}

TEST_F(PrivilegedRunnerTest, ErrorTextIsBounded) {
    // 200000 bytes exceed the 65536 a Linux pipe holds by default, so a pipe left open but unread
    // would block the script before its exit.
    const auto chatty = script("chatty", "head -c 200000 /dev/zero | tr '\\0' x >&2\nexit 1\n");
    const auto r = PkexecRunner().runAndWait({chatty, {}, false});
    EXPECT_EQ(r.outcome, PrivilegedOutcome::failed);
    EXPECT_EQ(r.errorText.size(), PkexecRunner::maxErrorText);
}

}  // namespace
}  // namespace mirola
