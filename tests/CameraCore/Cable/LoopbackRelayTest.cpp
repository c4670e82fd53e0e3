// The relay into the app's servers, against small real servers on 127.0.0.1:
// the heads it writes, how it reads replies, the port registry, the
// microphone datagrams and the cap on exchanges in flight.
#include "CameraCore/Cable/LoopbackRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/Support/SocketHelpers.h"

using namespace mirola;
using namespace std::chrono_literals;

namespace {

using test::bytesOf;
using test::eventually;
using test::loopback;

// A TCP server on 127.0.0.1 that reads one request per connection (head and
// Content-Length body), notes it and whether its source port was registered
// as the bridge's, then lets `answer` write to the socket.
class TinyServer {
public:
    using Answer = std::function<void(int fd)>;

    // The socket is bound and listening before the constructor returns, so a relay created right
    // afterwards can connect even if the accept thread has not run yet.
    TinyServer(BridgePorts& registry, Answer answer) : registry_(registry), answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port; getsockname below reads the choice back into
        // `a`, which is where `port` comes from.
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last, once the descriptor and the port are set. The loop has no stop flag: it
        // ends when accept4 fails, which the destructor brings about by shutting the listening
        // socket down.
        accept_ = std::thread([this] {
            for (;;) {
                sockaddr_in peer{};
                socklen_t plen = sizeof peer;
                int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                clients_.push_back(c);
                // Each connection gets its own thread because an answer may block for as long as
                // the peer stays connected. Served in turn, one silent exchange would hold up the
                // rest, and the cap test could never see them all arrive.
                threads_.emplace_back([this, c, p = ntohs(peer.sin_port)] { serve(c, p); });
            }
        });
    }
    // The order matters. Joining the accept thread first means no further client or thread can be
    // added. Shutting the clients down then wakes the threads blocked in read. The descriptors are
    // closed only after those threads have ended, so no thread can touch a number the system has
    // handed out again.
    ~TinyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        accept_.join();
        {
            // The lock is released before the joins below: serve takes the same mutex to note a
            // request, so joining while holding it could deadlock.
            std::lock_guard lock(mutex_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }

    // `registered` is sampled while the connection is still open, because the relay gives the port
    // up once the exchange is over and a later look would miss it.
    struct Seen {
        std::string request;
        uint16_t port = 0;
        bool registered = false;
    };
    // Returns a copy made under the lock, so a test can look through it while other connections
    // are still being noted.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    uint16_t port = 0;

private:
    // Reads until the head and its whole body are in, notes the request, then answers. A peer that
    // closes or fails before that leaves no entry and gets no answer.
    void serve(int c, uint16_t peerPort) {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t blank = in.find("\r\n\r\n");
            if (blank != std::string::npos) {
                size_t want = 0;
                auto at = in.find("Content-Length: ");
                // 16 is the length of "Content-Length: " with its blank. The match must lie before
                // the blank line, or the same words inside a body would be taken for the header.
                if (at != std::string::npos && at < blank) want = std::stoul(in.substr(at + 16));
                // The 4 counts the blank line's own bytes: with the head ending at 100 and a
                // length of 8, the request is complete at 112 bytes.
                if (in.size() >= blank + 4 + want) break;
            }
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, size_t(n));
        }
        {
            // Noted before the answer is sent, so a test that has received a reply finds the
            // request in seen(). The lock ends with this block because answer_ may block for a
            // long time.
            std::lock_guard lock(mutex_);
            seen_.push_back({in, peerPort, registry_.isBridge({"127.0.0.1", peerPort, Transport::tcp})});
        }
        answer_(c);
    }

    // Held by reference, so the registry has to outlive the server; the tests declare it first.
    BridgePorts& registry_;
    Answer answer_;
    int fd_ = -1;
    std::thread accept_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::vector<Seen> seen_;
};

// Shuts only the sending side, which the relay reads as the end of the stream. The descriptor
// itself stays open until the server's destructor closes it.
TinyServer::Answer sendThenClose(std::string reply) {
    return [reply](int fd) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    };
}

// After the reply it reads until the peer goes away, so the stream does not end by itself and the
// relay has to know from the length that the reply is complete.
TinyServer::Answer sendAndStayOpen(std::string reply) {
    return [reply](int fd) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        char b[16];
        while (::read(fd, b, sizeof b) > 0) {
        }
    };
}

