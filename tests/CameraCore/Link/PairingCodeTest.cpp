/*
 * Covers the six-digit pairing code, from drawing it and spacing it for display to cleaning up
 * what a person typed, and the 32-byte token with its hex, byte and fingerprint forms. Generators
 * passed in by the test make chosen draws repeatable, including the rare ones that must be thrown
 * away.
 */
#include "CameraCore/Link/PairingCode.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "CameraCore/Link/PairingToken.h"

namespace mirola {
namespace {

// Gives the values it was built with, in turn, within a 32-bit range.
struct ScriptedGenerator {
    using result_type = uint32_t;
    // The standard's generator requirements ask for min and max as constant expressions, and they
    // tell the drawing code how wide the range is.
    static constexpr uint32_t min() { return 0; }
    static constexpr uint32_t max() { return UINT32_MAX; }
    std::vector<uint32_t> values;
    size_t next = 0;
    // Starts over after the last value. The list must not be empty, or the remainder would divide
    // by zero.
    uint32_t operator()() { return values[next++ % values.size()]; }
};

TEST(PairingCodeTest, RandomCodesAreSixDigits) {
    std::mt19937 generator(1);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        for (const std::string& code : {PairingCode::random(generator), PairingCode::random()}) {
            ASSERT_EQ(code.size(), 6u);
            EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
            seen.insert(code);
        }
    }
    // 400 draws from a million codes give about 0.08 repeats on average, so the bound leaves room
    // for chance.
    EXPECT_GT(seen.size(), 390u);
    // The extremes can be drawn and keep their leading zeros.
    ScriptedGenerator low{{0}}, high{{999999}}, rejectedFirst{{4294967295u, 4294000000u, 42}};
    EXPECT_EQ(PairingCode::random(low), "000000");
    EXPECT_EQ(PairingCode::random(high), "999999");
    EXPECT_EQ(PairingCode::random(rejectedFirst), "000042");
    EXPECT_EQ(PairingCode::display("000000"), "000 000");
}

TEST(PairingCodeTest, Display) {
    EXPECT_EQ(PairingCode::display("123456"), "123 456");
    // Text that is not six characters long comes back unchanged.
    EXPECT_EQ(PairingCode::display("12345"), "12345");
    EXPECT_EQ(PairingCode::display("1234567"), "1234567");
    // Six characters counted as people see them, not as bytes.
    EXPECT_EQ(PairingCode::display("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"),
              "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93 \xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96");
}

TEST(PairingCodeTest, Normalized) {
    // Spaces and hyphens are dropped, decimal digits of other scripts become ASCII, and exactly
    // six must remain. Any other character rejects the whole text instead of being skipped, so
    // "123a456" fails despite its six digits. The split literals keep an escape from swallowing
    // the digits after it, and the length 7 keeps the null byte in the string.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"123-456", "123456"},
        {" 1 2-3\t4\n5 6 ", "123456"},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xE3\x80\x80\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", "123456"},  // full width, ideographic space
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", "123456"},                              // Arabic-Indic
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"", std::nullopt},
        {"123a456", std::nullopt},
        {"123.456", std::nullopt},
        {"123456\xCC\x81", std::nullopt},   // a digit carrying a combining accent is no digit
        {"12345\xC2\xBD", std::nullopt},    // one half has no whole value
        {"12\xFF" "3456", std::nullopt},    // not UTF-8
        {std::string("123\0" "456", 7), std::nullopt},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(PairingCode::normalized(typed), expected) << typed;
}

TEST(PairingTokenTest, HexAndBytes) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    auto token = PairingToken::fromHex(upper);
    ASSERT_TRUE(token);
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(token->hex(), lower);
    EXPECT_EQ(PairingToken::fromBytes(token->bytes()), token);

    // These are 63 digits, 65 digits, 64 characters with one that is no hex digit, and nothing at
    // all.
    for (const std::string& bad : {upper.substr(1), upper + "0", upper.substr(1) + "g", std::string()})
        EXPECT_FALSE(PairingToken::fromHex(bad)) << bad;
    EXPECT_FALSE(PairingToken::fromBytes(std::vector<uint8_t>(31)));
    EXPECT_FALSE(PairingToken::fromBytes(std::vector<uint8_t>(33)));

    // SHA-256 of 32 zero bytes.
    EXPECT_EQ(PairingToken::fromBytes(std::vector<uint8_t>(32))->fingerprint(),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_NE(PairingToken::random(), PairingToken::random());
    std::mt19937 generator(3);
    EXPECT_EQ(PairingToken::random(generator).hex().size(), 64u);
}

}  // namespace
}  // namespace mirola
