// Phone pictures are outside input: whatever the bytes, decoding gives a
// picture within the size cap or none, and composing a picture never writes
// outside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CameraCore/Camera/Compositor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = mirola::Compositor::decode({data, size});
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > mirola::CompositorGeometry::maxDecodedEdge ||
        image->height() > mirola::CompositorGeometry::maxDecodedEdge)
        std::abort();
    // Small canvases keep each run fast while still scaling and soft-filling.
    static mirola::Compositor compositor;
    if (!compositor.compose(*image, mirola::PixelSize{64, 36})) std::abort();
    return 0;
}
