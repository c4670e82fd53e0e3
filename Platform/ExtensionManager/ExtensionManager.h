#pragma once
// Activation of the app's companion system service (the camera extension).
// The app submits activation, deactivation and properties requests; the
// manager answers each asynchronously on the queue given with the request,
// through the request's delegate: it may ask whether to replace an installed
// version, say it needs the user's approval, finish with a result, fail with
// an error, or list the extension records it knows.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "Platform/Dispatch/Queue.h"

namespace mirola {

class SerialQueue;

namespace ext {

enum class RequestKind { activate, deactivate, properties };

struct ExtensionRecord {
    std::string identifier;
    std::string version;
    bool enabled = false;
    bool awaitingApproval = false;
    bool uninstalling = false;
    // What tells one build from another of the same version: a digest of
    // the program's bytes (for an installed extension that runs, of the
    // program it runs); empty when unknown.
    std::string build{};
    friend bool operator==(const ExtensionRecord&, const ExtensionRecord&) = default;
};

enum class ReplaceAnswer { replace, cancel };

// Results of a finished request.
inline constexpr int completed = 0;
inline constexpr int willCompleteAfterReboot = 1;

// Errors of the manager's own domain.
inline constexpr std::string_view errorDomain = "mirola.extension";
namespace code {
inline constexpr int64_t unknownExtension = 4;
inline constexpr int64_t missingExecutable = 6;
inline constexpr int64_t startFailed = 8;
inline constexpr int64_t recordUnwritable = 9;
inline constexpr int64_t requestCancelled = 11;
inline constexpr int64_t requestSuperseded = 12;
// An enabled extension's process ended on its own and waits out a pause
// before it is started again.
inline constexpr int64_t processEnded = 13;
// The extension's process was told to end and did not.
inline constexpr int64_t processSurvived = 14;
// Another program serves the extension's socket (a build folder's extension
// started by hand): the extension is not started beside it, where it could
// not serve, and starts once that program ends. The description names it.
inline constexpr int64_t socketInUse = 15;
}  // namespace code

// What the log and the menu say of another program serving the extension's
// socket: "another program serves the cameras: PID, PATH".
std::string otherServes(pid_t pid, const std::string& program);

struct RequestError {
    std::string domain;
    int64_t code = 0;
    std::string description;
};

using RequestID = uint64_t;

// Called on the request's queue.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;
    // Another version is offered while one is installed; reply exactly once.
    virtual void replacing(RequestID request, const ExtensionRecord& existing, const ExtensionRecord& offered,
                           std::function<void(ReplaceAnswer)> reply) = 0;
    virtual void needsUserApproval(RequestID request) = 0;
    virtual void finished(RequestID request, int result) = 0;
    virtual void failed(RequestID request, const RequestError& error) = 0;
    virtual void foundProperties(RequestID request, const std::vector<ExtensionRecord>& records) = 0;
};

// What became of the process of an enabled extension the manager keeps
// running, between requests.
struct ProcessEvent {
    enum class Kind {
        running,      // started (again), or found running
        ended,        // ended on its own; it is started again in `retryIn` s
        cannotStart,  // starting it again failed; tried again in `retryIn` s
        otherServes,  // another program (pid, `program`) serves its socket;
                      // it is started once that one ends
    };
    Kind kind = Kind::running;
    pid_t pid = 0;
    double retryIn = 0;
    std::string program{};
    friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

// How soon an extension that ended on its own is started again: at once,
// unless it keeps ending; then after growing pauses until one run lasts.
namespace RestartBackoff {
inline constexpr double stableAfter = 10;  // a run this long was a good one
// The pause before the next start after `quickEnds` ends in a row of runs
// shorter than stableAfter (counting this one): 0 for the first, then 0.5,
// 1, 2, 4 and from then on 8 s.
double pause(int quickEnds);
}  // namespace RestartBackoff

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    // The delegate is held weakly: a gone delegate hears nothing.
    virtual RequestID submit(RequestKind kind, std::string identifier, std::shared_ptr<Queue> queue,
                             std::weak_ptr<RequestDelegate> delegate) = 0;
    // The one observer of the process's life (replacing an earlier one),
    // called on `queue`. A manager whose extensions the system keeps alive
    // never calls it.
    virtual void observeProcess(std::shared_ptr<Queue> queue, std::function<void(const ProcessEvent&)> observer) {
        (void)queue;
        (void)observer;
    }
    // The extension this app brings, as an activation would offer it; none
    // when the manager cannot tell.
    virtual std::optional<ExtensionRecord> offered() const { return std::nullopt; }
};

// This desktop's manager: the activation record is a small JSON file; an
// activation "installs" the extension by recording the offered executable and
// version and starts it as its own process (in a new session, with a clean
// signal mask), as the system would load it, after the one it replaces has
// ended; a deactivation ends that process and clears the record. As the
// system keeps an enabled extension loaded, the manager watches the process
// it started or found (its pidfd) and starts it again when it ends on its own
// (RestartBackoff); a properties request, or an activation that keeps the
// installed version, starts one that is not running. The extension's process
// is known by its pid with its start time, or as the one serving its socket,
// never by its program's path alone: an update replaces that file under it.
// A process serving the socket that runs another program is not the
// extension and not ours to end: it is named, nothing is started into the
// socket it holds, and the extension starts once it ends. Nothing here
// needs the user's approval.
class LocalExtensionManager final : public ExtensionManager {
public:
    struct Offer {
        std::string identifier;
        std::string version;
        std::filesystem::path executable;
        // Where the extension serves (a Unix packet socket): a process
        // listening there that runs the offered or the recorded program is
        // the extension; one running another program holds the socket.
        // Empty: none.
        std::filesystem::path socket{};
    };

