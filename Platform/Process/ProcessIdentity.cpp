#include "Platform/Process/ProcessIdentity.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <string_view>

#include "Platform/Paths/Paths.h"

namespace mirola::process {
namespace fs = std::filesystem;

namespace {

fs::path procOf(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

std::optional<uint64_t> startTimeOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = paths::readFile(procOf(pid) / "stat", 4096);
    if (!stat) return std::nullopt;
    // The name in parentheses may hold anything; the fields after it do not.
    const auto name = stat->rfind(')');
    if (name == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(name + 1));
    std::string state;
    fields >> state;
    // Fields 3 (the state) to 22 (the start time).
    std::string field;
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    if (!fields || state == "Z" || state == "X") return std::nullopt;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Identity> identify(pid_t pid) {
    const auto started = startTimeOf(pid);
    if (!started) return std::nullopt;
    return Identity{pid, *started};
}

bool alive(const Identity& process) {
    const auto now = startTimeOf(process.pid);
    return now && (process.started == 0 || *now == process.started);
}

bool signal(const Identity& process, int signal) {
    if (process.pid <= 0) return false;
    // The system call itself: Debian 12's C library declares its wrapper
    // without C linkage.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (fd < 0) {
        // No pidfd here (an old kernel): by pid, after a look.
        return errno != ESRCH && alive(process) && ::kill(process.pid, signal) == 0;
    }
    // Held by the pidfd, the pid cannot go to another process meanwhile.
    const bool sent = alive(process) && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
    ::close(fd);
    return sent;
}

std::optional<Program> programOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const fs::path exe = procOf(pid) / "exe";
    std::error_code ec;
    const std::string text = fs::read_symlink(exe, ec).string();
    if (ec || text.empty()) return std::nullopt;
    // The kernel's mark for a program whose file was replaced (as an install
    // puts a new file in its place) or removed since the process started
    // it. A file really named so is the process's own program still.
    constexpr std::string_view gone = " (deleted)";
    if (!text.ends_with(gone)) return Program{text, false};
    struct stat running {}, named {};
    const bool reallyNamed = ::stat(exe.c_str(), &running) == 0 && ::stat(text.c_str(), &named) == 0 &&
                             running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (reallyNamed) return Program{text, false};
    return Program{text.substr(0, text.size() - gone.size()), true};
}

bool runs(pid_t pid, const fs::path& executable) {
    const auto program = programOf(pid);
    if (!program) return false;
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(executable, ec);
    if (ec) wanted = executable;
    return program->path == wanted;
}

}  // namespace mirola::process
