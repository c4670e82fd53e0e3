/*
 * Drives a running Receiver over real loopback sockets and compares what comes back with whole
 * expected reply strings, counters and stored frames. The fixture starts a receiver on a free port
 * before each test, a Peer plays the sending phone, post() builds its request and replyText() the
 * answer it must get. The receiver works on its own queue, so a test reads the reply first and
 * then calls settle() before it looks at counters, frames or what a callback wrote. Pictures seen
 * by the fixture's tap collect in a list that the queue and the test thread share under a mutex.
 */
#include "CameraCore/Link/FrameReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/Support/QueueTeardown.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

// The fixture's gate knows this token as "phone-1" and no other. Both constants are dereferenced
// at once, so fromBytes has to accept 32 bytes.
const PairingToken kPaired = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0xA1));
const PairingToken kStranger = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0xB2));

// A phone's side of one connection: blocking socket, replies read by length.
class Peer {
public:
    explicit Peer(uint16_t port, BridgePorts* bridge = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Only so a broken build fails instead of hanging: a loaded machine
        // can take seconds over a large picture.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The zeroed port lets bind pick a free one on the cable path; getsockname then reads back
        // which it was, for the lease.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bridge) {
            // The cable bridge registers its socket's port before it connects.
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            lease_ = BridgePortLease(*bridge, Transport::tcp, ntohs(a.sin_port));
        }
        // The same struct now becomes the destination, so the port may be overwritten only after
        // the lease has read the local one from it.
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // This body runs before the members are destroyed, so lease_ still stands while the socket
    // closes.
    ~Peer() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // A large picture may go out in several parts, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return; without it SIGPIPE would end the
            // test process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // One whole reply (head and body), or empty when the connection ends first.
    std::string reply() {
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = buffer_.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the CR after the
                // digits. A head without the field fails the comparison with end and counts as
                // having no body.
                const size_t length = at < end ? std::stoul(buffer_.substr(at + 16)) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    std::string out = buffer_.substr(0, end + 4 + length);
                    // Bytes past this reply stay in buffer_, so two answers that arrive in one
                    // read still come out one by one.
                    buffer_.erase(0, out.size());
                    return out;
                }
            }
            if (!fill()) return {};
        }
    }
    // The receiver closed the connection (and sent nothing more).
    bool closedByReceiver() { return buffer_.empty() && !fill() && buffer_.empty(); }

private:
    bool fill() {
        char chunk[65536];
        // End of stream gives 0, an error or the 30-second timeout gives -1; both end the wait
        // with false.
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
    BridgePortLease lease_;
};

// extra must be whole header lines, each with its own CRLF, because the blank line follows
// directly. A null token leaves the token field out. The path starts at offset 5, after "POST ",
// which tests that replace 6 characters there count on.
std::string post(std::string_view body, std::string extra = "", const PairingToken* token = &kPaired) {
    std::string h = "POST /frame HTTP/1.1\r\nHost: mac\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
    if (token) h += "X-Mirola-Token: " + token->hex() + "\r\n";
    return h + extra + "\r\n" + std::string(body);
}

// Replies are compared as one string, so the order of the fields is part of the check: extra
// stands between Content-Length and Connection.
std::string replyText(int status, std::string_view reason, std::string_view body, bool keepAlive = false,
                      std::string_view type = "text/plain", std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
           "Connection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + std::string(body);
}

std::string text(const ReceivedFrame& f) { return {f.body->begin(), f.body->end()}; }

class FrameReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { start(ReceiverLimits::standard()); }
    void TearDown() override { drop(); }

    // Tests that want other limits or a fixed port call this again after SetUp, and drop() then
    // retires the receiver already running. Port 0 asks the system for a free one.
    void start(ReceiverLimits limits, uint16_t port = 0) {
        drop();
        // The lookup turns a token into the device name that later appears as frame->device;
        // nullopt marks an unpaired sender.
        SenderGate gate{true, [](const PairingToken& t) -> std::optional<std::string> {
                            if (t == kPaired) return "phone-1";
                            return std::nullopt;
                        }};
        gate.bridge = &bridge;
        receiver = Receiver::create(port, limits, true, gate);
        // Runs on the receiver's queue, hence the lock. It is set before start() so that no
        // picture can arrive ahead of it.
        receiver->setFrameTap([this](const ReceivedFrame& f) {
            std::lock_guard g(mutex);
            tapped.push_back(f);
        });
        receiver->start();
        settle();
    }
    // Everything the receiver was handed so far has been handled: a reply is
    // sent before its picture is stored, but in the same turn of the queue.
    void settle() { receiver->queue()->sync([] {}); }
    // The receiver and its queue go here, on the test thread, never inside
    // the moment a closing connection holds the receiver on its queue.
    void drop() {
        // Empty on the first start(), which comes here before there is a receiver.
        if (!receiver) return;
        receiver->stop();
        EXPECT_TRUE(test::dropWithItsQueue(receiver));
    }
    uint16_t port() { return receiver->boundPort().value_or(0); }

    std::vector<std::string> tappedTexts() {
        std::lock_guard g(mutex);
        std::vector<std::string> out;
        for (const auto& f : tapped) out.push_back(text(f));
        return out;
    }

    // Declared before receiver and so destroyed after it, because the gate holds a pointer to it.
    BridgePorts bridge;
    std::mutex mutex;
    std::vector<ReceivedFrame> tapped;
    // Goes first: until it has stopped, its queue may still tap a picture.
    std::shared_ptr<Receiver> receiver;
};

TEST_F(FrameReceiverTest, PictureIsAnsweredTappedStoredAndSignalled) {
    // The callbacks append to this without a lock. settle() returns once the queue has finished
    // its earlier work, and that is what lets the test thread read it afterwards.
    std::vector<std::string> order;
    receiver->setReplyHeaders([&](const std::string& device) {
        order.push_back("headers");
        return ReplyHeaders{{"X-Mirola-Device-Echo", device}};
    });
    receiver->setFrameTap([&](const ReceivedFrame&) { order.push_back("tap"); });
    receiver->setOnFrameAvailable([&] { order.push_back("available"); });

    Peer phone(port());
    phone.send(post("\xFF\xD8 jpeg bytes \xFF\xD9", "X-Mount: pu\r\nX-Thermal: fair\r\nX-Mirola-Seq: 42\r\n"));
    EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok", false, "text/plain", "X-Mirola-Device-Echo: phone-1\r\n"));
    EXPECT_TRUE(phone.closedByReceiver());
    settle();

    EXPECT_EQ(order, (std::vector<std::string>{"headers", "tap", "available"}));
    auto frame = receiver->takeLatestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(text(*frame), "\xFF\xD8 jpeg bytes \xFF\xD9");
    EXPECT_EQ(frame->device, "phone-1");
    EXPECT_EQ(frame->mount, "pu");
    EXPECT_EQ(frame->sequence, 42u);
    EXPECT_EQ(frame->contentType, "image/jpeg");
    const auto c = receiver->snapshot();
    EXPECT_EQ(c.frames, 1);
    // 2 marker bytes, 12 for " jpeg bytes " with its spaces and 2 closing bytes make 16.
    EXPECT_EQ(c.latestBytes, 16);
    EXPECT_EQ(c.thermal, "fair");
    EXPECT_EQ(c.listenerStarts, 1);
    EXPECT_EQ(receiver->seatedDevices(), std::vector<std::string>{"phone-1"});
    EXPECT_TRUE(receiver->isStreaming());
}

TEST_F(FrameReceiverTest, TheBodyIsSharedNotCopied) {
    // A bare address for comparison; it holds no share in the body.
    const void* tappedBody = nullptr;
    receiver->setFrameTap([&](const ReceivedFrame& f) { tappedBody = f.body.get(); });
    Peer phone(port());
    phone.send(post(std::string(300000, 'j')));
    phone.reply();
    settle();
    auto frame = receiver->takeLatestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 300000u);
    EXPECT_EQ(frame->body.get(), tappedBody);
}

