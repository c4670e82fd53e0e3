#pragma once
// Small pictures for the device tiles. A phone's JPEG is checked for its
// size before a pixel is decoded (the compositor's 4096 limit) and decoded
// straight at a reduced scale; a damaged one gives nothing. And the pictures
// scaled to the sizes the window draws them at.
#include <cstdint>
#include <span>

#include "Platform/Pixels/Image.h"
#include "Platform/Pixels/PixelBuffer.h"

namespace mirola::Thumbnails {

inline constexpr int64_t maxSide = 640;

// Long side at most maxSide, aspect kept.
ImageRef fromJPEG(std::span<const uint8_t> jpeg, int64_t longSide = maxSide);
// At most `width` wide, height in proportion (whole pixels, at least 1).
ImageRef fromBuffer(const PixelBuffer& bgra, int64_t width = maxSide);

// What the window draws, scaled once off the main thread so that drawing is
// a copy of pixels. Sizes in device pixels; none for an empty picture or box.
// The whole picture within the box, its aspect kept (whole pixels, at least
// 1 each way): the caller centres it.
ImageRef fitted(const Image& picture, int64_t width, int64_t height);
// The box filled: what is cut off the sides goes evenly, of the height 30%
// at the top and the rest at the bottom.
ImageRef covering(const Image& picture, int64_t width, int64_t height);

}  // namespace mirola::Thumbnails
