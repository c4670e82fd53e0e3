#pragma once
// Word that the user's PipeWire daemon may have come or gone: its socket made,
// replaced or removed where libpipewire looks for it. A desktop session can
// start our programs before PipeWire, and restarts PipeWire under them; this
// lets a client connect the moment the daemon listens instead of polling.
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/Dispatch/FileWatch.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class PipeWireSocketWatch {
public:
    // The sockets libpipewire tries, in its order: $PIPEWIRE_REMOTE when it
    // is a path; else that name ("pipewire-0" without it) in the first of
    // $PIPEWIRE_RUNTIME_DIR, $XDG_RUNTIME_DIR and $USERPROFILE that is set,
    // then in /run/pipewire. An abstract socket ("@name") has no file to watch.
    static std::vector<std::filesystem::path> socketPaths();

    // onChange runs on `queue` after any of them changed. None when none can
    // be watched.
    static std::unique_ptr<PipeWireSocketWatch> create(const std::shared_ptr<SerialQueue>& queue, const Task& onChange);

private:
    PipeWireSocketWatch() = default;
    std::vector<std::shared_ptr<FileWatch>> watches_;
};

}  // namespace mirola
