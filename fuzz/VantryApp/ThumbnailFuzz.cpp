// A phone's picture is outside input: whatever the bytes, its tile
// thumbnail is none or a picture no longer than 640 on its long side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Sources/Vantry/Thumbnails.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = mirola::Thumbnails::fromJPEG({data, size});
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > mirola::Thumbnails::maxSide ||
        image->height() > mirola::Thumbnails::maxSide)
        std::abort();
    return 0;
}
