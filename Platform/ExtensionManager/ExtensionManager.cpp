#include "Platform/ExtensionManager/ExtensionManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/MediaIO/PacketSocket.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/ProcessIdentity.h"

extern char** environ;

namespace mirola::ext {
namespace fs = std::filesystem;

struct LocalExtensionManager::Job {
    RequestID id = 0;
    RequestKind kind = RequestKind::properties;
    std::string identifier;
    std::shared_ptr<Queue> queue;
    std::weak_ptr<RequestDelegate> delegate;

    // Hands one callback to the delegate on the request's queue.
    template <typename F>
    void tell(F f) {
        queue->async([d = delegate, f = std::move(f)] {
            if (auto delegate = d.lock()) f(*delegate);
        });
    }
    void fail(int64_t code, std::string description) {
        tell([id = id, code, description = std::move(description)](RequestDelegate& d) {
            d.failed(id, RequestError{std::string(errorDomain), code, description});
        });
    }
    void finish(int result) {
        tell([id = id, result](RequestDelegate& d) { d.finished(id, result); });
    }
};

double RestartBackoff::pause(int quickEnds) {
    if (quickEnds <= 1) return 0;
    return std::min(8.0, 0.5 * std::ldexp(1.0, std::min(quickEnds, 6) - 2));
}

namespace {

using Stored = LocalExtensionManager::Stored;
using process::startTimeOf;
using Running = process::Identity;

// The process the record names, while it lives: the one with the recorded
// start time, or, for a record of an older app that kept none, the one
// running the recorded program.
std::optional<Running> namedBy(const Stored& stored) {
    if (stored.pid <= 0) return std::nullopt;
    const auto started = startTimeOf(stored.pid);
    if (!started) return std::nullopt;
    const bool same = stored.started != 0 ? *started == stored.started : process::runs(stored.pid, stored.executable);
    if (!same) return std::nullopt;
    return Running{stored.pid, *started};
}

// The process listening on socket, asked of the kernel (SO_PEERCRED).
std::optional<pid_t> servingProcess(const fs::path& socket) {
    if (socket.empty()) return std::nullopt;
    const int fd = mediaio::packet::connectTo(socket);
    if (fd < 0) return std::nullopt;
    const auto peer = mediaio::packet::peerCredentials(fd);
    close(fd);
    if (!peer || peer->pid <= 0 || peer->uid != geteuid()) return std::nullopt;
    return peer->pid;
}

// What runs now: the extension's processes (the one the record names, then
// the one serving its socket when that runs the offered or the recorded
// program and is another), or another program serving its socket.
struct Now {
    std::vector<Running> ours;
    std::optional<Running> other;
};

Now lookAround(const LocalExtensionManager::Offer& offer, const std::optional<Stored>& stored) {
    Now now;
    if (stored) {
        if (auto named = namedBy(*stored)) now.ours.push_back(*named);
    }
    const auto serving = servingProcess(offer.socket);
    if (!serving || (!now.ours.empty() && now.ours[0].pid == *serving)) return now;
    const auto started = startTimeOf(*serving);
    if (!started) return now;
    const bool ours =
        process::runs(*serving, offer.executable) || (stored && process::runs(*serving, stored->executable));
    if (ours) now.ours.push_back(Running{*serving, *started});
    else now.other = Running{*serving, *started};
    return now;
}

std::vector<Running> runningNow(const LocalExtensionManager::Offer& offer, const std::optional<Stored>& stored) {
    return lookAround(offer, stored).ours;
}

// A process's program for the log, marked as the kernel marks one whose file
// an update replaced since it started.
std::string exeOf(pid_t pid) {
    const auto program = process::programOf(pid);
    if (!program) return {};
    return program->path.string() + (program->replaced ? " (deleted)" : "");
}

// A digest of a program's bytes, in hex; empty when it cannot be read. A
// running process's own program is read through /proc/PID/exe, which holds
// it also after its file was replaced.
std::string buildOf(const fs::path& program) {
    // A file that keeps its inode, size and times keeps its bytes (a
    // running program's cannot even be written), so each is read once.
    struct stat st {};
    if (stat(program.c_str(), &st) != 0) return {};
    using Key = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    static std::mutex lock;
    static std::map<Key, std::string> known;
    {
        std::lock_guard guard(lock);
        if (auto it = known.find(key); it != known.end()) return it->second;
    }
    const auto bytes = paths::readFile(program);
    if (!bytes) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : crypto::sha256(*bytes)) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    std::lock_guard guard(lock);
    known[key] = out;
    return out;
}

std::string shortBuild(const std::string& build) { return build.empty() ? "unknown" : build.substr(0, 12); }

// The installed extension as the system would describe it: its build is
// that of the program its process runs, or of its file when none runs.
ExtensionRecord describe(const LocalExtensionManager::Offer& offer, const Stored& stored) {
    ExtensionRecord record = stored.record;
    const auto running = runningNow(offer, stored);
    record.build = running.empty() ? buildOf(stored.executable) : buildOf("/proc/" + std::to_string(running[0].pid) + "/exe");
    return record;
}

// Ends each process; the ones that would not end.
std::vector<Running> endAll(const std::vector<Running>& processes) {
    std::vector<Running> left;
    for (const auto& p : processes) {
        if (!endProcess(p.pid, p.started, LocalExtensionManager::endGrace)) left.push_back(p);
    }
    return left;
}

std::string pidList(const std::vector<Running>& processes) {
    std::string out;
    for (const auto& p : processes) out += (out.empty() ? "" : ", ") + std::to_string(p.pid);
    return out;
}

}  // namespace

