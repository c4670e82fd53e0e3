/*
 * Works out from the environment where the daemon's socket may lie and puts a file watch on each
 * absolute candidate, all sharing one queue and task.
 */
#include "Platform/PipeWire/PipeWireSocketWatch.h"

#include <cstdlib>
#include <string>

namespace mirola {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so the name in socketPaths() is never empty and its front()
// is defined.
const char* setting(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::vector<fs::path> PipeWireSocketWatch::socketPaths() {
    const char* remote = setting("PIPEWIRE_REMOTE");
    const std::string name = remote ? remote : "pipewire-0";
    if (name.front() == '@') return {};
    if (name.front() == '/') return {fs::path(name)};
    std::vector<fs::path> out;
    // libpipewire takes the first that is set, even when empty.
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        // Not setting(): a variable set but empty still ends the search, and with the default name
        // leaves the relative path "pipewire-0", which create() skips.
        if (const char* dir = std::getenv(variable)) {
            out.push_back(fs::path(dir) / name);
            break;
        }
    }
    out.push_back(fs::path("/run/pipewire") / name);
    return out;
}

std::unique_ptr<PipeWireSocketWatch> PipeWireSocketWatch::create(const std::shared_ptr<SerialQueue>& queue,
                                                                 const Task& onChange) {
    std::unique_ptr<PipeWireSocketWatch> out(new PipeWireSocketWatch());
    for (const auto& path : socketPaths()) {
        if (!path.is_absolute()) continue;
        if (auto watch = FileWatch::create(queue, path, onChange)) out->watches_.push_back(std::move(watch));
    }
    // One watch is enough; a path that got none is left out.
    if (out->watches_.empty()) return nullptr;
    return out;
}

}  // namespace mirola
