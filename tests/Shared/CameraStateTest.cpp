#include "Shared/CameraState.h"

#include <gtest/gtest.h>

#include <string>

#include "Shared/CameraContract.h"

namespace mirola {
namespace {

constexpr const char* base = "v=1;b=0;w=0;s=0;h=0";

struct ParseCase {
    std::string text;
    bool accepted;
};

TEST(CameraStateTest, ParseAcceptsOnlyStrictStrings) {
    const std::string ok = base;
    const ParseCase cases[] = {
        {ok, true},
        {"h=0;s=0;w=0;b=0;v=1", true},
        {ok + ";", false},            // trailing empty piece
        {";" + ok, false},            // leading empty piece
        {"v=1;;b=0;w=0;s=0;h=0", false},
        {ok + ";x=", true},           // unknown key, empty value, skipped
        {ok + ";x", false},           // piece without "="
        {ok + ";x=1;x=2", true},      // unknown keys may repeat
        {ok + ";x=+-!", true},        // unknown values are not looked at
        {ok + ";v=1", false},         // known key repeated
        {"v=1;b=0;w=0;s=0", false},   // no h
        {ok + ";=1", false},          // empty key
        {"v=+1;b=0;w=0;s=0;h=0", false},
        {"v=1;b=-1;w=0;s=0;h=0", false},
        {"v=1;b=0;w=0;s=0;h=", false},
        {"v=1;b=0;w=0;s=0;h=1=2", false},
        {"v=1;b=0;w=0;s=0;h=18446744073709551615", true},
        {"v=1;b=0;w=0;s=0;h=18446744073709551616", false},
        {"v=9223372036854775807;b=0;w=0;s=0;h=0", true},
        {"v=9223372036854775808;b=0;w=0;s=0;h=0", false},
        {"V=1;b=0;w=0;s=0;h=0", false},  // keys are lower case: V is unknown, v missing
        {"vv=1;" + ok, true},            // a longer key is unknown
        {"", false},
        {"v=1;b=0;w=0;s=0;h=\xD9\xA3", false},  // Arabic-Indic three is not an ASCII digit
        {ok + ";x=\xC3\xA9", true},            // any UTF-8 text in an unknown value
        {ok + ";x=\xC3", false},               // broken UTF-8
        {ok + ";x=\xED\xA0\x80", false},       // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CameraState::parse(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(CameraStateTest, WhiteSpaceAnywhereIsRefused) {
    const std::string spaces[] = {" ", "\t", "\n", "\r", "\x0B", "\x0C", "\xC2\x85", "\xC2\xA0",
                                  "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    const std::string ok = base;
    for (const auto& s : spaces) {
        EXPECT_FALSE(CameraState::parse(s + ok)) << "leading " << s;
        EXPECT_FALSE(CameraState::parse("v=1;b=" + s + "0;w=0;s=0;h=0")) << "inside " << s;
        EXPECT_FALSE(CameraState::parse(ok + ";x=" + s)) << "unknown value " << s;
    }
    // Zero width space is not white space.
    EXPECT_TRUE(CameraState::parse(ok + ";x=\xE2\x80\x8B"));
}

TEST(CameraStateTest, LengthLimitIsInBytes) {
    std::string text = "v=1;b=0;w=0;s=0;h=0;x=";
    const std::string at256 = text + std::string(256 - text.size(), 'a');
    ASSERT_EQ(at256.size(), 256u);
    EXPECT_TRUE(CameraState::parse(at256));
    EXPECT_FALSE(CameraState::parse(at256 + "a"));
    // Counted in bytes, not letters: 140 letters of two bytes each are too long.
    std::string wide = text;
    while (wide.size() + 2 <= 256) wide += "\xC3\xA9";
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_TRUE(CameraState::parse(wide));
    EXPECT_FALSE(CameraState::parse(wide + "\xC3\xA9"));
}

TEST(CameraStateTest, ReadsValuesAndLeadingZeros) {
    auto s = CameraState::parse("h=42;s=1;w=2;b=7;v=007");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (CameraState{7, 7, 2, 1, 42}));
}

TEST(CameraStateTest, EncodedRoundTripsAndNeverPublishesANegativeBuild) {
    const CameraState state{CameraContract::contractVersion, 7, 2, 1, 42};
    EXPECT_EQ(state.encoded(), "v=1;b=7;w=2;s=1;h=42");
    EXPECT_EQ(CameraState::parse(state.encoded()), state);

    const CameraState largest{1, INT64_MAX, INT64_MAX, INT64_MAX, UINT64_MAX};
    EXPECT_EQ(CameraState::parse(largest.encoded()), largest);

    // A bundle whose build reads -3 must still publish a readable state.
    const CameraState negativeBuild{1, -3, 0, 0, 5};
    EXPECT_EQ(negativeBuild.encoded(), "v=1;b=0;w=0;s=0;h=5");
    EXPECT_EQ(CameraState::parse(negativeBuild.encoded()), (CameraState{1, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace mirola
