#pragma once
// Reads one BGRA frame seen at a virtual camera: a test pattern's strip with
// its colour checks, the extension's placeholder and its test blocks, the
// "Phone not connected" card, or a magenta frame. Samples small squares at
// fixed points; never scans the whole frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Shared/CameraContract.h"

namespace mirola {

enum class FrameClass { strip, fakesink, block, placeholder, card, other };

std::string_view rawValue(FrameClass frameClass);
// None for any text but the six class names.
std::optional<FrameClass> frameClassNamed(std::string_view raw);

struct FrameObservation {
    FrameClass frameClass = FrameClass::other;
    std::optional<uint32_t> seq;
    std::optional<uint32_t> ms;
    bool stripMismatch = false;
    std::optional<bool> quadrantsOK;
    std::optional<int64_t> patchError;
    std::optional<int64_t> blockIndex;
    std::optional<PixelRect> contentRect;
    friend bool operator==(const FrameObservation&, const FrameObservation&) = default;
};

namespace FrameAnalysis {

inline constexpr RGB8 cardPatchRGB{40, 44, 52};
inline constexpr int64_t minEdge = 128;
inline constexpr double magentaTolerance = 16;
inline constexpr double colourTolerance = 4;  // background and marker patches
inline constexpr int blockMinChannel = 247;   // near white

// The frame is `bgra` (B, G, R, A bytes; rows top first, bytesPerRow apart).
// A buffer too short for height rows of width pixels counts like a frame
// with a bad layout: it is never read past its end.
bool holdsFrame(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow);

FrameObservation analyze(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow);

// 64-bit FNV-1a over every eighth pixel of every eighth row; the offset
// basis itself for an empty or badly laid out frame.
uint64_t sampledHash(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow);
inline constexpr uint64_t fnvOffsetBasis = 14695981039346656037ull;
inline constexpr uint64_t fnvPrime = 1099511628211ull;

// Fraction (0...1) of an 8-pixel grid on which a 1920 x 1080 frame matches a
// raw BGRA reference of that size within 2 levels per colour byte; none for
// any other frame size or a reference that is not exactly
// CameraContract::placeholderByteCount bytes.
std::optional<double> placeholderMatch(std::span<const uint8_t> bgra, int64_t width, int64_t height,
                                       int64_t bytesPerRow, std::span<const uint8_t> reference);

}  // namespace FrameAnalysis

}  // namespace mirola
