/*
 * Stores each secret as one file whose name is the escaped item name, and reads it back whole.
 * Reading reports a missing file apart from one that could not be read, while writing first makes
 * sure that the folder is a private one of this user and then replaces the file in one step. An
 * empty name is turned away before the disk is touched. Log lines name the item or folder, never
 * the secret's bytes.
 */
#include "Platform/Keychain/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola {
namespace fs = std::filesystem;
namespace {

bool plainCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Each byte outside the plain set becomes a percent sign and two hex digits: '.' is 0x2E, so "a.b"
// gives "a%2Eb". The percent sign is itself escaped, so two different names cannot end up as the
// same file name.
std::string fileNameFor(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (plainCharacter(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

Keychain& Keychain::standard() {
    // Never deleted, so it can still be used while static objects are being destroyed; the folder
    // is settled on the first call.
    static Keychain* shared = new Keychain(paths::dataDir() / "keychain");
    return *shared;
}

Keychain::Keychain(fs::path dir) : dir_(std::move(dir)) {}

fs::path Keychain::itemPath(std::string_view name) const { return dir_ / fileNameFor(name); }

SecretRead Keychain::get(std::string_view name) const {
    if (name.empty()) return {SecretStatus::absent, {}};
    fs::path path = itemPath(name);
    // No links followed, and a FIFO put in its place cannot block the read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing folder gives ENOENT too, so a store that was never written reads as absent.
        if (errno == ENOENT) return {SecretStatus::absent, {}};
        log::error("Mirola keychain: cannot read item " + std::string(name) + ": " + std::strerror(errno));
        return {SecretStatus::unavailable, {}};
    }
    SecretRead result{SecretStatus::found, {}};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log::error("Mirola keychain: item " + std::string(name) + " is not a regular file");
        close(fd);
        return {SecretStatus::unavailable, {}};
    }
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::error("Mirola keychain: cannot read item " + std::string(name) + ": " + std::strerror(errno));
            // Replaces the whole result, so bytes read before the error are not returned as a
            // shortened secret.
            result = {SecretStatus::unavailable, {}};
            break;
        }
        if (n == 0) break;
        result.value.insert(result.value.end(), buf, buf + n);
    }
    close(fd);
    return result;
}

bool Keychain::put(std::string_view name, const std::vector<uint8_t>& secret) {
    if (name.empty()) return false;
    if (!paths::ensurePrivateDir(dir_)) {
        log::error("Mirola keychain: cannot create " + dir_.string() + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of the folder is refused.
    if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        log::error("Mirola keychain: refusing " + dir_.string() + " (not a folder of this user)");
        return false;
    }
    // A folder left open to others is closed before a secret goes in.
    if ((st.st_mode & 077) != 0 && chmod(dir_.c_str(), 0700) != 0) {
        log::error("Mirola keychain: cannot make " + dir_.string() + " private: " + std::strerror(errno));
        return false;
    }
    std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
    if (!paths::writeFileAtomic(itemPath(name), bytes, 0600)) {
        log::error("Mirola keychain: cannot write item " + std::string(name) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool Keychain::remove(std::string_view name) {
    if (name.empty()) return true;
    if (unlink(itemPath(name).c_str()) == 0 || errno == ENOENT) return true;
    log::error("Mirola keychain: cannot remove item " + std::string(name) + ": " + std::strerror(errno));
    return false;
}

}  // namespace mirola
