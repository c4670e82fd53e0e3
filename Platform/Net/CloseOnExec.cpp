#include "Platform/Net/CloseOnExec.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

namespace mirola::net {

std::set<int> openDescriptors() {
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) out.insert(fd);
    }
    ::closedir(dir);
    return out;
}

int CloseOnExecSweep::seal() const {
    int marked = 0;
    for (int fd : openDescriptors()) {
        if (before_.count(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) ++marked;
    }
    return marked;
}

}  // namespace mirola::net
