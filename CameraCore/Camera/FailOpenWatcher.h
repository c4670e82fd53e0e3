#pragma once
// Whether anybody may be watching one virtual camera, from the state the
// camera extension publishes on it. It fails open: while the state cannot be
// read, or its heartbeat has stopped, the camera counts as maybe watched and
// its sink keeps running, so a broken reading never blanks a call.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Shared/CameraState.h"

namespace mirola {

enum class WatcherState { fresh, stale, unreadable };
enum class SinkAction { run, stop };
// Ordered: a stronger hold on the machine's sleep comes later.
enum class SinkActivity { none, allowIdleSleep, preventIdleSleep };

std::string_view rawValue(WatcherState state);
std::string_view rawValue(SinkAction action);
std::string_view rawValue(SinkActivity activity);

namespace SinkActivities {
SinkActivity strongest(SinkActivity a, SinkActivity b);
}  // namespace SinkActivities

struct FailOpenWatcher {
    bool readable = false;
    std::optional<uint64_t> lastHeartbeat;
    std::optional<double> lastAdvance;
    std::optional<int64_t> lastWatchers;
    std::optional<double> zeroSince;

    friend bool operator==(const FailOpenWatcher&, const FailOpenWatcher&) = default;

    // None: the state could not be read or parsed.
    void observe(const std::optional<CameraState>& state, double now);

    WatcherState state(double now) const;
    std::optional<int64_t> watchers(double now) const;
    SinkAction sinkAction(double now) const;
    SinkAction sinkAction(double now, bool deviceListed) const;
    SinkActivity activity(bool sinkRunning, double now) const;
    bool mayBeWatched(double now) const;
    std::optional<double> staleFor(double now) const;
    static bool staleStillWatched(double staleFor);

private:
    bool fresh(double now) const;
};

}  // namespace mirola
