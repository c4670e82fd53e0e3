// Phone pictures are outside input: whatever the bytes, the panel's
// thumbnail is none or a picture no larger than its cap, every pixel readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Sources/Panel/FrameFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = mirola::Thumbnail::decode({data, size});
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > mirola::Thumbnail::maxPixelSize ||
        image->height() > mirola::Thumbnail::maxPixelSize || image->bytesPerRow() < size_t(image->width()) * 4)
        std::abort();
    volatile uint8_t sum = 0;
    const uint8_t* last = image->pixels() + (image->height() - 1) * int64_t(image->bytesPerRow());
    for (int64_t x = 0; x < image->width() * 4; ++x) sum = uint8_t(sum + last[x]);
    return 0;
}
