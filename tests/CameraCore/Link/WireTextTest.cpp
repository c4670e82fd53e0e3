/*
 * Checks the UTF-8 repair in two ways: a table of chosen byte strings with their expected results,
 * and a comparison with the decode and encode round trip in text:: over generated strings. Both
 * also check that the validity test agrees with the repair. The table alone covers input cut off
 * at its very end and the view form.
 */
#include <gtest/gtest.h>

#include "CameraCore/Link/WireText.h"
#include "Platform/Text/Text.h"

using namespace mirola;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

TEST(WireText, SanitizeReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string ascii = "0123456789abcdef";  // two whole 8-byte words
    const Case cases[] = {
        {"empty", "", ""},
        {"valid mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // The Unicode standard's own example of maximal subparts.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"overlong 2-byte", "\xC0\xAF", R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated at end", "ab\xE2\x82", "ab" + R},
        {"lone continuation", "\x80x", R + "x"},
        {"lead then ASCII", "\xE2x", R + "x"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        // Runs of ASCII around and across 8-byte words keep every byte.
        {"bad byte after words", ascii + "\xFF", ascii + R},
        {"bad byte inside a word", "abc\xFF" + ascii, "abc" + R + ascii},
        {"sequence across a word's end", "abcdefg\xE2\x82\xAC" + ascii, "abcdefg\xE2\x82\xAC" + ascii},
        {"truncated across a word's end", "abcdefg\xE2\x82" + ascii, "abcdefg" + R + ascii},
        {"runs between replacements", ascii + "\xC0" + ascii + "\xC3\xA9\xFE\xFE" + ascii,
         ascii + R + ascii + "\xC3\xA9" + R + R + ascii},
        {"long ASCII", std::string(1000, 'x'), std::string(1000, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wiretext::sanitizeUtf8(c.in), c.out) << c.name;
        // A string is valid exactly when the repair leaves it unchanged, so the table needs no
        // column for this.
        EXPECT_EQ(wiretext::isValidUtf8(c.in), c.in == c.out) << c.name;
        // The view form reads well-formed text in place.
        std::string storage;
        const std::string_view view = wiretext::sanitizedUtf8(c.in, storage);
        EXPECT_EQ(view, c.out) << c.name;
        // Equal bytes are not enough: well-formed text must point into c.in, and repaired text
        // must not.
        EXPECT_EQ(view.data() == c.in.data(), c.in == c.out) << c.name;
    }
}

TEST(WireText, SanitizeAgreesWithTheTextDecoderOnEveryShortSequence) {
    // Every string of up to four bytes drawn from the bytes where UTF-8's
    // rules change, placed at each offset within an 8-byte word.
    const uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                             0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
    const size_t n = std::size(edges);
    size_t checked = 0;
    for (size_t length = 1; length <= 4; ++length) {
        size_t combos = 1;
        for (size_t k = 0; k < length; ++k) combos *= n;
        // The index is read as a number in base n, lowest digit first, and its digits pick the
        // bytes. With n = 18 and length 2, index 20 has the digits 2 and 1, giving 0x7F 0x41.
        for (size_t index = 0; index < combos; ++index) {
            std::string bytes;
            for (size_t k = 0, rest = index; k < length; ++k, rest /= n)
                bytes.push_back(static_cast<char>(edges[rest % n]));
            // With 5 bytes before it, a four-byte sequence crosses the word's end after its third
            // byte; with 7, after its first.
            for (size_t pad : {size_t{0}, size_t{5}, size_t{7}}) {
                const std::string in = std::string(pad, 'p') + bytes + "tail";
                const std::string expected = text::encodeUtf8(text::decodeUtf8(in));
                ASSERT_EQ(wiretext::sanitizeUtf8(in), expected) << text::hexLower(wiretext::bytesOf(in));
                ASSERT_EQ(wiretext::isValidUtf8(in), text::isValidUtf8(in)) << text::hexLower(wiretext::bytesOf(in));
                ++checked;
            }
        }
    }
    // 18 + 324 + 5832 + 104976 = 111150 strings at three offsets make 333450 checks, so the bound
    // fails if the loops come to cover noticeably less.
    EXPECT_GT(checked, 300000u);
}
