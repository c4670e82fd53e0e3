#pragma once
// Text helpers for wire formats: hex, base64, percent-decoding, UTF-8 and the
// few Unicode rules the system needs (through ICU), number formatting.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirola::text {

using Bytes = std::vector<uint8_t>;

std::string hexLower(std::span<const uint8_t> bytes);
// Either case; nullopt on odd length or a non-hex character.
std::optional<Bytes> hexDecode(std::string_view hex);

std::string base64(std::span<const uint8_t> bytes);        // with padding
std::optional<Bytes> base64Decode(std::string_view text);  // padding required as standard base64
std::string base64url(std::span<const uint8_t> bytes);     // '-' '_' and no padding
std::optional<Bytes> base64urlDecode(std::string_view text);  // padding optional

// "%41" -> "A"; nullopt on a broken escape. plusAsSpace for form encoding.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// Code points of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string decodeUtf8(std::string_view utf8);
std::string encodeUtf8(std::u32string_view codePoints);
bool isValidUtf8(std::string_view utf8);
// The longest prefix of at most maxBytes bytes that ends on a whole
// grapheme (user-perceived character).
std::string_view prefixWholeCharacters(std::string_view utf8, size_t maxBytes);
// The prefix that holds the first `count` graphemes (all of the text when it
// has fewer), found in one walk that stops there.
std::string_view prefixCharacters(std::string_view utf8, size_t count);

bool isWhiteSpace(char32_t c);                 // Unicode White_Space
std::optional<int> digitValue(char32_t c);     // Unicode decimal digit value (Nd)
size_t graphemeCount(std::string_view utf8);   // extended grapheme clusters

std::string lowerAscii(std::string_view s);
std::string_view trimAsciiSpace(std::string_view s);  // space and tab
// Unicode White_Space (line breaks, no-break and other spaces) off both ends.
std::string_view trimWhiteSpace(std::string_view utf8);

// Shortest text that reads back as the same double; whole numbers without
// ".0" ("3", "-0.5", "1e+21" as the C++ shortest form gives them).
std::string formatNumber(double value);

}  // namespace mirola::text
