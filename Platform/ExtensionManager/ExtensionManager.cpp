#include "Platform/ExtensionManager/ExtensionManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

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

bool runsExecutable(pid_t pid, const fs::path& executable) {
    if (pid <= 0) return false;
    std::error_code ec;
    fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return false;
    fs::path wanted = fs::weakly_canonical(executable, ec);
    if (ec) wanted = executable;
    return running == wanted;
}

LocalExtensionManager::LocalExtensionManager(fs::path record, Offer offer)
    : core_(std::make_shared<Core>(Core{std::move(record), std::move(offer)})),
      queue_(SerialQueue::create("mirola.extension.manager")) {}

RequestID LocalExtensionManager::submit(RequestKind kind, std::string identifier, std::shared_ptr<Queue> queue,
                                        std::weak_ptr<RequestDelegate> delegate) {
    auto job = std::make_shared<Job>();
    job->id = next_.fetch_add(1);
    job->kind = kind;
    job->identifier = std::move(identifier);
    job->queue = std::move(queue);
    job->delegate = std::move(delegate);
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    queue_->async([core = core_, weakQueue, job] {
        if (auto queue = weakQueue.lock()) run(core, queue, job);
    });
    return job->id;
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
                        {"pid", stored.pid}};
    return json.dump();
}

std::optional<pid_t> LocalExtensionManager::runningProcess() const {
    auto stored = readRecord(core_->record);
    if (!stored || !runsExecutable(stored->pid, stored->executable)) return std::nullopt;
    return stored->pid;
}

void LocalExtensionManager::run(const std::shared_ptr<const Core>& core, const std::shared_ptr<SerialQueue>& queue,
                                const std::shared_ptr<Job>& job) {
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
                ExtensionRecord offered{core->offer.identifier, core->offer.version, false, false, false};
                std::weak_ptr<SerialQueue> weakQueue = queue;
                job->tell([job, old, offered, core, weakQueue](RequestDelegate& d) {
                    d.replacing(job->id, old->record, offered, [job, old, core, weakQueue](ReplaceAnswer answer) {
                        auto queue = weakQueue.lock();
                        if (!queue) return;
                        queue->async([job, old, core, answer] {
                            if (answer == ReplaceAnswer::cancel) {
                                job->fail(code::requestCancelled, "request cancelled");
                            } else {
                                install(*core, job, old);
                            }
                        });
                    });
                });
                return;
            }
            install(*core, job, old);
            return;
        case RequestKind::deactivate:
            uninstall(*core, job);
            return;
        case RequestKind::properties:
            properties(*core, job);
            return;
    }
}

void LocalExtensionManager::install(const Core& core, const std::shared_ptr<Job>& job, const std::optional<Stored>& old) {
    const Offer& offer = core.offer;
    const fs::path& record = core.record;
    if (access(offer.executable.c_str(), X_OK) != 0) {
        job->fail(code::missingExecutable, "cannot run " + offer.executable.string() + ": " + std::strerror(errno));
        return;
    }
    if (old && runsExecutable(old->pid, old->executable)) kill(old->pid, SIGTERM);
    pid_t pid = spawnDetached(offer.executable);
    if (pid == 0) {
        job->fail(code::startFailed, "cannot start " + offer.executable.string() + ": " + std::strerror(errno));
        return;
    }
    Stored stored{{offer.identifier, offer.version, true, false, false}, offer.executable, pid};
    paths::ensurePrivateDir(record.parent_path());
    if (!paths::writeFileAtomic(record, encodeRecord(stored))) {
        job->fail(code::recordUnwritable, "cannot write " + record.string() + ": " + std::strerror(errno));
        return;
    }
    log::info("Mirola extension: started " + offer.executable.string() + " (pid " + std::to_string(pid) + ")");
    job->finish(completed);
}

void LocalExtensionManager::uninstall(const Core& core, const std::shared_ptr<Job>& job) {
    const fs::path& record = core.record;
    auto old = readRecord(record);
    if (old && runsExecutable(old->pid, old->executable)) kill(old->pid, SIGTERM);
    std::error_code ec;
    fs::remove(record, ec);
    if (ec) {
        job->fail(code::recordUnwritable, "cannot remove " + record.string() + ": " + ec.message());
        return;
    }
    job->finish(completed);
}

void LocalExtensionManager::properties(const Core& core, const std::shared_ptr<Job>& job) {
    const fs::path& record = core.record;
    std::vector<ExtensionRecord> records;
    if (auto stored = readRecord(record)) {
        if (stored->record.enabled && !runsExecutable(stored->pid, stored->executable)) {
            // The system keeps an enabled extension loaded; so do we.
            pid_t pid = spawnDetached(stored->executable);
            if (pid != 0) {
                stored->pid = pid;
                paths::writeFileAtomic(record, encodeRecord(*stored));
                log::info("Mirola extension: restarted " + stored->executable.string() + " (pid " + std::to_string(pid) + ")");
            } else {
                log::error("Mirola extension: cannot restart " + stored->executable.string() + ": " + std::strerror(errno));
            }
        }
        records.push_back(stored->record);
    }
    job->tell([id = job->id, records](RequestDelegate& d) { d.foundProperties(id, records); });
}

}  // namespace mirola::ext
