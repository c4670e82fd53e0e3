#pragma once
// One run of a tool as a child process: argument vector, extra environment,
// text on its standard input, and its output and errors read back whole.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/ServerEnvironment.h"

extern char** environ;

namespace mirola::phonetest {

class ToolRun {
public:
    // realTime: the tool and its threads run at real-time priority where
    // this process may give it, as a phone's timing is untouched by this
    // computer's load.
    ToolRun(const std::filesystem::path& dir, const std::string& tag, std::vector<std::string> argv,
            const std::vector<std::string>& env = {}, const std::string& input = {}, bool realTime = false)
        : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")), in_(dir / (tag + ".in")) {
        std::ofstream(in_) << input;
        // What the test gives wins, a sound server of its own above all.
        std::vector<std::string> envp = test::childEnvironment(env);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        for (auto& s : envp) e.push_back(s.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, in_.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (realTime) {
            sched_param param{};
            param.sched_priority = 10;
            posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
            posix_spawnattr_setschedparam(&attributes, &param);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
        }
        // Where real-time priority is not allowed, at the usual one.
        spawnError_ = posix_spawn(&pid_, a[0], &files, &attributes, a.data(), e.data());
        if (spawnError_ != 0 && realTime) spawnError_ = posix_spawn(&pid_, a[0], &files, nullptr, a.data(), e.data());
        if (spawnError_ != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
    }
    ~ToolRun() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // The exit code; none when it still runs after `seconds`.
    std::optional<int> wait(double seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!status_ && pid_ > 0) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                signalled_ = WIFSIGNALED(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    void stop(int signal = SIGTERM) {
        if (pid_ > 0 && !status_) ::kill(pid_, signal);
    }
    void signal(int number) { stop(number); }
    pid_t pid() const { return pid_; }
    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }
    std::string all() const { return out() + err(); }
    // What became of the child so far, for a failure's message: a tool
    // that says nothing may never have started, have been killed, or
    // still run.
    std::string fate() {
        if (pid_ <= 0) return std::string("not started: ") + std::strerror(spawnError_);
        if (!wait(0)) return "running as pid " + std::to_string(pid_);
        if (const int signal = *status_ - 128; signalled_)
            return "ended by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
        return "exited with " + std::to_string(*status_);
    }

private:
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path out_, err_, in_;
    pid_t pid_ = -1;
    int spawnError_ = 0;
    std::optional<int> status_;
    bool signalled_ = false;
};

}  // namespace mirola::phonetest
