#pragma once
// A TCP listener on a SerialQueue: one dual-stack IPv6 socket (IPv4 peers
// arrive as IPv4-mapped addresses), IPv4 only when the host has no IPv6.
// SO_REUSEADDR so a restarted server gets its port back at once; never
// SO_REUSEPORT, so no other process can share the port and take connections.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola::net {

struct ListenOptions {
    uint16_t port = 0;          // 0: any free port (see TcpListener::port)
    bool loopbackOnly = false;  // 127.0.0.1 only
    int backlog = asio::socket_base::max_listen_connections;
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
    struct Pass {};

public:
    // Each accepted connection, on the queue, with TCP_NODELAY set; its
    // executor is the queue's.
    using AcceptHandler = std::function<void(asio::ip::tcp::socket)>;
    // The listener stopped accepting for good (it is closed); on the queue.
    using FailureHandler = std::function<void(std::error_code)>;

    enum class Step { none, socket, option, bind, listen };
    struct Opened {
        std::shared_ptr<TcpListener> listener;  // none on failure
        std::error_code error;
        Step failedStep = Step::none;
    };

    static Opened open(std::shared_ptr<SerialQueue> queue, const ListenOptions& options, AcceptHandler onAccept,
                       FailureHandler onFailure = {});

    TcpListener(Pass, std::shared_ptr<SerialQueue> queue, AcceptHandler onAccept, FailureHandler onFailure);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    uint16_t port() const { return port_; }    // the bound port
    bool dualStack() const { return dualStack_; }
    // No accept handler starts after close() returns; the socket closes on
    // the queue (at once when called there).
    void close();

private:
    void acceptNext();

    const std::shared_ptr<SerialQueue> queue_;
    asio::ip::tcp::acceptor acceptor_;  // touched on the queue only, once open
    const AcceptHandler onAccept_;
    const FailureHandler onFailure_;
    uint16_t port_ = 0;
    bool dualStack_ = false;
    asio::ip::tcp protocol_ = asio::ip::tcp::v6();
    std::atomic<bool> closed_{false};
};

}  // namespace mirola::net
