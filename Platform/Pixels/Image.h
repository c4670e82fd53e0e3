#pragma once
// An immutable BGRA bitmap (alpha premultiplied, top row first). Its pixels
// live in whatever keeps them alive (a pooled pixel buffer, a decode buffer);
// copies of an Image share them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class Image {
public:
    Image(std::shared_ptr<const void> storage, const uint8_t* pixels, int64_t width, int64_t height, size_t bytesPerRow,
          bool opaque)
        : storage_(std::move(storage)), pixels_(pixels), width_(width), height_(height), bytesPerRow_(bytesPerRow),
          opaque_(opaque) {}

    // A view of a 'BGRA' buffer without copying; the buffer is kept alive and,
    // since pools only recycle dropped buffers, unchanged. None for any other
    // format.
    static std::shared_ptr<const Image> of(std::shared_ptr<const PixelBuffer> buffer, bool opaque = true);

    const uint8_t* pixels() const { return pixels_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    // Every alpha is 255 (decoded JPEG, camera frames): drawing may copy
    // instead of blending.
    bool opaque() const { return opaque_; }

private:
    std::shared_ptr<const void> storage_;
    const uint8_t* pixels_;
    int64_t width_;
    int64_t height_;
    size_t bytesPerRow_;
    bool opaque_;
};

using ImageRef = std::shared_ptr<const Image>;

}  // namespace mirola
