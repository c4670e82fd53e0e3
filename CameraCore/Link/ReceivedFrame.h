#pragma once
// The picture side of the frame receiver: one accepted picture, the newest
// picture of every device until the camera pipeline takes it, the devices
// sending now, the counters behind the statistics, and the callbacks through
// which the pipeline and the recorder see the pictures. All times are camera
// clock seconds.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/ListenerBackoff.h"
#include "Platform/Clock/Clock.h"

namespace mirola {

// A picture body: received into one buffer and shared from there on, never
// copied, by the store, the recorder's tap and the pipeline.
using FrameBody = std::shared_ptr<const std::vector<uint8_t>>;
using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

struct ReceivedFrame {
    FrameBody body;
    std::optional<std::string> mount;
    double receivedAt = 0;  // when the last body byte had arrived
    std::string device;
    std::optional<std::string> contentType;
    std::optional<uint64_t> captureMicros;  // "X-Mirola-Capture-Time"
    std::optional<uint64_t> sequence;       // "X-Mirola-Seq"
    bool keyframe = false;                  // "X-Mirola-Keyframe" is exactly "1"

    static ReceivedFrame make(FrameBody body, const HTTPHead& head, double receivedAt, std::string device);
    // Digits only, within 64 bits; anything else is none.
    static std::optional<uint64_t> readUnsigned(const std::optional<std::string>& text);

    size_t size() const { return body ? body->size() : 0; }
};

struct DeviceReceipt {
    int64_t frames = 0;
    double lastReceiptAt = 0;
    std::optional<std::string> mount;     // kept when a later picture carries none
    std::optional<std::string> thermal;   // likewise
    std::optional<std::string> pressure;  // likewise
    std::optional<std::string> contentType;  // of the last picture, none included

    bool operator==(const DeviceReceipt&) const = default;
};

struct ReceiverCounters {
    int64_t frames = 0;
    int64_t latestBytes = 0;
    int64_t overwritten = 0;
    int64_t rejectedOversize = 0;
    int64_t rejectedMalformed = 0;
    int64_t truncatedBodies = 0;
    int64_t idleDrops = 0;
    int64_t listenerStarts = 0;
    int64_t rejectedUnpaired = 0;
    std::optional<double> lastReceiptAt;
    std::optional<std::string> lastMount;
    std::optional<std::string> thermal;
    std::optional<std::string> pressure;
    std::map<std::string, DeviceReceipt> devices;  // never shrinks

    bool operator==(const ReceiverCounters&) const = default;
};

// The counters the network side raises one at a time.
enum class ReceiverCount { rejectedOversize, rejectedMalformed, truncatedBodies, idleDrops, listenerStarts, rejectedUnpaired };

namespace HostTiming {
inline constexpr double statePollInterval = 1.0;
inline constexpr double sinkRebindInterval = 2.0;
inline constexpr double reenqueueInterval = 0.25;
inline constexpr double heldFrameMax = 2.0;
inline constexpr double firstDecodeGrace = 1.0;
inline constexpr double streamingWindow = 2.0;
inline constexpr double watcherZeroHold = 5.0;
inline constexpr double heartbeatStaleAfter = 5.0;
inline constexpr double staleWatchedFor = 60.0;
inline constexpr std::array<double, 5> listenerBackoff = ListenerBackoff::delays;
}  // namespace HostTiming

// Devices that are sending now, in the order they started. A phone drops out
// 5 s after its last picture (1 s for the cable bridge, which relays steadily).
class ActiveSenders {
public:
    struct Entry {
        std::string device;
        double lastActivity = 0;
        double idleSeconds = 0;
        bool operator==(const Entry&) const = default;
    };

    // Always admits; drops expired entries first.
    void record(const std::string& device, bool cable, double now, const ReceiverLimits& limits);
    // A picture was completed: a fresh entry's activity moves to now.
    void touch(const std::string& device, double now);
    std::vector<std::string> seated(double now) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    static bool fresh(const Entry& e, double now) { return now - e.lastActivity < e.idleSeconds; }
    std::vector<Entry> entries_;
};

// The receiver's state shared with other threads, behind one lock. Writers
// run on the receiver's queue; readers run anywhere. No callback runs under
// the lock, so a callback may call the readers.
class ReceiverSharedState {
public:
    using ReplyHeadersFn = std::function<ReplyHeaders(const std::string& device)>;
    using FrameTap = std::function<void(const ReceivedFrame&)>;
    using FrameAvailable = std::function<void()>;
    using StatsProvider = std::function<std::string()>;

    explicit ReceiverSharedState(ReceiverLimits limits = ReceiverLimits::standard(), ClockFn clock = clocks::camera());
    ReceiverSharedState(const ReceiverSharedState&) = delete;
    ReceiverSharedState& operator=(const ReceiverSharedState&) = delete;

    // Callbacks: set or cleared at any time, used from the next picture on.
    void setReplyHeaders(ReplyHeadersFn fn);
    void setFrameTap(FrameTap fn);
    void setOnFrameAvailable(FrameAvailable fn);
    void setStatsProvider(StatsProvider fn);
    ReplyHeadersFn replyHeaders() const;
    FrameTap frameTap() const;
    FrameAvailable onFrameAvailable() const;
    StatsProvider statsProvider() const;

    // Readers.
    // Every pending picture, oldest first; leaves none pending.
    std::vector<ReceivedFrame> takeLatestFrames();
    // The newest pending picture; the older ones are dropped.
    std::optional<ReceivedFrame> takeLatestFrame();
    std::vector<std::string> seatedDevices() const;
    ReceiverCounters snapshot() const;
    bool isStreaming() const;
    // How long it goes on streaming if no picture comes: what is left of the
    // streaming window after the last picture; none once it ran out.
    std::optional<double> streamingFor() const;
    std::optional<uint16_t> boundPort() const;

    // Writers, from the receiver's queue.
    void count(ReceiverCount which);
    void setBoundPort(std::optional<uint16_t> port);
    void recordSender(const std::string& device, bool cable);
    struct Arrival {
        double now = 0;
        ReplyHeaders extraHeaders;
    };
    // A picture body is complete: marks the sender and the time, and gives
    // the extra headers of its answer (the callback runs outside the lock).
    Arrival pictureArrived(const std::string& device, bool cable);
    // After the answer: the recorder's tap, then the store, then the signal.
    void deliver(ReceivedFrame frame, const HTTPHead& head);
    // The body of a GET of "/stats": the provider's, or "{}" without one.
    std::string stats() const;

    double now() const { return clock_(); }

private:
    const ReceiverLimits limits_;
    const ClockFn clock_;
    mutable std::mutex lock_;
    ReceiverCounters counters_;
    ActiveSenders senders_;
    std::map<std::string, ReceivedFrame> latestFrames_;
    std::optional<uint16_t> boundPort_;
    ReplyHeadersFn replyHeaders_;
    FrameTap frameTap_;
    FrameAvailable onFrameAvailable_;
    StatsProvider statsProvider_;
};

}  // namespace mirola
