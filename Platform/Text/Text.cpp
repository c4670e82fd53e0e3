/*
 * Converts between raw bytes, Unicode text and the textual forms used on the wire, and cuts or
 * trims text without splitting characters. Both base64 variants share one encoder and one decoder
 * and differ only in alphabet and padding. UTF-8 reading goes through a single step function, so
 * validation, decoding, trimming and the code point fallbacks agree on where each sequence ends.
 * Grapheme work goes through an ICU iterator kept per thread, and its callers fall back to code
 * points when ICU cannot be used. Functions that return a string_view mostly return a part of the
 * caller's text, which must outlive the result.
 */
#include "Platform/Text/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>

namespace mirola::text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for a character that is not a hex digit, so callers must test both digits before they
// shift and combine them.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Packs three bytes into 24 bits and emits them as four 6-bit indexes into the alphabet, which
// must hold 64 characters. One or two bytes left over give two or three characters, with zero bits
// filling the last one. The single byte 0x4D becomes indexes 19 and 16, so "TQ==" with padding and
// "TQ" without.
std::string encode64(std::span<const uint8_t> bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// Inverts an alphabet into a table indexed by byte value, with -1 for bytes outside it. The cast
// to uint8_t matters because a plain char may be negative; decode64 indexes the same way.
std::array<int8_t, 256> reverseTable(const char* alphabet) {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

// Decodes unpadded base64 text (padding already stripped by the caller).
std::optional<Bytes> decode64(std::string_view text, const std::array<int8_t, 256>& table) {
    // One character over a multiple of four carries only 6 bits, too few for a byte, so no encoder
    // output has this length.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<uint8_t>(c)];
        if (v < 0) return std::nullopt;
        // Old bits run off the top of the unsigned accumulator, which does no harm because fewer
        // than 8 bits are still pending here. For "TWE" the indexes 19, 22 and 4 give 0x4D after
        // the second character and 0x61 after the third; the 2 bits then left over are filler and
        // are not emitted.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Strips at most two '=' and checks they make the length a multiple of 4.
std::optional<std::string_view> stripPadding(std::string_view text, bool required) {
    // Counting goes on to a third '=' so that too much padding can be told from the two that are
    // allowed.
    size_t pads = 0;
    while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads > 2) return std::nullopt;
    // Text without any '=' passes at any length when padding is optional, and decode64 then checks
    // the length. Once there is padding, it must be complete: "TQ==" passes and "TQ=" does not, in
    // either mode.
    if (pads > 0 || required) {
        if (text.size() % 4 != 0) return std::nullopt;
    }
    return text.substr(0, text.size() - pads);
}

// One step of UTF-8 decoding by the Unicode "maximal subpart" rule: an
// ill-formed sequence is replaced by one U+FFFD per maximal subpart, and the
// byte that broke it starts the next step.
struct Step {
    char32_t codePoint;  // U+FFFD when invalid
    size_t length;       // bytes consumed, at least 1
    // Tells a U+FFFD that really stands in the text, which is valid, from one put in for bad
    // bytes.
    bool valid;
};

// Reads one sequence starting at i, which must be less than s.size(). The lead byte sets how many
// continuation bytes follow, and each adds 6 bits: E2 82 AC starts at 2, becomes 0x82, then
// 0x20AC. If a byte is missing or out of range, the length covers only the bytes accepted so far,
// so E2 82 41 gives one U+FFFD of length 2 and the 0x41 is read next.
Step decodeStep(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    size_t need;
    // The range allowed for the second byte. Narrowing it for certain lead bytes rejects overlong
    // forms, surrogates and values past U+10FFFF before they are assembled; later bytes use the
    // full 80 to BF.
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // A continuation byte with no lead, C0 and C1 (which could only begin overlong forms) and
        // F5 to FF can start no sequence, so each is consumed alone.
        return {0xFFFD, 1, false};
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        uint8_t b = byte(i + k);
        uint8_t l = (k == 1) ? lo : 0x80;
        uint8_t h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, k, true};
}

// A character break iterator per thread: creating one loads ICU data.
icu::BreakIterator* characterIterator() {
    // The initializer runs once per thread, so a failed creation leaves a null pointer for the
    // rest of that thread's life. The root locale keeps the boundaries independent of the user's
    // language. The thread keeps ownership; callers must not delete what they get.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) bi.reset();
        return bi;
    }();
    return it.get();
}

// Calls visit(boundary) for each grapheme boundary after the start, in byte
// offsets; stops when visit returns false. False when ICU is unusable.
template <typename Visit>
bool forEachBoundary(std::string_view utf8, Visit visit) {
    // The iterator is shared by all calls on this thread, so visit must not start another walk:
    // that would replace the text under this one.
    icu::BreakIterator* it = characterIterator();
    if (!it) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText text = UTEXT_INITIALIZER;  // on the stack: no allocation per call
    UText* ut = utext_openUTF8(&text, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return false;
    it->setText(ut, status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        return false;
    }
    // Position 0 is not reported, while the end of the text is, so the number of visits equals the
    // number of graphemes and empty text gives none. Stopping early still counts as success.
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
        if (!visit(static_cast<size_t>(b))) break;
    }
    // Detach the iterator from the text before the UText goes.
    icu::UnicodeString empty;
    it->setText(empty);
    utext_close(ut);
    return true;
}

}  // namespace

