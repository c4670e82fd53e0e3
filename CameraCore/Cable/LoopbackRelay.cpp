/*
 * Carries each picture or API request as one Exchange: a fresh TCP connection that binds,
 * connects, writes, then reads until LocalExchangeParse::reply finds a whole reply or the timeout
 * ends it. postFrame() and request() build the bytes and hand them to exchange(), which caps how
 * many run at once and keeps them in exchanges_ until finished() takes them out. Microphone
 * packets go another way, over one UDP socket that is opened and closed with the phone's session.
 * The mutable state belongs to queue_, so calls from outside hop onto it first, and the
 * asynchronous ones hold the relay weakly so that queued work does not keep it alive.
 */
#include "CameraCore/Cable/LoopbackRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "CameraCore/Link/LoopbackServices.h"
#include "Platform/Net/CloseOnExec.h"

namespace mirola {

// ---------------------------------------------------------------- routes

namespace USBBridgeRoutes {

bool allows(std::string_view method, std::string_view path) {
    static const std::map<std::string_view, std::set<std::string_view>> table = {
        {"/ping", {"GET"}},       {"/mount/next", {"GET"}}, {"/audio/delay", {"GET"}},
        {"/audio/stats", {"GET"}}, {"/mic/on", {"POST"}},   {"/mic/off", {"POST"}},
    };
    // The whole path is checked before the query is cut off, so a space or control byte after the
    // '?' refuses it as well.
    for (unsigned char c : path) {
        if (c < 33 || c > 126) return false;
    }
    // Without a '?', find gives npos and the path stays whole. GET "/ping?x=1" is looked up as
    // "/ping" and allowed; "/ping/" has no entry, and POST to "/ping" finds the entry but not the
    // method.
    path = path.substr(0, path.find('?'));
    auto it = table.find(path);
    return it != table.end() && it->second.count(method) != 0;
}

}  // namespace USBBridgeRoutes

// ---------------------------------------------------------------- reply parse

namespace {

// A whole decimal integer with an optional sign, within range.
std::optional<int64_t> decimal(std::string_view s) {
    // from_chars takes a leading minus but no plus, so a plus is removed by hand. It also stops
    // quietly at the first byte that is no digit, which is why the end is compared: "200x" parses
    // 200 yet gives nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decides whether a device id may stand in a header line. With only letters, digits, '-' and '_'
// let through, it can hold no line break that would start another header; an empty id is refused.
bool headerSafe(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// True for an empty string, so callers that need some text must test for that themselves. Spaces,
// CR and LF all fail, and those are the bytes that divide a request line.
bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 33 && c <= 126; });
}

}  // namespace

