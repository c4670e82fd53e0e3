/*
 * Loads an HTTP server with one thread per connection, each sending the same bytes and reading the
 * answer before it sends again. A thread opens its socket on its first turn and again after a
 * failed exchange or an answer that closes the connection. The threads share only the stop flag
 * and two atomic counters. The caller's thread sleeps for the asked time, raises the flag and
 * joins them before it reads the counters.
 */
#include "bench/FrameLoad/PostLoad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/Support/SocketHelpers.h"

namespace mirola::bench {

namespace {

int connectTo(uint16_t port) {
    const int fd = test::connectTo(port);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stays silent for 5 s makes recv() fail, so the thread counts a failure and
    // gets back to the stop flag.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send() may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection closed by the peer into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Reads one answer (head and Content-Length body); its status, or 0.
int readAnswer(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
        const auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const auto at = buffer.find("Content-Length: ");
            // The digits start 16 characters on, after "Content-Length: ". A match past the head
            // belongs to the body and is ignored, leaving a length of 0.
            if (at != std::string::npos && at < end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            // With the blank line found at 60 and a body of 2, 66 bytes complete the answer.
            if (buffer.size() >= end + 4 + length) {
                const int status = buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
                const bool closes = buffer.substr(0, end).find("Connection: close") != std::string::npos;
                buffer.erase(0, end + 4 + length);
                // A negative status is a complete answer after which the server closes: -200 still
                // counts as answered, but the caller reconnects.
                return closes ? -status : status;
            }
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, size_t(n));
    }
}

}  // namespace

LoadFigures postLoad(uint16_t port, const std::string& request, int connections, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> answered{0}, failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            int fd = -1;
            std::string buffer;
            while (!stop.load(std::memory_order_relaxed)) {
                if (fd < 0) {
                    fd = connectTo(port);
                    buffer.clear();
                    if (fd < 0) {
                        failed.fetch_add(1);
                        // Keeps a refused port from turning this loop into a busy spin.
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                }
                int status = sendAll(fd, request) ? readAnswer(fd, buffer) : 0;
                const bool closes = status <= 0;
                if (status < 0) status = -status;
                (status == 200 ? answered : failed).fetch_add(1);
                if (closes) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    LoadFigures f;
    f.answered = answered.load();
    f.failed = failed.load();
    // Taken after the joins, so it includes the exchanges still under way when the flag rose,
    // whose answers are counted too.
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

}  // namespace mirola::bench
