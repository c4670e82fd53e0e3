#pragma once
// The microphone port: listens for the phones' datagrams (again after a
// failure, backing off), hands each to the hub, judges its sender against
// the pairing gate and counts what came, for "/audio/stats". A datagram
// carries when the kernel took it in; the intake moves that stamp onto the
// hub's clock.
//
// Hub queue only, but for counters() and boundPort(), which any thread reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "CameraCore/Link/AudioSenders.h"
#include "CameraCore/Link/ListenerBackoff.h"
#include "CameraCore/Link/SenderGate.h"
#include "CameraCore/Mic/Hub/MicSocket.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class MicIntake {
public:
    // Larger than any number of phones: every sending phone is admitted.
    static constexpr int senderCapacity = 1 << 20;

    // The datagram counters read by "/audio/stats"; each member is read on
    // its own (atomics), so the set need not be consistent.
    struct Counters {
        int64_t packets = 0;
        bool micActive = false;
        double lastPeakDb = -120;
        int64_t lastPktBytes = 0;
        int64_t minPktBytes = 0;  // 0 until a datagram was counted
        int64_t maxPktBytes = 0;
        int64_t pktsPerSec = 0;
        int64_t conns = 0;
        uint32_t lastSeq = 0;
        int64_t staleDrops = 0;
        int64_t refused = 0;
        int64_t fullDrops = 0;
        int64_t truncated = 0;
        int64_t at9216 = 0;
        std::string lastSender;
    };

    struct Setup {
        std::shared_ptr<Queue> queue;  // the hub queue
        // Where the socket's reads run while it is watched: the hub queue,
        // or a queue that hands the datagrams over to it.
        std::shared_ptr<SerialQueue> socketQueue;
        ClockFn uptime;
        ClockFn wall;
        ClockFn arrivalClock;  // of MicSocket::Datagram::arrival
        SenderGate gate;
        bool loopbackOnly = false;
    };

    // A datagram to play: the phone's id and the body, which points into the
    // datagram.
    struct Played {
        std::string device;
        std::span<const uint8_t> body;
    };

    explicit MicIntake(Setup setup);
    ~MicIntake();
    MicIntake(const MicIntake&) = delete;
    MicIntake& operator=(const MicIntake&) = delete;

    // Before listening: the object whose life holds this one (its socket's
    // callbacks run only while it lives), and where datagrams go, on the hub
    // queue, while the socket is watched.
    void own(std::weak_ptr<void> owner, MicSocket::Receive receive);

    // Listens on `port` (0: any free one), trying again while it fails.
    void listen(uint16_t port);
    // Stops listening for good.
    void stop();
    // Whether waiting datagrams wake the hub (not while its beats take them).
    void watch(bool watched);
    // Up to `limit` waiting datagrams into `sink`, each with when it arrived;
    // those that arrived before `staleBefore` (uptime) are only counted:
    // returns how many.
    int64_t drain(double now, const std::function<void(MicSocket::Datagram, double at)>& sink, int limit,
                  double staleBefore = -1);
    // When a datagram arrived, on the uptime clock: its stamp, never after
    // the uptime clock's reading (now when it has none).
    double arrivedAt(const MicSocket::Datagram& datagram, double now) const;

    // The datagram's sender judged; what to play when it plays, else counted
    // as stale, refused or over capacity. `at`: when it arrived (uptime).
    std::optional<Played> judge(const MicSocket::Datagram& datagram, double at);
    // A played datagram of a heard phone: `bytes` long, its payload
    // `payloadBytes`, its loudest sample at `peakDb`.
    void count(int64_t bytes, int64_t payloadBytes, double peakDb);
    void noteSeq(uint32_t seq) { lastSeq_ = seq; }
    void dropStale(int64_t count) { staleDrops_ += count; }
    // A phone that fell quiet: its next datagram is judged as a new sender's.
    void forget(const std::string& device);
    // Wall-clock time of the last datagram counted (the distant past when none).
    double lastPacket() const { return lastPacket_; }
    // The app stood still this long: no phone's silence.
    void excuse(double seconds);

    // Any thread; micActive is the hub's to fill in.
    Counters counters() const;
    // Any thread: the port listened on; 0 while no socket is up.
    uint16_t boundPort() const { return boundPort_.load(); }

private:
    // What moves an arrival stamp onto the uptime clock: the two clocks'
    // distance, read back to back.
    double stampShift() const;
    double arrivedAt(const MicSocket::Datagram& datagram, double now, double shift) const;
    void buildListener();
    void rebuildListener(const std::string& reason);

    const std::shared_ptr<Queue> queue_;
    const std::shared_ptr<SerialQueue> socketQueue_;
    const ClockFn uptime_;
    const ClockFn wall_;
    const ClockFn arrivalClock_;
    const bool loopbackOnly_;
    std::weak_ptr<void> owner_;
    MicSocket::Receive receive_;

    // Hub queue only.
    std::shared_ptr<MicSocket> socket_;
    bool watched_ = true;
    uint16_t port_ = 0;
    ListenerBackoff backoff_;
    int64_t generation_ = 0;
    AudioSenders senders_;
    SenderGate gate_;
    std::map<std::string, uint64_t> flowHeard_;
    int64_t minPktBytesRaw_ = INT64_MAX;
    int64_t pktsWindow_ = 0;
    double windowStart_ = 0;
    double lastPacket_ = -1e300;  // the distant past

    // Written on the hub queue, read anywhere.
    std::atomic<int64_t> conns_{0};
    std::atomic<int64_t> packets_{0};
    std::atomic<int64_t> lastPktBytes_{0};
    std::atomic<int64_t> minPktBytes_{0};
    std::atomic<int64_t> maxPktBytes_{0};
    std::atomic<int64_t> pktsPerSec_{0};
    std::atomic<uint32_t> lastSeq_{0};
    std::atomic<int64_t> staleDrops_{0};
    std::atomic<int64_t> refused_{0};
    std::atomic<int64_t> fullDrops_{0};
    std::atomic<int64_t> truncated_{0};
    std::atomic<int64_t> at9216_{0};
    std::atomic<double> lastPeakDb_{-120};
    std::atomic<uint16_t> boundPort_{0};
    mutable std::mutex senderLock_;
    std::string lastSender_;
};

}  // namespace mirola