// Takes the request and sends nothing. The thread returns when the relay drops the connection or
// the server's destructor shuts it down.
TinyServer::Answer silent() {
    return [](int fd) {
        char b[16];
        while (::read(fd, b, sizeof b) > 0) {
        }
    };
}

uint16_t freePort() { return test::freePort(SOCK_STREAM); }

// What one completion delivered, waited for from the test thread.
struct Outcome {
    // `done` is set under the same lock as the status and the body. Once wait() has seen it, the
    // test can read both without locking, as the relay calls a completion once.
    void set(std::optional<int> s, std::vector<uint8_t> b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
        done = true;
    }
    bool wait() {
        return eventually([this] {
            std::lock_guard lock(mutex);
            return done;
        });
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
    std::mutex mutex;
    bool done = false;
    std::optional<int> status;
    std::vector<uint8_t> body;
};

// The callback holds `out` by reference, so the outcome must stay alive until the relay has
// answered or has been destroyed.
void ask(LoopbackRelay& relay, Outcome& out, std::string method = "GET", std::string path = "/ping",
         std::optional<std::string> device = "PHONE-1") {
    relay.request(std::move(method), std::move(path), std::move(device),
                  [&out](std::optional<int> s, std::vector<uint8_t> b) { out.set(s, std::move(b)); });
}

}  // namespace

