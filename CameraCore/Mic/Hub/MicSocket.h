#pragma once
// The microphone port's socket: drains waiting datagrams without blocking and
// numbers each sender address's flow, so a phone that comes back from a new
// port counts as a newer connection than its old one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

namespace net {
class UdpSocket;
}

class MicSocket : public std::enable_shared_from_this<MicSocket> {
    struct Pass {};

public:
    static constexpr int maxDatagramBytes = 65536;
    static constexpr int receiveBufferBytes = 1048576;
    static constexpr int receiveBufferFallbackBytes = 262144;
    // Datagrams taken per read event; the source fires again for the rest.
    static constexpr int drainLimit = 256;

    struct Datagram {
        std::vector<uint8_t> data;  // exactly the bytes received
        std::string ip;             // normalised sender address
        uint16_t port = 0;
        std::string sender;         // "<host>:<port>" or "[<host>]:<port>"
        uint64_t flow = 0;
        bool truncated = false;     // longer than the buffer, cut
        // When the kernel took it in, on net::UdpSocket::arrivalClock(); 0
        // when unknown (a datagram that did not come through a socket).
        double arrival = 0;
    };

    struct Failure {
        enum class Kind { socket, bind };
        Kind kind = Kind::socket;
        int error = 0;
        // "socket(<errno>)" or "bind(<errno>)".
        std::string text() const;
    };

    struct Options {
        uint16_t port = 0;
        bool loopbackOnly = false;
        int maxDatagramBytes = MicSocket::maxDatagramBytes;
        uint64_t flowsAfter = 0;  // first new sender gets flowsAfter + 1
    };

    using Receive = std::function<void(Datagram)>;
    using Opened = std::variant<std::shared_ptr<MicSocket>, Failure>;

    // Binds and starts reading on `queue`; `receive` runs there once per datagram.
    static Opened open(const Options& options, std::shared_ptr<SerialQueue> queue, Receive receive);

    MicSocket(Pass, std::shared_ptr<net::UdpSocket> socket, const Options& options, std::shared_ptr<SerialQueue> queue,
              Receive receive);
    ~MicSocket();
    MicSocket(const MicSocket&) = delete;
    MicSocket& operator=(const MicSocket&) = delete;

    uint16_t port() const { return port_; }
    bool dualStack() const { return dualStack_; }

    // Told the errno of a receive error that ends the socket's usefulness.
    void setOnFailure(std::function<void(int)> onFailure);
    // Stops reading for good; the descriptor is closed on the socket's queue.
    void cancel();
    // The sender's next datagram gets a new flow number.
    void forget(const std::string& sender);
    // Whether waiting datagrams wake the socket's queue (true after open).
    // Let go, the socket wakes nothing, and whoever takes its datagrams
    // calls drain; watched again, what waits meanwhile is read at once.
    // False when the socket could not be watched (cancelled, no descriptor).
    bool setWatched(bool watched);
    // Takes up to `limit` waiting datagrams into `sink`, at once on the
    // calling thread, and stops when none waits. Those stamped before
    // `dropBefore` (arrival clock; 0: none) are read and let go, never
    // copied: after a stand-still the backlog is seconds of sound the
    // caller would only count. Returns how many were let go so.
    int64_t drain(const Receive& sink, int limit, double dropBefore = 0);

    // Sender text of a host as the socket reported it.
    static std::string senderText(const std::string& host, uint16_t port);

private:
    const uint16_t port_;
    const bool dualStack_;
    const std::shared_ptr<SerialQueue> queue_;
    const Receive receive_;

    mutable std::mutex lock_;
    std::vector<uint8_t> buffer_;
    std::shared_ptr<FdSource> source_;        // while watched
    std::shared_ptr<net::UdpSocket> socket_;  // none once cancelled
    std::function<void(int)> onFailure_;
    std::map<std::string, uint64_t> flows_;
    uint64_t lastFlow_ = 0;
};

}  // namespace mirola
