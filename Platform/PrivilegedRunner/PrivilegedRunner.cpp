/*
 * Runs a program as a child process, through pkexec when elevation is asked for, and turns its
 * exit status and standard error into a PrivilegedResult. PkexecRunner::run moves the request to a
 * detached thread, where runAndWait spawns the child, drains its error pipe, reaps it and only
 * then lets the completion run. The fake starts no process: it pairs recorded requests with queued
 * results, in order, under one mutex that is released before a completion is called.
 */
#include "Platform/PrivilegedRunner/PrivilegedRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Platform/Log/Log.h"

namespace mirola {

PkexecRunner::PkexecRunner(std::filesystem::path pkexec) : pkexec_(std::move(pkexec)) {}

void PkexecRunner::run(PrivilegedRequest request, Completion done) {
    // The prompt can stay up for minutes: wait on a thread of our own.
    // The thread owns copies: the runner may go away while the prompt is up.
    std::thread([runner = PkexecRunner(pkexec_), request = std::move(request), done = std::move(done)] {
        auto result = runner.runAndWait(request);
        // Runs on the detached thread, which nothing joins, so whatever done captured must still
        // be valid by then.
        if (done) done(std::move(result));
    }).detach();
}

PrivilegedResult PkexecRunner::runAndWait(const PrivilegedRequest& request) const {
    PrivilegedResult result;
    // This and the other early returns keep the defaults, notStarted and -1, and set only
    // errorText.
    if (!request.program.is_absolute()) {
        result.errorText = "the program path is not absolute";
        return result;
    }
    std::vector<std::string> args;
    if (request.elevate) args.push_back(pkexec_.string());
    args.push_back(request.program.string());
    args.insert(args.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A fixed, small environment: nothing of ours leaks into a root program.
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::vector<char*> envp{path.data(), nullptr};

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.errorText = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order added: the pipe must be copied to 2 before everything from 3 up
    // is closed. The copy does not carry O_CLOEXEC, so it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The program gets these three and nothing a library left open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Nothing held back either: the app blocks its termination signals in
    // every thread (it reads them through a descriptor), and a program that
    // inherited that mask could not be ended by them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the read loop below would never see the end of the
    // pipe.
    close(errPipe[1]);
    // posix_spawn returns its error number, hence rc and not errno.
    if (rc != 0) {
        close(errPipe[0]);
        result.errorText = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        log::error("Mirola mic: " + result.errorText);
        return result;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(errPipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the loop still reads, and discards, so the child cannot block on a full
        // pipe. With 65,000 bytes kept, a read of 4,096 adds only 536.
        if (result.errorText.size() < maxErrorText) {
            result.errorText.append(buf, std::min(size_t(n), maxErrorText - result.errorText.size()));
        }
    }
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
        // 126 means cancelled only with elevate, and 127 means notStarted only without it;
        // otherwise both are plain failures.
        if (result.exitStatus == 0) {
            result.outcome = PrivilegedOutcome::succeeded;
        } else if (request.elevate && result.exitStatus == dismissedStatus) {
            result.outcome = PrivilegedOutcome::cancelled;
        } else if (!request.elevate && result.exitStatus == 127) {
            result.outcome = PrivilegedOutcome::notStarted;
        } else {
            result.outcome = PrivilegedOutcome::failed;
        }
    } else {
        // Ended by a signal: there is no exit status, so exitStatus stays -1.
        result.outcome = PrivilegedOutcome::failed;
    }
    return result;
}

void FakePrivilegedRunner::run(PrivilegedRequest request, Completion done) {
    PrivilegedResult result{PrivilegedOutcome::succeeded, 0, {}};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        // No result is taken yet: finishNext picks it, so one queued after this call still counts.
        if (!atOnce_) {
            waiting_.push_back(std::move(done));
            return;
        }
        if (!results_.empty()) {
            result = results_.front();
            results_.pop_front();
        }
    }
    // Called without the lock, since a completion may call this runner again and the mutex is not
    // recursive.
    if (done) done(std::move(result));
}

// Turning this on does not answer the requests already waiting; they still need finishNext.
void FakePrivilegedRunner::setAnswerAtOnce(bool atOnce) {
    std::lock_guard lock(mutex_);
    atOnce_ = atOnce;
}

void FakePrivilegedRunner::queueResult(PrivilegedResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
}

// Answers the oldest waiting request on the calling thread, with success when no result is queued.
bool FakePrivilegedRunner::finishNext() {
    Completion done;
    PrivilegedResult result{PrivilegedOutcome::succeeded, 0, {}};
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return false;
        done = std::move(waiting_.front());
        waiting_.pop_front();
        if (!results_.empty()) {
            result = results_.front();
            results_.pop_front();
        }
    }
    if (done) done(std::move(result));
    return true;
}

std::vector<PrivilegedRequest> FakePrivilegedRunner::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace mirola
