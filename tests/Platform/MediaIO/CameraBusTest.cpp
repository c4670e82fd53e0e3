/*
 * Drives the camera bus end to end inside the test process, with a test provider's cameras behind
 * a BusServer and clients on the other ends of socket pairs. Property reads and stream starts are
 * answered directly, while changes, frames and disconnects arrive later from other queues, so the
 * tests poll for those with waitFor. Some tests hold a bare socket instead of a BusClient, to play
 * a silent, slow or malformed peer. A server has to be ended through end before its test returns;
 * Rig's destructor does this for the tests that use it.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/BusWire.h"
#include "Platform/MediaIO/CameraBus.h"
#include "Platform/MediaIO/LocalStreamClient.h"
#include "Platform/MediaIO/PacketSocket.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Platform/Pixels/PixelBufferPool.h"
#include "tests/Support/QueueTeardown.h"
#include "tests/Support/WaitFor.h"
#include "tools/CameraBusTest/TestCameraProvider.h"

namespace mirola::mediaio {
namespace {

using testkit::TestCameraProvider;
using test::waitFor;

constexpr const char* appID = "ex.mirola.mac";

std::string selfExe() { return process::programOf(::getpid())->path.string(); }

// Stops a server and lets it and its queue go here, on the test thread, once
// every connection has been dropped (each locks the server for it on the
// server's queue).
void end(std::shared_ptr<BusServer>& server) {
    server->stop();
    EXPECT_TRUE(waitFor([&] { return server->connectionCount() == 0; }, 30));
    EXPECT_TRUE(test::dropWithItsQueue(server));
}

// One provider with two cameras, a server and a first client. A test that needs its own server
// options builds these parts by hand instead and calls end itself.
struct Rig {
    explicit Rig(bool trustUs = true) {
        // The false leaves Cam B without a sink: the listing test finds one stream on it and two
        // on Cam A.
        cams = TestCameraProvider::make({{"Cam A", "UID-A"}, {"Cam B", "UID-B", false}}, work, appID, false);
        BusServerOptions options;
        const std::string me = selfExe();
        // Stands in for the check of who signed the client's program. Only this test's own
        // executable gets an app ID, and only when trustUs is set; for nullopt the server refuses
        // to start a sink with notAuthorized.
        options.signer = [trustUs, me](const ClientIdentity& id) -> std::optional<std::string> {
            if (trustUs && id.executable == me) return std::string(appID);
            return std::nullopt;
        };
        bus = CameraBus::inProcess(cams->provider(), options);
    }
    // Runs before the members are destroyed, so the provider and its queue are still there while
    // the connections drain.
    ~Rig() { end(bus.server); }
    // Gives one end of a fresh socket pair to the server and the other to a new client.
    // SOCK_SEQPACKET keeps packet boundaries, so one receive yields one message.
    std::shared_ptr<BusClient> secondClient() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        bus.server->serve(pair[0]);
        return BusClient::adopt(pair[1]);
    }
    // A reply that holds no list, such as an error, makes std::get throw, which fails the calling
    // test.
    std::vector<uint32_t> devices(BusClient& c) {
        auto r = c.getProperty(systemObject, {selector::devices});
        return std::get<std::vector<uint32_t>>(r.value);
    }
    // The tests rely on the order of this list: the source is at index 0 and the sink, where there
    // is one, at index 1.
    std::vector<uint32_t> streams(BusClient& c, uint32_t device) {
        return std::get<std::vector<uint32_t>>(c.getProperty(device, {selector::streams}).value);
    }

    std::shared_ptr<SerialQueue> work = SerialQueue::create("test.work");
    std::shared_ptr<TestCameraProvider> cams;
    CameraBus::InProcess bus;
};

// An error becomes its number in angle brackets, so a failed comparison prints the status instead
// of throwing.
std::string text(const Result<PropertyValue>& r) { return r.ok() ? std::get<std::string>(r.value) : "<" + std::to_string(r.status) + ">"; }

// Every byte gets the same value, so reading the first one is enough to tell which frame arrived.
PixelBufferRef filled(uint8_t value) {
    auto b = PixelBuffer::make(PixelFormat::bgra, 64, 32);
    std::fill(b->data(), b->data() + b->byteCount(), value);
    return b;
}

// A descriptor sent over a socket may get another number on arrival, but it still refers to the
// same file, and so to the same inode.
ino_t inodeOf(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
}

TEST(CameraBus, ListsDevicesStreamsAndLiveProperties) {
    Rig rig;
    auto& c = *rig.bus.client;
    const auto ids = rig.devices(c);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(text(c.getProperty(ids[0], {selector::name})), "Cam A");
    EXPECT_EQ(text(c.getProperty(ids[1], {selector::uid})), "UID-B");

    const auto a = rig.streams(c, ids[0]);
    ASSERT_EQ(a.size(), 2u);
    // A direction of 0 marks the source and 1 the sink.
    EXPECT_EQ(std::get<int64_t>(c.getProperty(a[0], {selector::direction}).value), 0);
    EXPECT_EQ(std::get<int64_t>(c.getProperty(a[1], {selector::direction}).value), 1);
    EXPECT_EQ(rig.streams(c, ids[1]).size(), 1u);

    // The state is asked for at each read, not cached.
    const PropertyAddress state{TestCameraProvider::stateSelector};
    EXPECT_TRUE(c.hasProperty(ids[0], state));
    rig.cams->setState(0, "v=1;b=0;w=2;s=1;h=9");
    EXPECT_EQ(text(c.getProperty(ids[0], state)), "v=1;b=0;w=2;s=1;h=9");

    EXPECT_FALSE(c.hasProperty(ids[0], {code4("none")}));
    // An object that exists but lacks the property gives unknownProperty; an ID that belongs to no
    // object gives badObject.
    EXPECT_EQ(c.getProperty(ids[0], {code4("none")}).status, status::unknownProperty);
    EXPECT_EQ(c.getProperty(4242, {selector::name}).status, status::badObject);
    EXPECT_EQ(std::get<int64_t>(c.getProperty(ids[0], {selector::runningSomewhere}).value), 0);
}

TEST(CameraBus, ListenersHearChangedPropertiesAndDevicesThatComeBackWithNewIDs) {
    Rig rig;
    auto& c = *rig.bus.client;
    auto ids = rig.devices(c);
    // Jobs on this queue run only inside runUntilIdle, on the test thread, so the counters and the
    // vector below need no locking.
    auto main = ManualQueue::create();
    int stateCalls = 0;
    int listCalls = 0;
    ASSERT_TRUE(c.addPropertyListener(ids[0], {TestCameraProvider::stateSelector}, main, [&] { ++stateCalls; }).ok());
    ASSERT_TRUE(c.addPropertyListener(systemObject, {selector::devices}, main, [&] { ++listCalls; }).ok());
    // The new value comes with the change; a change sent without one gives none.
    std::vector<PropertyValue> carried;
    ASSERT_TRUE(c.addPropertyValueListener(ids[0], {TestCameraProvider::stateSelector}, main,
                                           [&](const PropertyValue& v) { carried.push_back(v); })
                    .ok());
    ASSERT_TRUE(c.addPropertyValueListener(systemObject, {selector::devices}, main,
                                           [&](const PropertyValue& v) { carried.push_back(v); })
                    .ok());

    rig.cams->setState(0, "v=1;b=0;w=1;s=0;h=1");
    // Both listeners of the queue are called in one job.
    ASSERT_TRUE(waitFor([&] { return main->pendingCount() > 0; }));
    main->runUntilIdle();
    EXPECT_EQ(stateCalls, 1);
    // One value so far: the state's own listener got it, and the listener on the device list was
    // not called.
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(std::get<std::string>(carried[0]), "v=1;b=0;w=1;s=0;h=1");

    auto device = rig.cams->device(1);
    ASSERT_EQ(rig.cams->provider()->removeDevice(device), status::ok);
    ASSERT_TRUE(waitFor([&] { return main->pendingCount() > 0; }));
    main->runUntilIdle();
    EXPECT_EQ(listCalls, 1);
    ASSERT_EQ(carried.size(), 2u);
    // The changed device list was announced without its value, so the listener gets monostate and
    // has to read the property itself.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(carried[1]));
    EXPECT_EQ(rig.devices(c).size(), 1u);
    // The removed device's ID is dead at once; it does not lead to the camera that moved up in the
    // list.
    EXPECT_EQ(c.getProperty(ids[1], {selector::name}).status, status::badObject);

    // The same device added again is a new object to clients.
    auto again = Device::make("Cam B", "UID-B", std::weak_ptr<DeviceSource>());
    ASSERT_EQ(rig.cams->provider()->addDevice(again), status::ok);
    auto now = rig.devices(c);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], ids[0]);
    // Clients that kept the old ID must look the camera up again by its UID, which has stayed the
    // same, while Cam A keeps its ID throughout.
    EXPECT_NE(now[1], ids[1]);
}

TEST(CameraBus, DefaultCameraTakesOnlyListedDevices) {
    Rig rig;
    auto& c = *rig.bus.client;
    const auto ids = rig.devices(c);
    const PropertyAddress dflt{selector::defaultDevice};
    // Zero means that no default has been chosen.
    EXPECT_EQ(std::get<int64_t>(c.getProperty(systemObject, dflt).value), 0);
    EXPECT_EQ(c.setProperty(systemObject, dflt, int64_t(ids[1])), status::ok);
    EXPECT_EQ(std::get<int64_t>(c.getProperty(systemObject, dflt).value), int64_t(ids[1]));
    const auto stream = rig.streams(c, ids[0])[0];
    // A live object that is a stream and not a device, an ID that is not listed, and a negative
    // number that no uint32_t ID can equal.
    for (int64_t bad : {int64_t(stream), int64_t(999), int64_t(-1)}) {
        EXPECT_NE(c.setProperty(systemObject, dflt, bad), status::ok) << bad;
    }
    // The refused writes left the earlier choice in place.
    EXPECT_EQ(std::get<int64_t>(c.getProperty(systemObject, dflt).value), int64_t(ids[1]));
}

TEST(CameraBus, SinkAdmissionUsesTheKernelsWordOnWhoTheClientIs) {
    for (bool trusted : {true, false}) {
        Rig rig(trusted);
        auto& c = *rig.bus.client;
        const auto device = rig.devices(c)[0];
        const auto sink = rig.streams(c, device)[1];
        EXPECT_EQ(c.startStream(device, sink), trusted ? status::ok : status::notAuthorized);
        const auto clients = rig.cams->sinkStream(0)->streamingClients();
        // The count must be asserted before clients[0] is read. A refused client must not show up
        // here at all.
        ASSERT_EQ(clients.size(), trusted ? 1u : 0u);
        if (trusted) {
            // Both ends of the socket pair were made by this process, so the peer the server sees
            // is the test itself.
            EXPECT_EQ(clients[0].identity.pid, ::getpid());
            EXPECT_EQ(clients[0].identity.executable, selfExe());
            EXPECT_EQ(clients[0].clientID.size(), 36u);
            EXPECT_EQ(std::get<int64_t>(c.getProperty(device, {selector::runningSomewhere}).value), 1);
            EXPECT_EQ(c.stopStream(device, sink), status::ok);
            EXPECT_TRUE(rig.cams->sinkStream(0)->streamingClients().empty());
        }
        // Stopping gives the same answer after a completed stop and after a start that was
        // refused.
        EXPECT_EQ(c.stopStream(device, sink), status::notRunning);
    }
}

TEST(CameraBus, SinkQueueHoldsOneFrameLentWithoutCopy) {
    Rig rig;
    auto& c = *rig.bus.client;
    const auto device = rig.devices(c)[0];
    const auto sink = rig.streams(c, device)[1];
    auto queue = c.copyBufferQueue(sink);
    ASSERT_TRUE(queue.ok());
    EXPECT_EQ(queue.value->capacity(), 1u);
    // The queue can be had before the stream runs, but it takes no frames until startStream has
    // succeeded.
    EXPECT_FALSE(queue.value->enqueue(SampleBuffer{filled(1), {}})) << "not started";
    ASSERT_EQ(c.startStream(device, sink), status::ok);

    auto pool = PixelBufferPool::make(PixelFormat::bgra, 64, 32);
    auto first = pool->take();
    std::fill(first->data(), first->data() + first->byteCount(), 7);
    // Noted before the frame is handed over, to compare with the buffer that the provider
    // receives.
    const ino_t inode = inodeOf(first->fd());
    ASSERT_TRUE(queue.value->enqueue(SampleBuffer{first, {1, 30, 5}}));
    // Drops the test's own reference, so that from here only the bus and the provider keep the
    // buffer out of the pool.
    first.reset();
    EXPECT_EQ(queue.value->count(), 1u);
    EXPECT_FALSE(queue.value->enqueue(SampleBuffer{filled(2), {}})) << "full until the provider takes it";

    auto got = rig.cams->consumeNext(0, 5.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->image->data()[0], 7);
    EXPECT_EQ(inodeOf(got->image->fd()), inode) << "the same memory, not a copy";
    EXPECT_EQ(got->timing.presentationNanos, 5);
    // The slot frees up when word of the take has come back to the client, which happens a little
    // after consumeNext returns.
    ASSERT_TRUE(waitFor([&] { return queue.value->count() == 0; }));

    // The pool gets its buffer back only once the provider lets go.
    EXPECT_EQ(pool->freeCount(), 0u);
    // Letting the sample go is what sends the buffer home: freeCount goes from 0 to 1, again after
    // a delay.
    got.reset();
    EXPECT_TRUE(waitFor([&] { return pool->freeCount() == 1; }));
    EXPECT_TRUE(queue.value->enqueue(SampleBuffer{filled(3), {}}));
}

TEST(CameraBus, SourceFramesReachEachClientAndAStalledOneHoldsUpNobody) {
    Rig rig;
    auto stalled = rig.bus.client;
    auto reader = rig.secondClient();
    std::vector<BufferQueueRef> queues;
    for (auto* c : {stalled.get(), reader.get()}) {
        const auto device = rig.devices(*c)[0];
        const auto source = rig.streams(*c, device)[0];
        queues.push_back(c->copyBufferQueue(source).value);
        ASSERT_EQ(c->startStream(device, source), status::ok);
    }
    ASSERT_EQ(rig.cams->sourceStream(0)->streamingClients().size(), 2u);
    auto frame = filled(9);
    const int frames = 40;
    // Sends the next frame only when the reader has taken the last one, so the reader misses none
    // of the 40. The stalled client's queue is not emptied meanwhile, and the timestamps 1000 to
    // 1039 show which frame has come.
    for (int i = 0; i < frames; ++i) {
        rig.cams->sourceStream(0)->send(SampleBuffer{frame, {}}, false, 1000 + i);
        std::optional<SampleBuffer> got;
        // dequeue removes the frame it returns, so the condition also has to store it for the
        // checks below.
        ASSERT_TRUE(waitFor([&] { return (got = queues[1]->dequeue()).has_value(); })) << "frame " << i;
        EXPECT_EQ(got->timing.presentationNanos, 1000 + i);
        EXPECT_EQ(got->image->data()[0], 9);
    }
    // However many frames were sent, the stalled client keeps no more than its queue's capacity.
    EXPECT_LE(queues[0]->count(), BusClient::sourceQueueCapacity);
    EXPECT_GE(queues[0]->count(), 1u);
}

TEST(CameraBus, ClientThatGoesAwayLeavesItsStreamsAndEndsItsWaitingConsume) {
    Rig rig;
    // Another client hears the device start and stop running, with the value.
    auto main = ManualQueue::create();
    std::vector<PropertyValue> running;
    const auto watched = rig.devices(*rig.bus.client)[0];
    ASSERT_TRUE(rig.bus.client
                    ->addPropertyValueListener(watched, {selector::runningSomewhere}, main,
                                               [&](const PropertyValue& v) { running.push_back(v); })
                    .ok());
    auto leaving = rig.secondClient();
    const auto device = rig.devices(*leaving)[0];
    const auto sink = rig.streams(*leaving, device)[1];
    ASSERT_EQ(leaving->startStream(device, sink), status::ok);
    ASSERT_TRUE(waitFor([&] { return main->pendingCount() > 0; }));
    main->runUntilIdle();
    // The sink's start took the device from idle to running, which gives exactly one notice, with
    // the value 1.
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(running[0]), 1);
    const auto client = rig.cams->sinkStream(0)->streamingClients().at(0);

    std::atomic<bool> ended{false};
    std::atomic<Status> error{status::ok};
    // No frame was queued, so this request stays open until the client goes away. It then ends
    // with an error and without a sample.
    rig.cams->sinkStream(0)->consumeSampleBuffer(client.clientID, [&](Stream::Consumed c) {
        // The error is stored before ended is set, so the test thread, which waits on ended,
        // cannot read an old error.
        error = c.error;
        ended = !c.sample.has_value();
    });
    // Dropping the last reference closes the client without a stopStream, so the server has to
    // notice the lost connection and clean up.
    leaving.reset();
    ASSERT_TRUE(waitFor([&] { return ended.load(); }));
    EXPECT_EQ(error.load(), status::notRunning);
    // Checked without waiting: the client must already be off the stream by the time its open
    // request ends.
    EXPECT_TRUE(rig.cams->sinkStream(0)->streamingClients().empty());
    // The other client is still served.
    EXPECT_EQ(rig.devices(*rig.bus.client).size(), 2u);
    ASSERT_TRUE(waitFor([&] { return main->pendingCount() > 0; }));
    main->runUntilIdle();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(running[1]), 0);
}

TEST(CameraBus, MalformedMessageCutsOffOnlyItsSender) {
    Rig rig;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    rig.bus.server->serve(pair[0]);
    // The rig's own client is the other connection.
    ASSERT_EQ(rig.bus.server->connectionCount(), 2u);
    // 0xEE stands where the type goes, behind the four bytes of the magic, so the packet fails on
    // its unknown type.
    const uint8_t junk[] = {'M', 'C', 'B', '1', 0xEE, 0x00, 1, 2, 3};
    ASSERT_EQ(packet::send(pair[1], junk), packet::Result::sent);
    EXPECT_TRUE(waitFor([&] { return rig.bus.server->connectionCount() == 1; }));
    char byte;
    // A result of 0 is the end of the connection; an answer sent before closing would have made
    // this 1.
    EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0) << "closed by the server";
    ::close(pair[1]);
    EXPECT_EQ(rig.devices(*rig.bus.client).size(), 2u);
}

TEST(CameraBus, ClientThatStopsReadingIsCutOffWhileOthersAreServed) {
    auto work = SerialQueue::create("test.work");
    auto cams = TestCameraProvider::make({{"Cam A", "UID-A"}}, work, appID);
    BusServerOptions options;
    // A small limit on the messages waiting for one client, so that the silent one passes it soon
    // after its socket is full.
    options.maxOutbox = 8;
    auto bus = CameraBus::inProcess(cams->provider(), options);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    bus.server->serve(pair[0]);  // pair[1] is never read
    ASSERT_EQ(bus.server->connectionCount(), 2u);

    // The reading client hears every change; the silent one fills up.
    auto ids = bus.client->getProperty(systemObject, {selector::devices});
    const uint32_t device = std::get<std::vector<uint32_t>>(ids.value).at(0);
    // A real queue with its own thread, unlike the ManualQueue above, so the counter has to be
    // atomic.
    auto listenerQueue = SerialQueue::create("test.listener");
    std::atomic<int> heard{0};
    ASSERT_TRUE(bus.client->addPropertyListener(device, {TestCameraProvider::stateSelector}, listenerQueue,
                                                [&] { ++heard; })
                    .ok());
    int changes = 0;
    // How much the kernel buffers for the silent socket is not known here, so changes go out in
    // rounds of 16 until the server drops that connection.
    const bool cutOff = waitFor([&] {
        for (int i = 0; i < 16; ++i) cams->setState(0, "v=1;b=0;w=0;s=0;h=" + std::to_string(++changes));
        // Waiting in each round keeps the reading client's backlog short, so only the silent one
        // can pass the limit. Equality also shows that each change was heard once.
        EXPECT_TRUE(waitFor([&] { return heard.load() == changes; })) << "the reading client fell behind";
        return bus.server->connectionCount() == 1;
    });
    EXPECT_TRUE(cutOff) << changes << " changes";
    EXPECT_EQ(text(bus.client->getProperty(device, {TestCameraProvider::stateSelector})),
              "v=1;b=0;w=0;s=0;h=" + std::to_string(changes));
    ::close(pair[1]);
    end(bus.server);
}

TEST(CameraBus, SlowClientGetsItsWholeBacklogInOrder) {
    auto work = SerialQueue::create("test.work");
    auto cams = TestCameraProvider::make({{"Cam A", "UID-A"}}, work, appID);
    BusServerOptions options;
    // Well above the 5000 changes sent below, so this client is slow without being cut off.
    options.maxOutbox = 100000;
    // Has no socket path to connect to; the only connection is the one passed to serve.
    auto server = BusServer::unlistened(cams->provider(), options);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    server->serve(pair[0]);
    // Far more than the socket holds: the rest waits in the server.
    const int changes = 5000;
    // All changes are made before the first read. The bare socket registers no listener and still
    // gets each one.
    for (int i = 1; i <= changes; ++i) cams->setState(0, "h=" + std::to_string(i));
    int received = 0;
    while (received < changes) {
        pollfd p{pair[1], POLLIN, 0};
        // Each packet has five seconds to arrive, so a server that stops draining its backlog
        // fails here instead of hanging the test.
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "stuck after " << received;
        auto got = packet::receive(pair[1], wire::maxPacket);
        ASSERT_EQ(got.kind, packet::Received::Kind::packet);
        auto m = wire::decode(got.bytes);
        ASSERT_TRUE(m.has_value());
        // Other kinds of message may come in between and are passed over.
        if (std::holds_alternative<wire::PropertiesChanged>(*m)) ++received;
    }
    EXPECT_EQ(server->connectionCount(), 1u);
    ::close(pair[1]);
    end(server);
}

// Every camera beats in one turn of the provider's queue; their notices leave
// together when the turn ends, so a client wakes once for all of them. A
// notice made off that queue does not wait for it.
TEST(CameraBus, NoticesOfOneTurnOfTheProvidersQueueLeaveTogether) {
    auto work = SerialQueue::create("test.work");
    auto cams = TestCameraProvider::make({{"Cam A", "UID-A"}, {"Cam B", "UID-B"}}, work, appID);
    auto server = BusServer::unlistened(cams->provider(), {});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    server->serve(pair[0]);
    // Takes whatever has arrived and returns how many of the packets were property changes,
    // stopping at the first receive that yields no packet.
    auto notices = [&] {
        int n = 0;
        for (auto got = packet::receive(pair[1], wire::maxPacket); got.kind == packet::Received::Kind::packet;
             got = packet::receive(pair[1], wire::maxPacket)) {
            auto m = wire::decode(got.bytes);
            if (m && std::holds_alternative<wire::PropertiesChanged>(*m)) ++n;
        }
        return n;
    };

    std::promise<bool> leftEarly;
    // Both changes are made inside a single job of the provider's queue. The poll between them
    // would see the first notice if it left on its own.
    work->async([&] {
        cams->setState(0, "h=1");
        // Nothing may leave before the turn ends (a late server only makes
        // this pass without proving anything, never fail).
        pollfd p{pair[1], POLLIN, 0};
        const bool early = ::poll(&p, 1, 200) == 1;
        cams->setState(1, "h=1");
        leftEarly.set_value(early);
    });
    EXPECT_FALSE(leftEarly.get_future().get());
    int heard = 0;
    // The two packets may be picked up in different attempts, so the count adds up over them. A
    // third notice would make it miss 2 and fail.
    EXPECT_TRUE(waitFor([&] { return (heard += notices()) == 2; })) << heard;

    std::promise<void> release;
    // Blocks the provider's queue until release is set. The future is shared because a plain one
    // cannot be copied along with the lambda.
    work->async([f = release.get_future().share()] { f.wait(); });
    cams->setState(0, "h=2");
    heard = 0;
    EXPECT_TRUE(waitFor([&] { return (heard += notices()) == 1; })) << "waited for the provider's queue";
    // The blocked job has to finish before the server and its queue are torn down.
    release.set_value();
    ::close(pair[1]);
    end(server);
}

// The owner of a local reader (the v4l2loopback writer) drops it as soon as
// it has closed it: its readers still leave the stream, so the camera does
// not count a watcher that is gone.
TEST(CameraBus, AClosedLocalReaderLeavesTheStreamAlsoWhenDroppedAtOnce) {
    auto work = SerialQueue::create("test.work");
    auto cams = TestCameraProvider::make({{"Cam A", "UID-A"}}, work, appID);
    auto source = cams->sourceStream(0);
    auto reader = LocalStreamClient::create(cams->provider(), source,
                                            ClientIdentity{int32_t(::getpid()), uint32_t(::getuid()), "local"},
                                            [](const SampleBuffer&) {});
    // Having a reader is what makes the local client start the stream; the source then lists it as
    // a streaming client.
    reader->setReaders(1);
    ASSERT_TRUE(waitFor([&] { return source->streamingClients().size() == 1; }));
    std::promise<void> release;
    work->async([f = release.get_future().share()] { f.wait(); });  // the provider's queue is busy
    reader->close();
    // The last reference goes while the queue is still blocked, so anything close left for that
    // queue runs after the object is gone and must not depend on it.
    reader.reset();
    release.set_value();
    EXPECT_TRUE(waitFor([&] { return source->streamingClients().empty(); }));
}

TEST(CameraBus, ListeningSocketIsPrivateAndAStaleOneIsReplaced) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/mirola-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/bus.sock";
    auto work = SerialQueue::create("test.work");
    auto cams = TestCameraProvider::make({{"Cam A", "UID-A"}}, work, appID);
    {
        // A socket file left by a provider that died.
        const int stale = packet::listenAt(path);
        ASSERT_GE(stale, 0);
        ::close(stale);
    }
    auto started = BusServer::listen(cams->provider(), path);
    ASSERT_TRUE(started.server) << started.error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits alone: only the owner may read or write, and so connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second provider does not take over a live socket.
    EXPECT_FALSE(BusServer::listen(cams->provider(), path).server);

    // Connecting after the refused second listen also shows that the attempt left the first
    // server's socket in place.
    auto client = BusClient::connect(path);
    auto ids = client->getProperty(systemObject, {selector::devices});
    EXPECT_EQ(std::get<std::vector<uint32_t>>(ids.value).size(), 1u);
    started.server->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Nobody serves: no devices, and no error.
    EXPECT_TRUE(waitFor([&] { return !client->connected(); }));
    ids = client->getProperty(systemObject, {selector::devices});
    EXPECT_TRUE(ids.ok());
    EXPECT_TRUE(std::get<std::vector<uint32_t>>(ids.value).empty());
    // The server was stopped above and end stops it again, so stop must tolerate a second call.
    end(started.server);
    std::filesystem::remove_all(dir);
}

TEST(CameraBus, SocketPathFollowsTheOverrideThenTheRuntimeDirectory) {
    char dir[] = "/tmp/mirola-home-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const char* savedBus = std::getenv(CameraBus::environmentVariable);
    const char* savedHome = std::getenv("MIROLA_HOME");
    // Copied, because setenv and unsetenv may invalidate the pointers that getenv returned.
    const std::string oldBus = savedBus ? savedBus : "";
    const std::string oldHome = savedHome ? savedHome : "";

    ::setenv("MIROLA_HOME", dir, 1);
    ::setenv(CameraBus::environmentVariable, "/tmp/elsewhere.sock", 1);
    // The override wins although MIROLA_HOME is set as well.
    EXPECT_EQ(CameraBus::socketPath(), "/tmp/elsewhere.sock");
    ::unsetenv(CameraBus::environmentVariable);
    EXPECT_EQ(CameraBus::socketPath(), std::filesystem::path(dir) / "runtime" / CameraBus::socketName);

    // Needs no else: the variable was unset above, which is already the right state if it did not
    // exist before.
    if (savedBus) ::setenv(CameraBus::environmentVariable, oldBus.c_str(), 1);
    if (savedHome) {
        ::setenv("MIROLA_HOME", oldHome.c_str(), 1);
    } else {
        ::unsetenv("MIROLA_HOME");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirola::mediaio
