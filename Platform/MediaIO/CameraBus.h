#pragma once
// Where the camera bus lives and the usual ways to reach it.
#include <filesystem>
#include <memory>

#include "Platform/MediaIO/BusClient.h"
#include "Platform/MediaIO/BusServer.h"

namespace mirola::mediaio {

struct CameraBus {
    static constexpr const char* socketName = "mirola-camera.sock";
    static constexpr const char* environmentVariable = "MIROLA_CAMERA_BUS";

    // $MIROLA_CAMERA_BUS when set, else the socket in the per-user runtime
    // directory; empty when there is no safe runtime directory.
    static std::filesystem::path socketPath();

    // The process's hardware view of the bus at socketPath(), made on first use.
    static std::shared_ptr<CameraSystem> shared();

    // A provider and a hardware view joined inside this process, over a
    // socket pair: the same code and rules as across processes.
    struct InProcess {
        std::shared_ptr<BusServer> server;
        std::shared_ptr<BusClient> client;
    };
    static InProcess inProcess(std::shared_ptr<Provider> provider, BusServerOptions options = {});
};

}  // namespace mirola::mediaio
