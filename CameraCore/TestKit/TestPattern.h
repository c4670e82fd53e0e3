#pragma once
// Numbered test pictures for end-to-end checks of the virtual cameras. Each
// carries its sequence number and a millisecond stamp in a black-and-white
// strip (top and bottom, with a CRC-16), and colour features the frame
// analysis checks: four quadrants, a white triangle and four patches.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Shared/CameraContract.h"

namespace mirola {

struct TestPatternPatch {
    double cx = 0;  // centre, fraction of the width from the left edge
    double cy = 0;  // centre, fraction of the height from the top edge
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(const TestPatternPatch&, const TestPatternPatch&) = default;
};

// An 8-bit RGBA bitmap, alpha premultiplied and last, top row first.
struct RGBAImage {
    int64_t width = 0;
    int64_t height = 0;
    size_t bytesPerRow = 0;
    std::vector<uint8_t> pixels;
};

namespace TestPattern {

inline constexpr int64_t minEdge = 64;
// Larger pictures are refused rather than allocated: no camera comes near.
inline constexpr int64_t maxEdge = 16384;
inline constexpr size_t stripBitCount = 80;

// Indexed by quadrant: top left, top right, bottom left, bottom right.
inline constexpr std::array<RGB8, 4> quadrantRGB{{{230, 40, 40}, {40, 200, 60}, {40, 70, 230}, {235, 220, 40}}};

inline constexpr std::array<TestPatternPatch, 4> patches{{
    {0.5, 0.12, 128, 128, 128},  // top centre, neutral grey
    {0.12, 0.5, 198, 134, 103},  // left middle
    {0.88, 0.5, 90, 130, 200},   // right middle
    {0.5, 0.88, 200, 60, 50},    // bottom centre
}};

// None for an edge under minEdge or over maxEdge.
std::optional<RGBAImage> render(uint32_t seq, uint32_t ms, int64_t width, int64_t height);

// The same picture as JPEG (4:2:0, as phones send). quality is 0...1, the
// lossy compression quality; none when rendering or encoding fails or the
// quality is not a number.
std::optional<std::vector<uint8_t>> jpeg(uint32_t seq, uint32_t ms, int64_t width, int64_t height, double quality);

// seq, ms and their CRC, each most significant bit first: always 80 bits.
std::vector<bool> stripBits(uint32_t seq, uint32_t ms);

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, no reflection, no final XOR.
uint16_t crc16(std::span<const uint8_t> bytes);

// The CRC the strip carries: over seq then ms, each four bytes big-endian.
uint16_t stripCRC(uint32_t seq, uint32_t ms);

}  // namespace TestPattern

}  // namespace mirola
