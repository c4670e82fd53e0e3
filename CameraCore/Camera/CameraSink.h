#pragma once
// The app's feeder of one virtual camera: finds the device by UID on the
// camera bus, binds its sink stream as a streaming client and puts composed
// pictures into the stream's queue for the camera extension to take. It
// heals itself: once started it checks every 2 s, and whenever the device
// list changes, that its device is still listed under the same id and that it
// is bound, and binds again when not.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CameraCore/Camera/CameraHAL.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/MediaIO/BufferQueue.h"
#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

enum class SinkEnqueueResult { enqueued, droppedFull, notBound };

struct SinkStatus {
    bool wanted = false;
    bool bound = false;
    bool deviceListed = false;
    std::string authorization = "notDetermined";
    std::optional<int32_t> startStatus;
    std::optional<uint32_t> deviceID;
    std::optional<bool> runningSomewhere;
    int64_t binds = 0;
    int64_t enqueued = 0;
    int64_t dropped = 0;
    friend bool operator==(const SinkStatus&, const SinkStatus&) = default;
};

class CameraSink : public std::enable_shared_from_this<CameraSink> {
    struct Pass {};

public:
    static constexpr double rebindInterval = 2.0;
    static constexpr const char* queueLabel = "ex.mirola.mac.camera-sink";

    struct Environment {
        CameraHAL hal;
        // The sink's own serial queue; a new one labelled queueLabel when none.
        std::shared_ptr<Queue> control;
        // The app's camera authorisation word: "authorized", "denied",
        // "restricted" or "notDetermined". This platform asks no per-app
        // camera permission, so it is "authorized" unless told otherwise.
        std::function<std::string()> authorization;
    };

    static std::shared_ptr<CameraSink> make(std::string uid, int64_t streamIndex, bool checksOnlyWhileWanted);
    static std::shared_ptr<CameraSink> make(std::string uid, int64_t streamIndex, bool checksOnlyWhileWanted,
                                            Environment environment);
    CameraSink(Pass, std::string uid, int64_t streamIndex, bool checksOnlyWhileWanted, Environment environment);
    ~CameraSink();
    CameraSink(const CameraSink&) = delete;
    CameraSink& operator=(const CameraSink&) = delete;

    // These return at once; their work runs on the sink's queue in call order.
    void start();
    void stop();
    void rebindNow();
    // Stops for good and waits: the camera is let go, the checks end, and a
    // queue the sink made itself is joined. Not on the sink's queue.
    void close();

    // Any thread.
    SinkStatus status() const;
    SinkEnqueueResult enqueue(const PixelBufferRef& buffer);

    const std::string& uid() const { return uid_; }
    int64_t streamIndex() const { return streamIndex_; }

private:
    struct Binding {
        uint32_t device = 0;
        uint32_t stream = 0;
        mediaio::BufferQueueRef queue;
    };

    // On control.
    void beginChecks();
    void endChecks();
    // listChanged: the bus said the device list changed, so it is read again.
    void check(bool listChanged);
    void attach();
    void detach();
    void refresh(const std::optional<CameraDevice>& device);
    void noteStatus(mediaio::Status status);
    void unboundWithoutStart();

    const std::string uid_;
    const int64_t streamIndex_;
    const bool checksOnlyWhileWanted_;
    const CameraHAL hal_;
    const std::shared_ptr<Queue> control_;
    const std::function<std::string()> authorization_;

    // control only
    std::optional<Binding> binding_;
    std::shared_ptr<TimerSource> timer_;
    std::optional<uint64_t> deviceListListener_;
    bool badStreamCheckQueued_ = false;
    std::string lastAttachLine_;
    // The device list as last read; while the sink is not wanted the timed
    // check reads it again only when the bus says it changed.
    std::optional<std::vector<CameraDevice>> knownDevices_;
    // Whether the listed device runs somewhere, as the bus last told it: read
    // once per device, then kept by the bus's change notices.
    struct Running {
        uint32_t device = 0;
        std::optional<uint64_t> listener;
        std::optional<bool> value;
        bool known = false;
    };
    Running running_;
    std::optional<bool> runningSomewhere(uint32_t device);
    void heardRunning(uint32_t device, const mediaio::PropertyValue& value);

    mutable std::mutex lock_;
    SinkStatus current_;
    mediaio::BufferQueueRef sinkQueue_;
    bool ownsControl_ = false;  // made by make(), ended by close()
};

}  // namespace mirola
