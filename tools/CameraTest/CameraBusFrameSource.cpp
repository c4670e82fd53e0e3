/*
 * Presents one camera on the bus as a stream of frames that ends by itself. open finds the camera
 * and starts it, and the constructor then fixes the end time. Each call of next waits for one
 * sample and copies it out, until the frame limit, the end time or a long silence stops it. Only
 * the silence leaves an error text, and the destructor stops the stream.
 */
#include "tools/CameraTest/CameraBusFrameSource.h"

#include <algorithm>
#include <cstring>

namespace mirola {

std::unique_ptr<CameraBusFrameSource> CameraBusFrameSource::open(const std::filesystem::path& socket,
                                                                 const std::string& which, CameraReadLimits limits,
                                                                 std::string* error) {
    CameraClient client = CameraClient::connect(socket);
    const auto camera = client.find(which);
    if (!camera) {
        *error = "no camera named " + which + " on " + socket.string();
        return nullptr;
    }
    if (const mediaio::Status st = client.start(camera->id); st != mediaio::status::ok) {
        *error = "the camera " + camera->name + " refused to start (status " + std::to_string(st) + ")";
        return nullptr;
    }
    // The constructor is private, so make_unique could not call it. The client moves in with its
    // stream already running.
    return std::unique_ptr<CameraBusFrameSource>(new CameraBusFrameSource(std::move(client), *camera, limits));
}

// The time is counted from here, after the start succeeded, so finding the camera costs none of
// it. The cast is needed because fractional seconds do not convert to the clock's ticks by
// themselves.
CameraBusFrameSource::CameraBusFrameSource(CameraClient client, CameraListing camera, CameraReadLimits limits)
    : client_(std::move(client)),
      camera_(std::move(camera)),
      limits_(limits),
      end_(std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limits.seconds))) {}

CameraBusFrameSource::~CameraBusFrameSource() { client_.stop(); }

std::optional<CameraFrame> CameraBusFrameSource::next() {
    for (;;) {
        if (limits_.maxFrames >= 0 && delivered_ >= limits_.maxFrames) return std::nullopt;
        const double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        // With 8 s left and a silence limit of 5 s the wait is 5 s, and no frame is a failure.
        // With 3 s left the wait is 3 s, and no frame is the normal end.
        const double wait = std::min(left, limits_.silenceSeconds);
        auto sample = client_.next(wait);
        if (!sample) {
            if (wait < limits_.silenceSeconds) return std::nullopt;  // the planned time is up
            error_ = "no frame from " + camera_.name + " for " + std::to_string(int(limits_.silenceSeconds)) + " s";
            return std::nullopt;
        }
        // A sample without a picture is neither delivered nor counted, but it does begin a new
        // wait for silence.
        if (!sample->image) continue;
        const PixelBuffer& image = *sample->image;
        CameraFrame frame;
        frame.format = image.format();
        frame.width = image.width();
        frame.height = image.height();
        frame.bytesPerRow = static_cast<int64_t>(image.bytesPerRow());
        // The whole buffer is copied, any row padding included, so the bytesPerRow set above stays
        // true for the copy.
        frame.bytes.assign(image.data(), image.data() + image.byteCount());
        frame.ptsSeconds = static_cast<double>(sample->timing.presentationNanos) / 1e9;
        ++delivered_;
        return frame;
    }
}

}  // namespace mirola
