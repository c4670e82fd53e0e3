// A take part as a crash or a full disk may leave it: the box walk never
// reads past the bytes, and every box it records lies in order inside them;
// counting the pictures of its fragments reads no further.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CameraCore/Takes/TakeRepair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto boxes = mirola::TakeRepair::boxes(std::span<const uint8_t>(data, size));
    int64_t at = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const auto& box = boxes[i];
        if (box.start != at || box.end < box.start + 8 || box.end > int64_t(size) + 1) std::abort();
        // Only the last box may run past the end.
        if (box.end == int64_t(size) + 1 && i + 1 != boxes.size()) std::abort();
        at = box.end;
    }
    // The picture count reads only inside the whole boxes it walks.
    if (const auto pictures = mirola::TakeRepair::pictures(std::span<const uint8_t>(data, size)); pictures && *pictures < 0)
        std::abort();
    return 0;
}
