/*
 * Checks who may send to the computer and under which name. A gate accepts a sender either because
 * its loopback port is registered as the bridge's or because its token is known, and the registry
 * of bridge ports is shared by pointer, so changes to it take effect at once. The audio tests put
 * sealed packets through such a gate and then apply flow numbers and a limit on devices to decide
 * whether to play them. One test uses real sockets, so that the source port comes from the system
 * and not from the test.
 */
#include "CameraCore/Link/SenderGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/AudioSenders.h"
#include "CameraCore/Link/PairingWire.h"
#include "CameraCore/Link/WireText.h"

namespace mirola {
namespace {

const PairingToken kPaired = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0xA1));
const PairingToken kStranger = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0xB2));

// The gate keeps a pointer to the registry, so the registry must outlive it, and ports added or
// removed later are seen by a gate that already exists.
SenderGate gateWith(const BridgePorts& bridge) {
    SenderGate gate{true, [](const PairingToken& t) -> std::optional<std::string> {
                        if (t == kPaired) return "phone-1";
                        return std::nullopt;
                    }};
    gate.bridge = &bridge;
    return gate;
}

// A literal passed here ends at its first zero byte, so test data with a zero inside would be cut
// short.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SenderGateTest, IsLoopback) {
    // A zone suffix such as %lo0 is ignored, and the prefix for mapped IPv4 addresses may be in
    // either case.
    for (std::string_view yes : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "::FFFF:127.0.0.1", "::1%lo0", "127.0.0.1%lo0"})
        EXPECT_TRUE(PairingWire::isLoopback(yes)) << yes;
    for (std::string_view no : {"127.0.0.2", "0:0:0:0:0:0:0:1", "", "::ffff:", "%", "192.168.1.2", "::ffff:10.0.0.1"})
        EXPECT_FALSE(PairingWire::isLoopback(no)) << no;
}

TEST(SenderGateTest, Identify) {
    BridgePorts bridge;
    bridge.add(Transport::tcp, 50000);
    const SenderGate gate = gateWith(bridge);
    // Kept in variables because the cases hold views into these strings.
    const std::string paired = kPaired.hex(), stranger = kStranger.hex();
    struct Case {
        SenderAddress from;
        std::optional<std::string_view> token;
        std::optional<std::string_view> device;
        std::optional<std::string> expected;
    };
    // To count as the bridge, a sender must match in address, port and transport together. The
    // refused rows change one of them at a time: port 50001, UDP, or another address. An empty
    // device name is treated like a missing one and gives "loopback". A token that is one
    // character short is refused like an unknown one.
    const Case cases[] = {
        // The bridge names the device, or is "loopback"; a token is not looked at.
        {{"127.0.0.1", 50000}, std::nullopt, "phone-7", "phone-7"},
        {{"::ffff:127.0.0.1", 50000}, stranger, std::nullopt, "loopback"},
        {{"::1", 50000}, std::nullopt, "", "loopback"},
        // Other loopback senders are judged like remote ones.
        {{"127.0.0.1", 50001}, std::nullopt, "phone-7", std::nullopt},
        {{"127.0.0.1", 50001}, paired, "phone-7", "phone-1"},
        {{"127.0.0.1", 50000, Transport::udp}, std::nullopt, "phone-7", std::nullopt},
        {{"192.168.1.9", 50000}, std::nullopt, "phone-7", std::nullopt},
        {{"127.0.0.2", 50000}, std::nullopt, "phone-7", std::nullopt},
        // Remote senders by token.
        {{"192.168.1.9", 40000}, paired, std::nullopt, "phone-1"},
        {{"192.168.1.9", 40000}, stranger, std::nullopt, std::nullopt},
        {{"192.168.1.9", 40000}, std::string_view(paired).substr(1), std::nullopt, std::nullopt},
        {{"192.168.1.9", 40000}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gate.identify(c.from, c.token, c.device), c.expected)
            << c.from.ip << ":" << c.from.port << " device " << c.device.value_or("-");
        // Admission takes no device name, and it must agree with identify: a sender is admitted
        // exactly when it gets a name.
        EXPECT_EQ(gate.admits(c.from, c.token), c.expected.has_value()) << c.from.ip << ":" << c.from.port;
    }

    SenderGate strict = gate;
    // The copy still points at the same registry, so this flag alone makes the registered port
    // count for nothing.
    strict.exemptsLoopback = false;
    // The spelled-out type selects the text form of the token, as identify also accepts a
    // PairingToken in this position.
    EXPECT_EQ(strict.identify({"127.0.0.1", 50000}, std::optional<std::string_view>(), "phone-7"), std::nullopt);
    // This check answers just yes or no and supplies no name, so the sender is known by its
    // token's fingerprint.
    auto validating = SenderGate::validating(false, [](const PairingToken& t) { return t == kPaired; });
    EXPECT_EQ(validating.identify({"10.0.0.1", 1}, kPaired, std::nullopt), kPaired.fingerprint());
    EXPECT_EQ(SenderGate::loopbackOnly().identify({"10.0.0.1", 1}, kPaired, std::nullopt), std::nullopt);

    // The gate was built before this removal and still notices it, because it looks in the live
    // registry.
    bridge.remove(Transport::tcp, 50000);
    EXPECT_EQ(gate.identify({"127.0.0.1", 50000}, std::optional<std::string_view>(), "phone-7"), std::nullopt);
}

