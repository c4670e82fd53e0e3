// Real sockets on 127.0.0.1 and ::1.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Net/Address.h"
#include "Platform/Net/TcpListener.h"
#include "Platform/Net/UdpSocket.h"

namespace mirola::net {
namespace {

using namespace std::chrono_literals;

// Binding port 0 on ::1 is the probe: it succeeds only where the host has IPv6 and its loopback
// address. Callers leave out their ::1 cases when it returns false.
bool hostHasIPv6Loopback() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v6(), ec);
    if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

// What the accept handler read from its socket, copied out so that the test thread can check it
// after the handler has returned and the socket is gone.
struct Accepted {
    std::string remote;
    std::string local;
    bool noDelay = false;
    bool onQueue = false;
};

// Connects from `from` and reports what the listener's accept handler saw.
Accepted connectAndSee(const std::string& from, uint16_t port, std::promise<Accepted>& seen) {
    // The context is never run: connect blocks by itself. The client stays open until this
    // function returns, so the connection still has its peer while the handler reads both
    // addresses.
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address(from), port});
    auto f = seen.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(TcpListener, DualStackAcceptsIPv4AndIPv6OnTheQueueWithNoDelay) {
    auto queue = SerialQueue::create("test.listener");
    // The handler is installed once, but a promise can be set only once, so each connection needs
    // its own. The handler reaches the current one through this pointer, which m guards because
    // the handler runs on the queue and the loop below on the test thread.
    std::promise<Accepted>* pending = nullptr;
    std::mutex m;
    auto opened = TcpListener::open(queue, {}, [&](asio::ip::tcp::socket s) {
        Accepted a;
        a.remote = remoteIP(s);
        a.local = localIP(s);
        asio::ip::tcp::no_delay nd;
        s.get_option(nd);
        a.noDelay = nd.value();
        a.onQueue = queue->isCurrent();
        std::lock_guard l(m);
        pending->set_value(a);
    });
    ASSERT_TRUE(opened.listener) << opened.error.message();
    auto listener = opened.listener;
    EXPECT_NE(listener->port(), 0);
    EXPECT_TRUE(listener->dualStack());

    // The one listener must serve both families; ::1 joins only where the host can do it.
    std::vector<std::string> senders = {"127.0.0.1"};
    if (hostHasIPv6Loopback()) senders.push_back("::1");
    for (const auto& from : senders) {
        std::promise<Accepted> seen;
        {
            std::lock_guard l(m);
            pending = &seen;
        }
        Accepted a = connectAndSee(from, listener->port(), seen);
        EXPECT_EQ(a.remote, from);  // an IPv4 peer shows without "::ffff:"
        EXPECT_EQ(a.local, from);
        EXPECT_TRUE(isLoopback(a.remote));
        EXPECT_TRUE(a.noDelay);
        EXPECT_TRUE(a.onQueue);
    }
    listener->close();
    // Waits behind what is already on the queue, so that no handler still uses pending and m,
    // captured by reference, when they go out of scope.
    queue->sync([] {});
}

TEST(TcpListener, PortsAreNotSharedButComeBackAtOnceAfterClose) {
    auto queue = SerialQueue::create("test.ports");
    auto first = TcpListener::open(queue, {}, [](asio::ip::tcp::socket) {});
    ASSERT_TRUE(first.listener);
    // With no port asked for, the system picks a free one. Reading it back gives the next two
    // opens a port that is surely taken.
    uint16_t port = first.listener->port();

    // Another listener on the same port is refused, on either family.
    auto second = TcpListener::open(queue, {.port = port}, [](asio::ip::tcp::socket) {});
    EXPECT_FALSE(second.listener);
    EXPECT_EQ(second.error, std::errc::address_in_use);
    EXPECT_EQ(second.failedStep, TcpListener::Step::bind);
    auto loop = TcpListener::open(queue, {.port = port, .loopbackOnly = true}, [](asio::ip::tcp::socket) {});
    EXPECT_FALSE(loop.listener);

    // A connection closed by the server side leaves TIME_WAIT on the port;
    // the rebuilt listener must still get it.
    {
        std::promise<void> accepted;
        std::shared_ptr<asio::ip::tcp::socket> held;
        auto third = TcpListener::open(queue, {}, [&](asio::ip::tcp::socket s) {
            // The side that closes first is the one that ends in TIME_WAIT. The client's own
            // close, at the end of this block, completes the sequence and leaves that state on the
            // listener's port.
            s.close();  // server closes first
            accepted.set_value();
        });
        ASSERT_TRUE(third.listener);
        // From here port means the third listener's, so the last open below asks for the port that
        // had the connection, not the first listener's.
        port = third.listener->port();
        first.listener->close();
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        client.connect({asio::ip::make_address("127.0.0.1"), port});
        ASSERT_EQ(accepted.get_future().wait_for(10s), std::future_status::ready);
        third.listener->close();
        queue->sync([] {});
    }
    auto again = TcpListener::open(queue, {.port = port}, [](asio::ip::tcp::socket) {});
    EXPECT_TRUE(again.listener) << again.error.message();
}

