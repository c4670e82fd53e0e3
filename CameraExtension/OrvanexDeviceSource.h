#pragma once
// One virtual camera of the camera extension: the device with its source
// stream (camera clients read it, index 0) and sink stream (the app feeds it,
// index 1), the published state property with its 1 s heartbeat, and the
// frame road between the streams: consume one sink frame at a time, send it
// live, and on every 1/30 s tick repeat the latest frame or show the
// placeholder when no live frame went out.
//
// Everything here runs on the one work queue the provider calls its sources
// on; the client-list observations and consume completions that arrive on
// other threads only queue work there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/MediaIO/Provider.h"
#include "Shared/CameraContract.h"
#include "Shared/CameraState.h"
#include "Shared/YUVConverter.h"

namespace mirola {

class OrvanexDeviceSource;

struct DeviceSourceSettings {
    std::shared_ptr<Queue> queue;  // the work queue
    ClockFn clock;                 // CameraClock seconds; the real one when empty
    int64_t extensionBuild = 0;
    // Raw 'BGRA' rows of the bundled placeholder (cameras whose spec asks
    // for the resource).
    std::filesystem::path placeholderResource;
};

// Counters of the frame road, for the periodic log line and for tests.
struct FrameRoadCounters {
    uint64_t consumed = 0;
    uint64_t sentLive = 0;
    uint64_t sentFill = 0;
    uint64_t sentPlaceholder = 0;
    uint64_t droppedSize = 0;
    friend bool operator==(const FrameRoadCounters&, const FrameRoadCounters&) = default;
};

class OrvanexSourceStream final : public mediaio::StreamSource {
public:
    OrvanexSourceStream(const CameraDeviceSpec& spec, std::weak_ptr<OrvanexDeviceSource> owner);

    const std::shared_ptr<mediaio::Stream>& stream() const { return stream_; }
    int64_t activeFormatIndex() const { return activeFormatIndex_; }

    std::vector<mediaio::StreamFormat> formats() override { return formats_; }
    mediaio::PropertyNames availableProperties() override;
    mediaio::PropertyStates streamProperties(const mediaio::PropertyNames& names) override;
    mediaio::Status setStreamProperties(const mediaio::PropertyStates& states) override;
    bool authorizedToStartStream(const mediaio::StreamClient& client) override;
    mediaio::Status startStream() override;
    mediaio::Status stopStream() override;

private:
    friend class OrvanexDeviceSource;
    std::shared_ptr<mediaio::Stream> stream_;
    std::vector<mediaio::StreamFormat> formats_;
    std::weak_ptr<OrvanexDeviceSource> owner_;
    int64_t activeFormatIndex_ = 0;
};

class OrvanexSinkStream final : public mediaio::StreamSource {
public:
    OrvanexSinkStream(const CameraDeviceSpec& spec, std::weak_ptr<OrvanexDeviceSource> owner);

    const std::shared_ptr<mediaio::Stream>& stream() const { return stream_; }

    std::vector<mediaio::StreamFormat> formats() override { return formats_; }
    mediaio::PropertyNames availableProperties() override;
    mediaio::PropertyStates streamProperties(const mediaio::PropertyNames& names) override;
    mediaio::Status setStreamProperties(const mediaio::PropertyStates&) override { return mediaio::status::ok; }
    // Only the app may feed a camera: a client whose program the bus does not
    // vouch for as the app is turned away.
    bool authorizedToStartStream(const mediaio::StreamClient& client) override;
    mediaio::Status startStream() override;
    mediaio::Status stopStream() override;

private:
    friend class OrvanexDeviceSource;
    std::shared_ptr<mediaio::Stream> stream_;
    std::vector<mediaio::StreamFormat> formats_;
    std::weak_ptr<OrvanexDeviceSource> owner_;
};

class OrvanexDeviceSource final : public mediaio::DeviceSource,
                                  public std::enable_shared_from_this<OrvanexDeviceSource> {
    struct Pass {};

public:
    static std::shared_ptr<OrvanexDeviceSource> make(const CameraDeviceSpec& spec, DeviceSourceSettings settings);
    OrvanexDeviceSource(Pass, const CameraDeviceSpec& spec, DeviceSourceSettings settings);
    ~OrvanexDeviceSource() override;
    OrvanexDeviceSource(const OrvanexDeviceSource&) = delete;
    OrvanexDeviceSource& operator=(const OrvanexDeviceSource&) = delete;

    const std::shared_ptr<mediaio::Device>& device() const { return device_; }
    const CameraDeviceSpec& spec() const { return spec_; }
    const std::shared_ptr<OrvanexSourceStream>& sourceStream() const { return sourceStream_; }
    const std::shared_ptr<OrvanexSinkStream>& sinkStream() const { return sinkStream_; }

    // mediaio::DeviceSource
    mediaio::PropertyNames availableProperties() override;
    mediaio::PropertyStates deviceProperties(const mediaio::PropertyNames& names) override;
    mediaio::Status setDeviceProperties(const mediaio::PropertyStates&) override { return mediaio::status::ok; }

    // The rest runs on the work queue.
    void scheduleReconcile();
    CameraState currentState() const;
    void reconcile();
    void beat();
    void consumeCycle();
    void finishConsume(const std::string& client, std::optional<mediaio::SampleBuffer> sample, uint64_t sequence);
    void tick();
    bool send(const PixelBufferRef& buffer);

    FrameRoadCounters counters() const { return counters_; }
    bool ticking() const { return tickTimer_ != nullptr; }
    bool consuming() const { return consumeTimer_ != nullptr; }
    const std::optional<std::string>& currentSinkClient() const { return currentSinkClient_; }
    const std::optional<std::string>& inFlightSinkClient() const { return inFlightSinkClient_; }
    const PixelBufferRef& placeholder() const { return placeholder_; }

private:
    void start();
    void publishState();
    static bool onNoticeBeat(double now);
    uint64_t heartbeat() const;
    void armHeartbeat();
    std::shared_ptr<TimerSource> makeFrameTimer(double interval, void (OrvanexDeviceSource::*handler)());

    const CameraDeviceSpec spec_;
    const DeviceSourceSettings settings_;
    std::shared_ptr<mediaio::Device> device_;
    std::shared_ptr<OrvanexSourceStream> sourceStream_;
    std::shared_ptr<OrvanexSinkStream> sinkStream_;
    std::shared_ptr<TimerSource> tickTimer_;
    std::shared_ptr<TimerSource> consumeTimer_;
    std::shared_ptr<TimerSource> heartbeatTimer_;
    std::vector<std::pair<std::shared_ptr<mediaio::Stream>, uint64_t>> clientObservations_;
    double bornAt_ = 0;  // queue clock; the heartbeat counts beats from here
    bool beatingEverySecond_ = false;
    std::optional<CameraState> lastPublishedState_;
    double lastPublishedAt_ = 0;  // queue clock
    PixelBufferRef placeholder_;
    PixelBufferRef latest_;
    double latestAt_ = 0;
    bool liveSentSinceLastTick_ = false;
    YUVConverter yuvConverter_;
    std::optional<std::string> currentSinkClient_;
    std::optional<std::string> inFlightSinkClient_;
    FrameRoadCounters counters_;
};

}  // namespace mirola
