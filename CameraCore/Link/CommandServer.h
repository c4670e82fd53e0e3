#pragma once
// The command port: the phones' control channel. One small HTTP/1.1 request
// per connection, answered with a JSON body, then the connection is closed.
// Phones pair, prove the address they dialled, unpair and, once identified
// by their token (or as the cable bridge's phone), use the routes of
// CommandRoutes. The listener is advertised on the local network and rebuilt
// after failures. All state lives on the server's own serial queue; the
// remote-control desk answers on the main thread and is waited for without
// holding up other phones' requests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <asio/ip/tcp.hpp>

#include "CameraCore/Link/CommandRoutes.h"
#include "CameraCore/Link/CommandServices.h"
#include "CameraCore/Link/ListenerBackoff.h"
#include "CameraCore/Link/SenderGate.h"
#include "CameraCore/Link/ServiceAdvert.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class PairingDesk;

namespace net {
class TcpListener;
}

class CommandServer : public std::enable_shared_from_this<CommandServer> {
    struct Pass {};

public:
    static constexpr uint16_t defaultPort = 8793;
    static constexpr size_t maxHeadBytes = 16384;
    // More connections than this and the oldest is closed, so one local
    // process cannot use up our descriptors.
    static constexpr size_t maxConnections = 64;

    struct Timing {
        double connectionLife = 8.0;   // a connection lives at most this long
        double closeAfterReply = 1.2;  // then it is closed after its reply
        double remoteWait = 1.0;       // the remote-control desk's time to answer
        double mountExpiry = 5.0;      // the panel's pending mount lasts this long
    };

    struct Setup {
        PairingDesk* desk = nullptr;        // the shared desk when none
        std::optional<SenderGate> gate;     // the desk's gate when none
        CommandServices services;
        // The network advert; the Avahi one when none.
        std::shared_ptr<ServiceAdvertising> advert;
        bool loopbackOnly = false;          // listen on 127.0.0.1 only (tests)
        Timing timing;
    };

    // The process's server, made on first use from the setup given to
    // prepareShared (or the default one).
    static CommandServer& shared();
    static void prepareShared(Setup setup);

    static std::shared_ptr<CommandServer> create(Setup setup);
    CommandServer(Pass, Setup setup);
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Runs once: later calls do nothing and the first port stays. Port 0
    // listens on any free port (see boundPort). Any thread.
    void start(uint16_t port = defaultPort);
    // The panel's mount code for the next phone that asks; expires after 5 s.
    void requestMount(std::string mount);
    // The phones whose camera the user switched off.
    void setCameraOff(std::set<std::string> ids);
    // Closes the listener and every connection (tests, benchmarks).
    void shutdown();

    // A new random UUID per process, in its standard 36-character form.
    static const std::string& launchID();

    // The port listened on; none while no listener is up. Any thread.
    std::optional<uint16_t> boundPort() const;
    // A copy of the server's state, taken on its queue (tests).
    CommandState state() const;
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    class Connection;
    friend class Connection;

    void build();
    void rebuild(const std::string& reason);
    void accept(asio::ip::tcp::socket socket);
    void forget(uint64_t id);
    void handle(const std::shared_ptr<Connection>& connection, CommandRequest request);
    void askRemote(const std::shared_ptr<Connection>& connection, RemoteAsk ask);

    PairingDesk& desk_;
    const SenderGate gate_;
    const CommandServices services_;
    const std::shared_ptr<ServiceAdvertising> advert_;
    const bool loopbackOnly_;
    const Timing timing_;
    const std::shared_ptr<SerialQueue> queue_;
    std::atomic<int> boundPort_{-1};

    // Queue only.
    CommandState state_;
    bool running_ = false;
    uint16_t port_ = defaultPort;
    std::shared_ptr<net::TcpListener> listener_;
    uint64_t listenerGeneration_ = 0;
    ListenerBackoff backoff_;
    std::shared_ptr<TimerSource> pendingRebuild_;
    uint64_t nextConnectionID_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
};

}  // namespace mirola
