/*
 * Pins down the text helpers by comparing their results with known values: hex, both base64
 * alphabets, percent decoding, UTF-8, grapheme counts, number formatting and trimming. Most tests
 * walk a table of inputs and expected results, and name the failing entry in the message. Decoders
 * signal bad input with an empty optional, which differs from a successful empty result. Two tests
 * add generated data to the tables and check that encoding and decoding return the original value.
 * The tests share no state, so their order doesn't matter.
 */
#include "Platform/Text/Text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace mirola::text {
namespace {

// Goes by the view's length, so a NUL inside the text is kept.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Text, Hex) {
    const Bytes data{0x00, 0x7f, 0xAB, 0xff};
    EXPECT_EQ(hexLower(data), "007fabff");
    EXPECT_EQ(hexDecode("007FabFF"), data);
    EXPECT_EQ(hexDecode(""), Bytes{});
    // An odd number of digits, a non-hex letter and a space each fail the whole input; no partial
    // result comes back.
    for (const char* bad : {"0", "0g", "zz", "00 1", " 001"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

TEST(Text, Base64KnownValuesBothAlphabets) {
    // RFC 4648 vectors, and a value that uses both alphabet-specific digits.
    struct Case {
        std::string plain, b64, b64url;
    };
    // In the last row the bits of FB FF BF split into the digits 62 63 62 63, the two on which the
    // alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(bytesOf(c.plain)), c.b64) << c.plain;
        EXPECT_EQ(base64url(bytesOf(c.plain)), c.b64url) << c.plain;
        EXPECT_EQ(base64Decode(c.b64), bytesOf(c.plain)) << c.b64;
        EXPECT_EQ(base64urlDecode(c.b64url), bytesOf(c.plain)) << c.b64url;
        // Padding is optional in base64url, but must be right when present.
        std::string padded = c.b64url + std::string((4 - c.b64url.size() % 4) % 4, '=');
        // "Zg" has 2 digits and gets 2 signs; "Zm9v" has 4, and the outer % 4 turns its 4 into 0.
        EXPECT_EQ(base64urlDecode(padded), bytesOf(c.plain)) << padded;
    }
}

TEST(Text, Base64RejectsMalformed) {
    // "Zm9vY" fails because one digit left over carries 6 bits, too few for a byte. "-_-_" belongs
    // to the other alphabet.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9v", "Zm=v", "=Zm9", "-_-_", "Zm9vY"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    // "Zg" alone would pass here, but "Zg=" is padded halfway and must fail.
    for (const char* bad : {"Zg=", "Z", "Zm9vY", "+/+/", "Zg===", "Zm=v"}) EXPECT_FALSE(base64urlDecode(bad)) << bad;
}

TEST(Text, Base64urlRoundTripsEveryLength) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (size_t n = 0; n < 70; ++n) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::string url = base64url(data);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64urlDecode(url), data) << n;
        EXPECT_EQ(base64Decode(base64(data)), data) << n;
    }
}

