// Frames come from another process: whatever the bytes and whatever layout
// is claimed, analysis never reads outside the buffer and keeps its promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "CameraCore/TestKit/FrameSource.h"
#include "Shared/CameraContract.h"

using namespace mirola;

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
        // A 1920x1080 or 1080x1440 frame costs milliseconds (8 MB to lay down,
        // and to convert from YUV), so bytes 1 and 2, unused then, must also
        // match a checksum of the rest: in 6 bits for BGRA, in 10 for YUV.
        // A mutation of a big-frame input then mostly runs small, and big
        // frames stay a small share of the executions whatever the corpus
        // holds. The checksum covers every byte but those two.
        const uint64_t sum =
            std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(body), bodySize)) ^
            (data[0] | uint64_t{data[3]} << 8 | uint64_t{data[4]} << 16 | uint64_t{data[5]} << 24) * 0x9E3779B97F4A7C15u;
        const uint64_t key = data[1] | uint64_t{data[2]} << 8;
        if (pick == 2 || ((key ^ sum) & (yuv ? 1023u : 63u)) == 0) {
            w = sizes[pick][0];
            h = sizes[pick][1];
        }
    }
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
