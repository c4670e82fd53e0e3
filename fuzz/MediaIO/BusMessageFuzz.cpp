// Packets a camera bus peer may send: whatever decodes must encode back to
// the same bytes, and nothing may read outside the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/MediaIO/BusWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirola::mediaio::wire;
    auto message = decode(std::span<const uint8_t>(data, size));
    if (!message) return 0;
    const auto bytes = encode(*message);
    // Doubles are the one field whose bits could differ after a round trip
    // (NaN payloads survive memcpy, so they do not); the bytes must match.
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
    return 0;
}
