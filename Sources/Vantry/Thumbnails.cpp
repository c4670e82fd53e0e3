/*
 * Turns JPEG bytes, a BGRA buffer or a finished picture into a new BGRA picture of a bounded size.
 * The entry points check their input, work out a target in whole pixels and pass a source
 * rectangle to one shared scaler, which allocates the result; fromJPEG skips the scaler when the
 * decoder already landed on the target. Null stands for a refusal as well as a failure, so callers
 * have to test for it. No picture is kept here between calls.
 */
#include "Sources/Vantry/Thumbnails.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <vector>

#include "CameraCore/Camera/Compositor.h"
#include "Platform/Pixels/JpegDecompressor.h"

namespace mirola::Thumbnails {

namespace {

struct Pixels {
    std::vector<uint8_t> bytes;
    int64_t width = 0, height = 0;
    size_t stride = 0;
};

// The data pointer stays good after the move: moving the shared_ptr hands over the owner and
// leaves the vector's memory where it is.
ImageRef imageOf(std::shared_ptr<Pixels> p) {
    const uint8_t* data = p->bytes.data();
    const int64_t w = p->width, h = p->height;
    const size_t stride = p->stride;
    return std::make_shared<const Image>(std::move(p), data, w, h, stride, true);
}

// Scales BGRA pixels into a new picture of the given size.
ImageRef scaled(const uint8_t* src, size_t srcStride, int64_t w, int64_t h, int64_t tw, int64_t th,
                libyuv::FilterMode filter = libyuv::kFilterBox) {
    auto out = std::make_shared<Pixels>();
    out->width = tw;
    out->height = th;
    out->stride = size_t(tw) * 4;
    out->bytes.resize(out->stride * size_t(th));
    // libyuv's ARGB is B, G, R, A in memory on little-endian machines, so BGRA rows go in
    // unconverted.
    if (libyuv::ARGBScale(src, int(srcStride), int(w), int(h), out->bytes.data(), int(out->stride), int(tw), int(th),
                          filter) != 0)
        return nullptr;
    return imageOf(std::move(out));
}

}  // namespace

ImageRef fromJPEG(std::span<const uint8_t> jpeg, int64_t longSide) {
    if (jpeg.empty() || longSide <= 0) return nullptr;
    tjhandle turbo = threadJpegDecompressor();
    if (!turbo) return nullptr;
    const auto size = static_cast<unsigned long>(jpeg.size());
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(turbo, jpeg.data(), size, &w, &h, &sub, &space) != 0) return nullptr;
    const int64_t limit = CompositorGeometry::maxDecodedEdge;
    // Only the header has been read so far, so an oversized picture is turned away before its
    // pixel buffer is allocated.
    if (w <= 0 || h <= 0 || w > limit || h > limit) return nullptr;

    // The smallest decoder scale whose long side still reaches the target.
    const int64_t longest = std::max(w, h);
    // A picture smaller than longSide keeps its own size; nothing is enlarged here.
    const int64_t target = std::min(longSide, longest);
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    // Starting at 1/1 leaves full size as the fallback when no factor list comes back. For
    // 4000x3000 and a target of 640, 1/8 gives 500 and falls short, while 1/4 gives 1000 and wins
    // over the larger 3/8; the 1000x750 result is then scaled to 640x480.
    tjscalingfactor pick{1, 1};
    for (int i = 0; factors && i < count; ++i) {
        const auto& f = factors[i];
        if (TJSCALED(int(longest), f) >= target && TJSCALED(int(longest), f) < TJSCALED(int(longest), pick)) pick = f;
    }
    auto decoded = std::make_shared<Pixels>();
    // TJSCALED rounds up as the decoder does, and the decoder chooses its scale from the size it
    // is given, so these must be the exact scaled sizes.
    decoded->width = TJSCALED(w, pick);
    decoded->height = TJSCALED(h, pick);
    decoded->stride = size_t(decoded->width) * 4;
    decoded->bytes.resize(decoded->stride * size_t(decoded->height));
    // A warning means damaged data: no half-grey thumbnail.
    if (tjDecompress2(turbo, jpeg.data(), size, decoded->bytes.data(), int(decoded->width), int(decoded->stride),
                      int(decoded->height), TJPF_BGRA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_FASTDCT) != 0)
        return nullptr;
    const int64_t dl = std::max(decoded->width, decoded->height);
    if (dl <= target) return imageOf(std::move(decoded));
    int64_t tw, th;
    if (decoded->width >= decoded->height) {
        tw = target;
        // A very flat picture would round down to no rows, which the scaler refuses: 1000x1 at a
        // target of 640 gives 0, raised to 1.
        th = std::max<int64_t>(1, decoded->height * target / decoded->width);
    } else {
        th = target;
        tw = std::max<int64_t>(1, decoded->width * target / decoded->height);
    }
    return scaled(decoded->bytes.data(), decoded->stride, decoded->width, decoded->height, tw, th);
}

ImageRef fromBuffer(const PixelBuffer& bgra, int64_t width) {
    if (bgra.format() != PixelFormat::bgra || bgra.width() <= 0 || bgra.height() <= 0 || width <= 0) return nullptr;
    const int64_t w = bgra.width(), h = bgra.height();
    const int64_t tw = std::min(w, width);
    // Only the width is bounded: 1920x1080 becomes 640x360, but an upright 1080x1920 becomes
    // 640x1137.
    const int64_t th = std::max<int64_t>(1, h * tw / w);
    return scaled(bgra.data(), bgra.bytesPerRow(), w, h, tw, th);
}

ImageRef fitted(const Image& picture, int64_t width, int64_t height) {
    const int64_t w = picture.width(), h = picture.height();
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return nullptr;
    // The side that meets the box first decides; the other in proportion.
    int64_t tw = width, th = std::max<int64_t>(1, (h * width + w / 2) / w);
    // Rounded to the nearest pixel. 1080x1920 in a 300x200 box would need 533 rows, so the height
    // becomes 200 and the width 113. Small pictures are enlarged to meet the box.
    if (th > height) {
        th = height;
        tw = std::max<int64_t>(1, (w * height + h / 2) / h);
    }
    return scaled(picture.pixels(), picture.bytesPerRow(), w, h, tw, th, libyuv::kFilterBilinear);
}

ImageRef covering(const Image& picture, int64_t width, int64_t height) {
    const int64_t w = picture.width(), h = picture.height();
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return nullptr;
    // The part of the picture the box shows, in whole source pixels.
    int64_t cw = w, ch = h;
    // Comparing cross products tells whether the picture is wider than the box without losing a
    // fraction to division.
    if (w * height > width * h)
        cw = std::clamp<int64_t>((width * h + height / 2) / height, 1, w);
    else
        ch = std::clamp<int64_t>((height * w + width / 2) / width, 1, h);
    // 1080x1920 in a square box keeps 1080 rows; of the 840 cut, 252 go above and 588 below.
    const int64_t x = (w - cw) / 2, y = (h - ch) * 3 / 10;
    // The crop costs no copy: the pointer starts at its first pixel and the full row stride steps
    // over the rest.
    const uint8_t* from = picture.pixels() + size_t(y) * picture.bytesPerRow() + size_t(x) * 4;
    return scaled(from, picture.bytesPerRow(), cw, ch, width, height);
}

}  // namespace mirola::Thumbnails
