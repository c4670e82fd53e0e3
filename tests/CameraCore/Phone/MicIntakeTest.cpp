/*
 * Checks how an intake turns raw datagram bytes into packets credited to a phone, and when that
 * phone gains a clock mapping its capture times to host seconds. The helpers build clocked and
 * plain datagram bodies and resolve tokens, and the tests pass these through `accept`. Clock state
 * carries over from one accepted datagram to the next, so the order of calls matters.
 */
#include "CameraCore/Phone/MicIntake.h"

#include <gtest/gtest.h>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"

using namespace mirola;

namespace {

const PairingToken phoneToken = PairingToken::random();

// The length test matters: `std::equal` over an empty span is true, so without it a missing token
// would count as phone-1.
std::optional<std::string> lookup(std::span<const uint8_t> token, int& calls) {
    ++calls;
    if (token.size() == 32 && std::equal(token.begin(), token.end(), phoneToken.bytes().begin())) return "phone-1";
    return std::nullopt;
}

std::vector<uint8_t> clocked(const PairingToken& token, uint64_t capture, size_t samples) {
    ClockedMicDatagram d;
    d.token.assign(token.bytes().begin(), token.bytes().end());
    d.session = 9;
    d.seq = 4;
    d.captureMicros = capture;
    d.samples.assign(samples, 100);
    return d.encoded();
}

// Header numbers are big-endian, so 5 and 6 in the last byte of each four-byte field read back as
// session and seq. The sample is little-endian: FE FF is 0xFFFE, or -2.
std::vector<uint8_t> plainBody(size_t bytes) {
    std::vector<uint8_t> body(bytes, 0);
    if (bytes >= 8) body[3] = 5, body[7] = 6;
    if (bytes >= 10) body[8] = 0xFE, body[9] = 0xFF;
    return body;
}

}  // namespace

TEST(MicIntake, ClockedDatagramsTimeTheirPhone) {
    for (bool byEnd : {true, false}) {
        MicIntake intake(byEnd);
        int calls = 0;
        auto who = [&](std::span<const uint8_t> t) { return lookup(t, calls); };
        EXPECT_FALSE(intake.accept(clocked(PairingToken::random(), 1'000'000, 480), 51.02, who));
        EXPECT_TRUE(intake.clocks().empty());
        auto packet = intake.accept(clocked(phoneToken, 1'000'000, 480), 51.020, who);
        ASSERT_TRUE(packet);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(*packet, (MicPacket{"phone-1", 9, 4, 1'000'000, std::vector<int16_t>(480, 100)}));
        // Arrival 51.020 minus capture 1.0 gives 50.020; timing by the packet's end also takes off
        // its 480 samples, 10 ms at 48 kHz.
        EXPECT_NEAR(*intake.clocks().at("phone-1").arrivalOffset(), byEnd ? 50.010 : 50.020, 1e-9);
        EXPECT_EQ(intake.clocks().at("phone-1").slewLimit().has_value(), byEnd);
        EXPECT_NEAR(*intake.hostTime("phone-1", 2'000'000), byEnd ? 52.010 : 52.020, 1e-9);
        // A clocked datagram without sound still teaches the clock.
        intake.accept(clocked(phoneToken, 3'000'000, 0), 52.9, who);
        // 52.9 - 3.0 = 49.9 in both modes, as no samples means no length to subtract.
        EXPECT_NEAR(*intake.clocks().at("phone-1").arrivalOffset(), 49.9, 1e-9);
        intake.forget("phone-1");
        EXPECT_EQ(intake.hostTime("phone-1", 0), std::nullopt);
    }
}

TEST(MicIntake, PlainDatagramsAndRefusals) {
    MicIntake intake(true);
    int calls = 0;
    auto who = [&](std::span<const uint8_t> t) { return lookup(t, calls); };
    auto plain = intake.accept(AudioPacket::seal(plainBody(10), phoneToken), 1, who);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (MicPacket{"phone-1", 5, 6, std::nullopt, {-2}}));
    // Nine bytes are the 8-byte header and half a sample: accepted, but with no sound. The header
    // alone is refused below.
    auto empty = intake.accept(AudioPacket::seal(plainBody(9), phoneToken), 1, who);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->samples.empty());
    EXPECT_FALSE(intake.accept(AudioPacket::seal(plainBody(8), phoneToken), 1, who));
    EXPECT_FALSE(intake.accept(AudioPacket::seal(plainBody(20), PairingToken::random()), 1, who));
    EXPECT_FALSE(intake.accept(AudioPacket::sealCable(plainBody(20), "phone-1"), 1, who));
    EXPECT_FALSE(intake.accept(plainBody(40), 1, who));
    // Plain datagrams never make a clock.
    EXPECT_EQ(intake.hostTime("phone-1", 0), std::nullopt);
    // The phone's midpoint, 1'005'000 µs, is paired with host time 10.0.
    intake.observeRoundTrip("phone-2", 1'000'000, 10.0, 1'010'000);
    EXPECT_NEAR(*intake.hostTime("phone-2", 1'005'000), 10.0, 1e-9);
}