// Pictures of a stream differ a little in size; their bodies come back to the
// receiver once taken and are filled again, whole, for the next ones.
TEST_F(FrameReceiverTest, SteadyPicturesReuseTheirBodies) {
    // The fixture's tap would keep every frame in tapped, and with it a share of the body, so none
    // could come back for reuse.
    receiver->setFrameTap(nullptr);
    Peer phone(port());
    // The sizes shrink, grow and fall to 120 right after 310000, so a reused body that kept its
    // old length or tail would show as a wrong picture.
    const size_t sizes[] = {300000, 280000, 310000, 120, 300000, 295000, 305000, 290000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string body(sizes[i], '\0');
        // The pattern moves on by 13 with each picture: byte 0 is 0 in the first and 13 in the
        // second. Leftovers of an earlier picture therefore do not match, even at the same size.
        for (size_t k = 0; k < body.size(); ++k) body[k] = char((k * 7 + i * 13) & 0xFF);
        phone.send(post(body, "X-Mirola-Keep-Alive: 1\r\n"));
        EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok", true)) << i;
        settle();
        // Released at the end of the round; holding on to it would keep its body from the next
        // pictures.
        auto frame = receiver->takeLatestFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_TRUE(text(*frame) == body) << "picture " << i << " of " << sizes[i] << " bytes";
    }
    EXPECT_LE(receiver->bodies().madeCount(), 2u);
}

TEST_F(FrameReceiverTest, RefusedRequests) {
    // Has no blank line and runs past the head limit. Its row cuts it to exactly 16384 bytes, the
    // length at which the receiver stops waiting for more.
    const std::string bigHead = "POST /frame HTTP/1.1\r\nX-Pad: " + std::string(16384, 'p');
    struct Case {
        std::string name;
        std::string request;
        std::string reply;
        int64_t ReceiverCounters::*counter;  // the one that must grow by one, if any
    };
    // The rows also fix the order of the checks: a stranger declaring 9000000 bytes gets 401,
    // although that is above the size limit, while a paired phone declaring 8388609 gets 413.
    // Claiming the cable does not help a loopback connection whose port is not leased. An empty
    // picture is answered "ok", yet closes the connection despite keep-alive and counts as no
    // frame.
    const Case cases[] = {
        {"malformed head", "POST /frame  HTTP/1.1\r\n\r\n", replyText(400, "Bad Request", ""),
         &ReceiverCounters::rejectedMalformed},
        {"head too large", bigHead.substr(0, 16384), replyText(431, "Request Header Fields Too Large", ""),
         &ReceiverCounters::rejectedMalformed},
        {"no length", "POST /frame HTTP/1.1\r\nX-Mirola-Token: " + kPaired.hex() + "\r\n\r\n",
         replyText(411, "Length Required", ""), &ReceiverCounters::rejectedMalformed},
        {"chunked", post("abc", "Transfer-Encoding: chunked\r\n"), replyText(411, "Length Required", ""),
         &ReceiverCounters::rejectedMalformed},
        {"one byte too large",
         "POST /frame HTTP/1.1\r\nContent-Length: 8388609\r\nX-Mirola-Token: " + kPaired.hex() + "\r\n\r\n",
         replyText(413, "Content Too Large", ""), &ReceiverCounters::rejectedOversize},
        {"unknown path", post("abc").replace(5, 6, "/Frame"), replyText(404, "Not Found", ""), nullptr},
        {"lower-case method", "post" + post("abc").substr(4), replyText(404, "Not Found", ""), nullptr},
        {"stats without a provider", "GET /stats HTTP/1.1\r\nX-Mirola-Token: " + kPaired.hex() + "\r\n\r\n",
         replyText(200, "OK", "{}", false, "application/json"), nullptr},
        {"empty picture even when kept alive", post("", "X-Mirola-Keep-Alive: 1\r\n"), replyText(200, "OK", "ok"),
         nullptr},
        {"stranger's picture is drained", post(std::string(1000, 'x'), "", &kStranger),
         replyText(401, "Unauthorized", ""), &ReceiverCounters::rejectedUnpaired},
        {"no token, kept alive", post("abc", "X-Mirola-Keep-Alive: 1\r\n", nullptr),
         replyText(401, "Unauthorized", ""), &ReceiverCounters::rejectedUnpaired},
        {"loopback claiming the cable", post("abc", "X-Mirola-Cable: 1\r\nX-Mirola-Device: phone-9\r\n", nullptr),
         replyText(401, "Unauthorized", ""), &ReceiverCounters::rejectedUnpaired},
        {"stranger declaring too much", "POST /frame HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n",
         replyText(401, "Unauthorized", ""), &ReceiverCounters::rejectedUnpaired},
        {"stranger asking for stats", "GET /stats HTTP/1.1\r\n\r\n", replyText(401, "Unauthorized", ""),
         &ReceiverCounters::rejectedUnpaired},
    };
    for (const auto& c : cases) {
        const ReceiverCounters before = receiver->snapshot();
        Peer peer(port());
        peer.send(c.request);
        EXPECT_EQ(peer.reply(), c.reply) << c.name;
        EXPECT_TRUE(peer.closedByReceiver()) << c.name;
        settle();
        // The whole struct is compared, so a refusal that moved a second counter as well would
        // fail its row.
        ReceiverCounters expected = before;
        if (c.counter) ++(expected.*c.counter);
        EXPECT_EQ(receiver->snapshot(), expected) << c.name;
    }
    EXPECT_FALSE(receiver->takeLatestFrame());
    EXPECT_TRUE(tappedTexts().empty());
}