// Keeps an enabled extension's process running between requests: watches
// the one it started or found through a pidfd and starts it again when it
// ends while the record still names it. Queue only, except the observer.
class LocalExtensionManager::Keeper : public std::enable_shared_from_this<Keeper> {
public:
    Keeper(std::shared_ptr<const Core> core, std::weak_ptr<SerialQueue> queue)
        : core_(std::move(core)), queue_(std::move(queue)) {}

    // The extension runs as this process: watch it. A fresh start (an
    // install) forgets earlier quick ends.
    void watch(Running process, bool fresh);
    // Stop watching: the manager ends or replaces the process itself.
    void forget();
    // For good (the manager goes).
    void stop() {
        forget();
        stopped_ = true;
    }
    // The record's extension when enabled: watched when it runs, else
    // started. The record as it is afterwards.
    std::optional<Stored> ensureRunning(std::optional<Stored> stored);
    // The record's extension when it runs: the record names that process
    // from now on, and it is watched. False when none runs.
    bool adopt(Stored& stored);
    // Another program serves the extension's socket: named and watched, so
    // the record's extension starts once it ends, never beside it. False
    // when none does.
    bool yieldTo(const Stored& stored, std::optional<Running> other);

    void setObserver(std::shared_ptr<Queue> queue, std::function<void(const ProcessEvent&)> observer) {
        std::lock_guard lock(observerLock_);
        observerQueue_ = std::move(queue);
        observer_ = std::move(observer);
    }

private:
    void ended(pid_t pid);
    void startAgain();
    void pauseThenStart(double pause);
    // The process started: recorded and watched; false (logged) when not.
    bool start(Stored& stored);
    void tell(ProcessEvent event);
    double now() const {
        auto q = queue_.lock();
        return q ? q->now() : 0;
    }

    const std::shared_ptr<const Core> core_;
    const std::weak_ptr<SerialQueue> queue_;
    pid_t pid_ = 0;
    // pid_ is another program serving the socket, not the extension.
    bool other_ = false;
    std::shared_ptr<FdSource> exitWatch_;
    // The next start after a pause; where no pidfd can be had, the look
    // whether the process still runs.
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<TimerSource> look_;
    double startedAt_ = 0;
    int quickEnds_ = 0;
    bool stopped_ = false;
    std::mutex observerLock_;
    std::shared_ptr<Queue> observerQueue_;
    std::function<void(const ProcessEvent&)> observer_;
};

void LocalExtensionManager::Keeper::watch(Running process, bool fresh) {
    auto queue = queue_.lock();
    if (stopped_ || !queue) return;
    if (fresh) quickEnds_ = 0;
    const pid_t pid = process.pid;
    if (pid == pid_ && (exitWatch_ || look_)) return;
    forget();
    pid_ = pid;
    startedAt_ = now();
    std::weak_ptr<Keeper> weak = weak_from_this();
    // The system call itself: Debian 12's C library declares its wrapper
    // without C linkage.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) {
        queue->async([weak, pid] {
            if (auto self = weak.lock()) self->ended(pid);
        });
        return;
    }
    if (fd >= 0) {
        // The pidfd holds the process, so a pid used again cannot fool us;
        // its start time makes sure it is still the one we mean.
        if (startTimeOf(pid) != process.started) {
            close(fd);
            queue->async([weak, pid] {
                if (auto self = weak.lock()) self->ended(pid);
            });
            return;
        }
        exitWatch_ = FdSource::create(
            queue, fd, FdSource::Kind::read,
            [weak, pid] {
                if (auto self = weak.lock()) self->ended(pid);
            },
            [fd] { close(fd); });
        if (exitWatch_) return;
        close(fd);
    }
    // No pidfd here (an old kernel): look every second.
    log::info("Mirola extension: cannot watch pid " + std::to_string(pid) + " through a pidfd (errno " +
              std::to_string(errno) + "); looking every second");
    look_ = queue->makeTimer([weak, process] {
        auto self = weak.lock();
        if (self && startTimeOf(process.pid) != process.started) self->ended(process.pid);
    });
    look_->schedule(1, 1);
}

