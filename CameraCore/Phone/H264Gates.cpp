/*
 * Holds the decisions behind the gates, each made from the arguments and a little remembered
 * state. The sending side restarts with a key frame whenever the receiver could lack the frames
 * before it, and the receiving side refuses whatever doesn't follow on. The TakePeer functions
 * keep no state.
 */
#include "CameraCore/Phone/H264Gates.h"

#include <limits>

namespace mirola {

H264SendState::Plan H264SendState::begin(int width, int height, uint64_t captureMicros, bool forceKeyframe) {
    Plan plan;
    // A new size restarts numbering at zero and needs a new encoder, whose first frame must be a
    // key frame whatever forceKeyframe says.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        sequence_ = 0;
        plan = {true, true};
    } else {
        // The test for a time that did not advance comes before the subtraction, which would wrap.
        // A gap of exactly 2 s still continues the stream.
        plan.keyframe = forceKeyframe || !lastMicros_ || captureMicros <= *lastMicros_ ||
                        captureMicros - *lastMicros_ > resumeAfterMicros;
    }
    lastMicros_ = captureMicros;
    return plan;
}

H264CopyGate::Choice H264CopyGate::choose(bool copying, bool route, bool uploading, bool waiting, double inFlight) {
    if (!copying) {
        dropped_ = false;
        return route && !waiting ? Choice::send : Choice::skip;
    }
    // Once set, the drop lasts until copying ends, even if the route returns; frames are then sent
    // only while no upload is running.
    if (!route || (uploading && inFlight >= dropAfter && waiting)) dropped_ = true;
    if (dropped_) return droppedChoice(route, uploading);
    return waiting ? Choice::skip : Choice::send;
}

H264CopyGate::Step H264CopyGate::step(bool copying, bool h264, bool hasRoute, bool macRoute, bool uploading,
                                      bool waiting, double inFlight) {
    auto of = [](Choice c) { return Step{c == Choice::skip, c == Choice::copyOnly, false}; };
    if (!copying) {
        dropped_ = false;
        return of(hasRoute && !waiting ? Choice::send : Choice::skip);
    }
    // This route leaves dropped_ alone: a busy route still gets its copy, and a free one sends and
    // copies the same frame.
    if (macRoute) return waiting ? Step{false, true, false} : Step{false, false, true};
    if (h264) {
        if (!hasRoute || (uploading && inFlight >= dropAfter && waiting)) dropped_ = true;
        if (dropped_) return of(droppedChoice(hasRoute, uploading));
        return of(waiting ? Choice::skip : Choice::send);
    }
    if (!hasRoute) {
        dropped_ = true;
        return of(Choice::copyOnly);
    }
    // Outside H.264 the drop ends as soon as a route exists, since no later frame depends on the
    // missed ones.
    dropped_ = false;
    return of(waiting ? Choice::skip : Choice::send);
}

bool H264CopyGate::keyframe(bool forSending, bool needed, bool copyAsks) {
    if (!forSending) return copyAsks;
    // A frame encoded only for the copy was missed by the receiver, so the next one sent must be a
    // key frame. The flag is cleared only when sending.
    const bool key = needed || copiedOnly_ || copyAsks;
    copiedOnly_ = false;
    return key;
}

H264Assembly::Verdict H264Assembly::accept(bool keyframe, uint64_t seq, double now) {
    // After 7, frame 8 decodes; frame 10 is dropped and clears last_, so 11 is dropped too until a
    // key frame comes. The maximum is excluded because adding one would wrap to 0.
    if (keyframe || (last_ && *last_ != std::numeric_limits<uint64_t>::max() && seq == *last_ + 1)) {
        last_ = seq;
        return {true, false};
    }
    last_.reset();
    // Requests are spaced by askInterval, but a time earlier than the last request asks at once
    // instead of waiting for the clock to catch up.
    if (lastAskAt_ && now >= *lastAskAt_ && now - *lastAskAt_ < askInterval) return {false, false};
    lastAskAt_ = now;
    return {false, true};
}

std::optional<TakePeer> TakePeer::recorder(bool joinedHost, const std::string& peerID, bool onCable, bool switchOn) {
    if (joinedHost) return TakePeer{peerID, false};
    if (onCable || !switchOn) return std::nullopt;
    return TakePeer{peerID, true};
}

bool TakePeer::macTakeEnds(bool joinedHost, bool onCable, bool paired, bool switchOn) {
    return !(switchOn && paired && !joinedHost && !onCable);
}

std::optional<TakePeer> TakePeer::toldState(const std::optional<TakePeer>& recorder, bool maySend) {
    return maySend ? recorder : std::nullopt;
}

bool TakePeer::hearsState(const std::optional<TakePeer>& beatTo, const std::optional<TakePeer>& owner) {
    return beatTo && owner && *beatTo == *owner;
}

}  // namespace mirola
