// usbmuxd packets come from a daemon socket that another program serves. The
// packet reader never crashes, reads the same messages however the bytes are
// chunked, and a failure delivers nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <iterator>
#include <span>
#include <vector>

#include "CameraCore/Cable/USBMux.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, the rest is the stream. A long
    // stream comes in at most about 256 pieces: a cut still falls anywhere,
    // and a few megabytes do not take a million calls.
    std::span<const uint8_t> stream(data + 1, size - 1);
    const size_t chunk = 1 + data[0] % 64 + stream.size() / 256;

    USBMuxDecoder whole;
    auto all = whole.append(stream);
    if (all.error && !all.messages.empty()) std::abort();

    USBMuxDecoder pieces;
    std::vector<USBMuxMessage> got;
    std::optional<USBMuxError> error;
    for (size_t at = 0; at < stream.size() && !error; at += chunk) {
        auto r = pieces.append(stream.subspan(at, std::min(chunk, stream.size() - at)));
        if (r.error && !r.messages.empty()) std::abort();
        error = r.error;
        got.insert(got.end(), std::make_move_iterator(r.messages.begin()), std::make_move_iterator(r.messages.end()));
    }
    if (!all.error && !error && got != all.messages) std::abort();
    if (all.error.has_value() != error.has_value()) std::abort();

    // A body alone, as the dialler reads it.
    (void)USBMuxDecoder::message(stream);
    return 0;
}
