#include "CameraCore/Link/WireText.h"

#include <cstring>

namespace mirola::wiretext {

namespace {

// What a lead byte asks of the bytes after it: how many, and the range of
// the first (the others are 80..BF). need 0: never a lead byte.
struct Lead {
    uint8_t need, lo, hi;
};

constexpr std::array<Lead, 256> leads = [] {
    std::array<Lead, 256> t{};
    for (int c = 0xC2; c <= 0xDF; ++c) t[c] = {1, 0x80, 0xBF};
    for (int c = 0xE1; c <= 0xEF; ++c) t[c] = {2, 0x80, 0xBF};
    for (int c = 0xF1; c <= 0xF3; ++c) t[c] = {3, 0x80, 0xBF};
    t[0xE0] = {2, 0xA0, 0xBF};  // no overlong forms
    t[0xED] = {2, 0x80, 0x9F};  // no surrogates
    t[0xF0] = {3, 0x90, 0xBF};
    t[0xF4] = {3, 0x80, 0x8F};  // nothing past U+10FFFF
    return t;
}();

// Length of the well-formed sequence at s[i], or 0 with `consumed` set to the
// length of the maximal ill-formed subpart (at least 1).
size_t sequenceAt(std::string_view s, size_t i, size_t& consumed) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    if (b(i) < 0x80) return 1;
    const Lead lead = leads[b(i)];
    if (lead.need == 0) {
        consumed = 1;
        return 0;
    }
    for (size_t k = 1; k <= lead.need; ++k) {
        uint8_t lower = k == 1 ? lead.lo : 0x80, upper = k == 1 ? lead.hi : 0xBF;
        if (i + k >= s.size() || b(i + k) < lower || b(i + k) > upper) {
            consumed = k;
            return 0;
        }
    }
    return lead.need + 1;
}

// End of the well-formed text that starts at `i`. Runs of ASCII are skipped
// eight bytes at a time.
size_t wellFormedPrefix(std::string_view s, size_t i) {
    while (i < s.size()) {
        uint64_t word;
        while (i + sizeof word <= s.size()) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if (word & 0x8080808080808080u) break;
            i += sizeof word;
        }
        if (i == s.size()) break;
        size_t consumed = 0;
        size_t n = sequenceAt(s, i, consumed);
        if (!n) break;
        i += n;
    }
    return i;
}

// `bytes` from `start`, where its well-formed prefix ends, with each
// ill-formed subpart replaced by U+FFFD.
std::string sanitizeFrom(std::string_view bytes, size_t start) {
    // Room for the worst case (every byte replaced by three) so the result is
    // allocated once and written straight; it is cut to size at the end.
    std::string out(start + (bytes.size() - start) * 3, '\0');
    std::memcpy(out.data(), bytes.data(), start);
    char* to = out.data() + start;
    size_t i = start;
    while (i < bytes.size()) {
        size_t consumed = 0;
        sequenceAt(bytes, i, consumed);
        *to++ = '\xEF';
        *to++ = '\xBF';
        *to++ = '\xBD';
        i += consumed;
        // Then the well-formed run up to the next ill-formed subpart, whole.
        const size_t end = wellFormedPrefix(bytes, i);
        std::memcpy(to, bytes.data() + i, end - i);
        to += end - i;
        i = end;
    }
    out.resize(static_cast<size_t>(to - out.data()));
    return out;
}

int hexValue(char c, bool lowerOnly) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (!lowerOnly && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string sanitizeUtf8(std::string_view bytes) {
    const size_t start = wellFormedPrefix(bytes, 0);
    return start == bytes.size() ? std::string(bytes) : sanitizeFrom(bytes, start);
}

std::string_view sanitizedUtf8(std::string_view bytes, std::string& storage) {
    const size_t start = wellFormedPrefix(bytes, 0);
    if (start == bytes.size()) return bytes;
    storage = sanitizeFrom(bytes, start);
    return storage;
}

bool isValidUtf8(std::string_view bytes) { return wellFormedPrefix(bytes, 0) == bytes.size(); }

std::string lowerAscii(std::string_view s) {
    std::string out;
    assignLowerAscii(out, s);
    return out;
}

void assignLowerAscii(std::string& out, std::string_view s) {
    out.assign(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool equalsLowerAscii(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

size_t findCRLF(std::string_view s) {
    // Only a LF can end the pair: jump from one LF to the next and look back.
    for (size_t from = 0; from < s.size();) {
        const void* lf = std::memchr(s.data() + from, '\n', s.size() - from);
        if (!lf) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - s.data());
        if (at > 0 && s[at - 1] == '\r') return at - 1;
        from = at + 1;
    }
    return std::string_view::npos;
}

std::string hexLower(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool hexDecode(std::string_view text, std::span<uint8_t> out, bool lowerOnly) {
    if (text.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(text[2 * i], lowerOnly), lo = hexValue(text[2 * i + 1], lowerOnly);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace mirola::wiretext
