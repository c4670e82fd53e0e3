// Phone pictures are outside input: whatever the bytes, the panel's
// thumbnail is none or a picture no larger than its cap, every pixel readable.
// The JPEG library is not instrumented: an input that does not start like a
// JPEG is laid into a small real picture, so the size checks and the choice
// of scale around it are what the fuzzer explores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Sources/Panel/FrameFeed.h"
#include "fuzz/Support/LaidJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> laid;
    auto image = mirola::Thumbnail::decode(mirola::fuzzing::pictureOf(data, size, laid));
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > mirola::Thumbnail::maxPixelSize ||
        image->height() > mirola::Thumbnail::maxPixelSize || image->bytesPerRow() < size_t(image->width()) * 4)
        std::abort();
    volatile uint8_t sum = 0;
    const uint8_t* last = image->pixels() + (image->height() - 1) * int64_t(image->bytesPerRow());
    for (int64_t x = 0; x < image->width() * 4; ++x) sum = uint8_t(sum + last[x]);
    return 0;
}
