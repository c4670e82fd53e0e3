#pragma once
// The landscape camera on a v4l2loopback device labelled "Mirola Camera",
// for programs that read cameras through V4L2. The device is taken when it
// appears (the device folder is watched as the camera list watches it) and
// let go when it goes, so loading or unloading the module while we run just
// works. Each program reading the device is one streaming client of the
// camera's source stream: a watcher, as for camera-bus clients.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "CameraExtension/OrvanexDeviceSource.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/LocalStreamClient.h"
#include "Platform/VideoLoopback/LoopbackWriter.h"

namespace mirola {

class LoopbackCamera {
public:
    struct Settings {
        std::shared_ptr<VideoDeviceIO> video;
        std::string label = "Mirola Camera";
        double readerPoll = 0.25;  // how often the device's readers are counted
    };
    // The device written now.
    struct Device {
        std::string path;
        LoopbackFormat format = LoopbackFormat::uyvy;
        bool usageEvents = false;
    };

    static std::unique_ptr<LoopbackCamera> start(const std::shared_ptr<mediaio::Provider>& provider,
                                                 const std::shared_ptr<OrvanexDeviceSource>& camera, Settings settings);
    ~LoopbackCamera();
    LoopbackCamera(const LoopbackCamera&) = delete;
    LoopbackCamera& operator=(const LoopbackCamera&) = delete;

    std::optional<Device> device() const;

    struct Output;

private:
    LoopbackCamera() = default;
    // Queue only, from here on.
    void rescan();
    void take(const std::string& path);
    void letGo(const std::string& why);
    void countReaders();

    std::shared_ptr<mediaio::Provider> provider_;
    std::shared_ptr<OrvanexDeviceSource> camera_;
    Settings settings_;
    std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<VideoDeviceWatch> watch_;
    std::shared_ptr<TimerSource> poll_;
    std::shared_ptr<Output> output_;
    std::set<std::string> others_;   // nodes that are not the labelled loopback
    std::set<std::string> refused_;  // labelled nodes that took none of our formats
};

}  // namespace mirola
