#pragma once
// The six-digit code the Mac shows for pairing.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace mirola::PairingCode {

inline constexpr int digits = 6;

// "%06u" of a uniform draw in 0...999999 from the secure random source.
std::string random();
template <class Generator>
std::string random(Generator& generator) {
    std::uniform_int_distribution<uint32_t> draw(0, 999999);
    uint32_t n = draw(generator);
    std::string out(6, '0');
    for (int i = 5; i >= 0; --i, n /= 10) out[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
    return out;
}

// "123456" -> "123 456"; a text of any other number of characters (user-
// perceived characters) comes back as is.
std::string display(std::string_view code);

// The six ASCII digits of a typed code: white space and "-" are skipped, any
// numeric character worth 0...9 (of any script) counts as that digit, and
// anything else, or a count other than six, gives none.
std::optional<std::string> normalized(std::string_view typed);

}  // namespace mirola::PairingCode