void LocalExtensionManager::Keeper::forget() {
    if (exitWatch_) exitWatch_->cancel();
    exitWatch_.reset();
    if (look_) look_->cancel();
    look_.reset();
    if (timer_) timer_->cancel();
    timer_.reset();
    pid_ = 0;
    other_ = false;
}

void LocalExtensionManager::Keeper::ended(pid_t pid) {
    if (stopped_ || pid != pid_) return;
    const bool other = other_;
    forget();
    auto stored = readRecord(core_->record);
    if (other) {
        // The program that held the socket left it: the extension's turn.
        log::info("Mirola extension: pid " + std::to_string(pid) + ", which served the cameras, ended");
        ensureRunning(stored);
        return;
    }
    // Ended by whoever changed the record (a removal, a newer install).
    if (!stored || !stored->record.enabled || stored->pid != pid) return;
    // One that could not serve because the extension already does (it was
    // started beside one that runs): that one is it. Or another program
    // does: not started again into the socket it holds.
    if (adopt(*stored) || yieldTo(*stored, lookAround(core_->offer, stored).other)) return;
    quickEnds_ = now() - startedAt_ >= RestartBackoff::stableAfter ? 1 : quickEnds_ + 1;
    const double pause = RestartBackoff::pause(quickEnds_);
    std::string line = "Mirola extension: " + stored->executable.string() + " (pid " + std::to_string(pid) + ") ended; ";
    if (pause > 0) {
        char after[48];
        std::snprintf(after, sizeof after, "%g s", pause);
        line += "it keeps ending, starting it again in " + std::string(after);
    } else {
        line += "starting it again";
    }
    log::info(line);
    tell({ProcessEvent::Kind::ended, pid, pause});
    pauseThenStart(pause);
}

void LocalExtensionManager::Keeper::pauseThenStart(double pause) {
    if (pause <= 0) {
        startAgain();
        return;
    }
    auto queue = queue_.lock();
    if (!queue) return;
    std::weak_ptr<Keeper> weak = weak_from_this();
    timer_ = queue->makeTimer([weak] {
        if (auto self = weak.lock()) self->startAgain();
    });
    timer_->schedule(pause);
}

void LocalExtensionManager::Keeper::startAgain() {
    if (stopped_) return;
    timer_.reset();
    ensureRunning(readRecord(core_->record));
}

std::optional<LocalExtensionManager::Stored> LocalExtensionManager::Keeper::ensureRunning(std::optional<Stored> stored) {
    if (stopped_ || !stored || !stored->record.enabled) return stored;
    if (adopt(*stored) || yieldTo(*stored, lookAround(core_->offer, stored).other)) return stored;
    if (timer_) return stored;  // a start waits out its pause
    if (!start(*stored)) {
        quickEnds_ = std::max(quickEnds_ + 1, 2);
        const double pause = RestartBackoff::pause(quickEnds_);
        tell({ProcessEvent::Kind::cannotStart, 0, pause});
        pauseThenStart(pause);
    }
    return stored;
}

bool LocalExtensionManager::Keeper::adopt(Stored& stored) {
    const auto running = runningNow(core_->offer, stored);
    if (running.empty()) return false;
    const Running process = running[0];
    if (process.pid != stored.pid || process.started != stored.started) {
        if (process.pid != stored.pid) {
            log::info("Mirola extension: pid " + std::to_string(process.pid) + " (" + exeOf(process.pid) + ") serves " +
                      core_->offer.socket.string() + "; it is the extension");
        }
        stored.pid = process.pid;
        stored.started = process.started;
        paths::writeFileAtomic(core_->record, encodeRecord(stored));
        watch(process, false);
        tell({ProcessEvent::Kind::running, process.pid, 0});
        return true;
    }
    watch(process, false);
    return true;
}

