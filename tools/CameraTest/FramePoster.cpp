/*
 * Sends JPEG pictures to a frame port over HTTP/1.1, one request at a time, and turns each answer
 * into an outcome. A post builds the request head, takes the open socket or connects a new one,
 * sends head and body, then reads until the answer is complete. The socket is the state shared
 * between posts: it stays open only when the answer allows that, and -1 marks that there is none.
 * Failures close it, so a half-sent request or half-read answer never runs into the next picture.
 */
#include "tools/CameraTest/FramePoster.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "CameraCore/Link/PairingWire.h"
#include "tools/CameraTest/HTTPReply.h"

namespace mirola {

namespace {

// Picture headers the frame receiver reads.
constexpr std::string_view captureTimeHeader = "X-Mirola-Capture-Time";
constexpr std::string_view sequenceHeader = "X-Mirola-Seq";
constexpr std::string_view keyframeHeader = "X-Mirola-Keyframe";
// The answer is "ok"; anything much longer is not a frame port.
constexpr int64_t maxReplyBody = 65536;

// Splits the seconds into whole and fractional parts: 2.5 becomes tv_sec 2 and tv_usec 500000. The
// limit holds for each socket call, not for a whole post, and a value of 0 means waiting without
// limit.
void setTimeout(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

FramePoster::FramePoster(PostTarget target) : target_(std::move(target)) {}

FramePoster::~FramePoster() { disconnect(); }

// Refuses control bytes, among them CR and LF, which would end a header line. The bytes are read
// as unsigned so that those from 0x80 up pass; as signed chars they would be negative and fall
// under 0x20. An empty value passes.
bool FramePoster::headerSafe(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Tries the resolved addresses, IPv4 or IPv6, in the order given and keeps the first that
// connects. Must be called with fd_ at -1, since the result is read from fd_. The error text is
// filled in before the attempts, so it means something only when the result is false.
bool FramePoster::connect(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target_.port);
    const int rc = ::getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + target_.host + ": " + ::gai_strerror(rc);
        return false;
    }
    error = "cannot connect to " + target_.host + ":" + port;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Set before connecting because the send timeout bounds the connect as well; when it runs
        // out, connect reports EINPROGRESS, named "timed out" below.
        setTimeout(fd, target_.timeoutSeconds);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            break;
        }
        // Each failed address adds its reason to the same text. errno has to be read before close,
        // which may change it.
        error += std::string(": ") + (errno == EINPROGRESS || errno == EAGAIN ? "timed out" : std::strerror(errno));
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return fd_ >= 0;
}

// Resetting to -1 makes a second call harmless and tells post to connect anew.
void FramePoster::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool FramePoster::sendAll(const std::string& head, std::span<const uint8_t> body) {
    auto write = [this](const uint8_t* p, size_t n) {
        while (n > 0) {
            // send may take only part of the bytes, so the loop moves on by what was taken.
            // MSG_NOSIGNAL turns a closed connection into EPIPE instead of a signal that would end
            // the program; post relies on that errno.
            const ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            p += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    };
    return write(reinterpret_cast<const uint8_t*>(head.data()), head.size()) && write(body.data(), body.size());
}

std::optional<int> FramePoster::readReply(std::string& error, bool& keepAlive, bool& closedSilently,
                                          std::optional<int64_t>& maxEdge) {
    closedSilently = false;
    std::string data;
    char chunk[4096];
    for (;;) {
        // The whole buffer is parsed again after each read, so a head split over several reads
        // needs no parser state.
        const HTTPReply reply = HTTPReply::parse(data);
        if (reply.kind == HTTPReply::Kind::malformed || reply.kind == HTTPReply::Kind::tooLarge) {
            error = "the frame port's answer is not HTTP";
            return std::nullopt;
        }
        if (reply.kind == HTTPReply::Kind::reply) {
            const int64_t length = reply.contentLength.value_or(0);
            if (length > maxReplyBody) {
                error = "the frame port's answer is too long";
                return std::nullopt;
            }
            // Without a length the body runs to the close: nothing to keep.
            keepAlive = reply.keepAlive && reply.contentLength.has_value();
            maxEdge = reply.maxEdge;
            // With bodyStart 80 and length 2, the status is returned once 82 bytes are in. Reading
            // the body out keeps it from being taken for the start of the next answer.
            if (data.size() - reply.bodyStart >= static_cast<size_t>(length)) return reply.status;
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (reply.kind == HTTPReply::Kind::reply && !reply.contentLength) return reply.status;
            // True only for an orderly close before a single byte came; a timeout, a reset or a
            // partial answer leaves it false, and post then doesn't send again.
            closedSilently = n == 0 && data.empty();
            const bool late = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            error = n == 0 ? "the frame port closed the connection without an answer"
                           : std::string("no answer from the frame port: ") + (late ? "timed out" : std::strerror(errno));
            return std::nullopt;
        }
        data.append(chunk, static_cast<size_t>(n));
        // Bounds the memory used when the peer keeps sending without completing an answer.
        if (data.size() > HTTPReply::maxHeadBytes + static_cast<size_t>(maxReplyBody)) {
            error = "the frame port's answer is too long";
            return std::nullopt;
        }
    }
}

FramePoster::Outcome FramePoster::post(std::span<const uint8_t> jpeg, uint64_t sequence, uint64_t captureMicros) {
    if (!headerSafe(target_.token) || !headerSafe(target_.host)) return {0, "the token or host cannot go in a header", std::nullopt};
    std::string head;
    head += "POST /frame HTTP/1.1\r\n";
    head += "Host: " + target_.host + ":" + std::to_string(target_.port) + "\r\n";
    head += "Content-Type: image/jpeg\r\n";
    head += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
    if (!target_.token.empty()) head += std::string(PairingWire::tokenHeader) + ": " + target_.token + "\r\n";
    head += std::string(sequenceHeader) + ": " + std::to_string(sequence) + "\r\n";
    head += std::string(captureTimeHeader) + ": " + std::to_string(captureMicros) + "\r\n";
    head += std::string(keyframeHeader) + ": 1\r\n";
    // An unsafe mount code is left out and the picture still goes, while an unsafe token or host
    // fails the post.
    if (!mount_.empty() && headerSafe(mount_)) head += "X-Mount: " + mount_ + "\r\n";
    head += std::string(PairingWire::keepAliveHeader) + ": 1\r\n";
    head += "\r\n";

    // A kept connection may have been closed by the receiver while idle:
    // one fresh attempt then, never more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Noted before connecting, since afterwards fd_ is set either way. The second pass always
        // starts without a socket, so it can't ask for another retry.
        const bool reused = fd_ >= 0;
        std::string error;
        if (!reused && !connect(error)) return {0, error, std::nullopt, true};
        if (!sendAll(head, jpeg)) {
            // Saved at once, because readReply and disconnect can overwrite errno before the
            // message is built.
            const int failure = errno;
            // A receiver refuses a picture by its head (too large, not
            // paired) and closes without reading the rest: its answer is
            // already here and says more than the broken pipe.
            if (failure == EPIPE || failure == ECONNRESET) {
                bool keepAlive = false, closedSilently = false;
                std::optional<int64_t> maxEdge;
                std::string ignored;
                // A 200 isn't accepted here, as the picture didn't go out whole.
                if (const auto status = readReply(ignored, keepAlive, closedSilently, maxEdge); status && *status != 200) {
                    disconnect();
                    return {*status, "the frame port answered " + std::to_string(*status), maxEdge};
                }
            }
            disconnect();
            if (reused) continue;
            return {0, std::string("sending the picture failed: ") + std::strerror(failure), std::nullopt};
        }
        bool keepAlive = false, closedSilently = false;
        std::optional<int64_t> maxEdge;
        const auto status = readReply(error, keepAlive, closedSilently, maxEdge);
        if (!status) {
            disconnect();
            // Only a close before any answer is the idle close; after a
            // timeout the picture may have been taken, and a second copy
            // would count as a repeat.
            if (reused && closedSilently) continue;
            return {0, error, std::nullopt};
        }
        // Done before the status is judged, so a refusal too keeps the connection when the
        // receiver allows it.
        if (!keepAlive) disconnect();
        if (*status != 200) return {*status, "the frame port answered " + std::to_string(*status), maxEdge};
        return {200, {}, maxEdge};
    }
    return {0, "the frame port keeps closing the connection", std::nullopt};
}

}  // namespace mirola
