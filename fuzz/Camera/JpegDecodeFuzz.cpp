// Phone pictures are outside input: whatever the bytes, decoding gives a
// picture within the size cap or none, and composing a picture never writes
// outside its buffer.
//
// The system's JPEG library is not instrumented, so the fuzzer sees only our
// own code around it: the size read from the header and the cap checked before
// any buffer is taken, the pool, the handling of every decoder failure, and the
// scaling and soft fill of whatever comes out. An input that does not start
// like a JPEG is laid into a small real picture (fuzz/Support/LaidJpeg.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CameraCore/Camera/Compositor.h"
#include "fuzz/Support/LaidJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> laid;
    const auto jpeg = mirola::fuzzing::pictureOf(data, size, laid);
    auto image = mirola::Compositor::decode(jpeg);
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0 || image->width() > mirola::CompositorGeometry::maxDecodedEdge ||
        image->height() > mirola::CompositorGeometry::maxDecodedEdge)
        std::abort();
    // Small canvases keep each run fast while still scaling and soft-filling.
    static mirola::Compositor compositor;
    if (!compositor.compose(*image, mirola::PixelSize{64, 36})) std::abort();
    // Decoded again as a small tile shows it: a scaled decode of the same bytes.
    const auto tile = mirola::Compositor::decode(jpeg, [](mirola::PixelSize source) {
        return mirola::PixelSize{source.width / 5, source.height / 3};
    });
    if (!tile.image) return 0;
    if (tile.image->width() > tile.source.width || tile.image->height() > tile.source.height ||
        tile.image->width() * 8 < tile.source.width || tile.image->height() * 8 < tile.source.height)
        std::abort();
    if (!compositor.compose(*tile.image, mirola::PixelSize{64, 36})) std::abort();
    return 0;
}
