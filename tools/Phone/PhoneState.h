#pragma once
// What the command-line phone remembers between runs: its own id and name
// and, once paired, the computer and the token. The token is a secret: it
// lives only in this file, owner-only (0600), written whole or not at all,
// and never reaches argv or a log line.
#include <cstdint>
#include <optional>
#include <string>

#include "CameraCore/Link/PairingToken.h"

namespace mirola::phonetool {

struct LoadedPhoneState;

struct PhoneState {
    std::string phoneID;  // made once, a random UUID
    std::string phoneName = "Mirola Phone";
    std::optional<PairingToken> token;
    std::string macID;
    std::string macName;
    std::string host;
    uint16_t commandPort = 8793;
    // The computer's picture and sound ports once a run was given them (an
    // invite names only the command port); none: the standard ones.
    std::optional<uint16_t> framePort;
    std::optional<uint16_t> audioPort;

    // The file's default place: $XDG_CONFIG_HOME/mirola-phone/phone.json
    // (or under ~/.config).
    static std::string defaultPath();

    // None and an error when the file is there but cannot be trusted or read
    // (other users may read it, another owner, not a regular file, broken);
    // a fresh state with a new phone id when there is no file yet.
    static struct LoadedPhoneState load(const std::string& path);
    // Temp file (0600, no symlinks followed), fsync, rename. The folder is
    // made 0700 when missing. Empty on success, else the reason.
    std::string save(const std::string& path) const;
};

struct LoadedPhoneState {
    std::optional<PhoneState> state;
    std::string error;
};

}  // namespace mirola::phonetool
