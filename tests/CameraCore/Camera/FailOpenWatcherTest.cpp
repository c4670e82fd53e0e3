/*
 * Checks how FailOpenWatcher turns readings of the watcher count and heartbeat into decisions
 * about the sink and idle sleep. Readings go in through observe with a time in seconds, and each
 * question is asked with its own time, so no test has to wait. A known count of zero stops the
 * sink after a delay, while an unreadable or stale state keeps it running.
 */
#include "CameraCore/Camera/FailOpenWatcher.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

CameraState state(int64_t watchers, uint64_t heartbeat, int64_t version = 1) {
    CameraState s;
    s.contractVersion = version;
    s.watchers = watchers;
    s.heartbeat = heartbeat;
    return s;
}

TEST(FailOpenWatcher, UnreadableRunsTheSinkButIsNotWatched) {
    FailOpenWatcher w;
    EXPECT_EQ(w.state(0), WatcherState::unreadable);
    EXPECT_EQ(w.sinkAction(0), SinkAction::run) << "fails open";
    EXPECT_EQ(w.sinkAction(0, false), SinkAction::stop) << "unless the device is not listed";
    EXPECT_EQ(w.activity(true, 0), SinkActivity::allowIdleSleep);
    EXPECT_EQ(w.activity(false, 0), SinkActivity::none);
    EXPECT_FALSE(w.mayBeWatched(0));
    EXPECT_FALSE(w.watchers(0));

    // The second reading has another contract version, so the good one a second earlier no longer
    // counts. Had its zero been kept, the sink would be stopped at 20.
    w.observe(state(0, 1), 0);
    w.observe(state(0, 2, 2), 1);
    EXPECT_EQ(w.state(1), WatcherState::unreadable) << "another contract version";
    EXPECT_EQ(w.sinkAction(20), SinkAction::run);
}

TEST(FailOpenWatcher, ZeroWatchersStopTheSinkAfterFiveSeconds) {
    FailOpenWatcher w;
    // The heartbeat changes with each reading, which keeps the state fresh. The count-down runs
    // from the first zero at 10, so 14.99 is still too early and 15 is exactly five seconds.
    for (int s = 0; s <= 5; ++s) w.observe(state(0, uint64_t(s)), 10.0 + s);
    EXPECT_EQ(w.sinkAction(14.99), SinkAction::run);
    EXPECT_EQ(w.sinkAction(15.0), SinkAction::stop);
    EXPECT_FALSE(w.mayBeWatched(15.0));
    // A known zero, unlike the empty result given for an unreadable or stale state.
    EXPECT_EQ(w.watchers(15.0), 0);

    w.observe(state(1, 6), 16.0);
    EXPECT_EQ(w.sinkAction(16.0), SinkAction::run) << "a watcher clears the count-down";
    EXPECT_EQ(w.activity(true, 16.0), SinkActivity::preventIdleSleep);
    // The zeros before the watcher do not count: the new start is 17, so the sink stops at 22.
    for (int s = 17; s <= 22; ++s) w.observe(state(0, uint64_t(s)), s);
    EXPECT_EQ(w.sinkAction(21.9), SinkAction::run) << "the count-down starts again";
    EXPECT_EQ(w.sinkAction(22.0), SinkAction::stop);
}

TEST(FailOpenWatcher, AStoppedHeartbeatFailsOpen) {
    FailOpenWatcher w;
    w.observe(state(1, 7), 100);
    // The same heartbeat read again does not renew anything. Age is counted from its last change
    // at 100, so the state turns stale at 105, and at 110 it has been stale for 5 seconds.
    w.observe(state(1, 7), 103);
    EXPECT_EQ(w.state(104.9), WatcherState::fresh);
    EXPECT_EQ(w.activity(true, 104.9), SinkActivity::preventIdleSleep);
    EXPECT_EQ(w.state(105), WatcherState::stale);
    EXPECT_EQ(w.activity(true, 105), SinkActivity::allowIdleSleep);
    EXPECT_FALSE(w.watchers(105));
    EXPECT_EQ(w.staleFor(110), 5);
    EXPECT_TRUE(w.mayBeWatched(165)) << "maybe watched 60 s beyond the 5 s";
    EXPECT_FALSE(w.mayBeWatched(165.01));

    // Stale, then fresh again with nobody: the count-down starts at that reading.
    FailOpenWatcher z;
    z.observe(state(0, 1), 0);
    z.observe(state(0, 1), 8);
    // Nobody has been watching for 8 seconds, but the heartbeat has not moved either, so the zero
    // cannot be relied on and the sink runs on.
    EXPECT_EQ(z.sinkAction(8), SinkAction::run);
    z.observe(state(0, 2), 9);
    EXPECT_EQ(z.zeroSince, 9);
    for (int s = 10; s <= 14; ++s) z.observe(state(0, uint64_t(s)), s);
    EXPECT_EQ(z.sinkAction(13.9), SinkAction::run);
    EXPECT_EQ(z.sinkAction(14), SinkAction::stop);
}

TEST(FailOpenWatcher, Words) {
    EXPECT_EQ(rawValue(WatcherState::stale), "stale");
    EXPECT_EQ(rawValue(SinkActivity::preventIdleSleep), "preventIdleSleep");
    // Asking for something outranks asking for nothing when two activities are combined.
    EXPECT_EQ(SinkActivities::strongest(SinkActivity::allowIdleSleep, SinkActivity::none), SinkActivity::allowIdleSleep);
}

}  // namespace
}  // namespace mirola
