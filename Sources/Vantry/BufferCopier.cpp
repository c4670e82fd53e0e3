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
        width_ = pool_ ? width : 0;
        height_ = pool_ ? height : 0;
        if (!pool_) return nullptr;
    }
    return pool_->take();
}

PixelBufferRef BufferCopier::copy(const CaptureFrame& frame) {
    const int64_t maxEdge = CompositorGeometry::maxDecodedEdge;
    if (frame.fourcc == fourccMJPEG) {
        if (!jpeg_) jpeg_ = tjInitDecompress();
        auto handle = static_cast<tjhandle>(jpeg_);
        if (!handle || frame.bytes.empty()) return nullptr;
        int w = 0, h = 0, sub = 0, space = 0;
        if (tjDecompressHeader3(handle, frame.bytes.data(), static_cast<unsigned long>(frame.bytes.size()), &w, &h, &sub,
                                &space) != 0)
            return nullptr;
        if (w <= 0 || h <= 0 || w > maxEdge || h > maxEdge) return nullptr;
        auto out = take(w, h);
        if (!out) return nullptr;
        if (tjDecompress2(handle, frame.bytes.data(), static_cast<unsigned long>(frame.bytes.size()), out->data(), w,
                          static_cast<int>(out->bytesPerRow()), h, TJPF_BGRA, TJFLAG_FASTDCT) != 0)
            return nullptr;
        return out;
    }
    const int64_t w = frame.width, h = frame.height;
    if (w <= 0 || h <= 0 || w > maxEdge || h > maxEdge || (w % 2) != 0) return nullptr;
    if (frame.fourcc == fourccYUYV) {
        const size_t stride = frame.bytesPerLine ? frame.bytesPerLine : size_t(w) * 2;
        if (stride < size_t(w) * 2 || frame.bytes.size() < stride * size_t(h - 1) + size_t(w) * 2) return nullptr;
        auto out = take(w, h);
        if (!out) return nullptr;
        if (libyuv::YUY2ToARGB(frame.bytes.data(), int(stride), out->data(), int(out->bytesPerRow()), int(w), int(h)) != 0)
            return nullptr;
        return out;
    }
    if (frame.fourcc == fourccNV12) {
        const size_t stride = frame.bytesPerLine ? frame.bytesPerLine : size_t(w);
        if ((h % 2) != 0 || stride < size_t(w) || frame.bytes.size() < stride * size_t(h) * 3 / 2) return nullptr;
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
