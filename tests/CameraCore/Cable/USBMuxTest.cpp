// The usbmuxd client against a fake daemon on a real Unix socket: packets,
// the listen link with its announcements and recovery, and tunnel dialling.
#include "CameraCore/Cable/USBMux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/Support/FakeUSBMux/FakeUSBMux.h"
#include "tests/Support/SocketHelpers.h"

using namespace mirola;
using mirola::testing::FakeUSBMux;
using namespace std::chrono_literals;

namespace {

using test::bytesOf;
using test::eventually;

// The process id keeps parallel test runs apart and the counter keeps sockets within one run
// apart. The path has to stay short, because a Unix socket address has room for only about a
// hundred bytes.
std::string tempSocketPath() {
    static int n = 0;
    return "/tmp/mirola-usbmux-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Uses a new decoder for each call, so no bytes or errors carry over from one case to the next.
USBMuxDecoder::Result decodeAll(const std::vector<uint8_t>& bytes) {
    USBMuxDecoder d;
    return d.append(bytes);
}

}  // namespace

TEST(USBMuxCodec, ConnectPacketCarriesThePortInNetworkOrderAndTheClientKeys) {
    // 8795 is 0x225B; with its two bytes swapped it is 0x5B22, which is 23330.
    EXPECT_EQ(USBMuxCodec::networkOrder(8795), 23330);
    auto p = USBMuxCodec::connect(7, 8795);
    ASSERT_GT(p.size(), 16u);
    // The header is four little-endian 32-bit numbers, and the length in the first one counts the
    // 16 header bytes as well as the property list.
    EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24), static_cast<int>(p.size()));
    EXPECT_EQ(p[4], 1);   // version
    EXPECT_EQ(p[8], 8);   // property list
    EXPECT_EQ(p[12], 2);  // tag

    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(p.data() + 16), static_cast<uint32_t>(p.size() - 16), &root);
    ASSERT_NE(root, nullptr);
    // The value starts at 0, so a key that yields no number shows up as 0 and fails the
    // comparison.
    auto uintAt = [&](const char* key) {
        uint64_t v = 0;
        plist_get_uint_val(plist_dict_get_item(root, key), &v);
        return v;
    };
    // libplist hands out an allocated copy of the string that the caller must free, so it is
    // copied into a std::string first.
    auto stringAt = [&](const char* key) {
        char* s = nullptr;
        plist_get_string_val(plist_dict_get_item(root, key), &s);
        std::string out = s ? s : "";
        free(s);
        return out;
    };
    EXPECT_EQ(stringAt("MessageType"), "Connect");
    EXPECT_EQ(uintAt("DeviceID"), 7u);
    EXPECT_EQ(uintAt("PortNumber"), 23330u);
    EXPECT_EQ(stringAt("ProgName"), "Mirola");
    EXPECT_EQ(stringAt("ClientVersionString"), "Mirola");
    EXPECT_EQ(uintAt("kLibUSBMuxVersion"), 3u);
    // Frees the whole tree, so it has to come after the last lookup through the two lambdas.
    plist_free(root);
}

TEST(USBMuxDecoder, RefusesHeadersOutsideTheProtocol) {
    // The first four cases carry this good body, so what gets refused is the header: its version,
    // its type, or a declared length that differs from the real one. 15 is less than the header
    // itself, and 1048577 is one more than 1024 * 1024.
    const std::string body = FakeUSBMux::resultXML(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"version 0", FakeUSBMux::packet(body, 0, 0)},
        {"type 1", FakeUSBMux::packet(body, 0, 1, 1)},
        {"length 15", FakeUSBMux::packet(body, 0, 1, 8, 15)},
        {"length 1048577", FakeUSBMux::packet(body, 0, 1, 8, 1048577)},
        {"body not a plist", FakeUSBMux::packet("hello")},
        {"array at the top", FakeUSBMux::packet("<plist version=\"1.0\"><array/></plist>")},
        {"no message type", FakeUSBMux::packet("<plist version=\"1.0\"><dict/></plist>")},
        {"result without number",
         FakeUSBMux::packet("<plist><dict><key>MessageType</key><string>Result</string></dict></plist>")},
        {"attached without id",
         FakeUSBMux::packet("<plist><dict><key>MessageType</key><string>Attached</string></dict></plist>")},
        {"detached with a text id",
         FakeUSBMux::packet("<plist><dict><key>MessageType</key><string>Detached</string>"
                            "<key>DeviceID</key><string>4</string></dict></plist>")},
    };
    for (const auto& c : cases) {
        auto r = decodeAll(c.bytes);
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->kind, USBMuxError::Kind::badPacket) << c.name;
        EXPECT_TRUE(r.messages.empty()) << c.name;
    }
    // 1048576 in total is still a packet: it only waits for its body.
    auto big = FakeUSBMux::packet(body, 0, 1, 8, 1048576);
    // No error and no wait for more input: the declared length is accepted although the bytes that
    // follow are far fewer.
    EXPECT_FALSE(decodeAll(big).error);
}

