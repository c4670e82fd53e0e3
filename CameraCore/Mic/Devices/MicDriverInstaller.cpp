/*
 * Compares the audio plug-in in the user's folder with the bundled one, and has a helper process
 * install or remove it. An action moves through phases: run() announces the wait for a password,
 * rechecks the bundle and hands the request to the runner, whose answer comes back to queue_ and
 * ends in finish(). After an install, waitForDevice() and deviceLooked() then take turns until the
 * microphone is listed or the attempts run out. Pending callbacks hold weak pointers, so work left
 * over after the installer is destroyed simply stops. lock_ guards the phase and its handler,
 * while the digest cache has a lock of its own.
 */
#include "CameraCore/Mic/Devices/MicDriverInstaller.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola {

namespace fs = std::filesystem;

namespace {

// High half first and in lower case, so the byte 0x3f gives "3f". The digests are compared as
// text, so the case matters.
std::string hex(const crypto::Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) out += digits[b >> 4], out += digits[b & 15];
    return out;
}

}  // namespace

// Splits the helper's message at slashes and takes the first piece that ends in ".driver":
// "/a/b/Other.driver" followed by a newline gives "Other.driver". A name with more text after it
// in the same piece does not match.
std::string MicDriverInstaller::conflictName(const std::string& message) {
    std::string piece;
    std::istringstream in(message);
    while (std::getline(in, piece, '/')) {
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
        // Longer than seven characters, so a bare ".driver" does not pass for a name.
        if (piece.size() > 7 && piece.ends_with(".driver")) return piece;
    }
    return "another plug-in";
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace MicDriverPolicy {

// Walks both texts together, comparing runs of digits as numbers and the rest byte by byte. "1.10"
// is above "1.9" because "10" has more digits than "9", and "1.01" equals "1.1" once the zero is
// dropped. Returns -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Compare as numbers of any length: without leading zeros, the
            // longer is larger, else the text decides.
            auto x = a.substr(i, ie - i), y = b.substr(j, je - j);
            // A run of zeros finds no other character, and the minimum then cuts the whole run
            // instead of reaching past its end. "0" and "00" both become empty and so compare
            // equal.
            x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
            y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
            i = ie, j = je;
            continue;
        }
        // Compared as unsigned bytes, so characters outside ASCII sort above it whether or not
        // char is signed. A digit facing a non-digit is decided here too.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i, ++j;
    }
    // With an equal beginning the longer text is the newer version, so "1.2.0" is above "1.2"
    // although only a zero was added.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// With nothing bundled there is nothing to update to, so an installed plug-in of whatever version
// counts as current. An installed version newer than the bundled one is current as well, so it is
// not replaced unless forced.
MicDriverStatus status(const std::optional<std::string>& installed, const std::optional<std::string>& bundled) {
    if (!bundled) return installed ? MicDriverStatus::current : MicDriverStatus::notBundled;
    if (!installed) return MicDriverStatus::missing;
    return compareVersions(*installed, *bundled) < 0 ? MicDriverStatus::older : MicDriverStatus::current;
}

}  // namespace MicDriverPolicy

namespace MicDriverScript {

// The first word selects the action, and run() reads it to decide whether the bundle's digest must
// be checked before the helper starts.
std::vector<std::string> install(const fs::path& source, const fs::path& folder, std::string_view digestHex) {
    return {"install", source.string(), folder.string(), std::string(digestHex)};
}

std::vector<std::string> remove(const fs::path& folder) { return {"remove", folder.string()}; }

}  // namespace MicDriverScript

