#include "CameraCore/Mic/Devices/RunningApps.h"

#include "Platform/Paths/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

namespace mirola {

namespace {

// Reads at most `limit` bytes: /proc files are small, and a fake tree must
// not make the watcher read without end.
std::string readSmall(const std::filesystem::path& p, size_t limit = 4096) {
    return paths::readFile(p, limit).value_or(std::string());
}

}  // namespace

// "0::/user.slice/.../app-flatpak-us.zoom.Zoom-12345.scope" -> "us.zoom.Zoom".
std::string ProcRunningApps::flatpakID(std::string_view cgroup) {
    constexpr std::string_view mark = "app-flatpak-";
    const auto at = cgroup.find(mark);
    if (at == std::string::npos) return {};
    const auto start = at + mark.size();
    const auto end = cgroup.find_first_of("\n/", start);
    std::string unit(cgroup.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The unit ends in "-<number>.scope".
    const auto dash = unit.rfind('-');
    if (dash == std::string::npos || dash == 0) return {};
    return unit.substr(0, dash);
}

ProcRunningApps::ProcRunningApps(std::filesystem::path procRoot, uid_t user) : root_(std::move(procRoot)), user_(user) {}

std::optional<ProcRunningApps::Seen> ProcRunningApps::examine(int pid, uint64_t inode) const {
    const std::filesystem::path dir = root_ / std::to_string(pid);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // gone meanwhile
    Seen seen;
    seen.inode = inode;
    seen.first = std::chrono::steady_clock::now();
    // Another user's process, or a kernel thread (no command line): never an app.
    if (st.st_uid != user_ || readSmall(dir / "cmdline", 1).empty()) return seen;
    std::string name = readSmall(dir / "comm", 64);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    seen.app = true;
    seen.info = {pid, flatpakID(readSmall(dir / "cgroup")), std::move(name)};
    return seen;
}

std::vector<RunningApp> ProcRunningApps::list() const {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {};
    }
    std::lock_guard lock(lock_);
    const auto now = std::chrono::steady_clock::now();
    std::map<int, Seen> next;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view file = entry->d_name;
        int pid = 0;
        const auto [end, err] = std::from_chars(file.data(), file.data() + file.size(), pid);
        if (err != std::errc() || end != file.data() + file.size() || pid <= 0) continue;
        const uint64_t inode = entry->d_ino;
        const auto known = seen_.find(pid);
        if (known != seen_.end() && known->second.inode == inode && now - known->second.first >= settleAfter) {
            next.emplace(pid, std::move(known->second));
            continue;
        }
        auto seen = examine(pid, inode);
        if (!seen) continue;
        if (known != seen_.end() && known->second.inode == inode) seen->first = known->second.first;
        next.emplace(pid, std::move(*seen));
    }
    ::closedir(dir);
    seen_ = std::move(next);
    std::vector<RunningApp> apps;
    for (const auto& [pid, seen] : seen_)  // in pid order
        if (seen.app) apps.push_back(seen.info);
    return apps;
}

}  // namespace mirola
