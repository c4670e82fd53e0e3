/*
 * Builds in-memory frames with four bytes per pixel in blue, green, red, alpha order. Solid
 * colours and rendered patterns get tightly packed rows, while a copied PixelBuffer keeps its own
 * row length. Code that reads a frame must therefore step by bytesPerRow, not by width * 4.
 */
#pragma once
// Frames for the kit's tests: test patterns turned into the BGRA layout a
// virtual camera delivers, and the pictures the camera road really draws.
#include <cstdint>
#include <span>
#include <vector>

#include "CameraCore/TestKit/TestPattern.h"
#include "Platform/Pixels/PixelBuffer.h"

namespace mirola::testframes {

struct Frame {
    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0;
    std::vector<uint8_t> bytes;

    // Borrows the bytes, so the span must not outlive the frame or a resize of its vector.
    std::span<const uint8_t> span() const { return bytes; }
    // No bounds check. In a packed 1920-wide frame, (2, 1) is at byte 7680 + 8 = 7688.
    uint8_t* at(int64_t x, int64_t y) { return bytes.data() + y * bytesPerRow + x * 4; }
    // The rectangle isn't clipped and must lie inside the frame; a zero width or height draws
    // nothing.
    void fill(int64_t x, int64_t y, int64_t w, int64_t h, RGB8 c) {
        for (int64_t row = y; row < y + h; ++row)
            for (int64_t col = x; col < x + w; ++col) {
                uint8_t* p = at(col, row);
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
                p[3] = 255;
            }
    }
};

inline Frame solid(int64_t width, int64_t height, RGB8 c) {
    Frame f{width, height, width * 4, std::vector<uint8_t>(static_cast<size_t>(width * height * 4))};
    f.fill(0, 0, width, height, c);
    return f;
}

// Swaps red and blue, and steps through the source by its own row length, so padding there is
// dropped.
inline Frame fromRGBA(const RGBAImage& image) {
    Frame f{image.width, image.height, image.width * 4, std::vector<uint8_t>(static_cast<size_t>(image.width * image.height * 4))};
    for (int64_t y = 0; y < image.height; ++y)
        for (int64_t x = 0; x < image.width; ++x) {
            const uint8_t* s = image.pixels.data() + y * static_cast<int64_t>(image.bytesPerRow) + x * 4;
            uint8_t* d = f.at(x, y);
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    return f;
}

// The size must be one that render accepts, because the result is used without a check.
inline Frame pattern(uint32_t seq, uint32_t ms, int64_t width = 1920, int64_t height = 1080) {
    return fromRGBA(*TestPattern::render(seq, ms, width, height));
}

// Copies whole rows, padding included, with no channel swap; the frame doesn't depend on the
// buffer afterwards.
inline Frame fromBuffer(const PixelBuffer& buffer) {
    const auto* d = buffer.data();
    return Frame{buffer.width(), buffer.height(), static_cast<int64_t>(buffer.bytesPerRow()),
                 std::vector<uint8_t>(d, d + buffer.bytesPerRow() * static_cast<size_t>(buffer.height()))};
}

}  // namespace mirola::testframes
