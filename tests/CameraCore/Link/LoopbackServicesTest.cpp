/*
 * Checks the request head written for a frame sent over loopback by parsing it again, and the
 * conversion of a raw 32-byte Ed25519 key to public hex and back. The head tests cover the exact
 * bytes, the values that must be dropped, and the rule for when a request counts as coming by
 * cable.
 */
#include "CameraCore/Link/LoopbackServices.h"

#include <gtest/gtest.h>

#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/USBMacKey.h"

namespace mirola {
namespace {

TEST(LoopbackServicesTest, FrameHeadReadsBackThroughTheServerCodec) {
    auto head = LoopbackServices::frameHead({1234, "lr", "nominal", "fair"}, "phone_1-A");
    // The whole text is compared, which also pins the order of the fields and the CRLF line ends.
    EXPECT_EQ(head,
              "POST /frame HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\n"
              "X-Mirola-Cable: 1\r\nConnection: close\r\nX-Mirola-Device: phone_1-A\r\nX-Mount: lr\r\n"
              "X-Thermal: nominal\r\nX-Pressure: fair\r\n\r\n");
    auto parsed = HTTPHeadParser::parseAll(head, 16384);
    ASSERT_EQ(parsed.kind, HTTPHeadResult::Kind::head);
    // The head ends with its blank line and carries no body, so the body would start right at its
    // end.
    EXPECT_EQ(parsed.bodyStart, head.size());
    EXPECT_EQ(parsed.head.contentLength, 1234);
    EXPECT_EQ(parsed.head.pairingField("X-Mirola-Device"), "phone_1-A");
    EXPECT_EQ(parsed.head.mount, "lr");

    BridgePorts bridge;
    const SenderAddress from{"127.0.0.1", 40001};
    // The cable field in the head is not enough by itself. The same head counts as cable once the
    // sender's port 40001 has been added to the bridge's TCP ports.
    EXPECT_FALSE(parsed.head.isCable(from, bridge));
    bridge.add(Transport::tcp, 40001);
    EXPECT_TRUE(parsed.head.isCable(from, bridge));
}

TEST(LoopbackServicesTest, UnsafeOrEmptyValuesAreLeftOut) {
    // The third value holds a line break that would start a field of its own if it were copied
    // into the head.
    for (std::string_view bad : {"", "a b", "x\r\nX-Mirola-Token: 00", "caf\xC3\xA9", "a:b"}) {
        auto head = LoopbackServices::frameHead({1, std::string(bad), std::string(bad), std::string(bad)}, bad);
        auto parsed = HTTPHeadParser::parseAll(head, 16384);
        ASSERT_EQ(parsed.kind, HTTPHeadResult::Kind::head) << bad;
        // The fixed cable field must be the one pairing field left. An x-mirola-token entry here
        // would mean that the line break got through.
        EXPECT_EQ(parsed.head.pairing, (std::map<std::string, std::string>{{"x-mirola-cable", "1"}})) << bad;
        EXPECT_EQ(parsed.head.thermal, std::nullopt) << bad;
    }
    auto noDevice = LoopbackServices::frameHead({0, "pu", "", ""}, std::nullopt);
    EXPECT_EQ(noDevice.find("X-Mirola-Device"), std::string::npos);
}

TEST(USBMacKeyTest, RawKeyAndPublicHex) {
    // RFC 8032, test 1.
    const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    std::vector<uint8_t> raw;
    // Two hex digits make one byte, so the 64 digits give the 32 bytes that fromRaw requires.
    for (size_t i = 0; i < seed.size(); i += 2) raw.push_back(static_cast<uint8_t>(std::stoi(seed.substr(i, 2), nullptr, 16)));
    auto key = USBMacKey::fromRaw(raw);
    ASSERT_TRUE(key);
    const std::string publicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    EXPECT_EQ(key->publicHex(), publicHex);
    EXPECT_FALSE(USBMacKey::fromRaw(std::vector<uint8_t>(31)));
    EXPECT_FALSE(USBMacKey::fromRaw(std::vector<uint8_t>(33)));

    auto parsed = USBProof::publicKey(publicHex);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key->key.publicKey());
    std::string upper = publicHex;
    upper[0] = 'D';
    // A public key is exactly 64 lower-case hex digits. These are one capital, 62 digits, 66
    // digits, and the right length with a letter that is no hex digit.
    for (const std::string& bad : {upper, publicHex.substr(2), publicHex + "00", std::string(64, 'g')})
        EXPECT_FALSE(USBProof::publicKey(bad)) << bad;
}

}  // namespace
}  // namespace mirola
