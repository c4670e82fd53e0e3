#pragma once
// A real second process for tests and benchmarks: a program started with an
// argument vector (never through a shell) and extra environment entries,
// killed and reaped when the handle goes. Everything the child needs is
// prepared before fork(), so the child only calls async-signal-safe
// functions before execve().
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/Support/ServerEnvironment.h"
#include "tests/Support/WaitFor.h"

extern char** environ;

namespace mirola::test {

class ChildProcess {
public:
    // Its standard input and output are pipes to this process, spoken to
    // line by line with ask(), readLine() and wait(). beforeExec, when
    // given, runs in the child before execve() and must be
    // async-signal-safe; false ends the child with code 77.
    struct Talk {
        bool (*beforeExec)() = nullptr;
    };

    // Extra environment entries replace inherited ones of the same name, and
    // a sound server named there replaces the caller's (ServerEnvironment.h).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
        start(argv, extraEnvironment, nullptr);
    }
    ChildProcess(const std::vector<std::string>& argv, Talk talk) { start(argv, {}, &talk); }
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment, Talk talk) {
        start(argv, extraEnvironment, &talk);
    }
    ~ChildProcess() {
        closeInput();
        if (fromChild_) std::fclose(fromChild_);
        kill();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // SIGKILL: the child gets no chance to tidy up, like a crash.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // One line to its input; its next line of output.
    std::string ask(const std::string& line) {
        if (!toChild_) return {};
        std::fputs((line + "\n").c_str(), toChild_);
        std::fflush(toChild_);
        return readLine();
    }
    // Its next line of output without the newline; empty at its end.
    std::string readLine() {
        char buf[1024];
        if (!fromChild_ || !std::fgets(buf, sizeof buf, fromChild_)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Waits at most `seconds` for it to end: its exit code (128 when it did
    // not exit), or none while it still runs.
    std::optional<int> waitFor(double seconds) {
        if (pid_ <= 0) return 128;
        int status = 0;
        const bool ended = test::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    // Closes its input and waits; the exit code, or 128 when it did not exit.
    int wait() {
        closeInput();
        if (pid_ <= 0) return 128;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

private:
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
               const Talk* talk) {
        const std::vector<std::string> env = childEnvironment(extraEnvironment);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (args.size() < 2) return;
        // Close-on-exec, so later children do not hold this one's pipes open.
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (talk && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
            for (int fd : {in[0], in[1], out[0], out[1]}) {
                if (fd >= 0) ::close(fd);
            }
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // The copies dup2() makes do not close on exec.
            if (talk && (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0)) ::_exit(127);
            if (talk && talk->beforeExec && !talk->beforeExec()) ::_exit(77);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (!talk) return;
        ::close(in[0]);
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(in[1]);
            ::close(out[0]);
            return;
        }
        toChild_ = ::fdopen(in[1], "w");
        fromChild_ = ::fdopen(out[0], "r");
    }
    void closeInput() {
        if (toChild_) std::fclose(toChild_);
        toChild_ = nullptr;
    }

    pid_t pid_ = -1;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

}  // namespace mirola::test
