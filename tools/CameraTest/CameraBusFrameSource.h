#pragma once
// Frames read from a virtual camera on the camera bus, as a call app reads
// them: the camera's first outgoing stream, each frame copied out and let go
// at once, since the camera only lends them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CameraCore/TestKit/FrameSource.h"
#include "tools/CameraClient/CameraClient.h"

namespace mirola {

struct CameraReadLimits {
    double seconds = 10;       // the stream ends this long after it started
    int64_t maxFrames = -1;    // -1: no limit
    double silenceSeconds = 5; // no frame for this long is a failure
};

class CameraBusFrameSource final : public FrameSource {
public:
    // Finds the camera by name or UID and starts its stream; none (and
    // *error set) when it is not on the bus or refuses to start.
    static std::unique_ptr<CameraBusFrameSource> open(const std::filesystem::path& socket, const std::string& which,
                                                      CameraReadLimits limits, std::string* error);
    ~CameraBusFrameSource() override;
    CameraBusFrameSource(const CameraBusFrameSource&) = delete;
    CameraBusFrameSource& operator=(const CameraBusFrameSource&) = delete;

    std::optional<CameraFrame> next() override;
    std::string error() const override { return error_; }
    bool hasState() const override { return true; }
    std::optional<std::string> readState() override { return client_.state(camera_.id); }

    const CameraListing& camera() const { return camera_; }

private:
    CameraBusFrameSource(CameraClient client, CameraListing camera, CameraReadLimits limits);

    CameraClient client_;
    CameraListing camera_;
    CameraReadLimits limits_;
    std::chrono::steady_clock::time_point end_;
    int64_t delivered_ = 0;
    std::string error_;
};

}  // namespace mirola