TEST(TcpListener, LoopbackOnlyAndNoAcceptAfterClose) {
    auto queue = SerialQueue::create("test.loop");
    // Atomic because the handler would count on the queue while the test thread reads.
    std::atomic<int> accepts{0};
    auto opened = TcpListener::open(queue, {.loopbackOnly = true}, [&](asio::ip::tcp::socket) { ++accepts; });
    ASSERT_TRUE(opened.listener);
    EXPECT_FALSE(opened.listener->dualStack());
    uint16_t port = opened.listener->port();

    asio::io_context io;
    asio::error_code ec;
    if (hostHasIPv6Loopback()) {
        asio::ip::tcp::socket v6(io);
        v6.connect({asio::ip::address_v6::loopback(), port}, ec);
        EXPECT_TRUE(ec) << "reached a 127.0.0.1-only listener over ::1";
    }
    opened.listener->close();
    queue->sync([] {});  // the socket is closed on the queue
    asio::ip::tcp::socket v4(io);
    v4.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
    // Gives an accept handler that might still be queued its chance to run, so that a count of 0
    // means none came.
    queue->sync([] {});
    EXPECT_EQ(accepts.load(), 0);
}

TEST(UdpSocket, ReceivesWithSenderAddressTruncationAndNoSharedPort) {
    auto opened =
        UdpSocket::open({.receiveBufferBytes = 1 << 20, .receiveBufferFallbackBytes = 1 << 18, .arrivalTimes = true});
    ASSERT_TRUE(opened.socket) << opened.error;
    auto& socket = *opened.socket;
    EXPECT_TRUE(socket.dualStack());
    EXPECT_NE(socket.port(), 0);

    // Shorter than the 11 bytes of "hello-world" sent below: a receive must fill the 8 bytes with
    // "hello-wo", report size 8 and set truncated.
    std::vector<uint8_t> buffer(8);
    // Nothing has been sent yet, so receive must return at once instead of waiting.
    EXPECT_EQ(socket.receive(buffer).status, UdpSocket::Status::wouldBlock);

    // A second socket may not bind the port: it would take a share of the
    // datagrams, and "port in use" must show as a bind failure.
    auto twin = UdpSocket::open({.port = socket.port()});
    EXPECT_FALSE(twin.socket);
    EXPECT_EQ(twin.failedStep, UdpSocket::Step::bind);
    EXPECT_EQ(twin.error, EADDRINUSE);

    struct Case {
        std::string from;
        std::string host;  // as the dual-stack socket reports it
        std::string ip;
    };
    std::vector<Case> cases = {{"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1"}};
    if (hostHasIPv6Loopback()) cases.push_back({"::1", "::1", "::1"});
    for (const auto& c : cases) {
        // The ::1 case opens its sender without loopbackOnly, as it has to send over IPv6.
        auto sender = UdpSocket::open({.loopbackOnly = c.from == "127.0.0.1"});
        ASSERT_TRUE(sender.socket);
        const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', '-', 'w', 'o', 'r', 'l', 'd'};
        // Read before the send, so it is a lower bound for the arrival stamp; the check below
        // allows 0.001 of slack. The upper bound is the same clock read after the receive.
        const double sent = UdpSocket::arrivalClock();
        ASSERT_EQ(sender.socket->sendTo(hello, c.from, socket.port()), 0);
        UdpSocket::Received r;
        // The loop relies on a fresh Received having the status wouldBlock; otherwise it would
        // never receive. With 1 ms between tries, 10000 tries give a datagram about ten seconds or
        // more to arrive.
        for (int i = 0; i < 10000 && r.status == UdpSocket::Status::wouldBlock; ++i) {
            r = socket.receive(buffer);
            if (r.status == UdpSocket::Status::wouldBlock) std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(r.status, UdpSocket::Status::datagram) << c.from;
        EXPECT_EQ(r.size, 8u);
        EXPECT_TRUE(r.truncated);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hello-wo");
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.ip(), c.ip);
        EXPECT_EQ(r.port, sender.socket->port());
        // Stamped by the kernel as it came in, on the clock arrivalClock reads.
        EXPECT_GE(r.arrival, sent - 0.001) << c.from;
        EXPECT_LE(r.arrival, UdpSocket::arrivalClock()) << c.from;
    }
    const uint8_t one[] = {1};
    // sendTo returns 0 for success, so a text that is no address must give something else.
    EXPECT_NE(socket.sendTo(one, "not an address", 9), 0);
}

TEST(UdpSocket, DrainedOnASerialQueueThroughAReadSource) {
    auto queue = SerialQueue::create("test.udp");
    auto opened = UdpSocket::open({.loopbackOnly = true});
    ASSERT_TRUE(opened.socket);
    std::shared_ptr<UdpSocket> socket = std::move(opened.socket);
    std::promise<void> all;
    // A plain int will do: only the handler touches it, and the handler runs on the serial queue.
    int received = 0;
    constexpr int count = 100;  // well within a default receive buffer
    std::vector<uint8_t> buffer(65536);
    auto source = FdSource::create(queue, socket->fd(), FdSource::Kind::read, [&] {
        // One wake-up may stand for several datagrams, so the handler reads until the socket has
        // none left rather than one for each call.
        for (;;) {
            auto r = socket->receive(buffer);
            if (r.status != UdpSocket::Status::datagram) break;
            EXPECT_EQ(r.arrival, 0);  // not asked for
            // The count equals 100 just once, which matters because setting a promise twice
            // throws.
            if (++received == count) all.set_value();
        }
    });
    ASSERT_TRUE(source);
    auto sender = UdpSocket::open({.loopbackOnly = true});
    ASSERT_TRUE(sender.socket);
    for (int i = 0; i < count; ++i) {
        const uint8_t byte[] = {static_cast<uint8_t>(i)};
        ASSERT_EQ(sender.socket->sendTo(byte, "127.0.0.1", socket->port()), 0);
    }
    EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
    source->cancel();
    // After the cancel, waits for a handler already on the queue, since it uses buffer, received
    // and all by reference.
    queue->sync([] {});
}

}  // namespace
}  // namespace mirola::net