// Builds a manifest with one line per file (digest, two spaces, relative path), sorted by path,
// and hashes that. Sorting makes the result independent of the order in which the file system
// lists entries. Names and contents count; empty directories, permissions and times do not. The
// format must match whatever produced the expected digest, or installs are refused.
std::optional<std::string> bundleDigestHex(const fs::path& bundle) {
    std::error_code ec;
    // The status of the link itself is asked for, so a bundle path that is a symbolic link gives
    // no digest.
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) return std::nullopt;
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec) return std::nullopt;
        if (fs::is_directory(st)) continue;
        // A symbolic link, socket or device inside the bundle voids the digest, since the manifest
        // could not describe it.
        if (!fs::is_regular_file(st)) return std::nullopt;
        std::string rel = fs::relative(it->path(), bundle, ec).string();
        // A line break in a name could make one file read as two manifest lines, so different
        // bundles could share a manifest.
        if (ec || rel.find('\n') != std::string::npos) return std::nullopt;
        files.push_back(std::move(rel));
    }
    // A failed increment ends the loop just as reaching the end does. Without this check a partly
    // read bundle would get a digest.
    if (ec) return std::nullopt;
    std::sort(files.begin(), files.end());
    std::string manifest;
    for (const auto& rel : files) {
        const auto content = paths::readFile(bundle / rel);
        if (!content) return std::nullopt;
        manifest += hex(crypto::sha256(*content)) + "  " + rel + "\n";
    }
    return hex(crypto::sha256(manifest));
}

std::shared_ptr<MicDriverInstaller> MicDriverInstaller::create(Settings settings, std::shared_ptr<Queue> queue,
                                                               std::shared_ptr<PrivilegedRunner> runner, AudioHAL hal,
                                                               std::shared_ptr<Queue> scanQueue) {
    return std::make_shared<MicDriverInstaller>(Pass{}, std::move(settings), std::move(queue), std::move(runner),
                                                std::move(hal), std::move(scanQueue));
}

MicDriverInstaller::MicDriverInstaller(Pass, Settings settings, std::shared_ptr<Queue> queue,
                                       std::shared_ptr<PrivilegedRunner> runner, AudioHAL hal,
                                       std::shared_ptr<Queue> scanQueue)
    : settings_(std::move(settings)),
      queue_(queue),
      scanQueue_(scanQueue ? std::move(scanQueue) : std::move(queue)),
      runner_(std::move(runner)),
      hal_(std::move(hal)) {}

// None when the file is missing, is not valid JSON, or holds the version as something other than a
// string. Parsing is told not to throw, and a broken text then fails the object test.
std::optional<std::string> MicDriverInstaller::version(const fs::path& bundle) {
    const auto text = paths::readFile(bundle / "Contents" / "Info.json");
    if (!text) return std::nullopt;
    const auto info = nlohmann::json::parse(*text, nullptr, false);
    if (!info.is_object()) return std::nullopt;
    const auto it = info.find("CFBundleVersion");
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

// How far a file's times may lag behind the clock (a file system's
// granularity): a file changed that close to a digest could change again
// under the same times, so that digest is taken anew next time.
constexpr time_t racySeconds = 2;

// With now at 100 s, a time of 97 s passes (99 < 100) and one of 98 s does not.
bool wellBefore(const timespec& t, const timespec& now) { return t.tv_sec + racySeconds < now.tv_sec; }

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Both ends are given for both lists, so a file added or removed makes them differ. Entries are
// compared in listing order; another order merely costs a fresh digest.
bool MicDriverInstaller::Digests::same(const std::vector<Mark>& a, const std::vector<Mark>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Mark& x, const Mark& y) {
        return x.path == y.path && x.device == y.device && x.inode == y.inode && x.size == y.size &&
               sameTime(x.modified, y.modified) && sameTime(x.changed, y.changed);
    });
}