std::string hexLower(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string base64(std::span<const uint8_t> bytes) { return encode64(bytes, kBase64, true); }

// The reverse table is built on the first call and kept for later ones.
std::optional<Bytes> base64Decode(std::string_view text) {
    static const auto table = reverseTable(kBase64);
    auto body = stripPadding(text, true);
    if (!body) return std::nullopt;
    return decode64(*body, table);
}

std::string base64url(std::span<const uint8_t> bytes) { return encode64(bytes, kBase64url, false); }

std::optional<Bytes> base64urlDecode(std::string_view text) {
    static const auto table = reverseTable(kBase64url);
    auto body = stripPadding(text, false);
    if (!body) return std::nullopt;
    return decode64(*body, table);
}

// Each escape becomes one byte, and the result is not checked to be UTF-8. A decoded byte is not
// looked at again, so with plusAsSpace "a+b%2Bc" becomes "a b+c".
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" at the end fails here, before anything
            // past the end is read.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Moves on by the length of each step, which is at least 1, so the loop ends on any input. The
// reservation suffices because no code point takes less than one byte.
std::u32string decodeUtf8(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        Step s = decodeStep(utf8, i);
        out.push_back(s.codePoint);
        i += s.length;
    }
    return out;
}

std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) {
        // Surrogates and values past U+10FFFF have no UTF-8 form.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        // The branches pick the shortest form for the value. U+00E9 takes two bytes: 0xC0 | 3
        // gives C3 and 0x80 | 0x29 gives A9.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        Step s = decodeStep(utf8, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

// Keeps the last grapheme boundary that is not past maxBytes. For "a" followed by "e" and a
// two-byte combining accent the boundaries are 1 and 4, so a limit of 3 returns just "a". The
// result is empty when the first grapheme alone is over the limit.
std::string_view prefixWholeCharacters(std::string_view utf8, size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    size_t best = 0;
    bool ok = forEachBoundary(utf8, [&](size_t b) {
        if (b > maxBytes) return false;
        best = b;
        return true;
    });
    if (!ok) {
        // Without ICU, at least never cut inside a code point.
        best = maxBytes;
        while (best > 0 && (static_cast<uint8_t>(utf8[best]) & 0xC0) == 0x80) --best;
    }
    return utf8.substr(0, best);
}

std::string_view prefixCharacters(std::string_view utf8, size_t count) {
    // Needed before the walk, because the visitor counts first and would otherwise stop at the
    // first boundary and return one grapheme.
    if (count == 0) return utf8.substr(0, 0);
    // Starting end at the full size makes text with fewer than count graphemes come back whole, as
    // the visitor then never sets it.
    size_t end = utf8.size(), seen = 0;
    bool ok = forEachBoundary(utf8, [&](size_t b) {
        if (++seen < count) return true;
        end = b;
        return false;
    });
    if (!ok) {
        // Without ICU, count code points as graphemeCount does.
        end = 0;
        for (size_t n = 0; n < count && end < utf8.size(); ++n) end += decodeStep(utf8, end).length;
    }
    return utf8.substr(0, end);
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Accepts decimal digits of any script: U+0663, the Arabic-Indic three, gives 3. Superscript two,
// U+00B2, is in another number category and gives nullopt.
std::optional<int> digitValue(char32_t c) {
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    int v = u_charDigitValue(static_cast<UChar32>(c));
    if (v < 0) return std::nullopt;
    return v;
}

// Falls back to counting code points when ICU is unusable, which counts a letter and its combining
// accent as two.
size_t graphemeCount(std::string_view utf8) {
    size_t n = 0;
    if (!forEachBoundary(utf8, [&](size_t) {
            ++n;
            return true;
        })) {
        return decodeUtf8(utf8).size();
    }
    return n;
}

// Changes only the bytes A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters are
// all 0x80 or above and stay as they are.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimAsciiSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string_view trimWhiteSpace(std::string_view utf8) {
    // Forward steps find where the last run of white space starts; an
    // invalid byte is never white space.
    size_t begin = utf8.size(), end = 0;
    for (size_t i = 0; i < utf8.size();) {
        const Step step = decodeStep(utf8, i);
        if (!step.valid || !isWhiteSpace(step.codePoint)) {
            // The minimum fixes begin at the first character to keep, while end moves on with each
            // later one. For " a b " they finish at 1 and 4, giving "a b". If there is nothing to
            // keep, begin stays at or above end and the result is a default, empty view that does
            // not point into the input.
            begin = std::min(begin, i);
            end = i + step.length;
        }
        i += step.length;
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string_view();
}

// Not-a-number and the infinities are spelled out first, so their text is fixed and a NaN shows no
// sign.
std::string formatNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating zero, so the end it returns sets the length. The shortest
    // form of a double fits well within 64 characters.
    return std::string(buf, res.ptr);
}

}  // namespace mirola::text
