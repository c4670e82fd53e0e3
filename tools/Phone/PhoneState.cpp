/*
 * Turns the phone's remembered pairing into a small JSON file and back. Loading opens the file
 * once, checks the open descriptor, reads it with a size cap, and only then parses, so a rejected
 * file yields an error and no state. Saving writes a sibling temp file and renames it over the old
 * one. A state made fresh by loading exists only in memory: unless it is saved, the next run gets
 * a different phone id.
 */
#include "tools/Phone/PhoneState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Platform/Text/Text.h"

namespace mirola::phonetool {

namespace {

std::string newUUID() {
    auto b = PairingToken::random().bytes();
    // Stamps the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and
    // 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string hex = text::hexLower(std::span<const uint8_t>(b.data(), 16));
    std::string out;
    for (size_t i = 0; i < 32; ++i) {
        // Counts hex digits, not output characters, which gives groups of 8-4-4-4-12.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
    }
    return out;
}

}  // namespace

std::string PhoneState::defaultPath() {
    std::string base;
    // A relative or empty value is passed over, so the path never depends on the working
    // directory.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
    else if (const char* h = std::getenv("HOME"); h && h[0] == '/') base = std::string(h) + "/.config";
    else base = "/tmp";
    return base + "/mirola-phone/phone.json";
}

LoadedPhoneState PhoneState::load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only a missing file counts as a first run. A symlink as the last path component fails
        // here too, because of O_NOFOLLOW, and is reported instead of being replaced by a new id.
        if (errno != ENOENT) return {std::nullopt, path + ": " + std::strerror(errno)};
        PhoneState fresh;
        fresh.phoneID = newUUID();
        return {fresh, {}};
    }
    struct stat st{};
    std::string data;
    std::string error;
    // fstat looks at the descriptor, not the path, so the file checked is the one read even if the
    // path is swapped meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) error = path + ": not a regular file";
    else if (st.st_uid != ::getuid()) error = path + ": owned by another user";
    else if ((st.st_mode & 077) != 0) error = path + ": others may read it; make it owner-only (chmod 600)";
    if (error.empty()) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            // The size is tested before the append, so the text may pass 65536 bytes by up to one
            // buffer.
            if (n < 0 || data.size() > (1 << 16)) {
                error = path + ": cannot read";
                break;
            }
            data.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!error.empty()) return {std::nullopt, error};
    auto j = nlohmann::json::parse(data, nullptr, false);
    // The phone id is the one required key; others that are missing or of the wrong type leave
    // their defaults.
    if (j.is_discarded() || !j.is_object() || !j.contains("phoneID") || !j["phoneID"].is_string())
        return {std::nullopt, path + ": not a phone state file"};
    PhoneState s;
    s.phoneID = j["phoneID"].get<std::string>();
    auto text = [&](const char* key, std::string& out) {
        if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
    };
    text("phoneName", s.phoneName);
    text("macID", s.macID);
    text("macName", s.macName);
    text("host", s.host);
    auto port = [&](const char* key) -> std::optional<uint16_t> {
        if (!j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
        const auto value = j[key].get<uint64_t>();
        // Checked before narrowing: 70000 would otherwise wrap to 4464.
        if (value == 0 || value > 65535) return std::nullopt;
        return static_cast<uint16_t>(value);
    };
    if (auto p = port("commandPort")) s.commandPort = *p;
    s.framePort = port("framePort");
    s.audioPort = port("audioPort");
    if (j.contains("token") && j["token"].is_string()) s.token = PairingToken::fromHex(j["token"].get<std::string>());
    return {s, {}};
}

std::string PhoneState::save(const std::string& path) const {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return dir.string() + ": " + ec.message();
        ::chmod(dir.c_str(), 0700);
    }
    nlohmann::json j = {{"phoneID", phoneID}, {"phoneName", phoneName}, {"macID", macID},
                        {"macName", macName}, {"host", host},        {"commandPort", commandPort}};
    // Unset values are left out instead of written as null, and load reads a missing key as none.
    if (framePort) j["framePort"] = *framePort;
    if (audioPort) j["audioPort"] = *audioPort;
    if (token) j["token"] = token->hex();
    const std::string data = j.dump(2) + "\n";
    // Same folder as the target, since rename cannot cross file systems.
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return temp + ": " + std::strerror(errno);
    bool ok = ::fchmod(fd, 0600) == 0;
    // write may take only part of the data, so each pass resumes at the first unwritten byte.
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return path + ": " + why;
    }
    return {};
}

}  // namespace mirola::phonetool