// Spares status() from hashing unchanged files again. The marks are collected before the digest is
// taken, so a file altered during hashing shows different marks at the next call and the stored
// digest is not reused.
std::optional<std::string> MicDriverInstaller::Digests::of(const fs::path& bundle) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // What the bundle holds, as the file system stamps it; kept with the
    // digest only while none of it changed lately.
    std::vector<Mark> marks;
    bool keep = true;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) {
            keep = false;
            break;
        }
        // Directories carry no mark because the digest ignores them too.
        if (S_ISDIR(st.st_mode)) continue;
        keep = keep && wellBefore(st.st_mtim, now) && wellBefore(st.st_ctim, now);
        marks.push_back({it->path().string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
    }
    if (ec) keep = false;
    {
        std::lock_guard lock(lock_);
        const auto known = taken_.find(bundle);
        if (keep && known != taken_.end() && same(known->second.marks, marks)) return known->second.digest;
    }
    // Hashed without the lock, so a slow read holds up no other caller. Two callers may compute
    // the same digest at once, and the later one stores its result last.
    auto digest = bundleDigestHex(bundle);
    std::lock_guard lock(lock_);
    if (keep)
        taken_[bundle] = {std::move(marks), digest};
    else
        taken_.erase(bundle);
    return digest;
}

MicDriverStatus MicDriverInstaller::status() const {
    const bool bundled = !settings_.bundledDriver.empty() && fs::is_directory(settings_.bundledDriver);
    const bool installed = fs::is_directory(installedPath());
    auto installedVersion = installed ? version(installedPath()) : std::nullopt;
    auto bundledVersion = bundled ? version(settings_.bundledDriver) : std::nullopt;
    // A plug-in that carries no version is told by its content instead.
    if (bundled && installed && !installedVersion && !bundledVersion) {
        return digests_.of(installedPath()) == digests_.of(settings_.bundledDriver) ? MicDriverStatus::current
                                                                                      : MicDriverStatus::older;
    }
    // A version missing on one side only counts as "0": an unversioned installed plug-in is older
    // than a bundled "1.2", while an unversioned bundled one does not replace an installed "1.2".
    if (bundled && !bundledVersion) bundledVersion = "0";
    if (installed && !installedVersion) installedVersion = "0";
    return MicDriverPolicy::status(installedVersion, bundledVersion);
}

MicInstallPhase MicDriverInstaller::phase() const {
    std::lock_guard lock(lock_);
    return phase_;
}

void MicDriverInstaller::setOnPhase(std::function<void(const MicInstallPhase&)> onPhase) {
    std::lock_guard lock(lock_);
    onPhase_ = std::move(onPhase);
}

// The handler is copied and called after the lock is released, so it may call phase() or
// setOnPhase() itself; the mutex is not recursive and would otherwise block.
void MicDriverInstaller::setPhase(MicInstallPhase phase) {
    std::function<void(const MicInstallPhase&)> f;
    {
        std::lock_guard lock(lock_);
        phase_ = phase;
        f = onPhase_;
    }
    if (f) f(phase);
}

// Does nothing unless the plug-in is missing or older; force skips that test but still needs a
// bundle on disk. Success of the helper is not the end: the phase stays at restartingSound until
// the device is seen.
void MicDriverInstaller::install(bool force) {
    if (!force) {
        const auto s = status();
        if (s != MicDriverStatus::missing && s != MicDriverStatus::older) return;
    }
    if (settings_.bundledDriver.empty() || !fs::is_directory(settings_.bundledDriver)) return;
    std::weak_ptr<MicDriverInstaller> weak = weak_from_this();
    run(MicDriverScript::install(settings_.bundledDriver, settings_.pluginFolder, settings_.bundledDigestHex), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->setPhase({MicInstallPhase::Kind::restartingSound, {}});
        self->waitForDevice(MicDriverScript::maxWaitAttempts);
    });
}

void MicDriverInstaller::remove() {
    std::weak_ptr<MicDriverInstaller> weak = weak_from_this();
    run(MicDriverScript::remove(settings_.pluginFolder), [weak] {
        if (auto self = weak.lock()) self->setPhase(MicInstallPhase::idle());
    });
}