namespace LocalExchangeParse {

// Parses from the first byte on every call and keeps nothing between calls, so readMore() can pass
// its growing buffer after each chunk. Nothing means either "not yet" or "unusable"; the caller
// tells them apart by atEnd.
std::optional<LocalReply> reply(std::span<const uint8_t> buffer, bool atEnd) {
    const std::string_view all(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    const size_t blank = all.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view head = all.substr(0, blank);
    const auto body = buffer.subspan(blank + 4);

    std::vector<std::string_view> lines;
    // The line is pushed before the end test, so lines holds at least one entry, even for an empty
    // head, and lines[0] below is valid.
    for (size_t at = 0;;) {
        size_t end = head.find("\r\n", at);
        lines.push_back(head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 2;
    }
    std::vector<std::string_view> pieces;
    // Runs of spaces make no empty pieces, so "HTTP/1.1  200 OK" still has "200" as its second
    // piece. The last round sets at to size + 1, which ends the loop.
    for (size_t at = 0; at <= lines[0].size();) {
        size_t end = std::min(lines[0].find(' ', at), lines[0].size());
        if (end > at) pieces.push_back(lines[0].substr(at, end - at));
        at = end + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    auto status = decimal(pieces[1]);
    if (!status || *status < INT32_MIN || *status > INT32_MAX) return std::nullopt;

    std::optional<int64_t> length;
    bool found = false;
    // The first Content-Length line settles the matter, even when its value is no number or is
    // negative: length then stays empty and the reply counts as having none. Header names are
    // compared in lower case, as HTTP ignores their case.
    for (size_t i = 1; i < lines.size() && !found; ++i) {
        constexpr std::string_view name = "content-length:";
        if (lines[i].size() < name.size()) continue;
        bool match = true;
        for (size_t k = 0; k < name.size() && match; ++k) {
            char c = lines[i][k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == name[k];
        }
        if (!match) continue;
        found = true;
        length = decimal(trimBlanks(lines[i].substr(name.size())));
        if (length && *length < 0) length.reset();
    }
    // A stated length is binding. With a length of 5, a body of 3 bytes gives nothing, even at the
    // end of the stream, so a reply cut short is not passed on as whole; a body of 7 bytes is cut
    // to its first 5.
    if (length) {
        if (static_cast<uint64_t>(*length) > body.size()) return std::nullopt;
        auto cut = body.first(static_cast<size_t>(*length));
        return LocalReply{static_cast<int>(*status), {cut.begin(), cut.end()}};
    }
    // With no length to go by, only the end of the stream shows that the body is complete.
    if (!atEnd) return std::nullopt;
    return LocalReply{static_cast<int>(*status), {body.begin(), body.end()}};
}

}  // namespace LocalExchangeParse

// ---------------------------------------------------------------- exchange

// One request and its reply over one fresh loopback connection. Its socket is
// bound before it connects, so the source port is in the registry before the
// server can see a byte from it.
class LoopbackRelay::Exchange : public std::enable_shared_from_this<LoopbackRelay::Exchange> {
public:
    using Done = std::function<void(std::optional<LocalReply>)>;

    Exchange(std::shared_ptr<SerialQueue> queue, BridgePorts& registry, uint16_t port, std::vector<uint8_t> request,
             double timeout, Done done)
        : queue_(std::move(queue)),
          registry_(registry),
          port_(port),
          request_(std::move(request)),
          timeout_(timeout),
          socket_(queue_->context()),
          done_(std::move(done)) {}

    void start() {
        asio::error_code ec;
        net::openCloseOnExec(socket_, asio::ip::tcp::v4(), ec);
        // Port 0 lets the system pick a free port, which local_endpoint then reads back for the
        // lease. If any of these steps fails, the exchange ends before it connects.
        if (!ec) socket_.bind({asio::ip::address_v4::loopback(), 0}, ec);
        uint16_t local = ec ? 0 : socket_.local_endpoint(ec).port();
        if (ec || local == 0) return finish(std::nullopt);
        lease_ = BridgePortLease(registry_, Transport::tcp, local);

        std::weak_ptr<Exchange> weak = weak_from_this();
        // The exchange owns this timer, so a strong reference here would make a cycle. The one
        // timeout covers connecting, writing and reading together and is not restarted by
        // progress.
        timer_ = queue_->makeTimer([weak] {
            if (auto self = weak.lock()) self->finish(std::nullopt);
        });
        timer_->schedule(timeout_);

        auto self = shared_from_this();
        // The handlers hold the exchange strongly, so its socket and the buffers lent to asio
        // outlive the pending operation even after the relay has let go of it. Each handler looks
        // at done_ first, because the timeout or cancel() may have ended the exchange meanwhile.
        socket_.async_connect({asio::ip::address_v4::loopback(), port_}, [self](const asio::error_code& error) {
            if (!self->done_) return;
            if (error) return self->finish(std::nullopt);
            asio::async_write(self->socket_, asio::buffer(self->request_),
                              [self](const asio::error_code& e, size_t) {
                                  if (!self->done_) return;
                                  if (e) return self->finish(std::nullopt);
                                  self->readMore();
                              });
        });
    }

    // Ends the exchange without a word to its owner.
    void cancel() {
        // Cleared before the teardown, so handlers woken by the closing socket find no done_ and
        // return.
        done_ = nullptr;
        tearDown();
    }

private:
    void readMore() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(chunk_), [self](const asio::error_code& error, size_t n) {
            if (!self->done_) return;
            self->buffer_.insert(self->buffer_.end(), self->chunk_.begin(),
                                 self->chunk_.begin() + static_cast<ptrdiff_t>(n));
            // A read error, end of stream included, is the last chance to parse: a reply without a
            // length is accepted now or not at all.
            const bool atEnd = static_cast<bool>(error);
            if (auto reply = LocalExchangeParse::reply(self->buffer_, atEnd)) return self->finish(std::move(reply));
            // Bounds what a server can make the relay hold: past 8,392,704 + 65,536 = 8,458,240
            // bytes without a whole reply, the exchange fails.
            if (atEnd || self->buffer_.size() > maxReplyBytes + 65536) return self->finish(std::nullopt);
            self->readMore();
        });
    }

    // Reports at most once. The callback is moved out and done_ emptied first, so a later timeout
    // or handler does nothing, and the socket and lease are gone before the owner hears the
    // result.
    void finish(std::optional<LocalReply> reply) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        tearDown();
        done(std::move(reply));
    }

    void tearDown() {
        if (timer_) timer_->cancel();
        asio::error_code ignored;
        socket_.close(ignored);
        lease_.release();
    }

    const std::shared_ptr<SerialQueue> queue_;
    BridgePorts& registry_;
    const uint16_t port_;
    const std::vector<uint8_t> request_;
    const double timeout_;
    asio::ip::tcp::socket socket_;
    BridgePortLease lease_;
    std::shared_ptr<TimerSource> timer_;
    Done done_;
    std::vector<uint8_t> buffer_;
    std::array<uint8_t, readChunkBytes> chunk_{};
};

// ---------------------------------------------------------------- relay

std::shared_ptr<LoopbackRelay> LoopbackRelay::create(Ports ports, double timeout, BridgePorts& registry) {
    return std::make_shared<LoopbackRelay>(Pass{}, ports, timeout, registry);
}

LoopbackRelay::LoopbackRelay(Pass, Ports ports, double timeout, BridgePorts& registry)
    : ports_(ports), timeout_(timeout), registry_(registry), queue_(SerialQueue::create(std::string(queueLabel))) {}

LoopbackRelay::~LoopbackRelay() { close(); }

void LoopbackRelay::close() {
    queue_->sync([this] {
        // The map is emptied before anything is cancelled. Cancelled exchanges report nothing, so
        // finished() is not called for them and callers waiting on them hear no more.
        auto exchanges = std::move(exchanges_);
        exchanges_.clear();
        for (auto& [id, ex] : exchanges) ex->cancel();
        closeMic();
    });
}

std::string LoopbackRelay::requestHead(std::string_view method, std::string_view path,
                                       std::optional<std::string_view> device) {
    std::string head;
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    // "Connection: close" asks the server to end the stream after its reply, which is what
    // completes a reply that carries no length.
    head += "Host: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n";
    // An id that fails the check is left out and the request still goes, only without the header.
    if (device && headerSafe(*device)) head.append("X-Mirola-Device: ").append(*device).append("\r\n");
    head += "\r\n";
    return head;
}

void LoopbackRelay::sessionStarted() {
    std::weak_ptr<LoopbackRelay> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) {
            // A second start without an end between them would otherwise overwrite micSocket_ and
            // leak the old descriptor.
            self->closeMic();
            self->openMic();
        }
    });
}

