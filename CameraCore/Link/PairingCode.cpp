/*
 * Makes six-digit codes from random draws, spaces them for display and reads typed ones back into
 * plain digits. display and normalized first make the text valid UTF-8, then have ICU cut it into
 * characters as a user sees them. The cuts are byte offsets with both ends included, so n
 * characters give n + 1 bounds.
 */
#include "CameraCore/Link/PairingCode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CameraCore/Link/WireText.h"
#include "Platform/Crypto/Crypto.h"

namespace mirola::PairingCode {

namespace {

struct CloseIterator {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// A character break iterator per thread: opening one loads ICU's rules, which
// costs far more than reading a typed code.
UBreakIterator* characterIterator() {
    // If opening fails, the null is kept for the life of the thread and graphemeBounds uses its
    // fallback each time.
    thread_local std::unique_ptr<UBreakIterator, CloseIterator> held = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UBreakIterator, CloseIterator> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return held.get();
}

// Byte offsets of the user-perceived character boundaries of valid UTF-8.
std::vector<size_t> graphemeBounds(std::string_view utf8) {
    std::vector<size_t> bounds;
    bounds.reserve(utf8.size() + 1);  // at most one a byte
    UBreakIterator* it = characterIterator();
    // With no iterator the status starts as a failure; ICU calls given a failed status do nothing,
    // so control runs down to the fallback.
    UErrorCode status = it ? U_ZERO_ERROR : U_MISSING_RESOURCE_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_SUCCESS(status)) ubrk_setUText(it, text, &status);
    if (U_SUCCESS(status)) {
        // A UText over UTF-8 counts in bytes, so these positions can cut the string_view directly.
        for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) bounds.push_back(static_cast<size_t>(b));
    }
    if (it) {
        // Detach the iterator from the text before the UText goes.
        UErrorCode detached = U_ZERO_ERROR;
        ubrk_setText(it, nullptr, 0, &detached);
    }
    utext_close(text);
    if (!U_SUCCESS(status) || bounds.empty()) {
        // Without ICU's rules fall back to one character per code point.
        bounds.clear();
        for (size_t i = 0; i < utf8.size(); ++i)
            if ((static_cast<uint8_t>(utf8[i]) & 0xC0) != 0x80) bounds.push_back(i);
        bounds.push_back(utf8.size());
    }
    return bounds;
}

// Needs valid UTF-8: the lead byte alone sets the length and the bytes after it are not checked.
// E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
char32_t decodeAt(std::string_view s, size_t i, size_t& length) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    uint8_t lead = b(0);
    if (lead < 0x80) { length = 1; return lead; }
    if (lead < 0xE0) { length = 2; return char32_t(lead & 0x1F) << 6 | (b(1) & 0x3F); }
    if (lead < 0xF0) { length = 3; return char32_t(lead & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F); }
    length = 4;
    return char32_t(lead & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

}  // namespace

std::string fromDraws(const std::function<uint32_t()>& draw) {
    // 4294 * 1000000, the largest multiple of a million that fits in 32 bits. Larger draws are
    // thrown away; kept, they would make remainders below 967296 slightly more likely.
    constexpr uint32_t keep = 4294000000u;
    uint32_t n = draw();
    while (n >= keep) n = draw();
    n %= 1000000;
    std::string out(6, '0');
    // Filled from the last digit back, so leading zeros stay: 1234 gives "001234".
    for (int i = 5; i >= 0; --i, n /= 10) out[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
    return out;
}

std::string random() {
    return fromDraws([] {
        uint8_t b[4];
        // Without random bytes a code could be guessed, so the program stops instead of showing
        // one.
        if (!crypto::randomBytes(b)) std::abort();
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    });
}

std::string display(std::string_view code) {
    std::string storage;
    const std::string_view text = wiretext::sanitizedUtf8(code, storage);
    auto bounds = graphemeBounds(text);
    // Seven bounds mean six characters. Text of another length comes back just as it was passed
    // in.
    if (bounds.size() != 7) return std::string(code);
    std::string out;
    out.reserve(text.size() + 1);
    // bounds[3] is where the fourth character starts, even if digits take several bytes: "123456"
    // becomes "123 456".
    out.append(text.substr(0, bounds[3])).append(" ").append(text.substr(bounds[3]));
    return out;
}

std::optional<std::string> normalized(std::string_view typed) {
    std::string storage;
    const std::string_view text = wiretext::sanitizedUtf8(typed, storage);
    auto bounds = graphemeBounds(text);
    std::string out;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        std::string_view character = text.substr(bounds[k], bounds[k + 1] - bounds[k]);
        if (character.empty()) continue;
        size_t length = 0;
        char32_t first = decodeAt(character, 0, length);
        // Tested before the one-code-point rule, so a CR LF pair, which is one character of two
        // code points, is skipped and not refused.
        if (character == "-" || u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_WHITE_SPACE)) continue;
        // Only a character of one code point has a digit value.
        if (length != character.size()) return std::nullopt;
        double value = u_getNumericValue(static_cast<UChar32>(first));
        // Digits of other scripts pass by their value, so an Arabic-Indic three becomes "3". A
        // half fails as no whole number and a Roman ten as above 9.
        if (value == U_NO_NUMERIC_VALUE || value < 0 || value > 9 || std::floor(value) != value) return std::nullopt;
        // A digit too many refuses the text at once; too few are found after the loop.
        if (out.size() == static_cast<size_t>(digits)) return std::nullopt;
        out.push_back(static_cast<char>('0' + static_cast<int>(value)));
    }
    if (out.size() != static_cast<size_t>(digits)) return std::nullopt;
    return out;
}

}  // namespace mirola::PairingCode
