/*
 * Turns a stream of published camera states into answers about one camera: whether its sink runs,
 * how strongly sleep is held off and whether it may be watched. observe() is the only writer here;
 * it notes when the heartbeat last changed and since when the watcher count has been zero. The
 * queries store nothing and judge those times against the caller's `now`, so an answer can change
 * with no new observation. Both must use the same clock, in the unit of the HostTiming limits.
 */
#include "CameraCore/Camera/FailOpenWatcher.h"

#include "CameraCore/Link/ReceivedFrame.h"
#include "Shared/CameraContract.h"

namespace mirola {

std::string_view rawValue(WatcherState state) {
    switch (state) {
        case WatcherState::fresh: return "fresh";
        case WatcherState::stale: return "stale";
        case WatcherState::unreadable: return "unreadable";
    }
    return "unreadable";
}

std::string_view rawValue(SinkAction action) { return action == SinkAction::run ? "run" : "stop"; }

std::string_view rawValue(SinkActivity activity) {
    switch (activity) {
        case SinkActivity::none: return "none";
        case SinkActivity::allowIdleSleep: return "allowIdleSleep";
        case SinkActivity::preventIdleSleep: return "preventIdleSleep";
    }
    return "none";
}

SinkActivity SinkActivities::strongest(SinkActivity a, SinkActivity b) { return a < b ? b : a; }

// A clock that goes back reads as fresh; a NaN time never does.
bool FailOpenWatcher::fresh(double now) const {
    return lastAdvance && now - *lastAdvance < HostTiming::heartbeatStaleAfter;
}

void FailOpenWatcher::observe(const std::optional<CameraState>& state, double now) {
    // A state of another contract version counts as unreadable. The heartbeat and its time are
    // kept, so an unchanged heartbeat read later is not taken for a new one.
    if (!state || state->contractVersion != CameraContract::contractVersion) {
        readable = false;
        zeroSince.reset();
        return;
    }
    // Must run before the heartbeat is updated below: after a gap the zero count starts over,
    // because nobody knows who watched meanwhile.
    if (!readable || !lastAdvance || !fresh(now)) zeroSince.reset();
    readable = true;
    if (!lastHeartbeat || *lastHeartbeat != state->heartbeat) {
        lastHeartbeat = state->heartbeat;
        lastAdvance = now;
    }
    lastWatchers = state->watchers;
    // Repeated zeros keep the first time, so the hold runs from the start of the zero stretch.
    if (state->watchers <= 0 && fresh(now)) {
        if (!zeroSince) zeroSince = now;
    } else {
        zeroSince.reset();
    }
}

WatcherState FailOpenWatcher::state(double now) const {
    if (!readable || !lastAdvance) return WatcherState::unreadable;
    return fresh(now) ? WatcherState::fresh : WatcherState::stale;
}

std::optional<int64_t> FailOpenWatcher::watchers(double now) const {
    if (state(now) != WatcherState::fresh) return std::nullopt;
    return lastWatchers;
}

SinkAction FailOpenWatcher::sinkAction(double now) const {
    // Stopping takes a fresh state and a zero held for the full watcherZeroHold; stale or
    // unreadable gives run.
    if (state(now) == WatcherState::fresh && zeroSince && now - *zeroSince >= HostTiming::watcherZeroHold) {
        return SinkAction::stop;
    }
    return SinkAction::run;
}

SinkAction FailOpenWatcher::sinkAction(double now, bool deviceListed) const {
    if (!deviceListed) return SinkAction::stop;
    return sinkAction(now);
}

SinkActivity FailOpenWatcher::activity(bool sinkRunning, double now) const {
    if (!sinkRunning) return SinkActivity::none;
    if (state(now) == WatcherState::fresh && lastWatchers && *lastWatchers > 0) return SinkActivity::preventIdleSleep;
    return SinkActivity::allowIdleSleep;
}

bool FailOpenWatcher::mayBeWatched(double now) const {
    switch (state(now)) {
        case WatcherState::unreadable: return false;
        case WatcherState::stale: return staleStillWatched(*staleFor(now));
        case WatcherState::fresh: return !(zeroSince && now - *zeroSince >= HostTiming::watcherZeroHold);
    }
    return false;
}

std::optional<double> FailOpenWatcher::staleFor(double now) const {
    if (state(now) != WatcherState::stale) return std::nullopt;
    // Counts from the moment the state went stale: an advance at 10 asked about at 12 +
    // heartbeatStaleAfter gives 2.
    return now - *lastAdvance - HostTiming::heartbeatStaleAfter;
}

bool FailOpenWatcher::staleStillWatched(double staleFor) { return staleFor <= HostTiming::staleWatchedFor; }

}  // namespace mirola
