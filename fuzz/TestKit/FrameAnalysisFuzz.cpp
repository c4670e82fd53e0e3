// Frames come from another process: whatever the bytes and whatever layout
// is claimed, analysis never reads outside the buffer and keeps its promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CameraCore/TestKit/FrameSource.h"
#include "Shared/CameraContract.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    // Byte 0 picks a size the analysis treats specially, or a small one. The
    // big ones cost milliseconds each, so they come one time in sixteen.
    static constexpr int64_t sizes[][2] = {{1920, 1080}, {1080, 1440}, {128, 128}};
    int64_t w = 1 + data[1] % 200, h = 1 + data[2] % 200;
    if (data[0] % 16 < 3) {
        w = sizes[data[0] % 16][0];
        h = sizes[data[0] % 16][1];
    }
    const bool yuv = (data[3] & 1) != 0;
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
    const uint8_t* body = data + 6;
    const size_t bodySize = size - 6;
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
