/*
 * Decides what a sink is fed when no new picture arrives. FeedTracker's event times become ages in
 * inputs(), and decide() picks an action from those ages alone, so it reads no clock.
 */
#include "CameraCore/Camera/FeedPolicy.h"

#include "CameraCore/Link/ReceivedFrame.h"

namespace mirola {

namespace {
std::optional<double> since(double now, const std::optional<double>& at) {
    if (!at) return std::nullopt;
    return now - *at;
}
// Written so that a missing or NaN time never counts as recent.
bool under(const std::optional<double>& age, double limit) { return age && *age < limit; }
}  // namespace

FeedInputs FeedTracker::inputs(double now) const {
    FeedInputs in;
    in.hasHeldFrame = hasHeldFrame;
    in.sinceGoodFrame = since(now, goodFrameAt);
    in.sinceReceipt = since(now, receiptAt);
    in.sinceEnqueue = since(now, enqueueAt);
    // A sink with no recorded start counts as past its grace.
    in.sinceSinkStart = sinkStartAt ? now - *sinkStartAt : std::numeric_limits<double>::infinity();
    return in;
}

std::string_view caseName(FeedAction action) {
    switch (action) {
        case FeedAction::none: return "none";
        case FeedAction::reenqueueLast: return "reenqueueLast";
        case FeedAction::showCard: return "showCard";
    }
    return "none";
}

FeedAction FeedPolicy::decide(const FeedInputs& in) {
    // A missing or NaN enqueue age counts as due.
    const bool due = !in.sinceEnqueue || !(*in.sinceEnqueue < HostTiming::reenqueueInterval);
    if (in.hasHeldFrame && under(in.sinceGoodFrame, HostTiming::heldFrameMax)) {
        return due ? FeedAction::reenqueueLast : FeedAction::none;
    }
    // Past the grace, a held picture that is too old, or none at all, gives way to the card.
    if (!(in.sinceSinkStart < HostTiming::firstDecodeGrace)) return due ? FeedAction::showCard : FeedAction::none;
    // Within the grace, a recent receipt means a first picture may still be decoding, so the card
    // waits; without one it shows at once.
    if (under(in.sinceReceipt, HostTiming::heldFrameMax)) return FeedAction::none;
    return due ? FeedAction::showCard : FeedAction::none;
}

}  // namespace mirola