TEST(USBMuxDecoder, CutsTheSameMessagesHoweverTheBytesArrive) {
    std::vector<uint8_t> stream;
    for (const auto& p : {FakeUSBMux::packet(FakeUSBMux::resultXML(0)),
                          FakeUSBMux::packet(FakeUSBMux::attachedXML(5, "USB", "SER5")),
                          FakeUSBMux::packet(FakeUSBMux::detachedXML(5))}) {
        stream.insert(stream.end(), p.begin(), p.end());
    }
    auto whole = decodeAll(stream);
    ASSERT_FALSE(whole.error);
    ASSERT_EQ(whole.messages.size(), 3u);
    EXPECT_EQ(whole.messages[0], USBMuxMessage{USBMuxMessage::Result{0}});
    // The 4776 is the product id. It is not among the values given to attachedXML above, so the
    // fake supplies it.
    EXPECT_EQ(whole.messages[1], (USBMuxMessage{USBMuxMessage::Attached{{5, "USB", "SER5", 4776}}}));
    EXPECT_EQ(whole.messages[2], USBMuxMessage{USBMuxMessage::Detached{5}});

    for (size_t pieces : {size_t(2), size_t(3), size_t(7), stream.size()}) {
        USBMuxDecoder d;
        std::vector<USBMuxMessage> got;
        // Rounds up so that there are never more pieces than asked for. 100 bytes in 7 pieces
        // gives steps of 15: six full ones and a last one of 10. With as many pieces as bytes the
        // step is 1.
        const size_t step = (stream.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < stream.size(); at += step) {
            auto r = d.append(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
            ASSERT_FALSE(r.error);
            got.insert(got.end(), r.messages.begin(), r.messages.end());
        }
        EXPECT_EQ(got, whole.messages) << pieces << " pieces";
    }
}

TEST(USBMuxDecoder, ReadsDevicesWithTheirFallbacks) {
    // Builds a property list without the 16-byte header, since USBMuxDecoder::message takes only
    // the body of a packet.
    auto attached = [](const std::string& props) {
        return bytesOf("<plist><dict><key>MessageType</key><string>Attached</string><key>DeviceID</key>"
                       "<integer>9</integer><key>Properties</key><dict>" +
                       props + "</dict></dict></plist>");
    };
    // The serial number falls back to UDID, but only when SerialNumber is missing: with both
    // present "S" wins over "U". A missing connection type reads as empty and a missing product id
    // as unset, so even empty properties make a device.
    struct Case {
        std::string props;
        USBMuxDevice want;
    } cases[] = {
        {"<key>ConnectionType</key><string>USB</string><key>UDID</key><string>U1</string>", {9, "USB", "U1", {}}},
        {"<key>SerialNumber</key><string>S</string><key>UDID</key><string>U</string><key>ProductID</key>"
         "<integer>12</integer>",
         {9, "", "S", 12}},
        {"", {9, "", "", {}}},
    };
    for (const auto& c : cases) {
        auto m = USBMuxDecoder::message(attached(c.props));
        ASSERT_TRUE(m.value) << c.props;
        EXPECT_EQ(m.value->as<USBMuxMessage::Attached>()->device, c.want) << c.props;
    }

    // A device list keeps the entries that carry an id; any plist format reads.
    plist_t root = plist_new_dict();
    plist_t list = plist_new_array();
    plist_t good = plist_new_dict();
    // The dictionary takes over the new node, as the array and the root do with what is put into
    // them, so freeing the root later frees everything.
    plist_dict_set_item(good, "DeviceID", plist_new_uint(3));
    plist_array_append_item(list, good);
    // An entry without an id, which must be dropped without spoiling the rest of the list.
    plist_array_append_item(list, plist_new_dict());
    plist_dict_set_item(root, "DeviceList", list);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    // The binary form lives in a buffer of its own, so the root could be freed already; the bytes
    // are copied here before that buffer goes too.
    auto m = USBMuxDecoder::message(std::vector<uint8_t>(bin, bin + length));
    plist_to_bin_free(bin);
    ASSERT_TRUE(m.value);
    ASSERT_EQ(m.value->as<USBMuxMessage::DeviceList>()->devices.size(), 1u);
    EXPECT_EQ(m.value->as<USBMuxMessage::DeviceList>()->devices[0].id, 3);
}

namespace {

// A fake daemon, a client pointed at it, and a log of what the client announces: "+4" when phone 4
// appears, "-4" when it goes. The callbacks write the log from the client's side while the test
// thread reads it, so both take the mutex.
struct ClientFixture {
    ClientFixture() {
        // The mux and the queue are ready by now, because their member initialisers run before the
        // constructor's body. The short retry delay lets a broken link come back within a test's
        // wait.
        client = USBMuxClient::create(mux.path(), queue, /*retryDelay=*/0.02, /*connectTimeout=*/3);
        client->setOnAttached([this](const USBMuxDevice& d) {
            std::lock_guard lock(mutex);
            events.push_back("+" + std::to_string(d.id));
        });
        client->setOnDetached([this](int64_t id) {
            std::lock_guard lock(mutex);
            events.push_back("-" + std::to_string(id));
        });
    }
    // The log and its mutex are destroyed before the client and the queue. Stopping first and then
    // running an empty job on the queue waits out callbacks already under way, which would
    // otherwise touch members that are gone.
    ~ClientFixture() {
        client->stop();
        queue->sync([] {});
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }

    FakeUSBMux mux{tempSocketPath()};
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.usbmux");
    std::shared_ptr<USBMuxClient> client;
    std::mutex mutex;
    std::vector<std::string> events;
};

}  // namespace

TEST(USBMuxClient, AnnouncesUSBPhonesOnceAndRecoversFromABrokenLink) {
    ClientFixture f;
    ASSERT_TRUE(f.mux.ok());
    f.mux.attach(4, 1);  // attached before the client listens: announced on Listen
    f.client->start();
    f.client->start();  // a second start does nothing
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 1; }));
    // One Listen for two calls to start; a second link would have raised the count.
    EXPECT_EQ(f.mux.listenCount(), 1u);

    f.mux.attach(4, 1);               // the same id again: nothing
    f.mux.attach(8, 1, "Network");    // seen over the network: nothing
    f.mux.detach(12);                 // never announced: nothing
    // Phone 2 comes after the three events that must stay silent. Once it shows up in the log
    // those have been passed over, so the exact comparison below also proves their silence.
    f.mux.attach(2, 1);
    f.mux.detach(2);
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 3; }));
    EXPECT_EQ(f.seen(), (std::vector<std::string>{"+4", "+2", "-2"}));

    // A packet of version 0 breaks the link: every known phone is reported
    // gone, in ascending order, and the link comes back by itself.
    f.mux.attach(1, 1);
    // Phone 1 was attached after phone 4, so ascending order differs from the order of arrival and
    // the check below can tell them apart.
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 4; }));
    f.mux.sendToListeners(FakeUSBMux::packet(FakeUSBMux::resultXML(0), 0, 0));
    // Eight is the four events so far, two phones reported gone and the same two announced again.
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 8; }));
    const auto all = f.seen();
    // Only the two departures are checked in order; the order in which the phones are announced
    // again is left open.
    std::vector<std::string> tail(all.begin() + 4, all.end());
    // Reported gone (1, 4) in ascending order; then the relisten announces both again.
    EXPECT_EQ(tail[0], "-1");
    EXPECT_EQ(tail[1], "-4");
    EXPECT_EQ(f.mux.listenCount(), 2u);

    // The daemon going away is the same as a broken link.
    f.mux.dropListeners();
    // The third Listen adds four more events to the eight: two gone and two back.
    ASSERT_TRUE(eventually([&] { return f.mux.listenCount() == 3 && f.seen().size() == 12; }));
}