TEST(SenderGateTest, RegistrationsAreCountedAndLeased) {
    BridgePorts bridge;
    bridge.add(Transport::udp, 7);
    {
        // The port now has two registrations, one from add and one from the lease. Moving the
        // lease hands its registration over without adding another. The removal below leaves one,
        // so the port still counts as the bridge until the block ends and the moved lease gives up
        // the last.
        BridgePortLease lease(bridge, Transport::udp, 7);
        BridgePortLease moved = std::move(lease);
        bridge.remove(Transport::udp, 7);
        EXPECT_TRUE(bridge.contains(Transport::udp, 7));
    }
    EXPECT_FALSE(bridge.contains(Transport::udp, 7));
    bridge.remove(Transport::udp, 7);  // an extra removal is harmless
    // Port 0 is not a wildcard; it has to be registered like any other.
    EXPECT_FALSE(bridge.isBridge({"127.0.0.1", 0, Transport::udp}));
}

// Real datagrams over loopback: only the registered socket earns cable trust.
TEST(SenderGateTest, OnlyTheRegisteredSocketIsTheBridge) {
    auto udpSocket = [] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed port lets the system choose a free one, so parallel runs do not collide.
        // getsockname then reads back the port that was chosen, and the caller has to close the
        // descriptor.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return std::pair(fd, a);
    };
    auto [server, serverAddress] = udpSocket();
    auto [bridgeSocket, bridgeAddress] = udpSocket();
    auto [otherSocket, otherAddress] = udpSocket();
    BridgePorts bridge;
    // Socket addresses hold the port in network byte order, while the registry uses host order,
    // hence ntohs.
    BridgePortLease lease(bridge, Transport::udp, ntohs(bridgeAddress.sin_port));
    const SenderGate gate = gateWith(bridge);
    AudioSenders senders;

    const auto body = bytes("\x01\x02\x03\x04");
    // Both sockets send this same packet, with the same device name inside, so the source port is
    // the one thing that can change the verdict.
    const auto wrapped = AudioPacket::sealCable(body, "cabled-phone");
    AudioFlow flow = 0;
    for (int fd : {bridgeSocket, otherSocket}) {
        ASSERT_EQ(sendto(fd, wrapped.data(), wrapped.size(), 0, reinterpret_cast<sockaddr*>(&serverAddress),
                         sizeof serverAddress),
                  static_cast<ssize_t>(wrapped.size()));
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Blocks until a datagram arrives. One is sent and one received per round, so the address
        // belongs to the socket of this round.
        ssize_t n = recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        // The flow number rises each round, so the second packet is refused for its sender and not
        // as stale.
        auto verdict = senders.judge(std::span(buffer, static_cast<size_t>(n)), ++flow,
                                     {ip, ntohs(from.sin_port), Transport::udp}, gate, 8);
        if (fd == bridgeSocket) {
            EXPECT_EQ(verdict, AudioVerdict::play("cabled-phone", body));
        } else {
            EXPECT_EQ(verdict, AudioVerdict::refused());
        }
    }
    for (int fd : {server, bridgeSocket, otherSocket}) close(fd);
}