bool LocalExtensionManager::Keeper::yieldTo(const Stored& stored, std::optional<Running> other) {
    if (!other) return false;
    const std::string program = exeOf(other->pid);
    log::info("Mirola extension: " + otherServes(other->pid, program) + " (" + core_->offer.socket.string() + "); " +
              stored.executable.string() + " is started once it ends");
    watch(*other, false);
    other_ = pid_ == other->pid;
    tell({ProcessEvent::Kind::otherServes, other->pid, 0, program});
    return true;
}

bool LocalExtensionManager::Keeper::start(Stored& stored) {
    const pid_t pid = spawnDetached(stored.executable);
    if (pid == 0) {
        log::error("Mirola extension: cannot restart " + stored.executable.string() + ": " + std::strerror(errno));
        return false;
    }
    stored.pid = pid;
    // 0 for one that has ended already: its end is seen at once.
    stored.started = startTimeOf(pid).value_or(0);
    paths::writeFileAtomic(core_->record, encodeRecord(stored));
    log::info("Mirola extension: restarted " + stored.executable.string() + " (pid " + std::to_string(pid) + ")");
    watch({pid, stored.started}, false);
    tell({ProcessEvent::Kind::running, pid, 0});
    return true;
}

void LocalExtensionManager::Keeper::tell(ProcessEvent event) {
    std::shared_ptr<Queue> queue;
    std::function<void(const ProcessEvent&)> observer;
    {
        std::lock_guard lock(observerLock_);
        queue = observerQueue_;
        observer = observer_;
    }
    if (queue && observer) queue->async([observer, event] { observer(event); });
}

std::string otherServes(pid_t pid, const std::string& program) {
    return "another program serves the cameras: " + std::to_string(pid) + ", " + program;
}

pid_t spawnDetached(const fs::path& executable) {
    // Everything the child needs is made before fork: a threaded process may
    // only call async-signal-safe functions between fork and exec.
    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
    pid_t middle = fork();
    if (middle < 0) {
        int saved = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        errno = saved;
        return 0;
    }
    if (middle == 0) {
        // A middle process that leaves at once, so the extension is nobody's
        // child and leaves no zombie behind when it ends.
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        pid_t child = fork();
        if (child == 0) {
            // The extension gets the standard streams and nothing else, not
            // even a descriptor a library opened without close-on-exec (the
            // report pipe has the flag and still closes only at exec).
            if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
                for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            execve(argv[0], argv, environ);
            int err = errno;
            pid_t zero = 0;
            (void)!write(pipeFds[1], &zero, sizeof zero);
            (void)!write(pipeFds[1], &err, sizeof err);
            _exit(127);
        }
        (void)!write(pipeFds[1], &child, sizeof child);
        _exit(0);
    }
    close(pipeFds[1]);
    pid_t child = 0;
    int err = 0;
    ssize_t got = 0;
    // The first word is the child's pid; a failed exec sends 0 and errno after it.
    while ((got = read(pipeFds[0], &child, sizeof child)) < 0 && errno == EINTR) {
    }
    pid_t failedMarker = 0;
    ssize_t more = 0;
    if (got == sizeof child && child > 0) {
        while ((more = read(pipeFds[0], &failedMarker, sizeof failedMarker)) < 0 && errno == EINTR) {
        }
        if (more == sizeof failedMarker) {
            (void)!read(pipeFds[0], &err, sizeof err);
            child = 0;
        }
    } else {
        child = 0;
        err = EAGAIN;
    }
    close(pipeFds[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (child == 0) errno = err ? err : ENOEXEC;
    return child;
}

namespace {

// Waits up to `seconds` for the process a pidfd holds to end.
bool endsWithin(int pidfd, double seconds) {
    pollfd p{pidfd, POLLIN, 0};
    int rc = 0;
    while ((rc = poll(&p, 1, int(seconds * 1000))) < 0 && errno == EINTR) {
    }
    return rc > 0;
}

}  // namespace

bool endProcess(pid_t pid, uint64_t started, double grace) {
    auto ours = [&] { return process::alive({pid, started}); };
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) return true;
        // No pidfd here (an old kernel): signal by pid and look.
        for (int signal : {SIGTERM, SIGKILL}) {
            if (!ours()) return true;
            kill(pid, signal);
            for (int i = 0; i < int(grace * 100) && ours(); ++i) usleep(10000);
        }
        return !ours();
    }
    // Held by the pidfd, the pid cannot go to another process meanwhile.
    bool gone = !ours();
    for (int signal : {SIGTERM, SIGKILL}) {
        if (gone) break;
        ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
        gone = endsWithin(fd, signal == SIGTERM ? grace : 2);
    }
    close(fd);
    return gone;
}

