#pragma once
// One seating of a camera in a take: its file, its writer and the picture
// conversion that runs on its own queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CameraCore/Takes/JpegPlanes.h"
#include "CameraCore/Takes/VantryTake.h"

namespace mirola {

// Recycled NV12 picture memory of one size: a picture's bytes go back when
// its last user (the encoder, at the latest) lets go.
class NV12Pool : public std::enable_shared_from_this<NV12Pool> {
public:
    static constexpr size_t keepFree = 6;

    NV12Pool(int width, int height) : width_(width), height_(height) {}
    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytes() const { return size_t(width_) * size_t(height_) * 3 / 2; }
    std::shared_ptr<std::vector<uint8_t>> take();

private:
    void giveBack(std::vector<uint8_t>* storage);

    const int width_;
    const int height_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

struct VantryTake::Copy {
    Copy(std::string device, std::string file, std::string parts, std::shared_ptr<TakeWriter> writer, double seatedAt);

    const std::string device;
    const std::string file;   // base name of the delivered file
    const std::string parts;  // name of its parts folder
    const std::shared_ptr<TakeWriter> writer;
    const std::shared_ptr<Queue> queue;

    // Under the take's lock.
    int pending = 0;
    // Pictures that never reached the writer: its count is the rest. A
    // picture before the copy opens is not the file's.
    int64_t dropped = 0;
    // The phone's pictures: when the last came, until when those it held
    // back through its own silence come, how many of them were let go, and
    // its longest silence.
    std::optional<double> lastArrival;
    double catchUpUntil = 0;
    int64_t droppedAfterSilence = 0;
    double longestSilence = 0;
    std::vector<TakePictureTime::Span> silences;
    SenderRate rate;
    // The file's time: from its first picture written to its unseating.
    std::optional<double> firstWritten;
    std::optional<double> unseatedAt;
    bool started = false;
    bool closed = false;
    bool stoppedWithTake = false;  // closed by the stop: still gets the sound queued before it
    std::optional<Parts> finishing;

    // On the copy's queue.
    Opening opening;
    std::map<std::pair<int, int>, std::shared_ptr<NV12Pool>> pools;
    JpegPlanes jpeg;

    // BGRA (opaque) to a BT.709 video-range NV12 picture from the pool of its
    // size; an odd last row or column is left out. None for a picture too
    // small or too large.
    std::optional<VideoFrame> picture(const uint8_t* bgra, size_t bytesPerRow, int64_t width, int64_t height);
    // A phone's JPEG, straight from its own planes when it has Y'CbCr ones,
    // else through BGRA. None when it cannot be decoded.
    std::optional<VideoFrame> picture(std::span<const uint8_t> jpegBytes);

private:
    std::optional<VideoFrame> nv12(int width, int height, const std::function<void(uint8_t*, uint8_t*)>& fill);
};

}  // namespace mirola