TEST(AudioSendersTest, SeveralDevices) {
    BridgePorts bridge;
    const SenderGate gate = gateWith(bridge);
    // Phones A, B, C and D are told apart by their tokens' fingerprints.
    auto tokenGate = SenderGate::validating(true, [](const PairingToken&) { return true; });
    tokenGate.bridge = &bridge;
    auto phone = [](uint8_t id) { return *PairingToken::fromBytes(std::vector<uint8_t>(32, id)); };
    const auto body = bytes("pcm");
    auto packet = [&](uint8_t id) { return AudioPacket::seal(body, phone(id)); };
    const SenderAddress wifi{"192.168.1.20", 5000, Transport::udp};

    AudioSenders s;
    const auto a = packet(1), b = packet(2), c = packet(3), d = packet(4);
    // Flows 2, 3 and 4 fill the three places, so a fourth device is turned away instead of pushing
    // one out.
    EXPECT_EQ(s.judge(a, 2, wifi, tokenGate, 3), AudioVerdict::play(phone(1).fingerprint(), body));
    EXPECT_EQ(s.judge(b, 3, wifi, tokenGate, 3).kind, AudioVerdict::Kind::play);
    EXPECT_EQ(s.judge(c, 4, wifi, tokenGate, 3).kind, AudioVerdict::Kind::play);
    EXPECT_EQ(s.judge(d, 5, wifi, tokenGate, 3), AudioVerdict::full());
    // Frees one place. D then plays on flow 5, the same number that was answered with full, so
    // that answer did not use it up.
    s.forget(phone(2).fingerprint());
    EXPECT_EQ(s.judge(d, 5, wifi, tokenGate, 3).kind, AudioVerdict::Kind::play);
    // A moves from flow 2 to the newer flow 7, after which its old flow is stale.
    EXPECT_EQ(s.judge(a, 7, wifi, tokenGate, 3).kind, AudioVerdict::Kind::play);
    EXPECT_EQ(s.judge(a, 2, wifi, tokenGate, 3), AudioVerdict::stale());
    EXPECT_EQ(s.activeFlow(), 7u);
    // A bare datagram from a phone's Wi-Fi address names nobody.
    EXPECT_EQ(s.judge(body, 9, wifi, gate, 3), AudioVerdict::refused());
    // Correctly sealed, but with a token this gate does not know. The packets played earlier from
    // the same address do not help.
    EXPECT_EQ(s.judge(AudioPacket::seal(body, kStranger), 9, wifi, gate, 3), AudioVerdict::refused());
}

TEST(AudioSendersTest, OneDeviceAtATime) {
    BridgePorts bridge;
    auto gate = SenderGate::validating(true, [](const PairingToken&) { return true; });
    gate.bridge = &bridge;
    auto phone = [](uint8_t id) { return *PairingToken::fromBytes(std::vector<uint8_t>(32, id)); };
    const auto body = bytes("pcm");
    const SenderAddress wifi{"192.168.1.20", 5000, Transport::udp};
    AudioSenders s;
    EXPECT_EQ(s.judge(AudioPacket::seal(body, phone(1)), 1, wifi, gate, 1).kind, AudioVerdict::Kind::play);
    // With a limit of 1 the newer device takes over the place, unlike the limit of 3 above, where
    // a newcomer gets full.
    EXPECT_EQ(s.judge(AudioPacket::seal(body, phone(2)), 2, wifi, gate, 1).kind, AudioVerdict::Kind::play);
    EXPECT_EQ(s.flows(), (std::map<std::string, AudioFlow>{{phone(2).fingerprint(), 2}}));
    // Phone 1 is no longer listed, but its flow 1 is older than the current flow 2, so late
    // packets from it cannot take the place back.
    EXPECT_EQ(s.judge(AudioPacket::seal(body, phone(1)), 1, wifi, gate, 1), AudioVerdict::stale());

    // Makes the same kind of decision without a device limit. Flow 3 after 4 is stale, and an
    // unsealed body is refused even on the newer flow 5.
    AudioSenderChoice choice;
    const auto sealed = AudioPacket::seal(body, phone(1));
    EXPECT_EQ(choice.judge(sealed, 4, wifi, gate).kind, AudioSenderChoice::Verdict::Kind::play);
    EXPECT_EQ(choice.judge(sealed, 3, wifi, gate).kind, AudioSenderChoice::Verdict::Kind::stale);
    EXPECT_EQ(choice.judge(body, 5, wifi, gate).kind, AudioSenderChoice::Verdict::Kind::refused);
}

}  // namespace
}  // namespace mirola
