// Request heads: any bytes, any split. The incremental parser must give the
// one-shot answer: the head that ends at the first blank line within the
// limit, or the right refusal.
#include <cstdlib>
#include <cstring>

#include "CameraCore/Link/HTTPHead.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: head limit (small limits reach tooLarge); second: chunk size.
    // A long head comes in at most about 64 pieces, so the blank line still
    // falls across any cut without a call per byte of a 16 KiB head.
    const size_t limit = data[0] < 128 ? 16384 : 1 + data[0] % 64;
    std::span<const uint8_t> bytes(data + 2, size - 2);
    const size_t chunk = 1 + data[1] % 17 + bytes.size() / 64;

    HTTPHeadParser parser;
    HTTPHeadResult last;  // needMore until the parser says more
    for (size_t end = 0; end < bytes.size();) {
        end = std::min(bytes.size(), end + chunk);
        HTTPHeadResult now = parser.take(bytes.first(end), limit);
        if (now.kind != HTTPHeadResult::Kind::needMore) {
            last = std::move(now);
            break;
        }
    }
    if (bytes.empty()) return 0;

    // The one-shot answer, found without parsing a head twice: the first
    // blank line within the limit decides where a head ends, and the head's
    // fields follow from the bytes before it. A refusal of those bytes is
    // checked against the one-shot parser.
    const size_t window = std::min(bytes.size(), limit);
    const void* blank = memmem(bytes.data(), window, "\r\n\r\n", 4);
    using Kind = HTTPHeadResult::Kind;
    if (!blank) {
        if (last.kind != (bytes.size() < limit ? Kind::needMore : Kind::tooLarge)) std::abort();
        return 0;
    }
    const size_t bodyStart = static_cast<size_t>(static_cast<const uint8_t*>(blank) - bytes.data()) + 4;
    if (last.kind == Kind::malformed) {
        if (!(HTTPHeadParser::parseAll(bytes, limit) == last)) std::abort();
        return 0;
    }
    if (last.kind != Kind::head || last.bodyStart != bodyStart) std::abort();
    (void)last.head.pairingField("X-Mirola-Token");
    (void)RequestGate::frameRejection(last.head, ReceiverLimits::standard());
    (void)last.head.isCable({"127.0.0.1", 1});
    return 0;
}
