// mirola_fuse_folder [--no-links] BACKING MOUNTPOINT
//
// A passthrough FUSE file system for tests: MOUNTPOINT shows BACKING, and
// like many FUSE mounts it refuses renames with flags (RENAME_NOREPLACE gets
// EINVAL); with --no-links it refuses hard links too, as network and shared
// folders do. Prints "mounted" once the mount is up, or "no mount" and exits
// 77 where FUSE cannot mount here. SIGTERM unmounts and ends it, and so does
// the end of the test that started it, however it ends.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Opened once by main before the file system exists and never changed after that. The handlers
// that take a path resolve it against this descriptor, those for an open file use the descriptor
// kept in fi->fh, and fuse_loop runs them one at a time, so this state needs no lock.
int backing = -1;
bool noLinks = false;

// Paths arrive as "/a/b"; the backing folder's descriptor is their root.
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }
// FUSE wants a negative errno where system calls give -1: a failure with ENOENT (2) becomes -2,
// while a count such as 4096 from pread passes through unchanged. Call it straight after the
// system call, before anything else can overwrite errno.
int result(int rc) { return rc < 0 ? -errno : rc; }

int doGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    // An open file is asked through its own descriptor, which still works once its name has been
    // removed.
    if (fi) return result(::fstat(int(fi->fh), st));
    return result(::fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int doAccess(const char* path, int mask) { return result(::faccessat(backing, rel(path), mask, 0)); }

int doReadlink(const char* path, char* buf, size_t size) {
    // readlinkat adds no terminator, so one byte is held back for it: with size 10, at most 9
    // bytes of the target are kept. FUSE expects 0 here, not the length.
    const ssize_t n = ::readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const int fd = ::openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(fd);
        return -e;
    }
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        // Turns the directory entry's type into mode bits: DT_DIR (4) becomes 4 << 12, which is
        // S_IFDIR. No permissions are filled in.
        st.st_mode = mode_t(DTTOIF(entry->d_type));
        // Offset 0 tells libfuse to collect the whole listing in one call, which is why the offset
        // argument is ignored. A nonzero return means its buffer takes no more.
        if (fill(buf, entry->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
    }
    ::closedir(dir);
    return 0;
}

int doMkdir(const char* path, mode_t mode) { return result(::mkdirat(backing, rel(path), mode)); }
int doRmdir(const char* path) { return result(::unlinkat(backing, rel(path), AT_REMOVEDIR)); }
int doUnlink(const char* path) { return result(::unlinkat(backing, rel(path), 0)); }

int doRename(const char* from, const char* to, unsigned int flags) {
    // Refused before the backing folder is touched. Without flags the rename goes through and
    // replaces an existing target.
    if (flags) return -EINVAL;
    return result(::renameat(backing, rel(from), backing, rel(to)));
}

int doLink(const char* from, const char* to) {
    if (noLinks) return -EPERM;
    return result(::linkat(backing, rel(from), backing, rel(to), 0));
}

int doChmod(const char* path, mode_t mode, fuse_file_info*) { return result(::fchmodat(backing, rel(path), mode, 0)); }

int doTruncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return result(::ftruncate(int(fi->fh), size));
    const int fd = ::openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // Turned into a FUSE result before the close, which could overwrite errno.
    const int rc = result(::ftruncate(fd, size));
    ::close(fd);
    return rc;
}

int doUtimens(const char* path, const timespec times[2], fuse_file_info*) {
    return result(::utimensat(backing, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

int doOpen(const char* path, fuse_file_info* fi) {
    const int fd = ::openat(backing, rel(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The descriptor stays open for reads, writes and syncs until doRelease closes it.
    fi->fh = uint64_t(fd);
    return 0;
}

int doCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::openat(backing, rel(path), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

int doRead(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
    return result(int(::pread(int(fi->fh), buf, size, at)));
}

int doWrite(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
    return result(int(::pwrite(int(fi->fh), buf, size, at)));
}

int doStatfs(const char*, struct statvfs* st) { return result(::fstatvfs(backing, st)); }
int doRelease(const char*, fuse_file_info* fi) { return result(::close(int(fi->fh))); }

int doFsync(const char*, int dataOnly, fuse_file_info* fi) {
    return result(dataOnly ? ::fdatasync(int(fi->fh)) : ::fsync(int(fi->fh)));
}

void* doInit(fuse_conn_info*, fuse_config* config) {
    // What the test does on the mount it sees at once.
    config->entry_timeout = config->attr_timeout = config->negative_timeout = 0;
    // Keeps the backing folder's inode numbers, so two hard links to one file show the same number
    // on the mount.
    config->use_ino = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // No mount outlives a test killed mid-way.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl call sends no signal. Having pid 1 as parent reveals
    // that, so this check must come after the prctl.
    if (::getppid() == 1) return 1;
    int at = 1;
    if (at < argc && std::strcmp(argv[at], "--no-links") == 0) {
        noLinks = true;
        ++at;
    }
    // With the option, argc is 4 and at is 2; without it, 3 and 1. Both leave exactly two paths.
    if (argc - at != 2) {
        std::fprintf(stderr, "usage: %s [--no-links] BACKING MOUNTPOINT\n", argv[0]);
        return 2;
    }
    backing = ::open(argv[at], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::perror(argv[at]);
        return 2;
    }
    // Operations left null here, such as symlink, are not supported on the mount.
    fuse_operations ops{};
    ops.getattr = doGetattr;
    ops.access = doAccess;
    ops.readlink = doReadlink;
    ops.readdir = doReaddir;
    ops.mkdir = doMkdir;
    ops.rmdir = doRmdir;
    ops.unlink = doUnlink;
    ops.rename = doRename;
    ops.link = doLink;
    ops.chmod = doChmod;
    ops.truncate = doTruncate;
    ops.utimens = doUtimens;
    ops.open = doOpen;
    ops.create = doCreate;
    ops.read = doRead;
    ops.write = doWrite;
    ops.statfs = doStatfs;
    ops.release = doRelease;
    ops.fsync = doFsync;
    ops.init = doInit;

    std::string self = argv[0];
    char* fuseArgv[] = {self.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs || fuse_mount(fs, argv[at + 1]) != 0) {
        std::printf("no mount\n");
        std::fflush(stdout);
        return 77;
    }
    fuse_session* session = fuse_get_session(fs);
    // Installed before "mounted" is printed, so a SIGTERM sent by whoever read that line ends
    // fuse_loop and still reaches the unmount below.
    fuse_set_signal_handlers(session);
    std::printf("mounted\n");
    // Output to a pipe is buffered, and fuse_loop blocks: without the flush, FuseFolder would keep
    // waiting for this line.
    std::fflush(stdout);
    const int rc = fuse_loop(fs);
    // The handlers refer to the session, so they go before fuse_destroy frees it.
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return rc == 0 ? 0 : 1;
}
