#pragma once
// Where Mirola keeps its files. With MIROLA_HOME set (tests, side-by-side
// runs) everything lives under it: $MIROLA_HOME/config, /data, /runtime.
#include <filesystem>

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

}  // namespace mirola::paths
