#pragma once
// A test that starts a sound server of its own (PrivatePulse, PrivatePipeWire,
// PrivateSoundServer) points its programs at it through the environment. The
// caller's own pointers (PULSE_SERVER, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE,
// PULSE_SOURCE and the rest) must not reach them beside the test's: libpulse
// and libpipewire take the first entry of a name, and PIPEWIRE_REMOTE wins
// over PIPEWIRE_RUNTIME_DIR, so a child would talk to the caller's server.
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace mirola::test {

// An entry ("NAME=value") or a name that points a program at a sound server.
inline bool pointsAtSoundServer(std::string_view entry) {
    return entry.rfind("PULSE_", 0) == 0 || entry.rfind("PIPEWIRE_", 0) == 0;
}

inline std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The environment of a child: `extra`, then the caller's own entries less
// those `extra` sets, and less every sound server pointer when `extra` names
// a server of its own.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    bool ownServer = false;
    for (const auto& e : extra) ownServer = ownServer || pointsAtSoundServer(e);
    std::vector<std::string> env(extra);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (ownServer && pointsAtSoundServer(entry)) continue;
        bool given = false;
        for (const auto& x : extra) given = given || nameOf(x) == nameOf(entry);
        if (!given) env.emplace_back(entry);
    }
    return env;
}

// This process's own clients (libpipewire, libpulse) to the test's server:
// every sound server pointer of the caller goes, then `env` is set.
inline void useServerEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (pointsAtSoundServer(*e)) names.emplace_back(nameOf(*e));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    for (const auto& e : env) {
        const size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

}  // namespace mirola::test
