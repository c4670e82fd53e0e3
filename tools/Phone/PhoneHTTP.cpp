/*
 * Sends one HTTP/1.1 request over a fresh TCP connection and returns the parsed answer. exchange()
 * checks the path and headers, connects through connectTo(), sends the request, then hands all
 * bytes received so far to readAnswer() after each read until that finds a complete answer.
 * Failures come back in the answer's error text rather than as exceptions. The socket belongs to
 * exchange() once connected and is closed on every way out.
 */
#include "tools/Phone/PhoneHTTP.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Text/Text.h"

namespace mirola::phonetool {

namespace {

// 1,048,576 bytes, counting the status line and headers together with the body.
constexpr size_t maxAnswerBytes = 1 << 20;

// A socket's time limit ends a call with one of these; say so plainly.
std::string causeOf(int error) {
    // On Linux a connect that outlasts the send limit reports EINPROGRESS, while a send or recv
    // reports EAGAIN.
    return error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK ? "timed out" : std::strerror(error);
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with 8080 becomes
// "[::1]:8080".
std::string hostPort(const std::string& host, uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The zero byte is looked for separately, because the character list is a C string and would end
// at it.
bool lineSafe(const std::string& v) { return v.find_first_of("\r\n") == std::string::npos && v.find('\0') == std::string::npos; }

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller must close, or -1. The error text comes from the last connect that failed.
int connectTo(const std::string& host, uint16_t port, double timeout, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    int result = -1;
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Splits the limit into seconds and microseconds: 2.5 becomes 2 and 500000. It applies to
        // each connect, send or recv on its own, not to the exchange as a whole.
        timeval tv{static_cast<time_t>(timeout), static_cast<suseconds_t>((timeout - static_cast<double>(static_cast<time_t>(timeout))) * 1e6)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
        } else {
            error = "cannot connect to " + hostPort(host, port) + ": " + causeOf(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return result;
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that the shift below yields 0 to 15 for bytes above 127 too:
    // "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// With closed false, none means "read more". With closed true a value is returned on every path,
// which exchange() relies on when it dereferences the result.
std::optional<HTTPAnswer> readAnswer(const std::string& data, bool closed) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (!closed) return std::nullopt;
        HTTPAnswer a;
        a.error = data.empty() ? "the connection closed without an answer" : "the answer is not HTTP";
        return a;
    }
    HTTPAnswer a;
    const std::string head = data.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    const std::string status = head.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters long, with the code starting at index 9, so a shorter line
    // cannot hold a full status.
    if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) {
        a.error = "the answer is not HTTP";
        return a;
    }
    a.status = std::atoi(status.c_str() + 9);
    // Lines without a colon are skipped, and a repeated header keeps its last value.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        a.headers[text::lowerAscii(line.substr(0, colon))] = std::string(text::trimAsciiSpace(line.substr(colon + 1)));
    }
    const std::string body = data.substr(end + 4);
    if (auto it = a.headers.find("content-length"); it != a.headers.end()) {
        // The stated length ends the body without waiting for the close; bytes beyond it are
        // dropped, so length 5 with "hello!!" gives "hello".
        const size_t length = std::strtoul(it->second.c_str(), nullptr, 10);
        if (body.size() < length) {
            if (!closed) return std::nullopt;
            a.error = "the answer was cut short";
            return a;
        }
        a.body = body.substr(0, length);
        return a;
    }
    // Without a length only the close marks the end of the body.
    if (!closed) return std::nullopt;
    a.body = body;
    return a;
}

HTTPAnswer exchange(const std::string& host, uint16_t port, const std::string& method, const std::string& path,
                    const HeaderList& headers, double timeoutSeconds) {
    HTTPAnswer failed;
    for (const auto& [name, value] : headers)
        if (!lineSafe(name) || !lineSafe(value)) {
            failed.error = "a header value cannot be sent";
            return failed;
        }
    // A space would end the path early in the request line.
    if (!lineSafe(path) || path.find(' ') != std::string::npos) {
        failed.error = "the path cannot be sent";
        return failed;
    }
    const int fd = connectTo(host, port, timeoutSeconds, failed.error);
    if (fd < 0) return failed;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + hostPort(host, port) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // No request body is ever sent, and a POST says so, so the server does not wait for one.
    if (method == "POST") request += "Content-Length: 0\r\n";
    request += "\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error here instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed.error = "cannot send the request to " + hostPort(host, port) + ": " + causeOf(errno);
            ::close(fd);
            return failed;
        }
        sent += static_cast<size_t>(n);
    }
    std::string data;
    char chunk[4096];
    for (;;) {
        if (auto a = readAnswer(data, false)) {
            ::close(fd);
            return *a;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may change errno.
            const int failure = errno;
            ::close(fd);
            // Once some bytes have come, a failed read is treated like a close and readAnswer()
            // judges what is there.
            if (n < 0 && data.empty()) {
                failed.error = "no answer from " + hostPort(host, port) + ": " + causeOf(failure);
                return failed;
            }
            return *readAnswer(data, true);
        }
        data.append(chunk, static_cast<size_t>(n));
        // Checked before the next parse, so an answer over the limit is refused even if it is
        // already complete.
        if (data.size() > maxAnswerBytes) {
            ::close(fd);
            failed.error = "the answer is too long";
            return failed;
        }
    }
}

}  // namespace mirola::phonetool
