/*
 * Opens a UDP socket and moves single datagrams through it without blocking, translating between
 * kernel addresses and numeric text. open() tries IPv6 first unless only loopback is wanted, and
 * wraps the resulting descriptor in an object that owns it. receive() remembers the last sender's
 * raw address with its text, and that cache has no lock, so one socket must not be received on by
 * two threads at once. sendTo() uses none of it and picks the address form from the socket's
 * family.
 */
#include "Platform/Net/UdpSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Net/Address.h"

namespace mirola::net {

namespace {
// Tries the sizes in order and stops at the first one accepted. If both are refused or 0, the
// socket keeps the kernel's default.
void askReceiveBuffer(int fd, const UdpOptions& options) {
    for (int bytes : {options.receiveBufferBytes, options.receiveBufferFallbackBytes}) {
        if (bytes <= 0) continue;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) return;
    }
}

// Makes one attempt in the given family. fdOut is written only when every step has passed, so the
// caller can tell success by a descriptor of 0 or more. Failures store errno before closing the
// descriptor, as close may overwrite it.
UdpSocket::Opened openOne(const UdpOptions& options, int family, bool& dual, int& fdOut, uint16_t& portOut) {
    UdpSocket::Opened failed;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed.error = errno;
        failed.failedStep = UdpSocket::Step::socket;
        return failed;
    }
    askReceiveBuffer(fd, options);
    if (options.arrivalTimes) {
        // Without them datagrams still come, only untimed.
        int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        int off = 0;
        // Must be done before bind; with it off, the one IPv6 socket also takes IPv4 datagrams.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            failed.error = errno;
            failed.failedStep = UdpSocket::Step::socket;
            ::close(fd);
            return failed;
        }
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(options.port);
        length = sizeof(sockaddr_in6);
        dual = true;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(options.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        a->sin_port = htons(options.port);
        length = sizeof(sockaddr_in);
        dual = false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        failed.error = errno;
        failed.failedStep = UdpSocket::Step::bind;
        ::close(fd);
        return failed;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the kernel has chosen the port during bind, and this is how it becomes known.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        failed.error = errno;
        failed.failedStep = UdpSocket::Step::bind;
        ::close(fd);
        return failed;
    }
    portOut = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    fdOut = fd;
    return failed;  // error 0: success
}
}  // namespace

UdpSocket::Opened UdpSocket::open(const UdpOptions& options) {
    bool dual = false;
    int fd = -1;
    uint16_t port = 0;
    Opened result;
    if (options.loopbackOnly) {
        result = openOne(options, AF_INET, dual, fd, port);
    } else {
        result = openOne(options, AF_INET6, dual, fd, port);
        // EADDRNOTAVAIL counts only from bind. EADDRINUSE does not count, so a taken port is
        // reported and not retried over IPv4.
        bool noIPv6 = result.error == EAFNOSUPPORT || (result.failedStep == Step::bind && result.error == EADDRNOTAVAIL);
        if (fd < 0 && noIPv6) result = openOne(options, AF_INET, dual, fd, port);
    }
    if (fd < 0) return result;
    return {std::make_unique<UdpSocket>(Pass{}, fd, port, dual), 0, Step::none};
}

UdpSocket::UdpSocket(Pass, int fd, uint16_t port, bool dualStack) : fd_(fd), port_(port), dualStack_(dualStack) {}

UdpSocket::~UdpSocket() { ::close(fd_); }

std::string UdpSocket::Received::ip() const { return normalize(host); }

// Reads CLOCK_REALTIME because the kernel stamps SO_TIMESTAMPNS with it, so subtracting an arrival
// from this gives the datagram's age. Setting the system clock shifts that difference.
double UdpSocket::arrivalClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

UdpSocket::Received UdpSocket::receive(std::span<uint8_t> buffer) {
    Received r;
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    // Room for exactly one timestamp message, aligned because the CMSG macros read headers in
    // place.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
        // The status starts as wouldBlock, so the untouched result already says it.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return r;
        r.status = Status::error;
        r.error = errno;
        return r;
    }
    // A result of 0 is an empty datagram, not an end of stream, so it is reported like the others.
    r.status = Status::datagram;
    r.size = static_cast<size_t>(n);
    r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec at{};
            // Copied out, since the data of a control message need not be aligned for a timespec.
            // 5 s and 250000000 ns become 5.25.
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            r.arrival = double(at.tv_sec) + double(at.tv_nsec) * 1e-9;
        }
    }
    // A length of 0 means nothing is remembered yet. The raw address includes the port and scope,
    // so the same host sending from another port misses and is translated afresh.
    if (lastFromLength_ != 0 && msg.msg_namelen == lastFromLength_ &&
        std::memcmp(&from, &lastFrom_, msg.msg_namelen) == 0) {
        r.host = lastHost_;
        r.port = lastPort_;
        return r;
    }
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long port = std::strtoul(service, &end, 10);
        // Takes the port only if the whole text is a number in range.
        if (errno == 0 && end && *end == '\0' && end != service && port <= 65535) {
            r.host = host;
            r.port = static_cast<uint16_t>(port);
            // Stored only after a full translation, so a sender that fails here never enters the
            // cache and its datagram keeps an empty host.
            lastFrom_ = from;
            lastFromLength_ = msg.msg_namelen;
            lastHost_ = r.host;
            lastPort_ = r.port;
        }
    }
    return r;
}

int UdpSocket::sendTo(std::span<const uint8_t> bytes, std::string_view hostText, uint16_t port) {
    std::string host(hostText);
    sockaddr_storage to{};
    socklen_t length = 0;
    in_addr v4{};
    // "fe80::1%eth0" gives the bare address "fe80::1". The IPv4 parse below uses the full text, so
    // an IPv4 address with a zone is refused.
    std::string bare = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if (dualStack_) {
            // A dual-stack socket reaches IPv4 peers through the mapped form.
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr.s6_addr[10] = 0xff;
            a->sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&a->sin6_addr.s6_addr[12], &v4, 4);
            length = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            a->sin_addr = v4;
            length = sizeof(sockaddr_in);
        }
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        // An IPv4 socket cannot send to an IPv6 address, and text that is no address at all gets
        // the same error.
        if (!dualStack_ || inet_pton(AF_INET6, bare.c_str(), &a->sin6_addr) != 1) return EAFNOSUPPORT;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (bare.size() < host.size()) {
            // The text after the '%' is looked up as an interface name; if the host has none by
            // that name, nothing is sent.
            unsigned index = if_nametoindex(host.c_str() + bare.size() + 1);
            if (index == 0) return EINVAL;
            a->sin6_scope_id = index;
        }
        length = sizeof(sockaddr_in6);
    }
    // A full send buffer gives EAGAIN here instead of waiting, and the datagram is not queued for
    // later.
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                         length);
    return n < 0 ? errno : 0;
}

}  // namespace mirola::net
