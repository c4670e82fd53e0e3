/*
 * Takes a per-user host lock with flock and lets other runs look up who holds it. acquire() leaves
 * its record in the lock file; holder() parses that record and checks it against the live process,
 * and runningApp() narrows the result by pid and program name. The path helpers below work from
 * /proc and from path text.
 */
#include "Sources/AppCore/HostInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola {
namespace fs = std::filesystem;

namespace HostInstanceLock {

namespace {
int heldDescriptor = -1;
}

bool acquire(const fs::path& folder) {
    // A second open of the file would conflict with this process's own flock and return false.
    if (heldDescriptor >= 0) return true;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        log::error("Orvanex: cannot create " + folder.string() + ": " + ec.message());
        return true;
    }
    fs::path file = folder / fileName;
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise hold
    // the lock after this process ends.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        log::error("Orvanex: cannot open " + file.string() + ": errno " + std::to_string(errno));
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return false;
        log::error("Orvanex: cannot lock " + file.string() + ": errno " + std::to_string(err));
        return true;
    }
    heldDescriptor = fd;
    // The pid first, as older apps read it.
    std::string pid = std::to_string(getpid()) + " " + std::to_string(process::startTimeOf(getpid()).value_or(0)) + "\n";
    // Written only under the lock, so a copy that loses the race leaves the holder's record
    // intact.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        log::error("Orvanex: cannot write " + file.string() + ": errno " + std::to_string(errno));
    }
    return true;
}

int descriptor() { return heldDescriptor; }

std::optional<process::Identity> holder(const fs::path& folder) {
    std::istringstream in(paths::readFile(folder / fileName, 64).value_or(std::string()));
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid > 0x3fffffff) return std::nullopt;
    uint64_t started = 0;
    // A record of "123" alone gives pid 123 and start time 0.
    if (!(in >> started)) started = 0;
    const process::Identity named{pid_t(pid), started};
    if (!process::alive(named)) return std::nullopt;
    return process::identify(named.pid);
}

std::optional<process::Identity> runningApp(const fs::path& folder) {
    const auto app = holder(folder);
    // The host itself gets none here, so it never takes itself for another run.
    if (!app || app->pid == getpid()) return std::nullopt;
    const auto exe = AppLocation::executableOf(app->pid);
    if (!exe || exe->filename() != "mirola") return std::nullopt;
    return app;
}

}  // namespace HostInstanceLock

namespace AppLocation {

bool isInstalled(const fs::path& executable, const fs::path& prefix) {
    fs::path exe = executable.lexically_normal();
    fs::path bin = (prefix / "bin").lexically_normal();
    // Compares whole path components: with prefix /usr, /usr/bin/mirola passes, while
    // /usr/bin2/mirola and /usr/bin itself do not. Symlinks are not resolved.
    auto [b, e] = std::mismatch(bin.begin(), bin.end(), exe.begin(), exe.end());
    return b == bin.end() && e != exe.end();
}

fs::path ownExecutable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::optional<fs::path> executableOf(pid_t pid) {
    struct stat st {};
    fs::path proc = "/proc/" + std::to_string(pid);
    // The stat also fails once the process is gone.
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != getuid()) return std::nullopt;
    const auto program = process::programOf(pid);
    if (!program) return std::nullopt;
    return program->path;
}

}  // namespace AppLocation
}  // namespace mirola
