#pragma once
// Word that the session's PulseAudio server (or PipeWire's PulseAudio server)
// may have come or gone: its socket made, replaced or removed where libpulse
// looks for it. A login can start the app before the sound server, and a
// server restarts under it (`pulseaudio -k`, an upgrade); this lets the app
// connect the moment the server listens instead of asking over and over.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/FileWatch.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class PulseSocketWatch {
public:
    // The sockets libpulse tries for `server` (empty: the session's), in its
    // order: each "unix:" or absolute path of the server list ($PULSE_SERVER
    // when `server` is empty); without a list, "native" in $PULSE_RUNTIME_PATH
    // or else $XDG_RUNTIME_DIR/pulse, then the system server's
    // /run/pulse/native. A server on the network has no file to watch.
    static std::vector<std::filesystem::path> socketPaths(const std::string& server);

    // onChange runs on `queue` after any of them changed. None when none can
    // be watched.
    static std::unique_ptr<PulseSocketWatch> create(const std::string& server, const std::shared_ptr<SerialQueue>& queue,
                                                    const Task& onChange);

private:
    PulseSocketWatch() = default;
    std::vector<std::shared_ptr<FileWatch>> watches_;
};

}  // namespace mirola
