/*
 * Decodes a JPEG into separate luma and chroma planes, with chroma always at half width and half
 * height. 4:2:0 pictures are used as decoded; other accepted layouts are averaged into halved_,
 * and gray ones get neutral chroma. The public pointers refer to buffers this object owns, so use
 * them only after a decoded result and until the next decode() or trim().
 */
#include "CameraCore/Takes/JpegPlanes.h"

#include <turbojpeg.h>

#include <algorithm>

#include "CameraCore/Camera/Compositor.h"
#include "Platform/Pixels/JpegDecompressor.h"

namespace mirola {
namespace {

// Averages chroma samples of `hs` x `vs` pixels each (1 or 2) into 2x2 ones.
template <int hs, int vs>
void toHalf(const uint8_t* in, int inStride, int width, int height, uint8_t* out) {
    // How many input samples go into one output sample each way: 4:2:2 is already halved across,
    // so across is 1 and down is 2.
    constexpr int across = 2 / hs, down = 2 / vs;
    for (int y = 0; y < height; ++y) {
        const uint8_t* top = in + int64_t(y * down) * inStride;
        const uint8_t* bottom = top + (down - 1) * inStride;
        uint8_t* o = out + int64_t(y) * width;
        for (int x = 0; x < width; ++x) {
            const int a = x * across, b = a + across - 1;
            // Where across or down is 1, the same sample counts twice, so the sum always has four
            // parts. The 2 rounds: 10, 10, 11, 11 gives 44 >> 2 = 11.
            o[x] = uint8_t((top[a] + top[b] + bottom[a] + bottom[b] + 2) >> 2);
        }
    }
}

}  // namespace

JpegPlanes::Result JpegPlanes::decode(std::span<const uint8_t> jpeg) {
    tjhandle turbo = threadJpegDecompressor();
    if (turbo == nullptr || jpeg.empty()) return Result::undecodable;
    const auto size = static_cast<unsigned long>(jpeg.size());
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(turbo, jpeg.data(), size, &w, &h, &subsampling, &colorspace) != 0)
        return Result::undecodable;
    // Under 2 pixels, half-size chroma would be empty. The upper limit is checked before any plane
    // is allocated.
    if (w < 2 || h < 2 || w > CompositorGeometry::maxDecodedEdge || h > CompositorGeometry::maxDecodedEdge)
        return Result::undecodable;
    const bool gray = subsampling == TJSAMP_GRAY;
    // Kept apart from undecodable, so the caller can tell an unsupported layout from a bad
    // picture.
    if (!(colorspace == TJCS_YCbCr || (gray && colorspace == TJCS_GRAY)) ||
        !(gray || subsampling == TJSAMP_420 || subsampling == TJSAMP_422 || subsampling == TJSAMP_444 ||
          subsampling == TJSAMP_440))
        return Result::otherLayout;
    const int count = gray ? 1 : 3;
    unsigned char* out[3] = {};
    int strides[3] = {};
    for (int i = 0; i < count; ++i) {
        // Each plane's own width is its stride, so rows lie back to back without padding.
        strides[i] = tjPlaneWidth(i, w, subsampling);
        const int rows = tjPlaneHeight(i, h, subsampling);
        if (strides[i] <= 0 || rows <= 0) return Result::undecodable;
        planes_[i].resize(size_t(strides[i]) * size_t(rows));
        out[i] = planes_[i].data();
    }
    // As for the program's pictures: a warning means damaged data, and
    // absurd scan counts are cut short.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompressToYUVPlanes(turbo, jpeg.data(), size, out, w, strides, h, flags) != 0)
        return Result::undecodable;
    // An odd last column or row is left out so that chroma halves evenly: 641 becomes 640, while
    // yStride stays 641.
    width = w & ~1;
    height = h & ~1;
    y = planes_[0].data();
    yStride = strides[0];
    const int cw = width / 2, ch = height / 2;
    if (subsampling == TJSAMP_420) {
        cb = planes_[1].data();
        cr = planes_[2].data();
        chromaStride = strides[1];
        return Result::decoded;
    }
    for (auto& plane : halved_) plane.resize(size_t(cw) * size_t(ch));
    for (int i = 0; i < 2; ++i) {
        const uint8_t* in = planes_[i + 1].data();
        uint8_t* o = halved_[i].data();
        switch (subsampling) {
            // 128 is the middle of the chroma range and means no colour.
            case TJSAMP_GRAY: std::fill(halved_[i].begin(), halved_[i].end(), uint8_t(128)); break;
            case TJSAMP_422: toHalf<2, 1>(in, strides[i + 1], cw, ch, o); break;
            case TJSAMP_440: toHalf<1, 2>(in, strides[i + 1], cw, ch, o); break;
            // Only 4:4:4 is left here, as the layout check refused the rest.
            default: toHalf<1, 1>(in, strides[i + 1], cw, ch, o); break;
        }
    }
    cb = halved_[0].data();
    cr = halved_[1].data();
    chromaStride = cw;
    return Result::decoded;
}

void JpegPlanes::trim() {
    constexpr size_t kept = size_t(1920) * 1920;
    // Buffers up to this size are kept for reuse: 1920 x 1080 needs 2073600 bytes, below the limit
    // of 3686400.
    if (planes_[0].capacity() <= kept) return;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    for (auto& plane : planes_) std::vector<uint8_t>().swap(plane);
    for (auto& plane : halved_) std::vector<uint8_t>().swap(plane);
    // The pointers would otherwise refer to freed buffers.
    y = cb = cr = nullptr;
    width = height = yStride = chromaStride = 0;
}

}  // namespace mirola
