#pragma once
// A move within one file system that never replaces what is already at the
// target. renameat2(RENAME_NOREPLACE) does it where the file system takes the
// flag; FUSE mounts and some network and shared folders refuse it (EINVAL,
// ENOSYS or EOPNOTSUPP), and there a hard link, which never replaces either,
// then an unlink of the old name does it. Where links do not work either (a
// folder, or a file system without them), the target is checked and the
// file renamed under one lock of this process: the caller's folders are
// written by this process alone.
#include <filesystem>

namespace mirola::paths {

// 0 when `from` now lies at `to`; otherwise the errno of why not (EEXIST when
// something is at `to`), and `from` is where it was.
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The system calls behind moveNoReplace, each returning -1 with errno set on
// failure. Tests put a file system that refuses the flag, or links, in place.
struct MoveCalls {
    int (*renameNoReplace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
};
MoveCalls& moveCalls();

}  // namespace mirola::paths
