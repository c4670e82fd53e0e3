// A phone's picture is outside input: whatever the bytes, its tile
// thumbnail is none or a picture no longer than 640 on its long side.
// The JPEG library is not instrumented: an input that does not start like a
// JPEG is laid into a small real picture, so the size checks and the choice
// of scale around it are what the fuzzer explores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Sources/Vantry/Thumbnails.h"
#include "fuzz/Support/LaidJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> laid;
    auto image = mirola::Thumbnails::fromJPEG(mirola::fuzzing::pictureOf(data, size, laid));
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > mirola::Thumbnails::maxSide ||
        image->height() > mirola::Thumbnails::maxSide)
        std::abort();
    return 0;
}