void LoopbackRelay::sessionEnded() {
    std::weak_ptr<LoopbackRelay> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->closeMic();
    });
}

// Fills in the microphone fields only once every step has worked. After a failure micSocket_ stays
// -1 and sendMic() drops its packets until a later session opens the socket.
void LoopbackRelay::openMic() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    int size = static_cast<int>(maxDatagramBytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports_.audio);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a UDP socket sends nothing; it fixes the destination for send() and gives the
    // socket a local port, which getsockname reads. The port can thus be registered before the
    // first packet leaves.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_port == 0) {
        ::close(fd);
        return;
    }
    micSocket_ = fd;
    micPort_ = ntohs(local.sin_port);
    micLease_ = BridgePortLease(registry_, Transport::udp, micPort_);
}

void LoopbackRelay::closeMic() {
    // Makes closing repeatable: close(), sessionEnded() and sessionStarted() may each call this
    // with no socket open.
    if (micSocket_ < 0) return;
    micLease_.release();
    ::close(micSocket_);
    micSocket_ = -1;
    micPort_ = 0;
}

void LoopbackRelay::sendMic(std::vector<uint8_t> bytes) {
    if (bytes.size() > maxDatagramBytes) return;
    std::weak_ptr<LoopbackRelay> weak = weak_from_this();
    queue_->async([weak, bytes = std::move(bytes)] {
        auto self = weak.lock();
        if (!self || self->micSocket_ < 0) return;
        // Lost rather than late: a datagram that cannot go at once is dropped.
        (void)::send(self->micSocket_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

void LoopbackRelay::postFrame(const USBFrame& frame, std::optional<std::string> device, FrameDone done) {
    const std::string head = LoopbackServices::frameHead(
        LoopbackPicture{frame.jpeg.size(), frame.mount, frame.thermal, frame.pressure},
        device ? std::optional<std::string_view>(*device) : std::nullopt);
    // Head and picture go into one buffer because an exchange writes a single block. Of the reply
    // only the status is passed on.
    std::vector<uint8_t> bytes;
    bytes.reserve(head.size() + frame.jpeg.size());
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), frame.jpeg.begin(), frame.jpeg.end());
    exchange(ports_.frame, std::move(bytes), [done = std::move(done)](std::optional<LocalReply> reply) {
        if (done) done(reply ? std::optional<int>(reply->status) : std::nullopt);
    });
}

void LoopbackRelay::request(std::string method, std::string path, std::optional<std::string> device,
                            RequestDone done) {
    // Nothing a phone sends may add a line to the head.
    if (method.empty() || !printable(method) || path.empty() || !printable(path)) {
        // Even a refusal is reported from the queue, like the other outcomes, and not from inside
        // the caller's own call.
        queue_->async([done = std::move(done)] {
            if (done) done(std::nullopt, {});
        });
        return;
    }
    const std::string head =
        requestHead(method, path, device ? std::optional<std::string_view>(*device) : std::nullopt);
    exchange(ports_.command, std::vector<uint8_t>(head.begin(), head.end()),
             [done = std::move(done)](std::optional<LocalReply> reply) {
                 if (!done) return;
                 if (reply) {
                     done(reply->status, std::move(reply->body));
                 } else {
                     done(std::nullopt, {});
                 }
             });
}

void LoopbackRelay::exchange(uint16_t port, std::vector<uint8_t> bytes, Done done) {
    std::weak_ptr<LoopbackRelay> weak = weak_from_this();
    queue_->async([weak, port, bytes = std::move(bytes), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // With 16 exchanges running, the next is refused at once and not queued, so a slow server
        // cannot build up a backlog here.
        if (self->exchanges_.size() >= maxExchanges) return done(std::nullopt);
        const uint64_t id = self->nextExchange_++;
        auto ex = std::make_shared<Exchange>(self->queue_, self->registry_, port, std::move(bytes), self->timeout_,
                                             [weak, id, done = std::move(done)](std::optional<LocalReply> reply) {
                                                 // Frees the slot before the callback runs, so the
                                                 // owner already sees this exchange gone from the
                                                 // count.
                                                 if (auto relay = weak.lock()) relay->finished(id);
                                                 done(std::move(reply));
                                             });
        // Stored before start(), which can finish on the spot when binding fails. Stored
        // afterwards, the entry would go in after finished() had tried to erase it, and would hold
        // a slot for good.
        self->exchanges_[id] = ex;
        ex->start();
    });
}

void LoopbackRelay::finished(uint64_t id) { exchanges_.erase(id); }

}  // namespace mirola
