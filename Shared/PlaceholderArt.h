#pragma once
// The painted placeholder of cameras without a bundled picture: a plain
// camera glyph on the contract's background, with the marker patch the test
// kit looks for.
#include <cstddef>
#include <cstdint>

namespace mirola::PlaceholderArt {

// Paints every pixel of a 'BGRA' picture (alpha 255). Nothing for a
// non-positive size or a stride shorter than a row.
void paint(uint8_t* base, int64_t width, int64_t height, size_t bytesPerRow);

}  // namespace mirola::PlaceholderArt
