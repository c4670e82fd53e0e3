// The microphone socket and the hub's listener over real UDP sockets on
// 127.0.0.1.
#include "CameraCore/Mic/Hub/MicSocket.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CameraCore/Mic/Hub/MicIntake.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/UdpSocket.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"

namespace mirola::test {
namespace {

// Collects what a socket delivers, for the test thread to wait on.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<MicSocket::Datagram> got;

    MicSocket::Receive receiver() {
        return [this](MicSocket::Datagram d) {
            std::lock_guard l(lock);
            got.push_back(std::move(d));
            changed.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock l(lock);
        return changed.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
    }
};

std::unique_ptr<net::UdpSocket> sender() { return net::UdpSocket::open({0, true, 0, 0}).socket; }

void send(net::UdpSocket& from, uint16_t port, std::vector<uint8_t> bytes) {
    ASSERT_EQ(from.sendTo(bytes, "127.0.0.1", port), 0);
}

std::shared_ptr<MicSocket> openOrFail(const MicSocket::Options& o, std::shared_ptr<SerialQueue> q, MicSocket::Receive r) {
    auto opened = MicSocket::open(o, std::move(q), std::move(r));
    auto* s = std::get_if<std::shared_ptr<MicSocket>>(&opened);
    return s ? *s : nullptr;
}

TEST(MicSocket, NumbersFlowsPerSenderAndForgets) {
    auto queue = SerialQueue::create("mic-socket-test");
    Inbox inbox;
    auto socket = openOrFail({0, true, 64, 41}, queue, inbox.receiver());
    ASSERT_TRUE(socket);
    ASSERT_NE(socket->port(), 0);
    auto a = sender();
    auto b = sender();
    send(*a, socket->port(), {1, 2, 3});
    ASSERT_TRUE(inbox.waitFor(1));
    send(*b, socket->port(), std::vector<uint8_t>(100, 7));  // longer than the 64-byte buffer
    ASSERT_TRUE(inbox.waitFor(2));
    send(*a, socket->port(), {4});
    ASSERT_TRUE(inbox.waitFor(3));
    queue->sync([&] { socket->forget("127.0.0.1:" + std::to_string(a->port())); });
    send(*a, socket->port(), {5});
    ASSERT_TRUE(inbox.waitFor(4));

    std::lock_guard l(inbox.lock);
    const auto& g = inbox.got;
    EXPECT_EQ(g[0].data, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(g[0].ip, "127.0.0.1");
    EXPECT_EQ(g[0].port, a->port());
    EXPECT_EQ(g[0].sender, "127.0.0.1:" + std::to_string(a->port()));
    EXPECT_FALSE(g[0].truncated);
    EXPECT_EQ(g[1].data.size(), 64u);
    EXPECT_TRUE(g[1].truncated);
    // (flow numbers) first sender, second sender, first again, first after forget
    EXPECT_EQ(g[0].flow, 42u);
    EXPECT_EQ(g[1].flow, 43u);
    EXPECT_EQ(g[2].flow, 42u);
    EXPECT_EQ(g[3].flow, 44u);
    socket->cancel();
}

TEST(MicSocket, DrainsABurstWhole) {
    auto queue = SerialQueue::create("mic-socket-burst");
    Inbox inbox;
    std::shared_ptr<MicSocket> socket;
    // Hold the queue so the datagrams pile up before the first read event.
    std::mutex gate;
    std::unique_lock held(gate);
    queue->async([&] { std::lock_guard wait(gate); });
    socket = openOrFail({0, true, MicSocket::maxDatagramBytes, 0}, queue, inbox.receiver());
    ASSERT_TRUE(socket);
    auto a = sender();
    for (int i = 0; i < 300; ++i) send(*a, socket->port(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    held.unlock();
    ASSERT_TRUE(inbox.waitFor(300));
    std::lock_guard l(inbox.lock);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(inbox.got[i].data[0] | (inbox.got[i].data[1] << 8), i);
    socket->cancel();
}

// Let go, the socket wakes nobody: its datagrams wait for whoever drains it
// (the hub's ring clock), and watched again, what waits is read at once.
TEST(MicSocket, LetGoItsDatagramsWaitForADrainOrTheNextWatch) {
    auto queue = SerialQueue::create("mic-socket-watch");
    Inbox inbox;
    auto socket = openOrFail({0, true, MicSocket::maxDatagramBytes, 0}, queue, inbox.receiver());
    ASSERT_TRUE(socket);
    auto a = sender();
    send(*a, socket->port(), {1});
    ASSERT_TRUE(inbox.waitFor(1));
    ASSERT_TRUE(socket->setWatched(false));
    ASSERT_TRUE(socket->setWatched(false));  // twice is once
    queue->sync([] {});
    for (uint8_t i = 2; i <= 4; ++i) send(*a, socket->port(), {i});
    std::vector<MicSocket::Datagram> drained;
    socket->drain([&](MicSocket::Datagram d) { drained.push_back(std::move(d)); }, 2);
    ASSERT_EQ(drained.size(), 2u) << "no more than asked";
    EXPECT_EQ(drained[0].data, std::vector<uint8_t>{2});
    EXPECT_EQ(drained[1].data, std::vector<uint8_t>{3});
    EXPECT_GT(drained[0].arrival, 0) << "stamped on arrival";
    {
        std::lock_guard l(inbox.lock);
        EXPECT_EQ(inbox.got.size(), 1u) << "nothing reached the watch";
    }
    ASSERT_TRUE(socket->setWatched(true));
    ASSERT_TRUE(socket->setWatched(true));
    ASSERT_TRUE(inbox.waitFor(2));
    send(*a, socket->port(), {5});
    ASSERT_TRUE(inbox.waitFor(3));
    std::lock_guard l(inbox.lock);
    EXPECT_EQ(inbox.got[1].data, std::vector<uint8_t>{4});
    EXPECT_EQ(inbox.got[2].data, std::vector<uint8_t>{5});
    socket->cancel();
    EXPECT_FALSE(socket->setWatched(true)) << "a cancelled socket is watched no more";
}

// After a stand-still the hub takes seconds of datagrams at once: those
// stamped before its cut are counted, never handed on; the rest are.
TEST(MicSocket, ADrainCountsWhatCameBeforeItsCutAndHandsOnTheRest) {
    auto queue = SerialQueue::create("mic-socket-cut");
    auto socket = openOrFail({0, true, MicSocket::maxDatagramBytes, 0}, queue, [](MicSocket::Datagram) {});
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->setWatched(false));
    queue->sync([] {});
    auto a = sender();
    for (uint8_t i = 1; i <= 3; ++i) send(*a, socket->port(), {i});
    std::vector<MicSocket::Datagram> drained;
    auto sink = [&](MicSocket::Datagram d) { drained.push_back(std::move(d)); };
    // Everything stamped before an hour from now: all three.
    EXPECT_EQ(socket->drain(sink, 10, net::UdpSocket::arrivalClock() + 3600), 3);
    EXPECT_TRUE(drained.empty());
    send(*a, socket->port(), {4});
    // A cut an hour ago lets through what came since.
    EXPECT_EQ(socket->drain(sink, 10, net::UdpSocket::arrivalClock() - 3600), 0);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].data, std::vector<uint8_t>{4});
    socket->cancel();
}

// A drain that takes long (a stalled phone's backlog in front of the other
// phones' datagrams, on a busy machine) stamps each datagram when it came,
// on the uptime clock: also the last ones it read, and one that came while
// it ran. Stamped earlier, a phone's datagram seems to have come early and
// the playout reads that phone faster for seconds to catch up with it.
TEST(MicHubListener, ALongDrainStampsEachDatagramWhenItCame) {
    auto queue = SerialQueue::create("mic-intake-stamps");
    auto owner = std::make_shared<int>(0);
    MicIntake intake({queue, queue, clocks::monotonic(), clocks::wallClock(), net::UdpSocket::arrivalClock, {}, true});
    intake.own(owner, [](MicSocket::Datagram) {});
    queue->sync([&] {
        intake.listen(0);
        intake.watch(false);
    });
    queue->sync([] {});
    ASSERT_NE(intake.boundPort(), 0);
    auto phone = sender();
    for (uint8_t i = 1; i <= 3; ++i) send(*phone, intake.boundPort(), {i});
    struct Stamped {
        double arrival, at;
    };
    std::vector<Stamped> stamped;
    double began = 0;
    queue->sync([&] {
        began = clocks::uptime();
        intake.drain(began, [&](MicSocket::Datagram d, double at) {
            stamped.push_back({d.arrival, at});
            // Each datagram taken up takes a while; meanwhile another comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (stamped.size() == 1) send(*phone, intake.boundPort(), {4});
        }, 10);
    });
    const double shift = clocks::uptime() - net::UdpSocket::arrivalClock();
    ASSERT_EQ(stamped.size(), 4u);
    for (size_t i = 0; i < stamped.size(); ++i) {
        ASSERT_GT(stamped[i].arrival, 0) << i;
        EXPECT_NEAR(stamped[i].at, stamped[i].arrival + shift, 0.002) << "datagram " << i + 1;
    }
    EXPECT_GT(stamped[3].at, began) << "the one that came while the drain ran";
    queue->sync([&] { intake.stop(); });
}

TEST(MicSocket, BindFailureNamesItsStep) {
    auto taken = net::UdpSocket::open({0, true, 0, 0});
    ASSERT_TRUE(taken.socket);
    auto opened = MicSocket::open({taken.socket->port(), true, 64, 0}, SerialQueue::create("mic-socket-bind"), {});
    auto* failure = std::get_if<MicSocket::Failure>(&opened);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text(), "bind(" + std::to_string(EADDRINUSE) + ")");
    EXPECT_EQ((MicSocket::Failure{MicSocket::Failure::Kind::socket, 24}.text()), "socket(24)");
    EXPECT_EQ(MicSocket::senderText("fe80::1%eth0", 9), "[fe80::1%eth0]:9");
}

// A busy port is retried after 0.5, 1, 2, 4, then every 8 s; once bound the
// hub hears phones over the real socket, the cable bridge only from its own
// registered port.
TEST(MicHubListener, BacksOffUntilThePortFreesThenHearsOnlyTheRegisteredBridge) {
    auto taken = net::UdpSocket::open({0, true, 0, 0});
    ASSERT_TRUE(taken.socket);
    const uint16_t port = taken.socket->port();
    HubRig rig(SerialQueue::create("mic-hub-socket"));
    log::CaptureLines lines;
    rig.start(port);
    const std::string busy =
        "Mirola audio: listener stopped (bind(" + std::to_string(EADDRINUSE) + ")), trying again in ";
    const std::pair<double, const char*> waits[] = {{0.5, "1.0s"}, {1.0, "2.0s"}, {2.0, "4.0s"}, {4.0, "8.0s"}};
    EXPECT_EQ(lines.count(busy + "0.5s"), 1u);
    for (auto [wait, next] : waits) {
        rig.hubQueue->advance(wait - 0.001);
        EXPECT_EQ(lines.count(busy + next), 0u) << "not before the delay is over";
        rig.hubQueue->advance(0.001);
        EXPECT_EQ(lines.count(busy + next), 1u) << next;
    }
    rig.hubQueue->advance(8.0);
    EXPECT_EQ(lines.count(busy + "8.0s"), 2u);
    EXPECT_EQ(rig.hub->boundPort(), 0);

    taken.socket.reset();
    rig.hubQueue->advance(8.0);
    ASSERT_EQ(lines.count("Mirola audio: listening on :" + std::to_string(port)), 1u);
    EXPECT_EQ(rig.hub->boundPort(), port);

    auto bridge = sender();
    auto stranger = sender();
    rig.bridge.add(Transport::udp, bridge->port());
    auto cable = AudioPacket::sealCable(body(1, 1, std::vector<int16_t>(480, 900)), "cable-phone");
    send(*stranger, port, cable);
    send(*bridge, port, cable);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rig.hub->counters().packets + rig.hub->counters().refused < 2 && std::chrono::steady_clock::now() < deadline) {
        rig.hubQueue->runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto c = rig.hub->counters();
    EXPECT_EQ(c.refused, 1);
    EXPECT_EQ(c.packets, 1);
    EXPECT_EQ(c.lastSender, "127.0.0.1:" + std::to_string(bridge->port()));
    auto shown = rig.hub->micsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, "cable-phone");
}

}  // namespace
}  // namespace mirola::test
