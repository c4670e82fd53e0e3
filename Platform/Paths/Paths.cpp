/*
 * Works out the per-user folders and reads and writes whole files. The folder getters look at the
 * environment afresh on each call, MIROLA_HOME first, and create what they return, except an
 * XDG_RUNTIME_DIR, which is taken as it stands. They build on the two ensure functions, which
 * report through a bool and errno, so errno must be read before another call changes it.
 */
#include "Platform/Paths/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Log/Log.h"

namespace mirola::paths {
namespace fs = std::filesystem;
namespace {

// XDG asks to ignore relative values.
std::optional<fs::path> absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // The first-character test also turns away a variable set to the empty string.
    if (!v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> mirolaHome() { return absoluteEnv("MIROLA_HOME"); }

// With MIROLA_HOME=/a the config folder is /a/config; else with XDG_CONFIG_HOME=/b it is
// /b/mirola; else ~/.config/mirola. The path is returned even when creating it failed, which is
// only logged.
fs::path privateUnder(const char* mirolaSub, const char* xdgVar, const char* homeSub) {
    fs::path dir;
    if (auto home = mirolaHome()) {
        dir = *home / mirolaSub;
    } else if (auto xdg = absoluteEnv(xdgVar)) {
        dir = *xdg / "mirola";
    } else {
        dir = homeDir() / homeSub / "mirola";
    }
    if (!ensurePrivateDir(dir)) {
        log::error("Mirola paths: cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    return dir;
}

}  // namespace

fs::path homeDir() {
    if (auto home = absoluteEnv("HOME")) return *home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found still null, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

fs::path configDir() { return privateUnder("config", "XDG_CONFIG_HOME", ".config"); }

fs::path dataDir() { return privateUnder("data", "XDG_DATA_HOME", ".local/share"); }

fs::path runtimeDir() {
    if (auto home = mirolaHome()) {
        fs::path dir = *home / "runtime";
        if (!ensurePrivateDir(dir)) {
            log::error("Mirola paths: cannot create " + dir.string() + ": " + std::strerror(errno));
        }
        return dir;
    }
    if (auto xdg = absoluteEnv("XDG_RUNTIME_DIR")) return *xdg;
    fs::path dir = fs::path("/tmp") / ("mirola-" + std::to_string(getuid()));
    if (!ensureOwnedPrivateDir(dir)) {
        log::error("Mirola paths: refusing runtime folder " + dir.string() +
                   " (not a private folder of this user)");
        // Empty, unlike the other getters' result on failure, so nothing gets written to a folder
        // another user may control.
        return {};
    }
    return dir;
}

bool ensurePrivateDir(const fs::path& dir) {
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    fs::path partial;
    // For /a/b this tries /, /a, then /a/b. Folders already there keep their mode; only new ones
    // get 0700.
    for (const auto& part : dir) {
        partial /= part;
        if (mkdir(partial.c_str(), 0700) == 0) {
            // The umask may have taken bits away; never adds any.
            chmod(partial.c_str(), 0700);
            continue;
        }
        if (errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST above may have meant a plain file. stat follows links, so a link to a folder passes
    // here.
    if (stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool ensureOwnedPrivateDir(const fs::path& dir) {
    if (!ensurePrivateDir(dir)) return false;
    struct stat st {};
    // lstat looks at the link itself, which the stat in ensurePrivateDir followed.
    if (lstat(dir.c_str(), &st) != 0) return false;
    // Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::optional<std::string> readFile(const fs::path& file, size_t limit) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char chunk[65536];
    while (out.size() < limit) {
        // With a limit of 100000, full reads ask for 65536 and then 34464 bytes. A file cut at the
        // limit looks the same to the caller as a whole one.
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(chunk, size_t(n));
    }
    close(fd);
    return out;
}

bool writeFileAtomic(const fs::path& file, std::string_view contents, unsigned mode) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmp = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const auto fail = [&] {
        // close and unlink may overwrite the errno the caller is to see.
        int saved = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = saved;
        return false;
    };
    // mkostemp creates the file 0600; fchmod sets the mode without regard to the umask.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail();
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        // A write may take only part, so the next one starts after it.
        done += static_cast<size_t>(n);
    }
    // Before the rename, or a crash could leave the new name on incomplete data.
    if (fsync(fd) != 0) return fail();
    // Not through fail(), which would close the descriptor a second time.
    if (close(fd) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself is durable only once the folder is synced.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a failure here does not turn the result into false.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace mirola::paths
