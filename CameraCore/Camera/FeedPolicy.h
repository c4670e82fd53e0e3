#pragma once
// When a running sink gets a picture again between real ones: the last
// picture while it is recent, then the "Phone not connected" card. Pure
// values and rules; the feed applies them on the pipeline's frames queue.
#include <limits>
#include <optional>
#include <string_view>

namespace mirola {

struct FeedInputs {
    bool hasHeldFrame = false;
    std::optional<double> sinceGoodFrame;
    std::optional<double> sinceReceipt;
    std::optional<double> sinceEnqueue;
    double sinceSinkStart = std::numeric_limits<double>::infinity();
    friend bool operator==(const FeedInputs&, const FeedInputs&) = default;
};

struct FeedTracker {
    bool hasHeldFrame = false;
    std::optional<double> goodFrameAt;
    std::optional<double> receiptAt;
    std::optional<double> enqueueAt;
    std::optional<double> sinkStartAt;

    void frameReceived(double now) { receiptAt = now; }
    void frameDecoded(double now) {
        goodFrameAt = now;
        hasHeldFrame = true;
    }
    void enqueued(double now) { enqueueAt = now; }
    // A new run of the sink: what it was given before is gone with it.
    void sinkStarted(double now) {
        sinkStartAt = now;
        hasHeldFrame = false;
        goodFrameAt.reset();
        enqueueAt.reset();
    }
    FeedInputs inputs(double now) const;
};

enum class FeedAction { none, reenqueueLast, showCard };
std::string_view caseName(FeedAction action);

namespace FeedPolicy {
FeedAction decide(const FeedInputs& inputs);
}  // namespace FeedPolicy

}  // namespace mirola
