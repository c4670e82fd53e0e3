#pragma once
// Small pictures for the device tiles. A phone's JPEG is checked for its
// size before a pixel is decoded (the compositor's 4096 limit) and decoded
// straight at a reduced scale; a damaged one gives nothing.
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

}  // namespace mirola::Thumbnails
