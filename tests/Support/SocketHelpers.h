#pragma once
// Small helpers of the tests that speak over real sockets: waiting with the
// patience a busy machine needs, addresses and connections on 127.0.0.1,
// and the bytes of a text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/Support/WaitFor.h"

namespace mirola::test {

// Polls pred until it holds, for up to ten seconds: threads and peers on a
// loaded machine can take a while.
template <class Pred>
bool eventually(Pred pred) {
    return waitFor(std::move(pred), 10.0);
}

// A port of that socket type free on every address just now, for a server
// a test starts (often a child process) to bind later. Taken below the
// kernel's ephemeral range: a port from that range can be handed to any
// outgoing connection of the tests running alongside before the server binds
// it, while these are only ever chosen this way, at random. A port is
// handed out once per process: a rig picking two ports before it starts its
// servers would otherwise get the same one twice (both free just then).
inline uint16_t freePort(int type) {
    static std::mutex lock;
    static std::set<uint16_t> given;
    const std::lock_guard held(lock);
    int low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(range, "%d", &low) != 1) low = 32768;
        std::fclose(range);
    }
    const int first = 10000, last = std::max(first + 1000, low - 1);
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = uint16_t(std::uniform_int_distribution<int>(first, last)(pick));
        if (given.count(port) != 0) continue;
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) {
            given.insert(port);
            return port;
        }
    }
    // Whatever the kernel gives, as a last resort.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// 127.0.0.1:port; port 0 binds any free port.
inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A blocking client connection to 127.0.0.1:port; -1 when refused.
inline int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace mirola::test
