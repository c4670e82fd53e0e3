// Frames come from another process: whatever the bytes and whatever layout
// is claimed, analysis never reads outside the buffer and keeps its promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "CameraCore/TestKit/FrameSource.h"
#include "Shared/CameraContract.h"

using namespace mirola;

namespace {

// Whether bytes 1 and 2 match a checksum of the rest in the bits of mask
// (or, whole, the checksum of every byte is 0 in them). Built without
// coverage: the fuzzer would otherwise learn the comparison and make every
// mutation of a big frame big.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
bool checksumMatches(const uint8_t* data, size_t size, uint64_t mask, bool whole = false) {
    if (whole) return (std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size)) & mask) == 0;
    const uint64_t sum =
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data + 6), size - 6)) ^
        // The product's high half: its low bits would follow only the low
        // bytes, and a mutation of bytes 4 and 5 would stay big.
        ((data[0] | uint64_t{data[3]} << 8 | uint64_t{data[4]} << 16 | uint64_t{data[5]} << 24) * 0x9E3779B97F4A7C15u >> 32);
    const uint64_t key = data[1] | uint64_t{data[2]} << 8;
    return ((key ^ sum) & mask) == 0;
}

// Whether one of the last 4096 inputs asked this of it had the same bytes
// (by a 64-bit hash of them). Without coverage too: the look-up is ours.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
bool seenBefore(const uint8_t* data, size_t size) {
    static std::array<uint64_t, 4096> seen{};
    static size_t next = 0;
    const uint64_t id = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size)) ^ size;
    for (uint64_t s : seen) {
        if (s == id) return true;
    }
    seen[next++ % seen.size()] = id;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    // Byte 0 picks a size the analysis treats specially, one of its values in
    // 64 each; otherwise bytes 1 and 2 give the edges, 1-16 or 120-135, either
    // side of the smallest edge analysed: between those the rules do not
    // change with size, and such a frame costs microseconds.
    const bool yuv = (data[3] & 1) != 0;
    const uint8_t* body = data + 6;
    const size_t bodySize = size - 6;
    static constexpr int64_t sizes[][2] = {{1920, 1080}, {1080, 1440}, {128, 128}};
    const auto edge = [](uint8_t b) -> int64_t { return (b & 0x80) != 0 ? 120 + b % 16 : 1 + b % 16; };
    int64_t w = edge(data[1]), h = edge(data[2]);
    if (const uint8_t pick = data[0] % 64; pick < 3) {
        // A 1920x1080 or 1080x1440 frame costs about 2 ms in BGRA (8 MB to lay
        // down and hash) and 100 ms from YUV (every pixel converted), against
        // some 10 us for a small one, so bytes 1 and 2, unused then, must also
        // match a checksum of the rest: in 9 bits for BGRA, in 14 for YUV.
        // A mutation of a big-frame input then mostly runs small, and big
        // frames stay a small share of the time whatever the corpus holds.
        // The checksum covers every byte but those two.
        if (pick == 2 || checksumMatches(data, size, yuv ? 0x3FFFu : 0x1FFu)) {
            w = sizes[pick][0];
            h = sizes[pick][1];
        }
    }
    // A YUV frame is converted whole before it is analysed, several hundred
    // microseconds at 128x128 under the sanitizers, and the conversion's rules
    // do not change with size: one such input in 16 (by a checksum of all
    // its bytes) is analysed at its size, the others convert small.
    if (yuv && w >= 120 && h >= 120 && w * h <= 135 * 135 && !checksumMatches(data, size, 0xFu, true)) {
        w = 1 + w % 16;
        h = 1 + h % 16;
    }
    // The fuzzer runs some inputs again unchanged (mutations that undo each
    // other); analysis of the same bytes reaches nothing new, and a big frame
    // run again costs as much as a thousand small ones.
    if (w * h > 1'000'000 && seenBefore(data, size)) return 0;
    const int64_t row = w * (yuv ? 2 : 4);
    const int64_t bpr = row + static_cast<int8_t>(data[4]) / 16;  // sometimes short
    // The pixels repeat the input; the buffer is sometimes cut short.
    const size_t wanted = static_cast<size_t>(std::max<int64_t>(bpr, 0) * h);
    const size_t length = (data[5] & 1) != 0 ? wanted - std::min<size_t>(wanted, data[5]) : wanted;

    // One frame for every input: its buffer keeps its capacity, and the input
    // is laid down by doubling copies rather than byte by byte.
    static CameraFrame frame;
    frame.format = yuv ? PixelFormat::yuv422 : PixelFormat::bgra;
    frame.width = w;
    frame.height = h;
    frame.bytesPerRow = bpr;
    frame.bytes.resize(length);
    uint8_t* pixels = frame.bytes.data();
    if (bodySize == 0) {
        std::fill(frame.bytes.begin(), frame.bytes.end(), uint8_t{0});
    } else if (length > 0) {
        size_t filled = std::min(length, bodySize);
        std::memcpy(pixels, body, filled);
        while (filled < length) {
            const size_t n = std::min(filled, length - filled);
            std::memcpy(pixels + filled, pixels, n);
            filled += n;
        }
    }

    // A frame of the placeholder's size is its own reference.
    const bool reference = frame.bytes.size() == static_cast<size_t>(CameraContract::placeholderByteCount);
    const FrameReading reading =
        CameraFrames::read(frame, reference ? std::span<const uint8_t>(frame.bytes) : std::span<const uint8_t>{});
    const FrameObservation& o = reading.observation;
    if ((o.seq || o.ms || o.contentRect || o.quadrantsOK || o.patchError) && o.frameClass != FrameClass::strip) std::abort();
    if (o.blockIndex && (o.frameClass != FrameClass::block || *o.blockIndex < 0 || *o.blockIndex > 3)) std::abort();
    if (o.patchError && (*o.patchError < 0 || *o.patchError > 255)) std::abort();
    if (reading.placeholderMatch && (*reading.placeholderMatch < 0 || *reading.placeholderMatch > 1)) std::abort();
    return 0;
}
