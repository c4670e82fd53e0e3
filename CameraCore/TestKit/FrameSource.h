#pragma once
// Where a camera test takes the frames it analyses. The camera-bus client
// and the raw reader below give frames the same way, so the kit does not
// care which one runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CameraCore/TestKit/FrameAnalysis.h"
#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

// One delivered frame: 'BGRA' (4 bytes a pixel) or '2vuy' (Cb Y'0 Cr Y'1 per
// pixel pair), rows top first, bytesPerRow apart.
struct CameraFrame {
    PixelFormat format = PixelFormat::bgra;
    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0;
    std::vector<uint8_t> bytes;
    double ptsSeconds = 0;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame, waiting for it; none at the end of the stream or on a
    // failure, which error() then describes.
    virtual std::optional<CameraFrame> next() = 0;
    virtual std::string error() const = 0;
    // A camera publishes a state (its watchers, sink clients and heartbeat);
    // recorded frames have none to read.
    virtual bool hasState() const { return false; }
    // The state's text now; none when it cannot be read.
    virtual std::optional<std::string> readState() { return std::nullopt; }
};

struct RawFrameLayout {
    PixelFormat format = PixelFormat::bgra;
    int64_t width = 1920;
    int64_t height = 1080;
    double framesPerSecond = 30;  // gives each frame its presentation time

    // Tightly packed rows; none for a size the format cannot have.
    std::optional<size_t> frameBytes() const;
    int64_t bytesPerRow() const;
};

// Frames stored back to back without headers, as raw video tools write
// them: from a file, a pipe or standard input ("-").
class RawFrameSource final : public FrameSource {
public:
    // Takes the descriptor over.
    RawFrameSource(int fd, RawFrameLayout layout);
    ~RawFrameSource() override;
    RawFrameSource(const RawFrameSource&) = delete;
    RawFrameSource& operator=(const RawFrameSource&) = delete;

    // None (and *error set) when the layout is unusable or the file cannot be opened.
    static std::unique_ptr<RawFrameSource> open(const std::string& path, RawFrameLayout layout, std::string* error);

    std::optional<CameraFrame> next() override;
    std::string error() const override { return error_; }

private:
    int fd_;
    RawFrameLayout layout_;
    size_t frameBytes_ = 0;
    int64_t index_ = 0;
    std::string error_;
};

// What the driver hands the accumulator for one frame.
struct FrameReading {
    FrameObservation observation;
    uint64_t hash = FrameAnalysis::fnvOffsetBasis;
    std::optional<double> placeholderMatch;  // only with a reference
};

namespace CameraFrames {

// BT.709 video-range Y'CbCr to full-range BGRA (alpha 255); none for a frame
// whose size, stride or byte count does not add up.
std::optional<CameraFrame> toBGRA(const CameraFrame& frame);

// Analysis, fingerprint and (with a reference) placeholder match of a frame
// in either format. A frame that does not add up reads as class other.
FrameReading read(const CameraFrame& frame, std::span<const uint8_t> placeholderReference = {});

}  // namespace CameraFrames

}  // namespace mirola
