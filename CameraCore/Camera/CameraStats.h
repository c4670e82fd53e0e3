#pragma once
// One snapshot of the whole camera road, answered as JSON to GET /stats so a
// phone or a tool can see why a picture does or does not reach the cameras.
// Landscape fields come first, then their portrait twins.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace mirola {

struct CameraStats {
    struct DeviceStats {
        int64_t frames = 0;
        int64_t age = 0;  // whole seconds since its last picture
        friend bool operator==(const DeviceStats&, const DeviceStats&) = default;
    };

    std::string videoPath = "extension";
    int64_t frames = 0;
    int64_t bytes = 0;
    int64_t age = -1;
    bool connected = false;
    std::optional<std::string> lastMount;
    std::optional<std::string> thermal;
    std::optional<std::string> pressure;
    int64_t decodes = 0;
    int64_t decodeFailures = 0;
    std::optional<double> decodeMs;
    std::optional<double> decodeMsAvg;
    int64_t enqueued = 0;
    int64_t dropped = 0;
    int64_t overwritten = 0;
    int64_t rejectedOversize = 0;
    int64_t rejectedUnpaired = 0;
    int64_t rejectedMalformed = 0;
    int64_t truncatedBodies = 0;
    int64_t idleDrops = 0;
    int64_t listenerStarts = 0;
    bool sinkRunning = false;
    bool sinkBound = false;
    int64_t sinkBinds = 0;
    std::optional<int64_t> sinkDeviceID;
    std::optional<int64_t> sinkStartStatus;
    bool deviceListed = false;
    std::string authorization = "notDetermined";
    std::optional<bool> runningSomewhere;
    std::optional<int64_t> watchers;
    std::string watcherState = "unreadable";
    std::optional<int64_t> heartbeat;
    std::string feed = "stopped";
    std::string activity = "none";
    bool passThrough = false;
    std::string activation = "unknown";
    std::optional<int64_t> activationError;
    std::optional<std::string> sourceSize;
    bool portraitDeviceListed = false;
    std::optional<int64_t> portraitWatchers;
    std::string portraitWatcherState = "unreadable";
    std::optional<int64_t> portraitHeartbeat;
    bool portraitSinkRunning = false;
    bool portraitSinkBound = false;
    int64_t portraitSinkBinds = 0;
    std::optional<int64_t> portraitSinkDeviceID;
    std::optional<int64_t> portraitSinkStartStatus;
    std::string portraitFeed = "stopped";
    int64_t portraitDecodes = 0;
    int64_t portraitDecodeFailures = 0;
    std::optional<double> portraitDecodeMs;
    std::optional<double> portraitDecodeMsAvg;
    int64_t portraitEnqueued = 0;
    int64_t portraitDropped = 0;
    std::optional<std::string> portraitSourceSize;
    bool vantry = false;
    std::map<std::string, DeviceStats> devices;

    // Out of line: g++ 12 sees through an inline one and warns, wrongly,
    // that the optional texts may be read uninitialised.
    CameraStats();

    friend bool operator==(const CameraStats&, const CameraStats&) = default;

    // Compact, members sorted by name, so equal snapshots give equal bytes;
    // numbers that JSON cannot carry are null; "{}" if writing fails.
    std::string json() const;
};

}  // namespace mirola
