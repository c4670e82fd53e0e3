/*
 * Keeps typed settings in memory as one JSON object that mirrors a file. The getters go through
 * value, which first lets loadLocked reload the file if its stamp has changed. The setters go
 * through change, which records the new value in pending_, re-reads the file with pending_ laid
 * over it, and writes the result back. mutex_ guards the memory state between threads and is taken
 * before the lock file, which orders writers across stores. The methods ending in Locked expect
 * mutex_ to be held already.
 */
#include "Platform/Defaults/Defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace fs = std::filesystem;
namespace {

// Holds an exclusive lock on "<file>.lock" while one change is read, applied
// and written, so stores in other threads or processes do not interleave.
class FileLock {
public:
    // The lock sits on a separate file because saving replaces the settings file by rename, and a
    // lock on that file would stay with the old inode. flock belongs to each open, so two stores
    // in one process also exclude each other.
    explicit FileLock(const fs::path& file) {
        std::string name = file.string() + ".lock";
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // A signal can interrupt the wait, so it is simply started again.
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

bool readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Invalid UTF-8 in a string is written as the replacement character; the default handler would
// throw here.
std::string serialise(const nlohmann::json& store) {
    // nlohmann keeps "3.0" as a double on the way back, unlike the record writer.
    return store.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

Defaults& Defaults::standard() {
    // Never deleted, so code that runs during static destruction can still use the store.
    static Defaults* shared = new Defaults(paths::configDir() / "defaults.json");
    return *shared;
}

Defaults::Defaults(fs::path file) : file_(std::move(file)), store_(nlohmann::json::object()) {}

// Rebuilds store_ from disk and lays the unwritten changes over it. Everything is reset first, so
// a failed read leaves an empty store plus pending_, not old values. It is const because the
// getters call it; the fields it sets are mutable.
void Defaults::readFileLocked() const {
    store_ = nlohmann::json::object();
    unreadable_ = false;
    stamp_ = {};
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    if (fd < 0) {
        // A missing file is the normal first start: nothing is reported, and the stamp stays at
        // its default.
        if (errno != ENOENT) {
            why = std::strerror(errno);
            stamp_.exists = true;  // there is a file, so it must not be replaced unseen
        }
    } else {
        struct stat st {};
        std::string data;
        if (fstat(fd, &st) == 0) {
            // Taken from the open descriptor, so it describes the file actually being read even if
            // another store renames a new one into place meanwhile. The time is in nanoseconds: 5
            // s and 20 ns become 5000000020.
            stamp_ = {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
            // The file holds settings of this user only.
            if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600);
        }
        if (!readAll(fd, data)) {
            why = std::strerror(errno);
        } else {
            // With exceptions switched off, bad text gives a discarded value instead of a throw.
            auto parsed = nlohmann::json::parse(data, nullptr, false);
            if (parsed.is_discarded()) {
                why = data.empty() ? "empty file" : "not valid JSON";
            } else if (!parsed.is_object()) {
                why = "not a JSON object";
            } else {
                store_ = std::move(parsed);
            }
        }
        close(fd);
    }
    if (!why.empty()) {
        unreadable_ = true;
        if (!reported_) {
            reported_ = true;
            log::error("Mirola defaults: cannot read " + file_.string() + " (" + why +
                       "); starting empty, the old file is kept until the first change");
        }
    }
    // An entry without a value stands for a removal, so it has to erase the key that the file may
    // still hold.
    for (const auto& [key, v] : pending_) {
        if (v) {
            store_[key] = *v;
        } else {
            store_.erase(key);
        }
    }
}

void Defaults::loadLocked() const {
    if (loaded_) {
        // Cheap check for a change written by another store.
        struct stat st {};
        Stamp now;
        if (stat(file_.c_str(), &st) == 0) {
            now = {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        }
        // Also holds while the file is still missing, as both stamps are then at their defaults. A
        // file that appears, vanishes or is replaced differs and is read again.
        if (now == stamp_) return;
    }
    readFileLocked();
    loaded_ = true;
}

bool Defaults::saveLocked() {
    if (!paths::ensurePrivateDir(file_.parent_path())) {
        log::error("Mirola defaults: cannot create " + file_.parent_path().string() + ": " + std::strerror(errno));
        return false;
    }
    // An unreadable file that exists is copied first. If it cannot be read even for the copy, the
    // save is refused and the file stays as it is.
    if (unreadable_ && stamp_.exists) {
        // Keep what could not be read before it is replaced, so nothing is lost unseen.
        fs::path copy = file_.string() + ".corrupt";
        std::string data;
        int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && readAll(fd, data);
        if (fd >= 0) close(fd);
        if (!ok || !paths::writeFileAtomic(copy, data, 0600)) {
            log::error("Mirola defaults: cannot keep a copy of " + file_.string() + " (" + std::strerror(errno) +
                       "); not replacing it");
            return false;
        }
        log::error("Mirola defaults: kept the unreadable file as " + copy.string());
    }
    if (!paths::writeFileAtomic(file_, serialise(store_), 0600)) {
        log::error("Mirola defaults: cannot write " + file_.string() + ": " + std::strerror(errno));
        return false;
    }
    // Cleared only after the write succeeded; every earlier return keeps pending_ for the next
    // change.
    unreadable_ = false;
    pending_.clear();
    struct stat st {};
    // Takes the stamp of the file just written, so the next getter does not reload the store's own
    // change.
    if (stat(file_.c_str(), &st) == 0) {
        stamp_ = {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return true;
}

// The single path for every write. A null JSON value is stored as null, while nullopt removes the
// key.
bool Defaults::change(std::string_view key, std::optional<nlohmann::json> v) {
    std::lock_guard lock(mutex_);
    FileLock fileLock(file_);
    // Recorded before the re-read, because readFileLocked is what applies pending_ to store_. A
    // second change to the same key replaces the first.
    pending_[std::string(key)] = std::move(v);
    // Re-read under the file lock: another store may have written since.
    readFileLocked();
    loaded_ = true;
    return saveLocked();
}

// Returns a copy, so the caller can use it after the mutex is released.
std::optional<nlohmann::json> Defaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    return *it;
}

// A key holding JSON null counts as present, though the typed getters report it as absent.
bool Defaults::contains(std::string_view key) const { return value(key).has_value(); }

std::optional<bool> Defaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<int64_t> Defaults::integer(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    // Parsed non-negative numbers arrive as unsigned, so they need their own range check:
    // 9223372036854775807 is returned, 9223372036854775808 reads as absent. A value such as 3.0 is
    // a double and reads as absent too.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (!v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
}

std::optional<double> Defaults::real(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::vector<uint8_t>> Defaults::bytes(std::string_view key) const {
    auto s = string(key);
    if (!s) return std::nullopt;
    return text::base64Decode(*s);
}

bool Defaults::setBool(std::string_view key, bool v) { return change(key, nlohmann::json(v)); }
bool Defaults::setInteger(std::string_view key, int64_t v) { return change(key, nlohmann::json(v)); }
bool Defaults::setReal(std::string_view key, double v) {
    // JSON has no NaN or infinity; such a value would read back as null.
    if (!std::isfinite(v)) return change(key, nlohmann::json(nullptr));
    return change(key, nlohmann::json(v));
}
bool Defaults::setString(std::string_view key, std::string_view v) { return change(key, nlohmann::json(std::string(v))); }
// JSON has no byte type, so the bytes are stored as base64 text, and string would return that text
// for the same key.
bool Defaults::setBytes(std::string_view key, const std::vector<uint8_t>& v) {
    return change(key, nlohmann::json(text::base64(v)));
}
bool Defaults::setValue(std::string_view key, const nlohmann::json& v) { return change(key, v); }
bool Defaults::remove(std::string_view key) { return change(key, std::nullopt); }

}  // namespace mirola
