/*
 * Declares small state machines that a sender and a receiver run frame by frame. A sender calls
 * begin before encoding, made for each encoded frame's number and failed when a frame is lost,
 * while H264CopyGate settles whether that frame is sent, copied or both. The receiver passes each
 * number to accept, which relies on them rising by one between key frames. Calls must follow frame
 * order, since each answer depends on the frames before.
 */
#pragma once
// Keeping an H.264 stream decodable at both ends: the sender's encoder plan
// (new encoder, key frames), its per-frame choice while a copy is also
// wanted, the receiver's gate that drops a broken sequence until a key
// frame and asks for one, and which peer records a take.
#include <cstdint>
#include <optional>
#include <string>

namespace mirola {

class H264SendState {
public:
    static constexpr uint64_t resumeAfterMicros = 2'000'000;
    struct Plan {
        bool newEncoder = false;
        bool keyframe = false;
        bool operator==(const Plan&) const = default;
    };

    Plan begin(int width, int height, uint64_t captureMicros, bool forceKeyframe);
    // The first frame after a size change is number 1.
    uint64_t made() { return ++sequence_; }
    // Forgetting the last time makes the next begin ask for a key frame, even at the same size.
    void failed() { lastMicros_.reset(); }

    int width() const { return width_; }
    int height() const { return height_; }
    uint64_t sequence() const { return sequence_; }

private:
    int width_ = 0;
    int height_ = 0;
    std::optional<uint64_t> lastMicros_;
    uint64_t sequence_ = 0;
};

class H264CopyGate {
public:
    static constexpr double dropAfter = 2.0;
    enum class Choice { skip, send, copyOnly };
    // All three false means send without a copy.
    struct Step {
        bool skip = false;
        bool copyOnly = false;
        bool alsoCopy = false;
        bool operator==(const Step&) const = default;
    };

    Choice choose(bool copying, bool route, bool uploading, bool waiting, double inFlight);
    Step step(bool copying, bool h264, bool hasRoute, bool macRoute, bool uploading, bool waiting, double inFlight);
    bool keyframe(bool forSending, bool needed, bool copyAsks);
    // Call this after encoding a frame that isn't sent, or the next sent frame may refer to one
    // the receiver lacks.
    void madeForCopyOnly() { copiedOnly_ = true; }
    static bool macJPEGRoute(bool hasEndpoint, bool h264, bool joinedHostRoute) {
        return hasEndpoint && !h264 && !joinedHostRoute;
    }

    bool dropped() const { return dropped_; }
    bool copiedOnly() const { return copiedOnly_; }

private:
    // While frames are dropped, sending needs a route with no upload under way; otherwise the copy
    // alone goes on.
    Choice droppedChoice(bool route, bool uploading) const {
        return !route || uploading ? Choice::copyOnly : Choice::send;
    }
    // Shared by choose and step, so a drop set by one also holds in the other.
    bool dropped_ = false;
    bool copiedOnly_ = false;
};

class H264Assembly {
public:
    static constexpr double askInterval = 0.5;
    struct Verdict {
        bool decode = false;
        bool askForKeyframe = false;  // when dropping
        bool operator==(const Verdict&) const = default;
    };

    Verdict accept(bool keyframe, uint64_t seq, double now);
    void waitForKeyframe() { last_.reset(); }

private:
    // Empty means the sequence is broken and only a key frame is accepted.
    std::optional<uint64_t> last_;
    std::optional<double> lastAskAt_;
};

struct TakePeer {
    std::string id;
    bool isMac = false;
    // Both fields count, so a Mac and a phone host with the same id are different peers.
    bool operator==(const TakePeer&) const = default;

    static std::optional<TakePeer> recorder(bool joinedHost, const std::string& peerID, bool onCable, bool switchOn);
    static bool macTakeEnds(bool joinedHost, bool onCable, bool paired, bool switchOn);
    static std::optional<TakePeer> toldState(const std::optional<TakePeer>& recorder, bool maySend);
    static bool hearsState(const std::optional<TakePeer>& beatTo, const std::optional<TakePeer>& owner);
};

}  // namespace mirola
