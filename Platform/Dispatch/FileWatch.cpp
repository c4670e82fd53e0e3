#include "Platform/Dispatch/FileWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mirola {

namespace fs = std::filesystem;

// Touched on the queue only (and once before the source starts).
struct FileWatch::State {
    // One watched folder of the path and the name under it that leads on
    // to the file.
    struct Watch {
        int wd = -1;
        fs::path folder;
        std::string next;
    };

    int fd = -1;
    fs::path file;
    // The deepest existing folder first, then each folder above it: a folder
    // on the way moved away (or back) is told by the one above it, since
    // the watch below follows the moved folder wherever it goes.
    std::vector<Watch> watches;
    Task onChange;

    static constexpr uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    // Above the deepest folder only the names that lead on count: no word
    // of the files written there.
    static constexpr uint32_t wayEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                          IN_MOVE_SELF;

    fs::path deepestFolder() const {
        fs::path want = file.parent_path();
        for (;;) {
            struct stat st {};
            if (::stat(want.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return want;
            if (!want.has_relative_path()) return want;
            want = want.parent_path();
        }
    }

    // The deepest existing folder of the path and every folder above it.
    std::vector<fs::path> way() const {
        std::vector<fs::path> folders;
        for (fs::path at = deepestFolder();; at = at.parent_path()) {
            folders.push_back(at);
            if (!at.has_relative_path()) break;
        }
        return folders;
    }

    void drop(Watch& w) {
        if (w.wd >= 0) ::inotify_rm_watch(fd, w.wd);
        w.wd = -1;
    }

    // Moves the watches to the folders of the path as they are now. A
    // folder made (or gone) between the look and the watch tells nothing,
    // so look again once the watches are in place until the two agree.
    bool retarget() {
        for (int tries = 0; tries < 64; ++tries) {
            const std::vector<fs::path> want = way();
            // A folder above that cannot be watched (not readable) is
            // left unwatched; the deepest must be.
            bool same = want.size() == watches.size() && watches.front().wd >= 0;
            for (size_t i = 0; same && i < want.size(); ++i) same = watches[i].folder == want[i];
            if (same) return true;
            for (auto& w : watches) drop(w);
            watches.clear();
            bool failed = false;
            for (size_t i = 0; i < want.size(); ++i) {
                Watch w;
                w.folder = want[i];
                w.wd = ::inotify_add_watch(fd, w.folder.c_str(), (i == 0 ? events : wayEvents) | IN_ONLYDIR);
                const fs::path rest = file.lexically_relative(w.folder);
                w.next = rest.empty() ? std::string() : rest.begin()->string();
                if (w.wd < 0 && errno != ENOENT && errno != ENOTDIR && i == 0) failed = true;
                watches.push_back(std::move(w));
            }
            if (failed) return false;
        }
        return !watches.empty() && watches.front().wd >= 0;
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
                auto w = std::find_if(watches.begin(), watches.end(), [&](const Watch& x) { return x.wd == e->wd; });
                if (w == watches.end()) continue;  // a watch already given up
                if (e->mask & IN_IGNORED) w->wd = -1;  // the folder went: watch afresh
                // The folder itself going takes the file with it.
                if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
                    (e->len > 0 && std::strcmp(e->name, w->next.c_str()) == 0)) {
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