// The query does not count against a route, so "/ping?x=1&y=2" passes as "/ping", while the method
// must match in case and a trailing slash makes another path. Blanks, line breaks and bytes
// outside ASCII are refused because the path is written into a request line, where CR LF would
// start a header of its own.
TEST(USBBridgeRoutes, OpensOnlyTheSixRoutesWithTheirMethods) {
    struct Case {
        const char* method;
        const char* path;
        bool allowed;
    } cases[] = {
        {"GET", "/ping", true},          {"GET", "/ping?x=1&y=2", true}, {"GET", "/mount/next", true},
        {"GET", "/audio/delay?ms=40", true}, {"GET", "/audio/stats", true}, {"POST", "/mic/on", true},
        {"POST", "/mic/off", true},      {"GET", "/mic/on", false},      {"POST", "/mount/next", false},
        {"DELETE", "/ping", false},      {"get", "/ping", false},        {"GET", "/ping ", false},
        {"GET", "/pi ng", false},        {"GET", "/ping\r\nX: 1", false}, {"GET", "/ping\xC3\xA9", false},
        {"POST", "/pair", false},        {"GET", "/remote/state", false}, {"POST", "/mount/set", false},
        {"GET", "/ping/", false},        {"GET", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(USBBridgeRoutes::allows(c.method, c.path), c.allowed) << c.method << " " << c.path;
    }
}

// `atEnd` says whether the stream has ended. With a usable length the reply is complete as soon as
// that many bytes are in, and what follows is dropped: length 2 takes "ok" out of "okEXTRA". With
// no length, or a negative one, the body runs to the end of the stream. The 20-digit length does
// not fit in 64 bits and must not wrap round to a small one.
TEST(LocalExchangeParse, ReadsARepliesStatusAndBody) {
    struct Case {
        const char* name;
        std::string bytes;
        bool atEnd;
        std::optional<LocalReply> want;
    } cases[] = {
        {"length reached", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, LocalReply{200, bytesOf("ok")}},
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", false, std::nullopt},
        {"length not reached at the end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", true, std::nullopt},
        {"no length before the end", "HTTP/1.1 200 OK\r\n\r\nabc", false, std::nullopt},
        {"no length at the end", "HTTP/1.1 409 Conflict\r\n\r\nabc", true, LocalReply{409, bytesOf("abc")}},
        {"negative length at the end", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  -1 \r\n\r\nxy", true,
         LocalReply{200, bytesOf("xy")}},
        {"length in any case, blanks trimmed", "HTTP/1.1 413 Too Big\r\nCONTENT-length:\t0 \r\n\r\n", false,
         LocalReply{413, {}}},
        {"no head yet", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", true, std::nullopt},
        {"status not a number", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", true, std::nullopt},
        {"status line of one piece", "HTTP/1.1\r\n\r\n", true, std::nullopt},
        {"extra blanks in the status line", "HTTP/1.1   502   Bad\r\nContent-Length: 0\r\n\r\n", false,
         LocalReply{502, {}}},
        {"huge length waits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalExchangeParse::reply(bytesOf(c.bytes), c.atEnd), c.want) << c.name;
    }
}

TEST(LoopbackRelay, PostsAPictureFromARegisteredPortAndPassesTheStatusBack) {
    BridgePorts registry;
    TinyServer frames(registry, sendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    auto relay = LoopbackRelay::create({frames.port, freePort(), freePort()}, 3, registry);

    Outcome out;
    // The picture is 8 bytes, two markers of 2 bytes around the 4 letters, which is the
    // Content-Length expected below.
    USBFrame frame{7, "pu", "", "fair.ok", bytesOf("\xFF\xD8jpeg\xFF\xD9")};
    relay->postFrame(frame, "PHONE-1", [&out](std::optional<int> s) { out.set(s, {}); });
    ASSERT_TRUE(out.wait());
    EXPECT_EQ(out.status, 200);

    auto seen = frames.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Comparing the whole request pins the order and spelling of the headers as well. Of the
    // frame's own fields only the mount and the picture travel; the 7 and "fair.ok" appear
    // nowhere.
    EXPECT_EQ(seen[0].request,
              "POST /frame HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n"
              "X-Mirola-Cable: 1\r\nConnection: close\r\nX-Mirola-Device: PHONE-1\r\nX-Mount: pu\r\n\r\n"
              "\xFF\xD8jpeg\xFF\xD9");
    EXPECT_TRUE(seen[0].registered);
    // Once the exchange is over its port is no longer the bridge's.
    relay->queue()->sync([&] { EXPECT_EQ(relay->exchangesInFlight(), 0u); });
    // The sync above ran a block on the relay's queue, so this look comes after the work that was
    // queued ahead of it.
    EXPECT_FALSE(registry.contains(Transport::tcp, seen[0].port));

    // A phone id that could add to the head is left out; the picture still goes.
    Outcome second;
    // The id carries a line break followed by a header. Neither its own header nor the one hidden
    // in it may reach the server, yet the exchange must still complete.
    relay->postFrame(frame, "PHONE 1\r\nX-Mirola-Token: x", [&second](std::optional<int> s) { second.set(s, {}); });
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(frames.seen().at(1).request.find("X-Mirola-Device"), std::string::npos);
    EXPECT_EQ(frames.seen().at(1).request.find("X-Mirola-Token"), std::string::npos);
}

TEST(LoopbackRelay, RelaysARequestAndReadsEveryKindOfAnswer) {
    BridgePorts registry;
    struct Case {
        const char* name;
        TinyServer::Answer answer;
        std::optional<int> status;
        std::string body;
    } cases[] = {
        {"length given, server keeps the connection",
         sendAndStayOpen("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"), 200, "{}"},
        {"no length, server closes", sendThenClose("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}"), 200, "{\"ok\":true}"},
        {"server closes short of its length", sendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}"),
         std::nullopt, ""},
        {"server says nothing", silent(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TinyServer commands(registry, c.answer);
        // The short timeout is what ends the silent case. It also guards the first one: a relay
        // that waited for the server to close, instead of counting 2 bytes, would time out and
        // report no status.
        auto relay = LoopbackRelay::create({freePort(), freePort(), commands.port}, /*timeout=*/0.3, registry);
        Outcome out;
        ask(*relay, out, "GET", "/audio/delay?ms=40");
        ASSERT_TRUE(out.wait()) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        // A reply cut short yields an empty body, not the two bytes that did arrive.
        EXPECT_EQ(std::string(out.body.begin(), out.body.end()), c.body) << c.name;
        auto seen = commands.seen();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].request,
                  "GET /audio/delay?ms=40 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n"
                  "X-Mirola-Device: PHONE-1\r\n\r\n")
            << c.name;
        EXPECT_TRUE(seen[0].registered) << c.name;
    }

    // Nobody listening: no status, at once.
    auto relay = LoopbackRelay::create({freePort(), freePort(), freePort()}, 30, registry);
    Outcome out;
    ask(*relay, out);
    ASSERT_TRUE(out.wait());
    EXPECT_FALSE(out.status);
}

TEST(LoopbackRelay, CapsTheExchangesInFlight) {
    BridgePorts registry;
    TinyServer frames(registry, silent());
    // Long enough that no exchange times out during the test, so the ones in flight stay in flight
    // until the relay is reset.
    auto relay = LoopbackRelay::create({frames.port, freePort(), freePort()}, /*timeout=*/60, registry);
    std::vector<std::unique_ptr<Outcome>> waiting;
    // Each outcome sits behind its own pointer because it holds a mutex and cannot be moved, and
    // because the callbacks keep its address while the vector grows.
    for (size_t i = 0; i < LoopbackRelay::maxExchanges; ++i) {
        waiting.push_back(std::make_unique<Outcome>());
        relay->postFrame(USBFrame{}, "PHONE-1", [o = waiting.back().get()](std::optional<int> s) { o->set(s, {}); });
    }
    // Waiting until the server has read every request makes sure all the places are taken before
    // the extra picture is posted.
    ASSERT_TRUE(eventually([&] { return frames.seen().size() == LoopbackRelay::maxExchanges; }));
    Outcome over;
    relay->postFrame(USBFrame{}, "PHONE-1", [&over](std::optional<int> s) { over.set(s, {}); });
    ASSERT_TRUE(over.wait());
    EXPECT_FALSE(over.status);
    // Refusing the extra picture must not finish or push out an exchange that was already waiting.
    for (auto& o : waiting) EXPECT_FALSE(o->finished());
    // Reset while the outcomes still exist: `waiting` is declared after `relay`, so it would be
    // destroyed first, and the callbacks hold plain pointers into it.
    relay.reset();  // drops the exchanges without calling them
    for (auto& o : waiting) EXPECT_FALSE(o->finished());
}

TEST(LoopbackRelay, SendsMicrophoneDatagramsFromARegisteredPortWhileASessionLasts) {
    BridgePorts registry;
    int hub = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(hub, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(hub, reinterpret_cast<sockaddr*>(&a), &len);
    // Receiving gives up after 200 ms, so the last check, which expects no datagram, gets a
    // negative result instead of blocking for good.
    timeval tv{0, 200000};
    ::setsockopt(hub, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto relay = LoopbackRelay::create({freePort(), ntohs(a.sin_port), freePort()}, 3, registry);

    // Larger than a UDP datagram can be, so nothing is cut short and the size received is the size
    // sent.
    std::vector<uint8_t> buffer(70000);
    // `from` may be null when the sender's port does not matter.
    auto receive = [&](uint16_t* from) -> ssize_t {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        ssize_t n = ::recvfrom(hub, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (from) *from = ntohs(peer.sin_port);
        return n;
    };

    // Each datagram is filled with its own number, 1 to 4, so the first byte received tells which
    // call it came from.
    relay->sendMic(std::vector<uint8_t>(10, 1));  // no session: dropped
    relay->sessionStarted();
    relay->sendMic(std::vector<uint8_t>(LoopbackRelay::maxDatagramBytes + 1, 2));  // too big: dropped
    relay->sendMic(std::vector<uint8_t>(LoopbackRelay::maxDatagramBytes, 3));
    relay->queue()->sync([] {});  // sent by now, however busy the machine
    uint16_t from = 0;
    // Datagram 3 must be the first to arrive. Had either of the earlier two been sent, it would be
    // read here and the size would not match.
    ASSERT_EQ(receive(&from), static_cast<ssize_t>(LoopbackRelay::maxDatagramBytes));
    EXPECT_EQ(buffer[0], 3);
    // The registry keeps the transports apart: the same port number counts as the bridge's for UDP
    // but not for TCP.
    EXPECT_TRUE(registry.isBridge({"127.0.0.1", from, Transport::udp}));
    EXPECT_FALSE(registry.isBridge({"127.0.0.1", from, Transport::tcp}));

    relay->sessionEnded();
    relay->sendMic(std::vector<uint8_t>(10, 4));
    // Runs after the queued end of the session and the late datagram, so both have been dealt with
    // before the registry and the socket are checked.
    relay->queue()->sync([] {});
    EXPECT_FALSE(registry.contains(Transport::udp, from));
    EXPECT_LT(receive(nullptr), 0);  // nothing more arrived
    ::close(hub);
}
