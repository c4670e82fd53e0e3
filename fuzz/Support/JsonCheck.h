/*
 * Checks by recursive descent with one cursor over the borrowed text: valid() starts it, value()
 * picks a rule by the next byte, and objects and arrays come back to value() for what they hold.
 * Each rule moves the cursor past what it accepts. A false is final: the cursor isn't rewound, and
 * the failure passes straight up to valid().
 */
#pragma once
// Whether a text is one JSON value (RFC 8259: UTF-8, strings without raw
// control characters, escapes and surrogate pairs whole, numbers in JSON's
// form) with only white space around it. It builds nothing and allocates
// nothing, so a harness can check every answer it is given. It is left out of
// coverage: the fuzzer's feedback should come from the code that wrote the
// answer, not from the check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__clang__)
#define MIROLA_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define MIROLA_FUZZ_NO_COVERAGE
#endif

namespace mirola::fuzz {

class JsonCheck {
public:
    MIROLA_FUZZ_NO_COVERAGE static bool valid(std::string_view text) {
        JsonCheck c(text);
        c.space();
        if (!c.value(0)) return false;
        c.space();
        // A rule stops where its form ends, so leftovers show here: in "01" number() accepts the 0
        // and the cursor stays at 1 of 2.
        return c.at_ == text.size();
    }

private:
    explicit JsonCheck(std::string_view t) : t_(t) {}

    MIROLA_FUZZ_NO_COVERAGE bool more() const { return at_ < t_.size(); }
    // Unsigned, so bytes from 0x80 up don't compare as negative where char is signed. Call it only
    // after more().
    MIROLA_FUZZ_NO_COVERAGE uint8_t peek() const { return static_cast<uint8_t>(t_[at_]); }
    MIROLA_FUZZ_NO_COVERAGE bool take(char c) {
        if (!more() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    MIROLA_FUZZ_NO_COVERAGE void space() {
        while (more() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    MIROLA_FUZZ_NO_COVERAGE bool word(std::string_view w) {
        // substr shortens at the end of the text, so a cut-off "tru" compares unequal instead of
        // reading past it.
        if (t_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    MIROLA_FUZZ_NO_COVERAGE bool digits() {
        const size_t from = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }

    MIROLA_FUZZ_NO_COVERAGE bool value(int depth) {
        // The limit bounds the recursion. Members get a depth one higher than their container: 513
        // nested empty arrays pass, but a value inside the innermost would have depth 513 and
        // fails.
        if (!more() || depth > 512) return false;
        switch (peek()) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    MIROLA_FUZZ_NO_COVERAGE bool object(int depth) {
        ++at_;
        space();
        if (take('}')) return true;
        while (true) {
            // string() skips its first byte unchecked, so the quote must be tested before the
            // call.
            if (!more() || peek() != '"' || !string()) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!value(depth)) return false;
            space();
            if (take('}')) return true;
            if (!take(',')) return false;
            // After a comma the loop demands another key, so {"a":1,} fails.
            space();
        }
    }

    MIROLA_FUZZ_NO_COVERAGE bool array(int depth) {
        ++at_;
        space();
        if (take(']')) return true;
        while (true) {
            if (!value(depth)) return false;
            space();
            if (take(']')) return true;
            if (!take(',')) return false;
            space();
        }
    }

    MIROLA_FUZZ_NO_COVERAGE bool number() {
        take('-');
        if (take('0')) {
            // no leading zeros
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            // At most one sign is taken; in "1e+-2" the minus is left for digits(), which fails.
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    // Returns 0 to 0xFFFF, or -1 if four hex digits don't follow; "00e9" gives 14 * 16 + 9 = 233.
    MIROLA_FUZZ_NO_COVERAGE int hex4() {
        if (t_.size() - at_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        return v;
    }

    MIROLA_FUZZ_NO_COVERAGE bool string() {
        ++at_;
        while (more()) {
            const uint8_t c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at_;
                if (!more()) return false;
                const char e = t_[at_++];
                if (e == 'u') {
                    const int u = hex4();
                    // A low half is refused here, since a valid one is consumed below together
                    // with its high half.
                    if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        // A high surrogate only with its low half.
                        if (!take('\\') || !take('u')) return false;
                        const int low = hex4();
                        // A failed hex4() gives -1, which falls below the range and is refused
                        // too.
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++at_;
                continue;
            }
            if (!utf8Sequence()) return false;
        }
        return false;
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    MIROLA_FUZZ_NO_COVERAGE bool utf8Sequence() {
        const uint8_t lead = peek();
        size_t need = 0;
        // These bound the second byte only. The narrowed cases shut out overlong forms (E0, F0),
        // surrogates (ED) and code points above U+10FFFF (F4).
        uint8_t lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) need = 1;
        else if (lead == 0xE0) need = 2, lo = 0xA0;
        else if (lead == 0xED) need = 2, hi = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) need = 2;
        else if (lead == 0xF0) need = 3, lo = 0x90;
        else if (lead == 0xF4) need = 3, hi = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
        else return false;
        // The lead byte counts too: with need 2, three bytes must remain.
        if (t_.size() - at_ <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            const uint8_t b = static_cast<uint8_t>(t_[at_ + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        at_ += need + 1;
        return true;
    }

    std::string_view t_;
    // Never passes t_.size(), so the subtractions from the size can't wrap.
    size_t at_ = 0;
};

}  // namespace mirola::fuzz
