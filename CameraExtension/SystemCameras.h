#pragma once
// The cameras as the whole desktop sees them: each camera is also a PipeWire
// video source node ("Mirola Camera", "Mirola Portrait"), published whenever
// the desktop's PipeWire runs, and the landscape camera is written to a
// v4l2loopback device labelled "Mirola Camera" whenever one is loaded. Each
// program reading on either path is one more streaming client of the
// camera's source stream: it counts as a watcher, so the app decodes only
// while someone reads, as for camera-bus clients. The sink stream's
// admission is untouched: only the app feeds the cameras.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CameraExtension/LoopbackCamera.h"
#include "CameraExtension/OrvanexDeviceSource.h"
#include "Platform/MediaIO/LocalStreamClient.h"
#include "Platform/PipeWire/PipeWireVideoSource.h"

namespace mirola {

class SystemCameras {
public:
    struct Settings {
        bool pipewire = true;
        // The device layer for the loopback camera; none: no loopback.
        std::shared_ptr<VideoDeviceIO> video;
        std::string loopbackLabel = "Mirola Camera";
        double readerPoll = 0.25;  // how often the loopback's readers are counted
    };

    static std::unique_ptr<SystemCameras> start(const std::shared_ptr<mediaio::Provider>& provider,
                                                const std::vector<std::shared_ptr<OrvanexDeviceSource>>& cameras,
                                                Settings settings);
    ~SystemCameras();

    // For tests and the log: the node of camera i (none without PipeWire
    // nodes), and the loopback camera (none without a device layer).
    PipeWireVideoSource* node(size_t i) const;
    LoopbackCamera* loopback() const { return loopback_.get(); }

    struct Camera;

private:
    SystemCameras() = default;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::unique_ptr<LoopbackCamera> loopback_;
};

}  // namespace mirola
