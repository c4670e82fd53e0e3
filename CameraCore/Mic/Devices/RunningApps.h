#pragma once
// The user's running applications, read from /proc: what the call-app
// watcher looks at. An application is a process of this user with an
// executable; its name is the process name and its bundle identifier is the
// Flatpak application id when it runs in one (empty otherwise).
// A look lists /proc and reads only the processes it has not settled yet, so
// a once-a-second look costs a directory read, not hundreds of files; and it
// keeps only the applications it is asked for, so what it holds and hands
// out does not grow with the processes a busy machine runs.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

struct RunningApp {
    int pid = 0;
    std::string bundleID;
    std::string name;
    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

class RunningApps {
public:
    virtual ~RunningApps() = default;
    // In launch order (process id order).
    virtual std::vector<RunningApp> list() const = 0;
};

class ProcRunningApps final : public RunningApps {
public:
    // A process is read again on every look for this long after it was first
    // seen: a fork shows its parent's name until it runs its own program.
    static constexpr std::chrono::seconds settleAfter{2};
    // Which applications are listed (none: every one).
    using Wanted = std::function<bool(const RunningApp&)>;

    explicit ProcRunningApps(std::filesystem::path procRoot = "/proc", uid_t user = ::getuid(), Wanted wanted = {});
    std::vector<RunningApp> list() const override;
    // The Flatpak application id in a /proc/<pid>/cgroup text; empty when none.
    static std::string flatpakID(std::string_view cgroup);

private:
    struct Entry {
        int pid = 0;
        uint64_t inode = 0;  // of /proc/<pid>: a new process under a reused pid has another
    };
    struct Seen {
        Entry entry;
        std::chrono::steady_clock::time_point first;
        std::optional<RunningApp> app;  // a wanted application
    };
    // What a look reads of a process: none when it is gone meanwhile.
    std::optional<std::optional<RunningApp>> examine(int procFD, int pid) const;

    const std::filesystem::path root_;
    const uid_t user_;
    const Wanted wanted_;
    mutable std::mutex lock_;  // guards what follows: any thread may look
    mutable std::vector<Seen> seen_, next_;  // by pid; next_ is the look's own, kept for its room
    mutable std::vector<Entry> listed_;
};

}  // namespace mirola
