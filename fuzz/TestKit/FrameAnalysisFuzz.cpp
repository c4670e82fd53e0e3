// Frames come from another process: whatever the bytes and whatever layout
// is claimed, analysis never reads outside the buffer and keeps its promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CameraCore/TestKit/FrameSource.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    // Byte 0 picks a size the analysis treats specially, or a small one.
    static constexpr int64_t sizes[][2] = {{1920, 1080}, {1080, 1440}, {128, 128}, {0, 0}};
    int64_t w = sizes[data[0] % 4][0], h = sizes[data[0] % 4][1];
    if (w == 0) {
        w = 1 + data[1] % 200;
        h = 1 + data[2] % 200;
    }
    const bool yuv = (data[3] & 1) != 0;
    const int64_t row = w * (yuv ? 2 : 4);
    const int64_t bpr = row + static_cast<int8_t>(data[4]) / 16;  // sometimes short
    // The pixels repeat the input; the buffer is sometimes cut short.
    const size_t wanted = static_cast<size_t>(std::max<int64_t>(bpr, 0) * h);
    const size_t length = (data[5] & 1) != 0 ? wanted - std::min<size_t>(wanted, data[5]) : wanted;
    std::vector<uint8_t> pixels(length);
    const uint8_t* body = data + 6;
    const size_t bodySize = size - 6;
    for (size_t i = 0; i < length && bodySize > 0; ++i) pixels[i] = body[i % bodySize];

    CameraFrame frame{yuv ? PixelFormat::yuv422 : PixelFormat::bgra, w, h, bpr, pixels, 0};
    const std::vector<uint8_t> reference(pixels.size() == 8294400 ? pixels : std::vector<uint8_t>{});
    const FrameReading reading = CameraFrames::read(frame, reference);
    const FrameObservation& o = reading.observation;
    if ((o.seq || o.ms || o.contentRect || o.quadrantsOK || o.patchError) && o.frameClass != FrameClass::strip) std::abort();
    if (o.blockIndex && (o.frameClass != FrameClass::block || *o.blockIndex < 0 || *o.blockIndex > 3)) std::abort();
    if (o.patchError && (*o.patchError < 0 || *o.patchError > 255)) std::abort();
    if (reading.placeholderMatch && (*reading.placeholderMatch < 0 || *reading.placeholderMatch > 1)) std::abort();
    return 0;
}
