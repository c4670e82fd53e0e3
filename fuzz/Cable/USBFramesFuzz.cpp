// Cable bytes come from the other end of a USB tunnel. The frame reader must
// never crash, must read the same messages however the bytes are chunked,
// and what it reads must encode back to bytes that read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>

#include "CameraCore/Cable/USBMessage.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, the rest is the stream. A long
    // stream comes in at most about 256 pieces: a cut still falls anywhere,
    // and a few megabytes do not take a million calls.
    std::span<const uint8_t> stream(data + 1, size - 1);
    const size_t chunk = 1 + data[0] % 64 + stream.size() / 256;

    USBDecoder whole;
    auto all = whole.append(stream);

    USBDecoder pieces;
    std::vector<USBMessage> got;
    got.reserve(all.messages.size());
    std::optional<USBWireError> error;
    for (size_t at = 0; at < stream.size() && !error; at += chunk) {
        auto r = pieces.append(stream.subspan(at, std::min(chunk, stream.size() - at)));
        if (r.error && !r.messages.empty()) std::abort();  // a failure delivers nothing
        error = r.error;
        got.insert(got.end(), std::make_move_iterator(r.messages.begin()), std::make_move_iterator(r.messages.end()));
    }
    if (error != all.error) std::abort();
    if (!error && got != all.messages) std::abort();

    for (const auto& m : all.messages) {
        USBDecoder again;
        auto once = again.append(m.encoded());
        if (once.error || once.messages.size() != 1) std::abort();
        USBDecoder twice;
        auto more = twice.append(once.messages[0].encoded());
        if (more.error || more.messages != once.messages) std::abort();
    }
    return 0;
}
