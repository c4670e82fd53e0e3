/*
 * Checks how audio datagrams are framed and read back. Two framings are covered: "MRA1" with a
 * 32-byte token, and "MRD1" with a length byte and a device name; the samples follow either
 * header. AudioPacket::open returns what it recognised and a view of the body, and a datagram it
 * does not recognise comes back whole as the body, with no token or device.
 */
#include "CameraCore/Link/AudioPacket.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AudioPacketTest, OpenTable) {
    const std::vector<uint8_t> token(32, 0x5A);
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool hasToken;
        std::optional<std::string> device;
        size_t bodyOffset;  // where the body starts in the datagram
    };
    // A header counts only if at least one body byte follows. For a token that is 4 + 32 = 36
    // bytes before the body, for a ten-letter name 4 + 1 + 10 = 15, so 15 bytes in all are refused
    // and 16 accepted.
    const Case cases[] = {
        {"sealed, no body", cat(bytes("MRA1"), token), false, std::nullopt, 0},
        {"sealed, one byte", cat(cat(bytes("MRA1"), token), {7}), true, std::nullopt, 36},
        {"cable n=0", bytes(std::string("MRD1\0body", 9)), false, std::nullopt, 0},
        {"cable n=65", cat(cat(bytes("MRD1"), {65}), std::vector<uint8_t>(70, 'a')), false, std::nullopt, 0},
        {"cable n=10, 15 bytes", cat(cat(bytes("MRD1"), {10}), std::vector<uint8_t>(10, 'a')), false, std::nullopt, 0},
        {"cable n=10, 16 bytes", cat(cat(bytes("MRD1"), {10}), std::vector<uint8_t>(11, 'a')), false, "aaaaaaaaaa", 15},
        {"cable invalid UTF-8", cat(cat(bytes("MRD1"), {2, 0xC3, 0x28}), {1}), false, std::nullopt, 0},
        {"cable UTF-8", cat(cat(bytes("MRD1"), {2, 0xC3, 0xA9}), {1}), false, "\xC3\xA9", 7},
        {"clocked", cat(cat(bytes("MRA2"), token), {1, 2}), false, std::nullopt, 0},
        {"short", bytes("MRA"), false, std::nullopt, 0},
        {"empty", {}, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto opened = AudioPacket::open(c.datagram);
        EXPECT_EQ(opened.token.has_value(), c.hasToken) << c.name;
        if (c.hasToken) {
            EXPECT_EQ(opened.token, PairingToken::fromBytes(token)) << c.name;
        }
        EXPECT_EQ(opened.device, c.device) << c.name;
        // The body is a view into the datagram, not a copy.
        EXPECT_EQ(opened.body.data(), c.datagram.data() + c.bodyOffset) << c.name;
        EXPECT_EQ(opened.body.size(), c.datagram.size() - c.bodyOffset) << c.name;
    }
}

TEST(AudioPacketTest, SealAndOpenAgain) {
    const auto body = bytes("samples");
    // A name that is empty or over 64 bytes leaves the body unframed.
    EXPECT_EQ(AudioPacket::sealCable(body, ""), body);
    EXPECT_EQ(AudioPacket::sealCable(body, std::string(65, 'd')), body);
    // Twenty 4-byte characters are 80 bytes: too long.
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_EQ(AudioPacket::sealCable(body, wide), body);

    const std::string longest(64, 'd');
    auto sealed = AudioPacket::sealCable(body, longest);
    // 4 bytes of tag, 1 of length and 64 of name make 69.
    EXPECT_EQ(sealed.size(), 69 + body.size());
    auto opened = AudioPacket::open(sealed);
    EXPECT_EQ(opened.device, longest);
    EXPECT_EQ(std::vector<uint8_t>(opened.body.begin(), opened.body.end()), body);

    auto token = PairingToken::random();
    // The sealed bytes are a temporary that ends with this statement, so withToken.body must not
    // be read afterwards.
    auto withToken = AudioPacket::open(AudioPacket::seal(body, token));
    EXPECT_EQ(withToken.token, token);
    EXPECT_EQ(withToken.device, std::nullopt);
}

}  // namespace
}  // namespace mirola
