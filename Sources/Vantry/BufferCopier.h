#pragma once
// Turns a camera's picture (YUYV, NV12 or MJPEG) into a pooled BGRA buffer:
// the one copy a captured picture gets before it waits out its hold. One
// pool, remade when the picture size changes.
#include <cstdint>

#include "Platform/Capture/CaptureDevices.h"
#include "Platform/Pixels/PixelBufferPool.h"

namespace mirola {

class BufferCopier {
public:
    BufferCopier();
    ~BufferCopier();
    BufferCopier(const BufferCopier&) = delete;
    BufferCopier& operator=(const BufferCopier&) = delete;

    // None for a format we do not take, a size out of bounds, bytes that do
    // not hold the picture, or a JPEG that does not decode. A JPEG that
    // decodes with a warning (stray bytes before a marker, no end marker, as
    // cheap cameras send them) is a picture. Any edge may be odd.
    PixelBufferRef copy(const CaptureFrame& frame);
    // Pictures that gave none.
    int64_t failures() const { return failures_; }

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    const PixelBufferPoolRef& pool() const { return pool_; }

private:
    PixelBufferRef convert(const CaptureFrame& frame);
    PixelBufferRef decodeJPEG(const CaptureFrame& frame);
    PixelBufferRef take(int64_t width, int64_t height);

    PixelBufferPoolRef pool_;
    int64_t width_ = 0;
    int64_t height_ = 0;
    void* jpeg_ = nullptr;  // TurboJPEG decompressor, made on first MJPEG picture
    int64_t failures_ = 0;
};

}  // namespace mirola
