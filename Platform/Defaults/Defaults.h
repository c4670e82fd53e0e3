#pragma once
// The app's user defaults: a typed key-value store in one JSON file
// (configDir()/defaults.json), rewritten atomically on every change
// (temp file, fsync, rename), mode 0600. A file that cannot be read is
// reported once and treated as empty; before the first change replaces it, a
// copy is kept as "defaults.json.corrupt" beside it. Several stores (threads,
// processes) may share one file: each change re-reads the file under a lock
// ("<file>.lock"), so no one's keys are lost.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirola {

class Defaults {
public:
    // The process-wide store at paths::configDir()/defaults.json.
    static Defaults& standard();

    explicit Defaults(std::filesystem::path file);

    // A value of another type under the key reads as absent.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;  // integers read as doubles too
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::vector<uint8_t>> bytes(std::string_view key) const;
    std::optional<nlohmann::json> value(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Each returns false when the file could not be written (the value is
    // kept in memory and written with the next change).
    bool setBool(std::string_view key, bool v);
    bool setInteger(std::string_view key, int64_t v);
    bool setReal(std::string_view key, double v);
    bool setString(std::string_view key, std::string_view v);
    bool setBytes(std::string_view key, const std::vector<uint8_t>& v);
    bool setValue(std::string_view key, const nlohmann::json& v);
    bool remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    // Identity of the file last read, to notice changes by others.
    struct Stamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    void loadLocked() const;
    void readFileLocked() const;
    bool saveLocked();
    bool change(std::string_view key, std::optional<nlohmann::json> v);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable nlohmann::json store_;
    mutable Stamp stamp_;
    mutable bool unreadable_ = false;  // the file on disk could not be parsed
    mutable bool reported_ = false;
    // Changes not yet written (a failed write); re-applied over every re-read.
    std::map<std::string, std::optional<nlohmann::json>, std::less<>> pending_;
};

}  // namespace mirola
