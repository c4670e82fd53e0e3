#pragma once
// The user's running applications, read from /proc: what the call-app
// watcher looks at. An application is a process of this user with an
// executable; its name is the process name and its bundle identifier is the
// Flatpak application id when it runs in one (empty otherwise).
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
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
    explicit ProcRunningApps(std::filesystem::path procRoot = "/proc", uid_t user = ::getuid());
    std::vector<RunningApp> list() const override;
    // The Flatpak application id in a /proc/<pid>/cgroup text; empty when none.
    static std::string flatpakID(std::string_view cgroup);

private:
    std::filesystem::path root_;
    uid_t user_;
};

}  // namespace mirola
