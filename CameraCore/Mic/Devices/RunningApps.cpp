#include "CameraCore/Mic/Devices/RunningApps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace mirola {

namespace {

// Reads at most `size` bytes of a small file of /proc into `buffer`: how
// many, 0 when it cannot be read. One read takes a file this small whole
// (the kernel hands a /proc file out a page at a time), and a made-up tree
// must not make the watcher read without end.
size_t readInto(int proc, const std::string& file, char* buffer, size_t size) {
    const int fd = ::openat(proc, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? size_t(n) : 0;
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

ProcRunningApps::ProcRunningApps(std::filesystem::path procRoot, uid_t user, Wanted wanted)
    : root_(std::move(procRoot)), user_(user), wanted_(std::move(wanted)) {}

std::optional<std::optional<RunningApp>> ProcRunningApps::examine(int procFD, int pid) const {
    const std::string folder = std::to_string(pid) + '/';
    struct stat st;
    if (::fstatat(procFD, folder.c_str(), &st, 0) != 0) return std::nullopt;  // gone meanwhile
    const std::optional<RunningApp> none;
    if (st.st_uid != user_) return none;  // another user's process: never an app
    char comm[64];
    std::string_view name(comm, readInto(procFD, folder + "comm", comm, sizeof comm));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.remove_suffix(1);
    char cgroup[4096];
    RunningApp app{pid, flatpakID({cgroup, readInto(procFD, folder + "cgroup", cgroup, sizeof cgroup)}),
                   std::string(name)};
    if (wanted_ && !wanted_(app)) return none;
    // A kernel thread has no command line: never an app. Read last, for a
    // wanted one only: the kernel reads it out of that process's memory.
    char first;
    if (readInto(procFD, folder + "cmdline", &first, 1) == 0) return none;
    return std::optional<RunningApp>(std::move(app));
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
    listed_.clear();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view file = entry->d_name;
        int pid = 0;
        const auto [end, err] = std::from_chars(file.data(), file.data() + file.size(), pid);
        if (err != std::errc() || end != file.data() + file.size() || pid <= 0) continue;
        listed_.push_back({pid, uint64_t(entry->d_ino)});
    }
    // /proc lists its processes by id; a made-up tree need not.
    const auto byPid = [](const Entry& a, const Entry& b) { return a.pid < b.pid; };
    if (!std::is_sorted(listed_.begin(), listed_.end(), byPid)) std::sort(listed_.begin(), listed_.end(), byPid);
    const auto now = std::chrono::steady_clock::now();
    next_.clear();
    auto known = seen_.begin();
    for (const Entry& entry : listed_) {
        while (known != seen_.end() && known->entry.pid < entry.pid) ++known;
        const bool same = known != seen_.end() && known->entry.pid == entry.pid && known->entry.inode == entry.inode;
        if (same && now - known->first >= settleAfter) {
            next_.push_back(std::move(*known));
            continue;
        }
        auto app = examine(::dirfd(dir), entry.pid);
        if (!app) continue;
        next_.push_back({entry, same ? known->first : now, std::move(*app)});
    }
    ::closedir(dir);
    seen_.swap(next_);
    std::vector<RunningApp> apps;
    for (const auto& seen : seen_)  // in pid order
        if (seen.app) apps.push_back(*seen.app);
    return apps;
}

}  // namespace mirola