TEST(Text, PercentDecode) {
    struct Case {
        const char* in;
        // Whether '+' means a space. An escaped %2B stays a plus even then: "a+b%2B" gives "a b+".
        bool plus;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"%41b%2f%2F", false, "Ab//"},
        {"a+b%20c", false, "a+b c"},
        {"a+b%2B", true, "a b+"},
        {"%00x", false, std::string("\0x", 2)},
        {"%C3%A9", false, "\xC3\xA9"},
        {"100%", false, std::nullopt},
        {"%4", false, std::nullopt},
        {"%4g", false, std::nullopt},
        {"%%41", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(Text, Utf8DecodingReplacesMaximalSubparts) {
    struct Case {
        const char* name;
        std::string in;
        std::u32string out;
    };
    // A string object rather than a literal, so that R + R compiles.
    const std::u32string R = U"\uFFFD";
    // In the standard example F1 80 80, E1 80 and C2 are each a cut-off sequence and give one mark
    // apiece. In the overlong rows the second byte can't follow its lead, so each byte gets its
    // own mark.
    const Case cases[] = {
        {"valid mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
        // The Unicode standard's own example of maximal subparts.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         U"a" + R + R + R + U"b" + R + U"c" + R + R + U"d"},
        {"overlong 2-byte", "\xC0\xAF", R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 lead", "\xF5\x80", R + R},
        {"truncated at end", "ab\xE2\x82", U"ab" + R},
        {"lone continuation", "\x80x", R + U"x"},
        {"lead then ASCII", "\xE2x", R + U"x"},
        {"NUL kept", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUtf8(c.in), c.out) << c.name;
        // Validity is read off the expected output, so a row whose input really contains U+FFFD
        // would be misjudged here; that input is checked after the loop.
        bool valid = c.out.find(U'\uFFFD') == std::u32string::npos;
        EXPECT_EQ(isValidUtf8(c.in), valid) << c.name;
        if (valid) {
            EXPECT_EQ(encodeUtf8(c.out), c.in) << c.name;
        }
    }
    EXPECT_EQ(encodeUtf8(U"\xD800\x110000"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD\xF4\x8F\xBF\xBF"));
}

TEST(Text, GraphemesAndWholeCharacterPrefixes) {
    const std::string eAcute = "e\xCC\x81";                                    // e + combining acute
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";               // regional indicators F R
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
    const std::string crlf = "\r\n";
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount(eAcute + flag + family + crlf), 4u);

    const std::string s = "a" + eAcute + flag + "b";  // boundaries at 1, 4, 12, 13
    struct Case {
        size_t max;
        size_t len;
    };
    // Limits are in bytes: 2 and 3 fall inside the accented letter and go back to 1, and 11 falls
    // inside the flag and goes back to 4.
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 4}, Case{11, 4}, Case{12, 12},
                   Case{13, 13}, Case{100, 13}}) {
        EXPECT_EQ(prefixWholeCharacters(s, c.max), s.substr(0, c.len)) << c.max;
    }
    // Broken input still yields a prefix no longer than asked.
    EXPECT_LE(prefixWholeCharacters("ab\xFF\xFE\xC3", 3).size(), 3u);

    // By count: the same boundaries, and the whole text when it has fewer.
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{2, 4}, Case{3, 12}, Case{4, 13}, Case{5, 13}})
        EXPECT_EQ(prefixCharacters(s, c.max), s.substr(0, c.len)) << c.max;
    EXPECT_EQ(prefixCharacters(family + family + crlf, 2), family + family);
    EXPECT_EQ(prefixCharacters("", 3), "");
}

TEST(Text, UnicodeProperties) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'})
        EXPECT_TRUE(isWhiteSpace(c)) << uint32_t(c);
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E'}) EXPECT_FALSE(isWhiteSpace(c)) << uint32_t(c);

    struct Case {
        char32_t c;
        std::optional<int> value;
    };
    // Only decimal digits have a value, in any script; superscript two and the Roman numeral eight
    // have none.
    for (auto c : {Case{U'0', 0}, Case{U'7', 7}, Case{U'\u0663', 3}, Case{U'\uFF19', 9}, Case{U'\U0001D7D8', 0},
                   Case{U'a', std::nullopt}, Case{U'\u00B2', std::nullopt}, Case{U'\u2167', std::nullopt}}) {
        EXPECT_EQ(digitValue(c.c), c.value) << uint32_t(c.c);
    }
}

TEST(Text, FormatNumberIsShortestRoundTrip) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {3, "3"}, {-0.5, "-0.5"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"},
        {123456789012, "123456789012"}, {5e-324, "5e-324"}, {0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.v), c.text) << c.text;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; ++i) {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // NaN never equals itself, so the comparison below would fail for it.
        if (!std::isfinite(v)) continue;
        EXPECT_EQ(std::strtod(formatNumber(v).c_str(), nullptr), v);
    }
}

TEST(Text, AsciiHelpers) {
    EXPECT_EQ(lowerAscii("AbC-\xC3\x89Z"), "abc-\xC3\x89z");  // non-ASCII left alone
    EXPECT_EQ(trimAsciiSpace(" \t a b \t"), "a b");
    EXPECT_EQ(trimAsciiSpace(" \t "), "");
}

TEST(Text, TrimWhiteSpaceTakesUnicodeSpacesOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\u00A0a b\u3000", "a b"},                  // no-break and ideographic spaces
        {"\n\u2028a\u0085\r\n", "a"},                // line breaks
        {"\u200Ba\u200B", "\u200Ba\u200B"},           // a zero-width space is no white space
        {"\xFF a \xC3", "\xFF a \xC3"},               // broken bytes are kept
        {" \u2003\t", ""},
        {"", ""},
    };
    // Spaces are matched as whole characters: U+0085 takes two bytes in UTF-8 and U+2028 three.
    for (const Case& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mirola::text