TEST(USBMuxClient, AListenThatIsRefusedIsTriedAgain) {
    ClientFixture f;
    f.mux.setListenResult(5);
    f.client->start();
    // Three attempts show that the client keeps trying, not just once more. The count may already
    // be higher, since retries go on while the test looks.
    ASSERT_TRUE(eventually([&] { return f.mux.listenCount() >= 3; }));
    f.mux.setListenResult(0);
    // It does not matter whether the next Listen gets through before or after this, because a
    // phone attached earlier is announced on Listen.
    f.mux.attach(6, 1);
    ASSERT_TRUE(eventually([&] { return !f.seen().empty(); }));
    EXPECT_EQ(f.seen().front(), "+6");
}

namespace {

// A folder of its own, so the daemon's socket can come and go in it.
struct SocketFolder {
    SocketFolder() {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/mirola-usbmuxd-XXXXXX";
        folder = ::mkdtemp(name);
    }
    ~SocketFolder() {
        std::error_code ec;
        // The overload with an error code does not throw for a failed removal, which matters
        // inside a destructor.
        std::filesystem::remove_all(folder, ec);
    }
    std::string socket() const { return folder + "/usbmuxd"; }
    std::string folder;
};

}  // namespace

TEST(USBMuxClient, ListensWhenTheDaemonsSocketAppears) {
    SocketFolder dir;
    auto queue = SerialQueue::create("test.usbmux.appear");
    // No retry within the test's life: only the socket appearing can bring the link.
    auto client = USBMuxClient::create(dir.socket(), queue, /*retryDelay=*/1e6, /*connectTimeout=*/3);
    std::atomic<int> attached{0};
    client->setOnAttached([&](const USBMuxDevice&) { ++attached; });
    client->start();
    // Running on the queue puts the question behind work that start has already queued there, and
    // keeps it from racing with the client.
    queue->sync([&] { EXPECT_FALSE(client->isListening()); });
    // Something else appearing in the folder changes nothing.
    std::ofstream(dir.folder + "/other").put('x');
    queue->sync([&] { EXPECT_FALSE(client->isListening()); });

    {
        // Made ready under another name and moved into place: only the watch
        // can find it (a daemon seen between its bind and its listen is
        // refused, and found again on the retry clock).
        FakeUSBMux mux(dir.folder + "/staging");
        ASSERT_TRUE(mux.ok());
        // A bound Unix socket survives a rename, and connecting through the new name reaches the
        // same listener.
        ASSERT_EQ(std::rename((dir.folder + "/staging").c_str(), dir.socket().c_str()), 0);
        mux.attach(5, 1);
        ASSERT_TRUE(eventually([&] { return attached.load() == 1; }));
        EXPECT_EQ(mux.listenCount(), 1u);
    }
    client->stop();
    // The callback refers to a local counter that is destroyed before the client, so queued work
    // has to finish here.
    queue->sync([] {});
}

