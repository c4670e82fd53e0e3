#include "Platform/MediaIO/CameraBus.h"

#include <sys/socket.h>

#include <cstdlib>

#include "Platform/Paths/Paths.h"

namespace mirola::mediaio {

std::filesystem::path CameraBus::socketPath() {
    if (const char* env = std::getenv(environmentVariable); env != nullptr && *env != '\0') return env;
    const auto dir = paths::runtimeDir();
    if (dir.empty()) return {};
    return dir / socketName;
}

std::shared_ptr<CameraSystem> CameraBus::shared() {
    // Kept to the very end of the process: no exit-time destructor races
    // the bus thread or a caller still holding on.
    static auto* system = new std::shared_ptr<CameraSystem>(BusClient::connect(socketPath()));
    return *system;
}

CameraBus::InProcess CameraBus::inProcess(std::shared_ptr<Provider> provider, BusServerOptions options) {
    InProcess out;
    out.server = BusServer::unlistened(std::move(provider), std::move(options));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        out.client = BusClient::adopt(-1);
        return out;
    }
    out.server->serve(pair[0]);
    out.client = BusClient::adopt(pair[1]);
    return out;
}

}  // namespace mirola::mediaio
