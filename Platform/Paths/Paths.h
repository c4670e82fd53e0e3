#pragma once
// Where Mirola keeps its files. With MIROLA_HOME set (tests, side-by-side
// runs) everything lives under it: $MIROLA_HOME/config, /data, /runtime.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirola::paths {

// $XDG_CONFIG_HOME/mirola (else ~/.config/mirola); created 0700 on demand.
std::filesystem::path configDir();
// $XDG_DATA_HOME/mirola (else ~/.local/share/mirola); created 0700 on demand.
std::filesystem::path dataDir();
// $XDG_RUNTIME_DIR (else /tmp/mirola-<uid>, created 0700 and checked to be ours).
// Empty when the fallback folder exists but is not safe to use (see below).
std::filesystem::path runtimeDir();
// The user's home ($HOME, else the password database).
std::filesystem::path homeDir();

// Creates dir (and parents) with mode 0700 if missing; false on failure.
bool ensurePrivateDir(const std::filesystem::path& dir);
// Like ensurePrivateDir, and then true only when dir is a real folder (not a
// symbolic link) owned by this user with no group or world access: a shared
// place such as /tmp where another user could have made it first.
bool ensureOwnedPrivateDir(const std::filesystem::path& dir);

// Replaces file with contents so that a crash leaves either the old or the
// new file whole: a temporary file in the same folder, fsync, rename, fsync
// of the folder. The new file gets exactly mode. False (errno set) on failure,
// and then the old file is untouched.
// The file's bytes, at most limit of them; none when it cannot be opened or
// read. Opened close-on-exec (a stream opened by std::ifstream is not).
std::optional<std::string> readFile(const std::filesystem::path& file, size_t limit = SIZE_MAX);

bool writeFileAtomic(const std::filesystem::path& file, std::string_view contents, unsigned mode = 0600);

}  // namespace mirola::paths
