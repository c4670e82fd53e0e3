// A phone on the cable end to end. Another process plays the phone: a fake
// usbmuxd announcing it and tunnelling to its cable port, and its phone end.
// This process plays the app: the cable bridge finds the phone through that
// daemon, proves itself, and relays into a running frame receiver, command
// server and microphone hub, all on 127.0.0.1. A loopback sender that is
// not the bridge is judged like anybody else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Cable/USBProof.h"
#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/FrameReceiver.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Link/ServiceAdvert.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/SocketHelpers.h"

using namespace mirola;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::connectTo;
using test::eventually;
using test::loopback;

// The command server is not advertised on the network here.
class NoAdvert final : public ServiceAdvertising {
public:
    void publish(uint16_t, std::string) override {}
    void withdraw() override {}
};

// One request on a plain loopback socket that no bridge registered; the
// reply's status.
int strangerAsk(uint16_t port, const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    ::close(fd);
    auto space = reply.find(' ');
    return space == std::string::npos ? -1 : std::atoi(reply.c_str() + space + 1);
}

// The written part of the ring: its write index and the loudest sample.
std::pair<uint32_t, float> ringContent(const fs::path& path) {
    std::vector<uint8_t> bytes(MicRing::fileBytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) return {0, 0};
    uint32_t written = 0;
    std::memcpy(&written, bytes.data() + MicRing::writeIndexOffset, 4);
    float loudest = 0;
    for (uint32_t k = 0; k < std::min(written, MicRing::capacity); ++k) {
        float s = 0;
        std::memcpy(&s, bytes.data() + MicRing::slotOffset(k), 4);
        loudest = std::max(loudest, std::abs(s));
    }
    return {written, loudest};
}

}  // namespace

