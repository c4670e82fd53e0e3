/*
 * Turns a camera's state into a short "key=value;" string and back. The reader first checks the
 * size and the text as a whole, then splits it into five slots, one per known key, and only then
 * converts digits, so a state comes out complete or not at all. Keys may come in any order, while
 * the writer puts them in the order v, b, w, s, h.
 */
#include "Shared/CameraState.h"

#include <algorithm>
#include <limits>

namespace mirola {

namespace {

// Unicode White_Space, fixed since Unicode 6.3; kept here so the extension
// needs no Unicode library for this one test.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// False on malformed UTF-8 (overlong forms, surrogates, past U+10FFFF) or on
// any white space scalar.
bool validWithoutWhiteSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t c = 0;
        size_t len = 0;
        if (b0 < 0x80) {
            c = b0;
            len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            c = b0 & 0x1F;
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            c = b0 & 0x0F;
            len = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            c = b0 & 0x07;
            len = 4;
        } else {
            // Stray continuation bytes land here, and so do C0, C1 and F5 to FF, which could only
            // begin an overlong form or a value past U+10FFFF.
            return false;
        }
        // Must come before the loop below, which reads len - 1 bytes further on.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            c = (c << 6) | (b & 0x3F);
        }
        if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
            return false;
        if (isWhiteSpace(c)) return false;
        i += len;
    }
    return true;
}

std::optional<uint64_t> readDigits(std::string_view value, uint64_t limit) {
    if (value.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char ch : value) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(ch - '0');
        // Tests n * 10 + d against the limit without computing it, since that could wrap. With the
        // signed limit ...5807 and n = ...580, d = 7 gives ...5800 / 10 = ...580 and passes, while
        // d = 8 gives ...579 and is refused.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::string CameraState::encoded() const {
    return "v=" + std::to_string(contractVersion) + ";b=" + std::to_string(std::max<int64_t>(extensionBuild, 0)) +
           ";w=" + std::to_string(watchers) + ";s=" + std::to_string(sinkClients) + ";h=" + std::to_string(heartbeat);
}

std::optional<CameraState> CameraState::parse(std::string_view text) {
    if (text.empty() || text.size() > maxEncodedBytes) return std::nullopt;
    if (!validWithoutWhiteSpace(text)) return std::nullopt;

    constexpr std::string_view keys = "vbwsh";
    // Optional, so a key that is absent differs from one with an empty value; both end in a
    // refusal, but a repeated key is caught even when its first value was empty.
    std::optional<std::string_view> values[5];
    size_t start = 0;
    while (true) {
        const size_t end = text.find(';', start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const size_t eq = piece.find('=');
        // A trailing ';' leaves an empty last piece and is refused here, as is "=5" with no key.
        if (piece.empty() || eq == std::string_view::npos || eq == 0) return std::nullopt;
        const std::string_view key = piece.substr(0, eq);
        // Unknown keys are skipped, so a writer may add some without breaking this reader, but
        // they must still have the key=value form.
        if (key.size() == 1) {
            const size_t slot = keys.find(key[0]);
            if (slot != std::string_view::npos) {
                if (values[slot]) return std::nullopt;
                values[slot] = piece.substr(eq + 1);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    constexpr auto signedMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t numbers[5];
    for (size_t i = 0; i < 5; ++i) {
        if (!values[i]) return std::nullopt;
        // Four fields are stored signed, so their limit keeps the casts below from wrapping; the
        // heartbeat may use all 64 bits.
        const auto n = readDigits(*values[i], keys[i] == 'h' ? std::numeric_limits<uint64_t>::max() : signedMax);
        if (!n) return std::nullopt;
        numbers[i] = *n;
    }
    CameraState state;
    state.contractVersion = static_cast<int64_t>(numbers[0]);
    state.extensionBuild = static_cast<int64_t>(numbers[1]);
    state.watchers = static_cast<int64_t>(numbers[2]);
    state.sinkClients = static_cast<int64_t>(numbers[3]);
    state.heartbeat = numbers[4];
    return state;
}

}  // namespace mirola
