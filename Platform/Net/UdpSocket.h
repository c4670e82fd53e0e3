#pragma once
// A non-blocking UDP socket: dual-stack IPv6 (IPv4 senders arrive as
// IPv4-mapped addresses), IPv4 when the host has no IPv6, or 127.0.0.1 only.
// Watch fd() with an FdSource and call receive() until it says wouldBlock.
//
// No SO_REUSEADDR here: on Linux it lets any other socket with the option
// bind the same UDP port and take a share of the datagrams, and it would hide
// a port that is already in use.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace mirola::net {

struct UdpOptions {
    uint16_t port = 0;          // 0: any free port (see UdpSocket::port)
    bool loopbackOnly = false;  // 127.0.0.1 only
    // Kernel receive buffer to ask for (0: leave the default); the second
    // size is asked for when the first is refused.
    int receiveBufferBytes = 0;
    int receiveBufferFallbackBytes = 0;
    // Each datagram carries when the kernel took it in (Received::arrival).
    bool arrivalTimes = false;
};

class UdpSocket {
    struct Pass {};

public:
    enum class Step { none, socket, bind };
    struct Opened {
        std::unique_ptr<UdpSocket> socket;  // none on failure
        int error = 0;                      // errno of the failed step
        Step failedStep = Step::none;
    };
    static Opened open(const UdpOptions& options);

    UdpSocket(Pass, int fd, uint16_t port, bool dualStack);
    ~UdpSocket();  // closes fd
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    bool dualStack() const { return dualStack_; }

    enum class Status { datagram, wouldBlock, error };
    struct Received {
        Status status = Status::wouldBlock;
        size_t size = 0;         // bytes placed in the buffer
        bool truncated = false;  // the datagram was longer than the buffer
        std::string host;        // numeric sender text as the socket saw it ("::ffff:10.0.0.2", "fe80::1%eth0")
        uint16_t port = 0;
        int error = 0;           // errno when status is error (EINTR included)
        // When the kernel took it in, on arrivalClock(); 0 when not asked
        // for (UdpOptions::arrivalTimes) or not given.
        double arrival = 0;
        std::string ip() const;  // host, normalised
    };
    // The clock of Received::arrival (the wall clock), in seconds.
    static double arrivalClock();
    // One datagram into buffer, without blocking. A sender whose address
    // cannot be turned into text is reported as an error-free datagram with
    // an empty host; callers drop those.
    Received receive(std::span<uint8_t> buffer);

    // Sends one datagram to a numeric host (IPv4 or IPv6 text, with a zone
    // where one is needed); 0 or the errno.
    int sendTo(std::span<const uint8_t> bytes, std::string_view host, uint16_t port);

private:
    const int fd_;
    const uint16_t port_;
    const bool dualStack_;
    // The last sender and its text: one sender sends most datagrams, and
    // turning its address into text each time is most of a receive.
    sockaddr_storage lastFrom_{};
    socklen_t lastFromLength_ = 0;
    std::string lastHost_;
    uint16_t lastPort_ = 0;
};

}  // namespace mirola::net
