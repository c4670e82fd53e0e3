// Request heads: any bytes, any split. The incremental parser must agree with
// a one-shot parse of the same bytes.
#include <cstdlib>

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

    const HTTPHeadResult whole = HTTPHeadParser::parseAll(bytes, limit);
    HTTPHeadParser parser;
    HTTPHeadResult last;  // needMore until the parser says more
    for (size_t end = 0; end < bytes.size();) {
        end = std::min(bytes.size(), end + chunk);
        HTTPHeadResult now = parser.parse(bytes.first(end), limit);
        if (now.kind != HTTPHeadResult::Kind::needMore) {
            last = std::move(now);
            break;
        }
    }
    if (!bytes.empty() && !(last == whole)) std::abort();
    if (whole.kind == HTTPHeadResult::Kind::head) {
        if (whole.bodyStart > bytes.size() || whole.bodyStart > limit) std::abort();
        (void)whole.head.pairingField("X-Mirola-Token");
        (void)RequestGate::frameRejection(whole.head, ReceiverLimits::standard());
        (void)whole.head.isCable({"127.0.0.1", 1});
    }
    return 0;
}