TEST(CableEndToEnd, AFoundPhonesPicturesRequestsAndSoundReachTheAppAndNobodyElseIsTrusted) {
    char tmpl[] = "/tmp/mirola-cable-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string socketPath = (dir / "usbmuxd").string();

    // The app's servers.
    std::atomic<double> cameraNow{100};
    auto receiver = Receiver::create(0, ReceiverLimits::standard(), /*loopbackOnly=*/true, SenderGate::loopbackOnly(),
                                     [&cameraNow] { return cameraNow.load(); });
    receiver->start();
    ASSERT_TRUE(eventually([&] { return receiver->boundPort().has_value(); }));

    auto hubQueue = ManualQueue::create(100, "hub");
    ShmAudio ring(dir / "ring.shm");
    AudioBridge::Setup setup;
    setup.queue = hubQueue;
    setup.socketQueue = SerialQueue::create("cable-e2e-mic-socket");
    setup.uptime = hubQueue->clock();
    setup.camera = setup.uptime;
    setup.arrivalClock = nullptr;  // the kernel's stamps are on another clock than the manual one
    setup.wall = [q = std::weak_ptr<ManualQueue>(hubQueue)] {
        auto s = q.lock();
        return s ? 1.8e9 + s->now() : 0.0;
    };
    setup.gate = SenderGate::loopbackOnly();
    setup.ring = &ring;
    setup.loopbackOnly = true;
    auto hub = AudioBridge::create(std::move(setup));
    hub->start(0);
    hubQueue->runUntilIdle();
    ASSERT_NE(hub->boundPort(), 0);

    // The command server, over a pairing desk kept in the temp dir.
    ::setenv("MIROLA_HOME", dir.c_str(), 1);
    Defaults defaults(paths::configDir() / "defaults.json");
    Keychain keychain(paths::dataDir() / "keychain");
    PairingDesk desk(defaults, keychain, [] { return 1000.0; }, [] { return std::string("246810"); });
    CommandServer::Setup commandSetup;
    commandSetup.desk = &desk;
    commandSetup.advert = std::make_shared<NoAdvert>();
    commandSetup.loopbackOnly = true;
    commandSetup.timing.closeAfterReply = 0.05;
    auto commands = CommandServer::create(std::move(commandSetup));
    commands->start(0);
    ASSERT_TRUE(eventually([&] { return commands->boundPort().has_value(); }));
    const uint16_t commandPort = *commands->boundPort();
    commands->setCameraOff({"PHONE-7"});

    // The phone, in its own process, trusts this Mac's key.
    const USBMacKey key = USBMacKeys::generate();
    test::ChildProcess phone({MIROLA_CABLE_TEST_PHONE, socketPath, key.publicHex(), "PHONE-7"},
                             test::ChildProcess::Talk{});
    ASSERT_EQ(phone.readLine(), "ready");

    auto bridge = USBBridge::create(
        key, [] { return std::make_pair(std::string("Studio Mac"), std::string("MAC-1")); },
        USBBridgePlaces{socketPath, LoopbackPorts{*receiver->boundPort(), hub->boundPort(), commandPort}});
    bridge->start();
    ASSERT_EQ(phone.ask("up"), "up");
    ASSERT_TRUE(eventually([&] { return bridge->status().connected; }));
    EXPECT_EQ(bridge->status(), USBBridge::Status::greeted("Test Pad", "PHONE-7"));

    // Pictures: into the newest-picture store, from a cable sender.
    ASSERT_EQ(phone.ask("frame 1"), "200");
    ASSERT_EQ(phone.ask("frame 2"), "200");
    // The receiver answers before it files the picture, so the answer can
    // reach the phone first.
    const std::string expected = "\xFF\xD8picture 2\xFF\xD9";
    std::optional<ReceivedFrame> newest;
    EXPECT_TRUE(eventually([&] {
        auto frames = receiver->takeLatestFrames();
        if (!frames.empty()) newest = std::move(frames.back());
        return newest && newest->body && std::string(newest->body->begin(), newest->body->end()) == expected;
    }));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->device, "PHONE-7");
    EXPECT_EQ(newest->mount, "pu");
    EXPECT_EQ(receiver->seatedDevices(), std::vector<std::string>{"PHONE-7"});
    cameraNow = 102;  // a phone on Wi-Fi would stay seated for 5 s, a cable sender for 1
    EXPECT_TRUE(receiver->seatedDevices().empty());

    // Requests: the allowed ones reach the command server from the bridge,
    // which knows the phone by the same id (its camera is the one switched off).
    const std::string next = phone.ask("request GET /mount/next?v=1");
    EXPECT_EQ(next.substr(0, 4), "200 ") << next;
    EXPECT_NE(next.find("\"camera\":\"off\""), std::string::npos) << next;
    EXPECT_EQ(phone.ask("request POST /pair"), "403 ");

    // Sound: sealed with the same id, heard by the hub, mixed into the ring.
    // The first datagram wakes the hub through its socket; while its ring
    // clock runs, each wake takes what the relay delivered meanwhile.
    const int packets = 40;
    for (int seq = 0; seq < packets; ++seq) {
        ASSERT_EQ(phone.ask("mic " + std::to_string(seq)), "ok");
        if (seq == 0) {
            ASSERT_TRUE(eventually([&] {
                hubQueue->runUntilIdle();
                return hub->counters().packets == 1;
            }));
        }
        hubQueue->advance(0.010);
    }
    EXPECT_TRUE(eventually([&] {
        hubQueue->advance(0.010);
        return hub->counters().packets == packets;
    }));
    for (int step = 0; step < 50; ++step) hubQueue->advance(0.010);
    EXPECT_EQ(hub->counters().refused, 0);
    auto shown = hub->micsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, "PHONE-7");
    auto [written, loudest] = ringContent(dir / "ring.shm");
    EXPECT_GT(written, 0u);
    EXPECT_NEAR(loudest, 8000.0f / 32768.0f, 1e-3);

    // Another process on this computer is not the bridge, whatever it says.
    EXPECT_EQ(strangerAsk(*receiver->boundPort(),
                          "POST /frame HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                          "Content-Length: 4\r\nX-Mirola-Cable: 1\r\nX-Mirola-Device: PHONE-7\r\n"
                          "Connection: close\r\n\r\n\xFF\xD8\xFF\xD9"),
              401);
    EXPECT_EQ(strangerAsk(commandPort, "GET /mount/next HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mirola-Device: PHONE-7\r\n"
                                       "Connection: close\r\nContent-Length: 0\r\n\r\n"),
              401);
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto to = loopback(hub->boundPort());
        std::vector<uint8_t> body(8 + 960, 1);
        auto sealed = AudioPacket::sealCable(body, "PHONE-7");
        ::sendto(fd, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        // The ring clock still runs: its next wake takes it.
        EXPECT_TRUE(eventually([&] {
            hubQueue->advance(0.010);
            return hub->counters().refused == 1;
        }));
        EXPECT_EQ(hub->counters().packets, packets);
    }

    // Pulling the cable ends the session.
    ASSERT_EQ(phone.ask("detach"), "ok");
    EXPECT_TRUE(eventually([&] { return bridge->status() == USBBridge::Status::idle(); }));

    bridge.reset();
    commands->shutdown();
    hub->shutdown();
    receiver->stop();
    ::unsetenv("MIROLA_HOME");
    fs::remove_all(dir);
}
