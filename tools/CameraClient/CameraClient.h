#pragma once
// A camera client as a call app is one: lists the cameras on the camera bus
// and reads one camera's source stream. Used by the mirola-camera-client tool
// and by tests that watch the virtual cameras from outside.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MediaIO/BusClient.h"

namespace mirola {

struct CameraListing {
    uint32_t id = 0;
    std::string name;
    std::string uid;
    std::optional<std::string> state;  // the published state property, when the camera has one
};

class CameraClient {
public:
    explicit CameraClient(std::shared_ptr<mediaio::CameraSystem> system);
    static CameraClient connect(const std::filesystem::path& socket);

    std::vector<CameraListing> cameras() const;
    // The camera whose name or UID equals `which` (ignoring case).
    std::optional<CameraListing> find(const std::string& which) const;
    std::optional<std::string> state(uint32_t device) const;

    // Starts reading the camera's source stream; the status of the start.
    mediaio::Status start(uint32_t device);
    mediaio::Status stop();
    // The next frame, waiting at most `seconds`; none when none came.
    std::optional<mediaio::SampleBuffer> next(double seconds);

    const std::shared_ptr<mediaio::CameraSystem>& system() const { return system_; }

private:
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable cv;
    };
    std::shared_ptr<mediaio::CameraSystem> system_;
    std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
    mediaio::BufferQueueRef queue_;
    uint32_t device_ = 0;
    uint32_t stream_ = 0;
};

namespace FrameFile {
// 'BGRA' frames only; false when the file cannot be written.
bool writePNG(const PixelBuffer& frame, const std::filesystem::path& file);
// The frame's rows tightly packed, top row first, any pixel format.
bool writeRaw(const PixelBuffer& frame, const std::filesystem::path& file);
}  // namespace FrameFile

}  // namespace mirola
