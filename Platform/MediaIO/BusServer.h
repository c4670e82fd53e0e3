#pragma once
// Serves a Provider's devices on a Unix socket. Each connection is one
// hardware-side client; who it is comes from the kernel (peer credentials,
// /proc), and only processes of this user are served. Nothing a client does
// (dying, stalling, flooding) can make the server wait: frames to a client
// that has not taken earlier ones are dropped for that client alone, and a
// client whose replies pile up is disconnected.
//
// Requests are answered on the provider's client queue, and a hardware-side
// call waits for its answer: a provider on a ManualQueue must be advanced
// from another thread than the one making hardware-side calls.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/Provider.h"

namespace mirola::mediaio {

struct BusServerOptions {
    // Trust the provider's owner places in a client program: the signing id
    // its admission checks see. None: the client has no signing id.
    std::function<std::optional<std::string>(const ClientIdentity&)> signer;
    // Source frames a client may hold at once; more are dropped for it.
    size_t maxLentPerClient = 8;
    // Control messages waiting for a slow client before it is cut off.
    size_t maxOutbox = 512;
};

class BusServer : public std::enable_shared_from_this<BusServer> {
    struct Pass {};

public:
    struct Started {
        std::shared_ptr<BusServer> server;  // none on failure
        int error = 0;                      // errno of the failed step
    };
    // Listens at socketPath (see CameraBus::socketPath for the usual place).
    static Started listen(std::shared_ptr<Provider> provider, const std::filesystem::path& socketPath,
                          BusServerOptions options = {});
    // Serves only connections handed over with serve() (in-process pairs).
    static std::shared_ptr<BusServer> unlistened(std::shared_ptr<Provider> provider, BusServerOptions options = {});

    BusServer(Pass, std::shared_ptr<Provider> provider, BusServerOptions options);
    ~BusServer();
    BusServer(const BusServer&) = delete;
    BusServer& operator=(const BusServer&) = delete;

    // Serves one connected socket; the descriptor is taken over.
    void serve(int fd);
    // Stops listening, drops every connection and removes the socket file.
    void stop();

    size_t connectionCount() const;
    const std::filesystem::path& socketPath() const { return path_; }
    // The queue the connections run on.
    const std::shared_ptr<SerialQueue>& queue() const { return io_; }

    class Connection;

private:
    void accept();
    void dropped(Connection* connection);

    const std::shared_ptr<Provider> provider_;
    const BusServerOptions options_;
    const std::shared_ptr<SerialQueue> io_;
    std::filesystem::path path_;
    int listenFd_ = -1;
    std::shared_ptr<FdSource> listenSource_;
    mutable std::mutex mutex_;
    std::map<Connection*, std::shared_ptr<Connection>> connections_;
    std::atomic<bool> stopped_{false};
};

}  // namespace mirola::mediaio
