#pragma once
// Secret store: one owner-only file (0600) per item in a 0700 folder
// (dataDir()/keychain). "absent" (no such item) is told apart from
// "unavailable" (the store could not be read): callers must never replace a
// stored secret after an unavailable read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

enum class SecretStatus { found, absent, unavailable };

struct SecretRead {
    SecretStatus status = SecretStatus::absent;
    std::vector<uint8_t> value;  // only when found
};

class Keychain {
public:
    static Keychain& standard();  // paths::dataDir()/keychain
    explicit Keychain(std::filesystem::path dir);

    SecretRead get(std::string_view name) const;
    bool put(std::string_view name, const std::vector<uint8_t>& secret);  // atomic replace
    bool remove(std::string_view name);  // true when gone afterwards (also if it was absent)

    const std::filesystem::path& dir() const { return dir_; }
    // The item's file: the name with every character other than A-Z a-z 0-9
    // '_' '-' (dots too) written as %XX, so no name can leave the folder or hide.
    std::filesystem::path itemPath(std::string_view name) const;

private:
    std::filesystem::path dir_;
};

}  // namespace mirola
