#pragma once
// The newest phone picture for the previews. StreamServer reads the camera
// pipeline's newest picture, streaming flag and last mount code when asked
// and hands them to a queue; FrameFeed polls it on the main queue, decodes a
// picture on its own queue only when the pipeline's picture count moved, and
// reports changes of picture or streaming back on the main queue. A feed can
// space its decodes: a picture that comes sooner waits, and when its turn
// comes the newest picture then is decoded instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "CameraCore/Link/ReceivedFrame.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Pixels/Image.h"

namespace mirola {

class CameraPipeline;

class StreamServer {
public:
    struct Reader {
        // The newest JPEG (or none) and the count of pictures received, read together.
        std::function<std::pair<FrameBody, int64_t>()> newestFrame;
        std::function<bool()> isStreaming;
        std::function<std::optional<std::string>()> lastMount;
    };

    // The facade over the process's camera pipeline, delivering mounts on the main queue.
    static StreamServer& shared();
    StreamServer(Reader reader, std::shared_ptr<Queue> mainQueue);
    static Reader readerOf(const CameraPipeline& pipeline);

    struct Reading {
        FrameBody bytes;
        bool streaming = false;
        int64_t received = 0;
    };
    // Reads now, on the calling thread.
    Reading read() const;
    // Reads now; calls back on `deliverOn` with (bytes, streaming, count).
    void latestFrame(const std::shared_ptr<Queue>& deliverOn,
                     std::function<void(FrameBody, bool streaming, int64_t received)> callback) const;
    // Reads now; calls back on the main queue.
    void latestMount(std::function<void(std::optional<std::string>)> callback) const;
    bool isStreaming() const;

private:
    Reader reader_;
    std::shared_ptr<Queue> main_;
};

class FrameFeed : public std::enable_shared_from_this<FrameFeed> {
    struct Pass {};

public:
    using Decode = std::function<ImageRef(std::span<const uint8_t>)>;
    using OnChange = std::function<void(ImageRef image, bool streaming)>;

    static constexpr std::string_view queueLabel = "mirola.frames";

    // Stopped until start(). Every member on the main queue.
    static std::shared_ptr<FrameFeed> create(double interval, Decode decode, OnChange onChange,
                                             const StreamServer& server, std::shared_ptr<Queue> mainQueue);
    FrameFeed(Pass, double interval, Decode decode, OnChange onChange, const StreamServer& server,
              std::shared_ptr<Queue> mainQueue);
    ~FrameFeed();

    void start();
    void stop();
    // At least this long between two decodes (0, the default: none).
    void setDecodeGap(double seconds) { decodeGap_ = seconds; }
    bool running() const { return timer_ != nullptr; }
    bool inFlight() const { return inFlight_; }
    std::optional<int64_t> received() const { return received_; }

private:
    void poll();
    void answered(ImageRef image, bool changed, bool deferred, bool streaming, int64_t count, double asked);

    const double interval_;
    const Decode decode_;
    const OnChange onChange_;
    const StreamServer& server_;
    const std::shared_ptr<Queue> main_;
    const std::shared_ptr<Queue> decodeQueue_;
    std::shared_ptr<TimerSource> timer_;
    // The poll of a picture that waits for its turn.
    std::shared_ptr<TimerSource> due_;
    double decodeGap_ = 0;
    std::optional<double> lastDecode_;
    bool inFlight_ = false;
    std::optional<int64_t> received_;
    std::optional<int64_t> shown_;
    std::optional<bool> streaming_;
};

namespace Thumbnail {
// Pictures wider or taller than this are refused before decoding.
inline constexpr int maxSourceEdge = 4096;
inline constexpr int maxPixelSize = 720;
// JPEG bytes to an opaque BGRA image whose longer side is at most maxPixel,
// decoded at a reduced scale rather than shrunk afterwards; none when the
// bytes are no JPEG, are damaged, or the picture is too large.
ImageRef decode(std::span<const uint8_t> jpeg, int maxPixel = maxPixelSize);
// The same at the smallest of the decoder's halvings (1/2, 1/4, 1/8) that
// still covers a box of width x height pixels (scaled to fill it, as a well
// shows it), or at full size when none does.
ImageRef decodeCovering(std::span<const uint8_t> jpeg, int width, int height);
}  // namespace Thumbnail

}  // namespace mirola
