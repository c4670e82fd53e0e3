/*
 * Forks a program with its standard input and output on two pipes and trades lines with it; wait()
 * collects its exit code, and the destructor kills a child not yet waited for.
 */
#pragma once
// A child process spoken to line by line over its standard input and output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mirola::test {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept this write end, its own input would never reach end of file.
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails; wait() then returns 127.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
    }
    ~ChildProcess() {
        if (toChild_) fclose(toChild_);
        if (fromChild_) fclose(fromChild_);
        // status_ stays -1 until wait() has reaped the child.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::string ask(const std::string& line) {
        if (!toChild_) return {};
        std::fputs((line + "\n").c_str(), toChild_);
        // The stream is buffered; unflushed, the line could stay here while readLine() blocks for
        // its answer.
        std::fflush(toChild_);
        return readLine();
    }
    std::string readLine() {
        char buf[1024];
        // Takes at most 1023 characters, so a longer line comes in pieces; end of file and a blank
        // line both give an empty string.
        if (!fromChild_ || !std::fgets(buf, sizeof buf, fromChild_)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Closes its input and waits; the exit code, or 128 when it did not exit.
    int wait() {
        if (toChild_) {
            fclose(toChild_);
            toChild_ = nullptr;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

}  // namespace mirola::test