TEST(USBMuxClient, ASocketThatRefusesIsTriedAgainOnTheClock) {
    SocketFolder dir;
    // A socket left behind by a daemon that is not listening (yet).
    const int daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, dir.socket().c_str());
    ASSERT_EQ(::bind(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto queue = SerialQueue::create("test.usbmux.refuse");
    auto client = USBMuxClient::create(dir.socket(), queue, /*retryDelay=*/0.02, /*connectTimeout=*/3);
    client->start();
    queue->sync([&] { EXPECT_FALSE(client->isListening()); });
    // The file does not change when the daemon starts listening on it, so
    // no folder watch can see this: only the retry finds it.
    ASSERT_EQ(::listen(daemon, 4), 0);
    // A listening socket becomes readable when a connection is waiting, so polling shows that the
    // client has dialled without accepting it.
    pollfd p{daemon, POLLIN, 0};
    EXPECT_TRUE(eventually([&] { return ::poll(&p, 1, 0) == 1; }));
    client->stop();
    queue->sync([] {});
    ::close(daemon);
}

TEST(USBMuxClient, StopForgetsPhonesWithoutReportingThem) {
    ClientFixture f;
    f.mux.attach(3, 1);
    f.client->start();
    ASSERT_TRUE(eventually([&] { return f.seen().size() == 1; }));
    f.client->stop();
    f.queue->sync([&] { EXPECT_TRUE(f.client->knownIDs().empty()); });
    // The daemon's side has to see the link close as well. After that the log still holds just the
    // one "+3", so stopping reported nothing.
    ASSERT_TRUE(eventually([&] { return f.mux.openListeners() == 0; }));
    EXPECT_EQ(f.seen().size(), 1u);
}

namespace {

using test::loopback;

// A phone's cable port: accepts one connection and echoes what it reads.
struct EchoPort {
    EchoPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system pick a free one, and getsockname reads back which it was. The
        // socket already listens before the thread starts, so the port can be dialled as soon as
        // the constructor returns.
        sockaddr_in a = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            int c = ::accept(fd, nullptr, nullptr);
            // Reached when the destructor shuts the socket down and no connection was ever made.
            if (c < 0) return;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0) ::send(c, buf, size_t(n), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~EchoPort() {
        ::shutdown(fd, SHUT_RDWR);
        // Shutting down the listener wakes a waiting accept but not a running echo loop, which
        // ends only when its peer closes. The tunnel therefore has to be closed before this point,
        // or the join keeps waiting. The descriptor is closed after the join, so the thread cannot
        // use a number that has been given away again.
        thread.join();
        ::close(fd);
    }
    int fd = -1;
    uint16_t port = 0;
    std::thread thread;
};

// Turns the callback-style connect into a blocking call. If no answer comes in time the result is
// a default connection, which the callers' checks on stream or error then catch.
USBMuxConnection dial(USBMuxClient& client, int64_t id, uint16_t port) {
    std::mutex m;
    std::optional<USBMuxConnection> out;
    client.connect(id, port, [&](USBMuxConnection c) {
        std::lock_guard lock(m);
        out = std::move(c);
    });
    eventually([&] {
        std::lock_guard lock(m);
        return out.has_value();
    });
    std::lock_guard lock(m);
    return out.value_or(USBMuxConnection{});
}

}  // namespace

TEST(USBMuxClient, DialsATunnelToThePhonesCablePort) {
    ClientFixture f;
    EchoPort phone;
    f.mux.attach(11, phone.port);
    f.mux.setNoiseBeforeConnectReply(true);  // an unrelated message first is skipped
    // The client was never started, so dialling does not depend on the listen link. The client
    // asks for 8795, while the fake knows phone 11 by the real port of the echo.
    auto c = dial(*f.client, 11, 8795);
    ASSERT_TRUE(c.stream) << (c.error ? int(c.error->kind) : -1);
    ASSERT_EQ(f.mux.dials().size(), 1u);
    EXPECT_EQ(f.mux.dials()[0].portNumber, 23330u);
    EXPECT_EQ(f.mux.dials()[0].tag, 2u);

    std::mutex m;
    std::string echoed;
    // The stream is set up on the client's queue, and the byte callback is in place before start,
    // so no early bytes are missed.
    f.queue->sync([&] {
        c.stream->setOnBytes([&](std::span<const uint8_t> b) {
            std::lock_guard lock(m);
            echoed.append(b.begin(), b.end());
        });
        c.stream->start();
        EXPECT_TRUE(c.stream->send(bytesOf("through the cable")));
    });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        // The echo may come back in several pieces, so they are gathered and compared as a whole.
        return echoed == "through the cable";
    }));
    // The byte callback refers to the locals above, so the stream is closed on its queue before
    // they go out of scope.
    f.queue->sync([&] { c.stream->close(); });
}

