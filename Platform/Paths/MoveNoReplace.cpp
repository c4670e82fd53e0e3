#include "Platform/Paths/MoveNoReplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace mirola::paths {
namespace {

int systemRenameNoReplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int systemLink(const char* from, const char* to) { return ::link(from, to); }

// The file system does not know the flag (or the call).
bool flagRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// No hard links here: EPERM is what link(2) says for a folder and for a file
// system without links.
bool linksRefused(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

std::mutex checkedMoves;

}  // namespace

MoveCalls& moveCalls() {
    static MoveCalls calls{systemRenameNoReplace, systemLink};
    return calls;
}

int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const MoveCalls& calls = moveCalls();
    if (calls.renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    int error = errno;
    if (!flagRefused(error)) return error;

    if (calls.link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        error = errno;
        // Two names of one file would deliver it twice: the new one goes.
        ::unlink(to.c_str());
        return error;
    }
    error = errno;
    if (!linksRefused(error)) return error;

    // Every move of ours that reaches here takes this lock, so nothing of
    // ours lands at the target between the look and the rename.
    std::lock_guard lock(checkedMoves);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace mirola::paths