LocalExtensionManager::LocalExtensionManager(fs::path record, Offer offer)
    : core_(std::make_shared<Core>(Core{std::move(record), std::move(offer)})),
      queue_(SerialQueue::create("mirola.extension.manager")),
      keeper_(std::make_shared<Keeper>(core_, queue_)) {}

LocalExtensionManager::~LocalExtensionManager() {
    queue_->sync([keeper = keeper_] { keeper->stop(); });
    // The process watch lets go of the queue on the queue itself: ended
    // here, so its thread goes with the manager.
    queue_->end();
}

RequestID LocalExtensionManager::submit(RequestKind kind, std::string identifier, std::shared_ptr<Queue> queue,
                                        std::weak_ptr<RequestDelegate> delegate) {
    auto job = std::make_shared<Job>();
    job->id = next_.fetch_add(1);
    job->kind = kind;
    job->identifier = std::move(identifier);
    job->queue = std::move(queue);
    job->delegate = std::move(delegate);
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    queue_->async([core = core_, keeper = keeper_, weakQueue, job] {
        if (auto queue = weakQueue.lock()) run(core, keeper, queue, job);
    });
    return job->id;
}

void LocalExtensionManager::observeProcess(std::shared_ptr<Queue> queue,
                                           std::function<void(const ProcessEvent&)> observer) {
    keeper_->setObserver(std::move(queue), std::move(observer));
}