TEST(USBMuxClient, ReportsWhyADialFailed) {
    struct Case {
        const char* name;
        std::function<void(FakeUSBMux&)> setUp;
        bool daemonThere;
        USBMuxError want;
    } cases[] = {
        {"refused", [](FakeUSBMux& m) { m.setConnectResult(3); }, true, USBMuxError::refused(3)},
        {"unknown device", [](FakeUSBMux&) {}, true, USBMuxError::refused(3)},
        {"unanswered", [](FakeUSBMux& m) { m.setConnectMode(FakeUSBMux::ConnectMode::silent); }, true,
         USBMuxError::timedOut()},
        {"no daemon", [](FakeUSBMux&) {}, false, USBMuxError::noDaemon()},
    };
    for (const auto& c : cases) {
        FakeUSBMux mux(tempSocketPath());
        c.setUp(mux);
        // The case's name decides this: without the attach the fake does not know phone 1 and
        // answers 3, the same number as the plain refusal.
        if (std::string(c.name) != "unknown device") mux.attach(1, 1);
        auto queue = SerialQueue::create("test.usbmux.dial");
        // The daemon runs in each case; the one without a daemon is simply given a path where no
        // socket exists. The short connect timeout makes the unanswered dial fail quickly.
        auto client = USBMuxClient::create(c.daemonThere ? mux.path() : mux.path() + "-missing", queue, 0.02,
                                           /*connectTimeout=*/0.2);
        auto result = dial(*client, 1, 8795);
        EXPECT_FALSE(result.stream) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_EQ(*result.error, c.want) << c.name;
    }
}