TEST_F(FrameReceiverTest, LargestPictureAndQueryAreAccepted) {
    // Made before connecting: on a loaded machine making 8 MB can take
    // longer than the idle rule gives a silent connection.
    std::string request = post(std::string(8388608, 'm'));
    // Adds a query to the path. The declared length covers the body alone and stays right.
    request.replace(5, 6, "/frame?cam=2");
    Peer phone(port());
    phone.send(request);
    EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok"));
    settle();
    // This is the limit itself; RefusedRequests shows one byte more being turned away.
    EXPECT_EQ(receiver->snapshot().latestBytes, 8388608);
}

TEST_F(FrameReceiverTest, HeadTrickledByteByByte) {
    Peer phone(port());
    const std::string request = post("trickled");
    for (char c : request) phone.send(std::string_view(&c, 1));
    EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok"));
    settle();
    EXPECT_EQ(tappedTexts(), std::vector<std::string>{"trickled"});
}

TEST_F(FrameReceiverTest, TwoPicturesInOneWrite) {
    for (bool keepAlive : {true, false}) {
        tapped.clear();
        Peer phone(port());
        // With keep-alive the receiver has to carry on with the second request from bytes it may
        // already hold. Without it the connection ends after the first answer, and "two" is
        // neither answered nor stored.
        phone.send(post("one", keepAlive ? "X-Mirola-Keep-Alive: 1\r\n" : "") + post("two"));
        if (keepAlive) {
            EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok", true));
            EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok"));
        } else {
            EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok"));
        }
        EXPECT_TRUE(phone.closedByReceiver());
        settle();
        EXPECT_EQ(tappedTexts(), keepAlive ? (std::vector<std::string>{"one", "two"}) : std::vector<std::string>{"one"});
    }
}

TEST_F(FrameReceiverTest, PeerGoneInsideABody) {
    {
        // The 300 bytes take in the head and the start of the 1000-byte body. The inner block then
        // closes the socket, which leaves the receiver in the middle of a picture.
        Peer phone(port());
        phone.send(post(std::string(1000, 'x')).substr(0, 300));
    }
    // The close is seen once the queue has read it.
    EXPECT_TRUE(test::waitFor([&] { return receiver->snapshot().truncatedBodies == 1; }, 30));
    EXPECT_TRUE(tappedTexts().empty());
}

TEST_F(FrameReceiverTest, IdleConnectionsAreClosed) {
    // Long enough that a loaded machine's stall between connecting and
    // sending cannot make the kept connection idle.
    ReceiverLimits limits;
    limits.idleSeconds = 2.0;
    start(limits);
    Peer stalled(port());
    stalled.send("POST /frame HTTP/1.1\r\nContent-");
    Peer kept(port());
    kept.send(post("pic", "X-Mirola-Keep-Alive: 1\r\n"));
    EXPECT_EQ(kept.reply(), replyText(200, "OK", "ok", true));
    // Both closes come from the idle rule; only the stalled head counts.
    EXPECT_TRUE(stalled.closedByReceiver());
    // Blocks until the receiver closes, so the test needs no sleep to sit out the idle time.
    EXPECT_TRUE(kept.closedByReceiver());
    settle();
    EXPECT_EQ(receiver->snapshot().idleDrops, 1);
    EXPECT_EQ(tappedTexts(), std::vector<std::string>{"pic"});
}

