/*
 * Finds descriptors without FD_CLOEXEC through /proc/self/fd: the constructor records those
 * already there, and seal() lists again and marks the rest.
 */
#include "Platform/Net/CloseOnExec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

namespace mirola::net {

std::set<int> openDescriptors() {
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    // With no listing the set is empty, so the caller records or marks nothing.
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        // The listing shows the descriptor opendir made for it, which is closed before the return.
        if (fd != own) out.insert(fd);
    }
    ::closedir(dir);
    return out;
}

bool CloseOnExecSweep::lacksFlag(int fd, File& file) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    file = {st.st_dev, st.st_ino};
    return true;
}

CloseOnExecSweep::CloseOnExecSweep() {
    for (int fd : openDescriptors()) {
        if (File file{}; lacksFlag(fd, file)) inheritable_.emplace(fd, file);
    }
}

int CloseOnExecSweep::seal() const {
    int marked = 0;
    for (int fd : openDescriptors()) {
        File file{};
        if (!lacksFlag(fd, file)) continue;
        // Number and file must both match: if 7 was recorded and now names another inode, it is
        // marked.
        if (const auto was = inheritable_.find(fd); was != inheritable_.end() && was->second == file) continue;
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) ++marked;
    }
    return marked;
}

}  // namespace mirola::net
