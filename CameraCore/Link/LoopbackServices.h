#pragma once
// The head with which the cable bridge relays one phone picture to the
// frame receiver over loopback.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

// What the relayed head says about a picture besides its bytes.
struct LoopbackPicture {
    size_t bodyBytes = 0;
    std::string mount;
    std::string thermal;
    std::string pressure;
};

namespace LoopbackServices {
// The head up to and including its blank line; the JPEG body follows it.
// Values that are empty or hold anything but ASCII letters, digits, "-" and
// "_" are left out, so nothing a phone sends can add a header line.
std::string frameHead(const LoopbackPicture& picture, std::optional<std::string_view> device);
}  // namespace LoopbackServices

}  // namespace mirola
