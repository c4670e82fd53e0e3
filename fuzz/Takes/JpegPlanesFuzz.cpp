// A camera copy decodes phone pictures into their own planes: whatever the
// bytes, a picture comes out within the size cap with even edges, its planes
// hold every row the conversion reads, or there is none. Reused planes see
// pictures of every size and layout one after another, as a copy's do.
//
// An input that does not start like a JPEG is laid into a small real picture
// (fuzz/Support/LaidJpeg.h), as for the program's decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/Takes/JpegPlanes.h"
#include "Platform/MediaWriter/PictureConvert.h"
#include "fuzz/Support/LaidJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> laid;
    const auto jpeg = mirola::fuzzing::pictureOf(data, size, laid);
    static mirola::JpegPlanes planes;
    if (planes.decode(jpeg) != mirola::JpegPlanes::Result::decoded) return 0;
    const int w = planes.width, h = planes.height;
    if (w < 2 || h < 2 || w % 2 != 0 || h % 2 != 0 || w > mirola::CompositorGeometry::maxDecodedEdge ||
        h > mirola::CompositorGeometry::maxDecodedEdge || planes.yStride < w || planes.chromaStride < w / 2)
        std::abort();
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 3 / 2);
    mirola::jfif420ToNV12(planes.y, planes.yStride, planes.cb, planes.chromaStride, planes.cr, planes.chromaStride, w,
                          h, out.data(), w, out.data() + size_t(w) * size_t(h), w);
    return 0;
}
