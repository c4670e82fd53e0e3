#include "CameraCore/Mic/Devices/RunningApps.h"

#include "Platform/Paths/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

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

std::vector<RunningApp> ProcRunningApps::list() const {
    std::vector<RunningApp> apps;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
        const std::string file = entry.path().filename().string();
        int pid = 0;
        const auto [end, err] = std::from_chars(file.data(), file.data() + file.size(), pid);
        if (err != std::errc() || end != file.data() + file.size() || pid <= 0) continue;
        struct stat st;
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != user_) continue;
        // Kernel threads have no command line.
        if (readSmall(entry.path() / "cmdline", 1).empty()) continue;
        std::string name = readSmall(entry.path() / "comm", 64);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
        apps.push_back({pid, flatpakID(readSmall(entry.path() / "cgroup")), std::move(name)});
    }
    std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return apps;
}

}  // namespace mirola