std::optional<LocalExtensionManager::Stored> LocalExtensionManager::readRecord(const fs::path& file) {
    const auto text = paths::readFile(file);
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Stored stored;
    try {
        stored.record.identifier = json.at("identifier").get<std::string>();
        stored.record.version = json.at("version").get<std::string>();
        stored.record.enabled = json.at("enabled").get<bool>();
        stored.executable = json.at("executable").get<std::string>();
        stored.pid = json.value("pid", 0);
        stored.started = json.value("started", uint64_t(0));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return stored;
}

std::string LocalExtensionManager::encodeRecord(const Stored& stored) {
    nlohmann::json json{{"identifier", stored.record.identifier},
                        {"version", stored.record.version},
                        {"enabled", stored.record.enabled},
                        {"executable", stored.executable.string()},
                        {"pid", stored.pid},
                        {"started", stored.started}};
    return json.dump();
}

std::optional<pid_t> LocalExtensionManager::runningProcess() const {
    const auto running = runningNow(core_->offer, readRecord(core_->record));
    if (running.empty()) return std::nullopt;
    return running[0].pid;
}

std::optional<ExtensionRecord> LocalExtensionManager::offered() const {
    const Offer& offer = core_->offer;
    return ExtensionRecord{offer.identifier, offer.version, false, false, false, buildOf(offer.executable)};
}

void LocalExtensionManager::run(const std::shared_ptr<const Core>& core, const std::shared_ptr<Keeper>& keeper,
                                const std::shared_ptr<SerialQueue>& queue, const std::shared_ptr<Job>& job) {
    if (job->identifier != core->offer.identifier) {
        job->fail(code::unknownExtension, "no extension named " + job->identifier);
        return;
    }
    auto old = readRecord(core->record);
    switch (job->kind) {
        case RequestKind::activate:
            if (old && old->record.enabled) {
                // Ask first, as the system does, whatever the versions; the
                // answer comes back on the request's queue.
                ExtensionRecord offered{core->offer.identifier, core->offer.version, false, false, false,
                                        buildOf(core->offer.executable)};
                ExtensionRecord installed = describe(core->offer, *old);
                std::weak_ptr<SerialQueue> weakQueue = queue;
                job->tell([job, old, installed, offered, core, keeper, weakQueue](RequestDelegate& d) {
                    d.replacing(job->id, installed, offered, [job, old, core, keeper, weakQueue](ReplaceAnswer answer) {
                        auto queue = weakQueue.lock();
                        if (!queue) return;
                        queue->async([job, old, core, keeper, answer] {
                            if (answer == ReplaceAnswer::cancel) {
                                // The installed one stays, and stays loaded
                                // (told after the answer, so the last word on
                                // the process is the process's).
                                job->fail(code::requestCancelled, "request cancelled");
                                keeper->ensureRunning(readRecord(core->record));
                            } else {
                                install(*core, *keeper, job, old);
                            }
                        });
                    });
                });
                return;
            }
            install(*core, *keeper, job, old);
            return;
        case RequestKind::deactivate:
            uninstall(*core, *keeper, job);
            return;
        case RequestKind::properties:
            properties(*core, *keeper, job);
            return;
    }
}

void LocalExtensionManager::install(const Core& core, Keeper& keeper, const std::shared_ptr<Job>& job,
                                    const std::optional<Stored>& old) {
    const Offer& offer = core.offer;
    const fs::path& record = core.record;
    if (access(offer.executable.c_str(), X_OK) != 0) {
        job->fail(code::missingExecutable, "cannot run " + offer.executable.string() + ": " + std::strerror(errno));
        return;
    }
    keeper.forget();
    // The one replaced goes first: two cannot serve the one socket.
    const Now now = lookAround(offer, old);
    const auto& replaced = now.ours;
    std::string before;
    for (const auto& p : replaced) {
        before += (before.empty() ? "" : ", ") + std::string("pid ") + std::to_string(p.pid) + " (build " +
                  shortBuild(buildOf("/proc/" + std::to_string(p.pid) + "/exe")) + ", " + exeOf(p.pid) + ")";
    }
    if (const auto left = endAll(replaced); !left.empty()) {
        job->fail(code::processSurvived, "the extension's process (pid " + pidList(left) + ") did not end");
        keeper.ensureRunning(old);
        return;
    }
    if (now.other) {
        // Not ours to end, and a start beside it could not serve: recorded,
        // the extension starts once that program ends.
        Stored stored{{offer.identifier, offer.version, true, false, false}, offer.executable, 0, 0};
        paths::ensurePrivateDir(record.parent_path());
        if (!paths::writeFileAtomic(record, encodeRecord(stored))) {
            job->fail(code::recordUnwritable, "cannot write " + record.string() + ": " + std::strerror(errno));
            return;
        }
        job->fail(code::socketInUse, otherServes(now.other->pid, exeOf(now.other->pid)));
        keeper.yieldTo(stored, now.other);
        return;
    }
    pid_t pid = spawnDetached(offer.executable);
    if (pid == 0) {
        job->fail(code::startFailed, "cannot start " + offer.executable.string() + ": " + std::strerror(errno));
        return;
    }
    Stored stored{{offer.identifier, offer.version, true, false, false}, offer.executable, pid, startTimeOf(pid).value_or(0)};
    paths::ensurePrivateDir(record.parent_path());
    if (!paths::writeFileAtomic(record, encodeRecord(stored))) {
        job->fail(code::recordUnwritable, "cannot write " + record.string() + ": " + std::strerror(errno));
        return;
    }
    std::string line = "Mirola extension: started " + offer.executable.string() + " (pid " + std::to_string(pid);
    if (!before.empty()) line += ", build " + shortBuild(buildOf(offer.executable)) + ") in place of " + before;
    else line += ")";
    log::info(line);
    keeper.watch({pid, stored.started}, true);
    job->finish(completed);
}

void LocalExtensionManager::uninstall(const Core& core, Keeper& keeper, const std::shared_ptr<Job>& job) {
    const fs::path& record = core.record;
    auto old = readRecord(record);
    keeper.forget();
    const auto running = runningNow(core.offer, old);
    if (const auto left = endAll(running); !left.empty()) {
        // Still installed, as it still runs.
        job->fail(code::processSurvived, "the extension's process (pid " + pidList(left) + ") did not end");
        keeper.ensureRunning(old);
        return;
    }
    if (!running.empty()) log::info("Mirola extension: ended pid " + pidList(running) + " to remove it");
    std::error_code ec;
    fs::remove(record, ec);
    if (ec) {
        job->fail(code::recordUnwritable, "cannot remove " + record.string() + ": " + ec.message());
        return;
    }
    job->finish(completed);
}

void LocalExtensionManager::properties(const Core& core, Keeper& keeper, const std::shared_ptr<Job>& job) {
    std::vector<ExtensionRecord> records;
    const auto stored = readRecord(core.record);
    if (stored) records.push_back(describe(core.offer, *stored));
    job->tell([id = job->id, records](RequestDelegate& d) { d.foundProperties(id, records); });
    // The system keeps an enabled extension loaded; so do we (told after
    // the records, so the last word on the process is the process's).
    keeper.ensureRunning(stored);
}

}  // namespace mirola::ext