// A request made while another waits for the password or for the sound system is dropped, not
// queued, and its callback does not run. Removal passes through the same gate.
void MicDriverInstaller::run(std::vector<std::string> arguments, Succeeded succeeded) {
    {
        std::lock_guard lock(lock_);
        if (phase_.kind == MicInstallPhase::Kind::waitingForPassword ||
            phase_.kind == MicInstallPhase::Kind::restartingSound) {
            return;  // no second prompt
        }
    }
    setPhase({MicInstallPhase::Kind::waitingForPassword, {}});
    std::weak_ptr<MicDriverInstaller> weak = weak_from_this();
    queue_->asyncAfter(0.1, [weak, arguments = std::move(arguments), succeeded = std::move(succeeded)] {
        auto self = weak.lock();
        if (!self) return;
        // Only the plug-in built with the app goes in; the helper checks its
        // own copy again before it moves it into place.
        if (arguments.front() == "install" &&
            bundleDigestHex(self->settings_.bundledDriver) != self->settings_.bundledDigestHex) {
            log::error("Mirola mic: the plug-in beside the app is not the one built with it; not installing");
            self->setPhase(MicInstallPhase::failed({MicInstallFailure::Kind::other, {}}));
            return;
        }
        PrivilegedRequest request{self->settings_.helper, arguments, self->settings_.elevate};
        self->runner_->run(std::move(request), [weak, succeeded](PrivilegedResult result) {
            auto s = weak.lock();
            if (!s) return;
            // The runner may answer on a thread of its own, so the result is carried back to
            // queue_ before the phase changes.
            s->queue_->async([weak, succeeded, result = std::move(result)] {
                if (auto again = weak.lock()) again->finish(result, succeeded);
            });
        });
    });
}

// A cancelled prompt returns to idle because it is no failure to show. Only the conflict exit
// status has its message searched for a plug-in name; other failures are reported without detail.
void MicDriverInstaller::finish(const PrivilegedResult& result, const Succeeded& succeeded) {
    if (result.outcome == PrivilegedOutcome::succeeded) {
        succeeded();
        return;
    }
    if (result.outcome == PrivilegedOutcome::cancelled) {
        setPhase(MicInstallPhase::idle());
        return;
    }
    log::error("Mirola mic: administrator script failed, " + std::to_string(std::max(result.exitStatus, 0)) + ": " +
               result.errorText);
    if (result.outcome == PrivilegedOutcome::failed && result.exitStatus == MicDriverScript::conflictExitStatus) {
        setPhase(MicInstallPhase::failed({MicInstallFailure::Kind::conflict, conflictName(result.errorText)}));
    } else {
        setPhase(MicInstallPhase::failed({MicInstallFailure::Kind::other, {}}));
    }
}

// One look, a second from now. Listing the inputs may be slow, so it runs on scanQueue_, and only
// the answer returns to queue_.
void MicDriverInstaller::waitForDevice(int attempts) {
    std::weak_ptr<MicDriverInstaller> weak = weak_from_this();
    queue_->asyncAfter(1.0, [weak, attempts] {
        auto self = weak.lock();
        if (!self) return;
        self->scanQueue_->async([weak, attempts] {
            auto s = weak.lock();
            if (!s) return;
            bool found = false;
            for (const auto& d : s->hal_.allInputs()) {
                if (audioname::contains(d.name, "Mirola Mic")) found = true;
            }
            s->queue_->async([weak, attempts, found] {
                if (auto again = weak.lock()) again->deviceLooked(attempts, found);
            });
        });
    });
}

// attempts counts down to zero inclusive, so a start at 3 allows four looks, at 3, 2, 1 and 0. A
// sighting above countFromAttempt is treated like no sighting and leads to another look.
void MicDriverInstaller::deviceLooked(int attempts, bool found) {
    // Early sightings do not count: the sound system may still show the
    // plug-in that was there before.
    if (found && attempts <= MicDriverScript::countFromAttempt) {
        setPhase(MicInstallPhase::idle());
    } else if (attempts > 0) {
        waitForDevice(attempts - 1);
    } else {
        setPhase(MicInstallPhase::failed({MicInstallFailure::Kind::notListed, {}}));
    }
}

}  // namespace mirola
