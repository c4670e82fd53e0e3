/*
 * Fixes the byte layout of a clocked microphone datagram in both directions, including which
 * damaged inputs still decode, and the exact JSON that counts as accepting H.264.
 */
#include "CameraCore/Phone/ClockedMicDatagram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace mirola;

TEST(ClockedMicDatagram, LayoutBothWays) {
    std::vector<uint8_t> token(32);
    for (size_t i = 0; i < 32; ++i) token[i] = static_cast<uint8_t>(0xA0 + i);
    const ClockedMicDatagram d{token, 7, 1, 1'000'000, {1, -2}};
    const std::vector<uint8_t> bytes = d.encoded();
    // 4 bytes of magic, 32 of token, 4 + 4 + 8 of numbers and two 2-byte samples make 56, so the
    // samples begin at byte 52.
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MRA2");
    EXPECT_TRUE(std::equal(token.begin(), token.end(), bytes.begin() + 4));
    const std::vector<uint8_t> tail(bytes.begin() + 36, bytes.end());
    // The numbers are big-endian, with 1,000,000 as 0F 42 40 in eight bytes, but the samples are
    // little-endian: -2 is FE FF.
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40, 0x01, 0x00, 0xFE, 0xFF}));
    EXPECT_EQ(ClockedMicDatagram::decode(bytes), d);

    // Short, the plain magic, a trailing odd byte, no samples at all.
    EXPECT_FALSE(ClockedMicDatagram::decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 51)));
    // 60 bytes are long enough for the header, so the magic alone causes the refusal.
    std::vector<uint8_t> plain(60, 0);
    std::copy_n("MRA1", 4, plain.begin());
    EXPECT_FALSE(ClockedMicDatagram::decode(plain));
    // 55 bytes leave three after the header: one whole sample, and a spare byte that is dropped.
    auto odd = ClockedMicDatagram::decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 55));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->samples, std::vector<int16_t>{1});
    EXPECT_TRUE(ClockedMicDatagram::decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 52))->samples.empty());
}

TEST(LiveWire, AcceptsH264OnlyForTheExactText) {
    using nlohmann::json;
    EXPECT_TRUE(LiveWire::acceptsH264(json{{"video", "h264"}}));
    for (const json& j : {json{{"video", "H264"}}, json{{"video", 264}}, json::object(), json{{"role", "host"}},
                          json::array({"video", "h264"})})
        EXPECT_FALSE(LiveWire::acceptsH264(j)) << j.dump();
}
