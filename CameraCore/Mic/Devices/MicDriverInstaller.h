#pragma once
// Installs, updates and removes the virtual microphone plug-in. The copy runs
// as a fixed helper script with an argument vector through the privileged
// runner (pkexec when the plug-in folder needs administrator rights); only
// the bundle shipped beside the app is installed, and only when its content
// digest matches the one recorded when it was built. Progress is a phase that
// the setup window and the panel show.
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/PrivilegedRunner/PrivilegedRunner.h"

namespace mirola {

enum class MicDriverStatus { notBundled, missing, older, current };

struct MicInstallFailure {
    enum class Kind { conflict, notListed, other };
    Kind kind = Kind::other;
    std::string name;  // conflict: the other plug-in's bundle, or "another plug-in"
    friend bool operator==(const MicInstallFailure&, const MicInstallFailure&) = default;
};

struct MicInstallPhase {
    enum class Kind { idle, waitingForPassword, restartingSound, failed };
    Kind kind = Kind::idle;
    MicInstallFailure failure;  // only for failed
    static MicInstallPhase idle() { return {}; }
    static MicInstallPhase failed(MicInstallFailure f) { return {Kind::failed, std::move(f)}; }
    friend bool operator==(const MicInstallPhase& a, const MicInstallPhase& b) {
        return a.kind == b.kind && (a.kind != Kind::failed || a.failure == b.failure);
    }
};

namespace MicDriverPolicy {
MicDriverStatus status(const std::optional<std::string>& installed, const std::optional<std::string>& bundled);
// Numeric-aware comparison of version texts ("1.9" < "1.10"): <0, 0, >0.
int compareVersions(std::string_view a, std::string_view b);
}  // namespace MicDriverPolicy

// The helper and what it is told.
namespace MicDriverScript {
constexpr const char* bundleName = "MirolaMic.driver";
constexpr int conflictExitStatus = 64;
constexpr int maxWaitAttempts = 15;
constexpr int countFromAttempt = 12;  // sightings before this many attempts are left do not count
// Arguments of the fixed helper (mirola-mic-helper.sh).
std::vector<std::string> install(const std::filesystem::path& source, const std::filesystem::path& folder,
                                 std::string_view digestHex);
std::vector<std::string> remove(const std::filesystem::path& folder);
}  // namespace MicDriverScript

// Content digest of a bundle folder: SHA-256 of its manifest, one line
// "<sha256 hex>  <relative path>\n" per regular file in byte order of the
// paths. None when it cannot be read or holds anything but folders and
// regular files (a link could point anywhere).
std::optional<std::string> bundleDigestHex(const std::filesystem::path& bundle);

class MicDriverInstaller : public std::enable_shared_from_this<MicDriverInstaller> {
    struct Pass {};

public:
    struct Settings {
        std::filesystem::path bundledDriver;  // empty: the app carries none
        std::string bundledDigestHex;         // recorded at build time
        std::filesystem::path pluginFolder;   // where the plug-in goes
        std::filesystem::path helper;         // the fixed helper script
        bool elevate = false;                 // the folder needs administrator rights
    };

    // queue: where phases change and waits run (the main queue in the app);
    // scanQueue: where the device list is read while waiting for the device,
    // so a slow sound server never holds up the queue (none: queue itself).
    static std::shared_ptr<MicDriverInstaller> create(Settings settings, std::shared_ptr<Queue> queue,
                                                      std::shared_ptr<PrivilegedRunner> runner, AudioHAL hal,
                                                      std::shared_ptr<Queue> scanQueue = nullptr);
    MicDriverInstaller(Pass, Settings settings, std::shared_ptr<Queue> queue, std::shared_ptr<PrivilegedRunner> runner,
                       AudioHAL hal, std::shared_ptr<Queue> scanQueue);

    // "CFBundleVersion" of the bundle's Contents/Info.json; none when missing.
    static std::optional<std::string> version(const std::filesystem::path& bundle);
    std::filesystem::path installedPath() const { return settings_.pluginFolder / MicDriverScript::bundleName; }
    MicDriverStatus status() const;
    // The other plug-in's bundle named in the helper's refusal.
    static std::string conflictName(const std::string& message);

    MicInstallPhase phase() const;
    // Called on the queue after every change of phase.
    void setOnPhase(std::function<void(const MicInstallPhase&)> onPhase);

    void install(bool force);
    void remove();

private:
    using Succeeded = std::function<void()>;
    void run(std::vector<std::string> arguments, Succeeded succeeded);
    void finish(const PrivilegedResult& result, const Succeeded& succeeded);
    void waitForDevice(int attempts);
    void deviceLooked(int attempts, bool found);
    void setPhase(MicInstallPhase phase);

    // The content digest of a bundle, taken again only once a file of it
    // changed (another file, size or time): without a version both bundles
    // are told apart by content, megabytes of code, and the status is read
    // every second while the panel is open and at every change the menu
    // follows. Any thread.
    class Digests {
    public:
        std::optional<std::string> of(const std::filesystem::path& bundle);

    private:
        struct Mark {
            std::string path;
            dev_t device = 0;
            ino_t inode = 0;
            off_t size = 0;
            timespec modified{}, changed{};
        };
        static bool same(const std::vector<Mark>& a, const std::vector<Mark>& b);
        struct Taken {
            std::vector<Mark> marks;
            std::optional<std::string> digest;
        };
        std::mutex lock_;
        std::map<std::filesystem::path, Taken> taken_;
    };

    const Settings settings_;
    const std::shared_ptr<Queue> queue_;
    const std::shared_ptr<Queue> scanQueue_;
    const std::shared_ptr<PrivilegedRunner> runner_;
    const AudioHAL hal_;
    mutable std::mutex lock_;
    MicInstallPhase phase_;
    std::function<void(const MicInstallPhase&)> onPhase_;
    mutable Digests digests_;
};

}  // namespace mirola
