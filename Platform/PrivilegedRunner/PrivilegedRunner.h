#pragma once
// Runs a fixed program with administrator rights: pkexec shows the system's
// password prompt and starts the program as root. The program is an absolute
// path and the arguments an argument vector handed over as they are; nothing
// passes through a shell. A fake stands in for tests.
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mirola {

struct PrivilegedRequest {
    std::filesystem::path program;     // absolute
    std::vector<std::string> arguments;
    bool elevate = true;               // false: runs as this user, no prompt
};

enum class PrivilegedOutcome {
    succeeded,   // exit status 0
    failed,      // another exit status, or killed
    cancelled,   // the password prompt was dismissed
    notStarted,  // the program or pkexec could not be started
};

struct PrivilegedResult {
    PrivilegedOutcome outcome = PrivilegedOutcome::notStarted;
    int exitStatus = -1;
    std::string errorText;  // what the program wrote on standard error (bounded)
};

class PrivilegedRunner {
public:
    using Completion = std::function<void(PrivilegedResult)>;
    virtual ~PrivilegedRunner() = default;
    // Starts the request; done runs once, on a thread of the runner's own.
    virtual void run(PrivilegedRequest request, Completion done) = 0;
};

class PkexecRunner final : public PrivilegedRunner {
public:
    static constexpr size_t maxErrorText = 64 * 1024;
    // pkexec's exit status when the prompt was dismissed or refused.
    static constexpr int dismissedStatus = 126;

    explicit PkexecRunner(std::filesystem::path pkexec = "/usr/bin/pkexec");
    void run(PrivilegedRequest request, Completion done) override;
    // The same, waiting on the calling thread.
    PrivilegedResult runAndWait(const PrivilegedRequest& request) const;

private:
    std::filesystem::path pkexec_;
};

// Records requests; answers them with the results queued by the test, at
// once or when finishNext() is called.
class FakePrivilegedRunner final : public PrivilegedRunner {
public:
    void run(PrivilegedRequest request, Completion done) override;
    void setAnswerAtOnce(bool atOnce);
    void queueResult(PrivilegedResult result);
    bool finishNext();  // false when nothing waits
    std::vector<PrivilegedRequest> requests() const;

private:
    mutable std::mutex mutex_;
    bool atOnce_ = true;
    std::deque<PrivilegedResult> results_;
    std::deque<Completion> waiting_;
    std::vector<PrivilegedRequest> requests_;
};

}  // namespace mirola