    // How long a process told to end (SIGTERM) has before it is killed.
    static constexpr double endGrace = 5;

    // record: the activation record file (its folder is made 0700).
    LocalExtensionManager(std::filesystem::path record, Offer offer);
    // Stops watching; the extension itself runs on.
    ~LocalExtensionManager() override;

    RequestID submit(RequestKind kind, std::string identifier, std::shared_ptr<Queue> queue,
                     std::weak_ptr<RequestDelegate> delegate) override;
    void observeProcess(std::shared_ptr<Queue> queue, std::function<void(const ProcessEvent&)> observer) override;
    std::optional<ExtensionRecord> offered() const override;

    // The extension's process: the one the record names while it lives,
    // else the one serving the socket; none otherwise.
    std::optional<pid_t> runningProcess() const;

    struct Stored {
        ExtensionRecord record;
        std::filesystem::path executable;
        pid_t pid = 0;
        // The process's start time (clock ticks after boot, as the kernel
        // gives it): with the pid it names that one process and no later
        // one given the same pid. 0 when not known.
        uint64_t started = 0;
    };
    // None when there is no record or it cannot be read.
    static std::optional<Stored> readRecord(const std::filesystem::path& file);
    static std::string encodeRecord(const Stored& stored);

private:
    struct Job;
    class Keeper;
    // What the queued work needs, shared with it so no work outlives it.
    struct Core {
        std::filesystem::path record;
        Offer offer;
    };
    static void run(const std::shared_ptr<const Core>& core, const std::shared_ptr<Keeper>& keeper,
                    const std::shared_ptr<SerialQueue>& queue, const std::shared_ptr<Job>& job);
    static void install(const Core& core, Keeper& keeper, const std::shared_ptr<Job>& job,
                        const std::optional<Stored>& old);
    static void uninstall(const Core& core, Keeper& keeper, const std::shared_ptr<Job>& job);
    static void properties(const Core& core, Keeper& keeper, const std::shared_ptr<Job>& job);

    const std::shared_ptr<const Core> core_;
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<Keeper> keeper_;  // queue only
    std::atomic<RequestID> next_{1};
};

// Starts executable with no arguments in a new session with an empty signal
// mask, not waiting for it; 0 on failure (errno set).
pid_t spawnDetached(const std::filesystem::path& executable);
// Ends the process pid names while it is the one that started at `started`
// (any, with 0): SIGTERM, then SIGKILL after `grace` s. True once it is gone.
bool endProcess(pid_t pid, uint64_t started, double grace);

}  // namespace ext
}  // namespace mirola
