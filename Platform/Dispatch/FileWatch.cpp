#include "Platform/Dispatch/FileWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mirola {

namespace fs = std::filesystem;

// Touched on the queue only (and once before the source starts).
struct FileWatch::State {
    int fd = -1;
    int wd = -1;
    fs::path file;
    fs::path folder;   // watched
    std::string next;  // the path's name right under folder
    Task onChange;

    static constexpr uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

    fs::path deepestFolder() const {
        fs::path want = file.parent_path();
        for (;;) {
            struct stat st {};
            if (::stat(want.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return want;
            if (!want.has_relative_path()) return want;
            want = want.parent_path();
        }
    }

    // Moves the watch to the deepest existing folder of the path. A folder
    // made (or gone) between the look and the watch tells nothing, so look
    // again once the watch is in place until the two agree.
    bool retarget() {
        for (int tries = 0; tries < 64; ++tries) {
            const fs::path want = deepestFolder();
            if (wd >= 0 && want == folder) return true;
            if (wd >= 0) ::inotify_rm_watch(fd, wd);
            wd = ::inotify_add_watch(fd, want.c_str(), events | IN_ONLYDIR);
            folder = want;
            const fs::path rest = file.lexically_relative(folder);
            next = rest.empty() ? std::string() : rest.begin()->string();
            if (wd < 0 && errno != ENOENT && errno != ENOTDIR) return false;
        }
        return wd >= 0;
    }

    void read() {
        bool ours = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) ours = true;
                if (e->wd != wd) continue;  // a watch already given up
                if (e->mask & IN_IGNORED) wd = -1;  // the folder went: watch afresh
                // The folder itself going takes the file with it.
                if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
                    (e->len > 0 && std::strcmp(e->name, next.c_str()) == 0)) {
                    ours = true;
                }
            }
        }
        if (!ours) return;
        retarget();
        if (onChange) onChange();
    }
};

std::shared_ptr<FileWatch> FileWatch::create(std::shared_ptr<SerialQueue> queue, const fs::path& file, Task onChange) {
    auto state = std::make_shared<State>();
    state->file = fs::absolute(file).lexically_normal();
    state->onChange = std::move(onChange);
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return nullptr;
    const int fd = state->fd;
    if (!state->retarget()) {
        ::close(fd);
        return nullptr;
    }
    auto source = FdSource::create(
        std::move(queue), fd, FdSource::Kind::read, [state] { state->read(); }, [fd] { ::close(fd); });
    if (!source) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<FileWatch>(Pass{}, std::move(source));
}

FileWatch::FileWatch(Pass, std::shared_ptr<FdSource> source) : source_(std::move(source)) {}

FileWatch::~FileWatch() { source_->cancel(); }

}  // namespace mirola