// A byte now and then keeps the idle rule quiet; the head deadline still
// ends the connection, and a picture on a fresh connection is unharmed.
TEST_F(FrameReceiverTest, ATrickledHeadMeetsItsDeadline) {
    ReceiverLimits limits;
    // A byte every 50 ms stays well inside 0.5 s of silence, and sending some 4000 bytes that way
    // would take about 200 s, so the 1 s head deadline is the one that is met.
    limits.idleSeconds = 0.5;
    limits.headSeconds = 1.0;
    start(limits);
    Peer slow(port());
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string request = "POST /frame HTTP/1.1\r\nX-Pad: " + std::string(4000, 'a');
        for (char c : request) {
            if (stop) break;
            slow.send(std::string_view(&c, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Kept in a variable so that the thread is stopped and joined before the checks: it sends
    // through slow and has to be finished before slow is read or destroyed.
    const bool dropped = test::waitFor([&] { return receiver->snapshot().idleDrops == 1; }, 60);
    stop = true;
    trickle.join();
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(slow.closedByReceiver());
    Peer phone(port());
    phone.send(post("after"));
    EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok"));
}

TEST_F(FrameReceiverTest, CableBridgeNamesTheDevice) {
    // Passing bridge leases this socket's port, which is what lets the request in without a token.
    // The same fields from an unleased port get 401 in RefusedRequests.
    Peer cable(port(), &bridge);
    cable.send(post("relayed", "X-Mirola-Cable: 1\r\nX-Mirola-Device: phone-7\r\n", nullptr));
    EXPECT_EQ(cable.reply(), replyText(200, "OK", "ok"));
    settle();
    auto frame = receiver->takeLatestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->device, "phone-7");
    EXPECT_EQ(receiver->seatedDevices(), std::vector<std::string>{"phone-7"});
}

TEST_F(FrameReceiverTest, TheQuietestConnectionMakesRoom) {
    // Held by pointer so that a growing vector does not copy a Peer, whose destructor closes the
    // descriptor.
    std::vector<std::unique_ptr<Peer>> idle;
    for (size_t i = 0; i < Receiver::maxConnections; ++i) {
        idle.push_back(std::make_unique<Peer>(port()));
        settle();
    }
    for (size_t i = 1; i < idle.size(); ++i) idle[i]->send("P");  // all but the first show some life
    settle();
    // One connection over the limit. idle[0] has sent nothing since it connected, so it is the one
    // given up.
    Peer late(port());
    EXPECT_TRUE(idle[0]->closedByReceiver());
    late.send(post("late"));
    EXPECT_EQ(late.reply(), replyText(200, "OK", "ok"));
    settle();
    EXPECT_EQ(tappedTexts(), std::vector<std::string>{"late"});
}

TEST_F(FrameReceiverTest, ListenerIsRebuiltWhenThePortFrees) {
    // Hold a port so the receiver's first listener cannot be made.
    const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off this socket holds the port for IPv4 as well as IPv6.
    const int off = 0;
    ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t busy = ntohs(a.sin6_port);

    start(ReceiverLimits::standard(), busy);
    EXPECT_FALSE(receiver->boundPort());
    // A failed attempt counts as a start too: 1 here, 2 after the retry, 3 after the stop and
    // start below.
    EXPECT_EQ(receiver->snapshot().listenerStarts, 1);
    ::close(blocker);
    // The first retry comes 0.5 s later.
    EXPECT_TRUE(test::waitFor([&] { return receiver->boundPort().has_value(); }, 30));
    EXPECT_EQ(receiver->boundPort(), busy);
    EXPECT_EQ(receiver->snapshot().listenerStarts, 2);

    Peer phone(busy);
    phone.send(post("after"));
    EXPECT_EQ(phone.reply(), replyText(200, "OK", "ok"));

    // Stop and start: listening again at once, counters go on.
    receiver->stop();
    settle();
    EXPECT_FALSE(receiver->boundPort());
    receiver->start();
    settle();
    EXPECT_EQ(receiver->boundPort(), busy);
    const auto c = receiver->snapshot();
    EXPECT_EQ(c.listenerStarts, 3);
    EXPECT_EQ(c.frames, 1);
}

}  // namespace
}  // namespace mirola
