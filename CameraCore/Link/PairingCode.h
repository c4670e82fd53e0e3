#pragma once
// The six-digit code the Mac shows for pairing.
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

namespace mirola::PairingCode {

inline constexpr int digits = 6;

// "%06u" of a uniform draw in 0...999999 from the secure random source.
std::string random();
// A code from 32-bit uniform draws; draws at or above the largest multiple of
// 10^6 are thrown away so every code is equally likely.
std::string fromDraws(const std::function<uint32_t()>& draw);

template <class Generator>
std::string random(Generator& generator) {
    return fromDraws([&generator] { return static_cast<uint32_t>(generator()); });
}

// "123456" -> "123 456"; a text of any other number of characters (user-
// perceived characters) comes back as is.
std::string display(std::string_view code);

// The six ASCII digits of a typed code: white space and "-" are skipped, any
// numeric character worth 0...9 (of any script) counts as that digit, and
// anything else, or a count other than six, gives none.
std::optional<std::string> normalized(std::string_view typed);

}  // namespace mirola::PairingCode
