#pragma once
// Small byte-level text helpers for the link's wire formats. They work on
// raw bytes of outside input and never throw.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirola::wiretext {

// UTF-8 with each ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart, as standard decoders do.
std::string sanitizeUtf8(std::string_view bytes);
// The same without a copy of well-formed text: `bytes` itself, or the
// sanitized text kept in `storage`.
std::string_view sanitizedUtf8(std::string_view bytes, std::string& storage);
bool isValidUtf8(std::string_view bytes);

std::string lowerAscii(std::string_view s);
// lowerAscii into `out`, reusing its room.
void assignLowerAscii(std::string& out, std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
// Whether `s` with its ASCII letters lower-cased is `lower` (given in lower
// case), without building the lower-cased copy.
bool equalsLowerAscii(std::string_view s, std::string_view lower);
// Offset of the first CR LF in `s`, or npos.
size_t findCRLF(std::string_view s);

std::string hexLower(std::span<const uint8_t> bytes);
// Exactly 2 * out.size() hex digits. Digits of either case, or lower case only.
bool hexDecode(std::string_view text, std::span<uint8_t> out, bool lowerOnly = false);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view textOf(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace mirola::wiretext
