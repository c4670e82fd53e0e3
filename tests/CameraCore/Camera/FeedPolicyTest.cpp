/*
 * Checks what FeedPolicy does to keep a running sink supplied: send the last picture again, show
 * the card, or wait. FeedTracker records the times of events, inputs(now) turns them into elapsed
 * seconds, and decide chooses from those alone.
 */
#include "CameraCore/Camera/FeedPolicy.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

// Each case is a tracker history, read at `now`.
TEST(FeedPolicy, KeepsARunningSinkFed) {
    auto tracker = [](std::optional<double> sinkStart, std::optional<double> decoded, std::optional<double> received,
                      std::optional<double> enqueued) {
        FeedTracker t;
        // The start has to be recorded first, because it clears the decoded and enqueued times. A
        // receipt survives it, which is why a case can have a receipt older than the start.
        if (sinkStart) t.sinkStarted(*sinkStart);
        if (received) t.frameReceived(*received);
        if (decoded) t.frameDecoded(*decoded);
        if (enqueued) t.enqueued(*enqueued);
        return t;
    };
    struct Case {
        const char* name;
        FeedTracker tracker;
        double now;
        FeedAction want;
    } cases[] = {
        {"recent picture, last enqueue 0.25 s ago: again", tracker(0, 9, 9, 9.75), 10, FeedAction::reenqueueLast},
        {"recent picture, last enqueue 0.1 s ago: wait", tracker(0, 9, 9, 9.9), 10, FeedAction::none},
        {"picture 2 s old: the card", tracker(0, 8, 8, 9.5), 10, FeedAction::showCard},
        {"card not due yet", tracker(0, 8, 8, 9.9), 10, FeedAction::none},
        {"0.5 s after start, picture received 1 s ago: no card", tracker(9.5, {}, 9, {}), 10, FeedAction::none},
        {"0.5 s after start, nothing received: card at once", tracker(9.5, {}, {}, {}), 10, FeedAction::showCard},
        {"1 s after start, nothing ever: card", tracker(9, {}, {}, {}), 10, FeedAction::showCard},
        {"never started: card", tracker({}, {}, {}, {}), 10, FeedAction::showCard},
    };
    for (const auto& c : cases) EXPECT_EQ(FeedPolicy::decide(c.tracker.inputs(c.now)), c.want) << c.name;
}

TEST(FeedPolicy, SinkStartKeepsTheReceiptOnly) {
    FeedTracker t;
    t.frameReceived(1);
    t.frameDecoded(1);
    t.enqueued(1);
    t.sinkStarted(2);
    const auto in = t.inputs(3);
    EXPECT_FALSE(in.hasHeldFrame);
    EXPECT_FALSE(in.sinceGoodFrame || in.sinceEnqueue);
    // Received at 1 and read at 3. The pictures of the previous run are gone, but the receipt
    // still tells that the source was sending.
    EXPECT_EQ(in.sinceReceipt, 2);
    EXPECT_EQ(in.sinceSinkStart, 1);
    // A sink that never started counts as started infinitely long ago, so no grace period after a
    // start can hold the card back.
    EXPECT_EQ(FeedTracker{}.inputs(5).sinceSinkStart, std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace mirola
