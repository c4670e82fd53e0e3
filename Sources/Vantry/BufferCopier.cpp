/*
 * Turns a captured frame into a BGRA buffer drawn from a pool, choosing the path by the frame's
 * fourcc. The copy entry point runs the conversion and counts each null result as a failure. JPEG
 * data goes through TurboJPEG, raw YUV through libyuv, and both check sizes before asking the pool
 * for a buffer. The pool and the decompressor persist between calls with no lock, so calls on one
 * object must not overlap.
 */
#include "Sources/Vantry/BufferCopier.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include "CameraCore/Camera/Compositor.h"

namespace mirola {

BufferCopier::BufferCopier() = default;
BufferCopier::~BufferCopier() {
    if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
}

PixelBufferRef BufferCopier::take(int64_t width, int64_t height) {
    if (!pool_ || width != width_ || height != height_) {
        pool_ = PixelBufferPool::make(PixelFormat::bgra, width, height);
        // After a failed make the size reads 0 by 0 and the next call tries again.
        width_ = pool_ ? width : 0;
        height_ = pool_ ? height : 0;
        if (!pool_) return nullptr;
    }
    return pool_->take();
}

PixelBufferRef BufferCopier::copy(const CaptureFrame& frame) {
    auto out = convert(frame);
    if (!out) ++failures_;
    return out;
}

// TurboJPEG answers -1 for warnings too; only an error loses the picture.
static bool decoded(tjhandle handle, int rc) { return rc == 0 || tjGetErrorCode(handle) == TJERR_WARNING; }

PixelBufferRef BufferCopier::decodeJPEG(const CaptureFrame& frame) {
    // Made once and reused; if creation fails, the next JPEG tries again.
    if (!jpeg_) jpeg_ = tjInitDecompress();
    auto handle = static_cast<tjhandle>(jpeg_);
    if (!handle || frame.bytes.empty()) return nullptr;
    const auto size = static_cast<unsigned long>(frame.bytes.size());
    int w = 0, h = 0, sub = 0, space = 0;
    if (!decoded(handle, tjDecompressHeader3(handle, frame.bytes.data(), size, &w, &h, &sub, &space))) return nullptr;
    const int64_t maxEdge = CompositorGeometry::maxDecodedEdge;
    // The size comes from the JPEG header, not from the frame's own fields, and is bounded before
    // it sizes a buffer.
    if (w <= 0 || h <= 0 || w > maxEdge || h > maxEdge) return nullptr;
    auto out = take(w, h);
    if (!out) return nullptr;
    const int rc = tjDecompress2(handle, frame.bytes.data(), size, out->data(), w, static_cast<int>(out->bytesPerRow()),
                                 h, TJPF_BGRA, TJFLAG_FASTDCT | TJFLAG_LIMITSCANS);
    return decoded(handle, rc) ? out : nullptr;
}

PixelBufferRef BufferCopier::convert(const CaptureFrame& frame) {
    if (frame.fourcc == fourccMJPEG) return decodeJPEG(frame);
    const int64_t maxEdge = CompositorGeometry::maxDecodedEdge;
    const int64_t w = frame.width, h = frame.height;
    if (w <= 0 || h <= 0 || w > maxEdge || h > maxEdge) return nullptr;
    // Chroma covers two pixels across (and two rows down in NV12); an odd
    // edge's last pixel or row has its pair's chroma to itself.
    const size_t pairs = size_t(w + 1) / 2;
    if (frame.fourcc == fourccYUYV) {
        const size_t row = pairs * 4;
        const size_t stride = frame.bytesPerLine ? frame.bytesPerLine : row;
        // The last row may lack its padding: 5 by 3 with stride 16 has rows of 12 bytes and needs
        // 16 * 2 + 12 = 44.
        if (stride < row || frame.bytes.size() < stride * size_t(h - 1) + row) return nullptr;
        auto out = take(w, h);
        if (!out) return nullptr;
        // libyuv's ARGB lies in memory as B, G, R, A on little-endian machines, matching the
        // pool's format.
        if (libyuv::YUY2ToARGB(frame.bytes.data(), int(stride), out->data(), int(out->bytesPerRow()), int(w), int(h)) != 0)
            return nullptr;
        return out;
    }
    if (frame.fourcc == fourccNV12) {
        const size_t chromaRow = pairs * 2;
        const size_t stride = frame.bytesPerLine ? frame.bytesPerLine : chromaRow;
        const size_t chromaRows = size_t(h + 1) / 2;
        // Both planes share one stride: 5 by 3 with stride 8 has 3 luma and 2 chroma rows, so 8 *
        // 4 + 6 = 38 bytes, chroma starting at 24.
        if (stride < chromaRow || frame.bytes.size() < stride * (size_t(h) + chromaRows - 1) + chromaRow) return nullptr;
        auto out = take(w, h);
        if (!out) return nullptr;
        const uint8_t* y = frame.bytes.data();
        const uint8_t* uv = y + stride * size_t(h);
        if (libyuv::NV12ToARGB(y, int(stride), uv, int(stride), out->data(), int(out->bytesPerRow()), int(w), int(h)) != 0)
            return nullptr;
        return out;
    }
    return nullptr;
}

}  // namespace mirola
