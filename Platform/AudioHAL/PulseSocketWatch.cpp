/*
 * Works out which Unix socket files a PulseAudio client would try and puts a file watch on each,
 * so one callback hears of a change to any of them. The paths are worked out once, in create, so a
 * later change of the environment variables is not noticed.
 */
#include "Platform/AudioHAL/PulseSocketWatch.h"

#include <cstdlib>
#include <sstream>

namespace mirola {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so the next fallback is taken.
const char* setting(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::vector<fs::path> PulseSocketWatch::socketPaths(const std::string& server) {
    std::string list = server;
    if (list.empty()) {
        if (const char* v = setting("PULSE_SERVER")) list = v;
    }
    std::vector<fs::path> out;
    if (!list.empty()) {
        std::istringstream in(list);
        std::string entry;
        while (in >> entry) {
            // "{machine-id}unix:/path": the machine part only picks a host.
            if (entry.front() == '{') {
                const auto close = entry.find('}');
                // An unclosed brace leaves the entry empty, and the check below drops it.
                entry = close == std::string::npos ? std::string() : entry.substr(close + 1);
            }
            if (entry.rfind("unix:", 0) == 0) entry.erase(0, 5);
            // "{ab12}unix:/tmp/s" has become "/tmp/s" by now. "tcp:host" does not start with a
            // slash and is dropped, so a list of network servers alone gives no paths and create
            // returns none.
            if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
        }
        return out;
    }
    if (const char* dir = setting("PULSE_RUNTIME_PATH")) {
        out.push_back(fs::path(dir) / "native");
    } else if (const char* runtime = setting("XDG_RUNTIME_DIR")) {
        out.push_back(fs::path(runtime) / "pulse" / "native");
    }
    out.emplace_back("/run/pulse/native");
    return out;
}

std::unique_ptr<PulseSocketWatch> PulseSocketWatch::create(const std::string& server,
                                                           const std::shared_ptr<SerialQueue>& queue,
                                                           const Task& onChange) {
    std::unique_ptr<PulseSocketWatch> out(new PulseSocketWatch());
    for (const auto& path : socketPaths(server)) {
        if (auto watch = FileWatch::create(queue, path, onChange)) out->watches_.push_back(std::move(watch));
    }
    if (out->watches_.empty()) return nullptr;
    return out;
}

}  // namespace mirola
