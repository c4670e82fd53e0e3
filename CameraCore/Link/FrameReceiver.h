#pragma once
// The frame port: phones POST one JPEG per request to "/frame" (optionally
// keeping the connection for the next one) and may GET "/stats". Every
// request must come from an identified sender. The network work runs on the
// receiver's own serial queue; the picture side lives in ReceiverSharedState.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CameraCore/Link/BodyPool.h"
#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/ListenerBackoff.h"
#include "CameraCore/Link/ReceivedFrame.h"
#include "CameraCore/Link/SenderGate.h"
#include "Platform/Clock/Clock.h"
#include <asio/ip/tcp.hpp>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

namespace net {
class TcpListener;
}

// One reply of the frame port, as bytes on the wire.
struct ReceiverReply {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    bool keepAlive = false;
    ReplyHeaders extraHeaders;

    std::string bytes() const;
};

// What one connection does with the bytes it receives: a pure state machine.
// It owns no socket and no timer; it tells its delegate what to send, count,
// store and when to close, so the same rules run over a real socket and in
// the fuzzer.
class ReceiverConnection {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The device id of the sender of this head, or none.
        virtual std::optional<std::string> identify(const HTTPHead& head) = 0;
        // The head was relayed by the app's own cable bridge.
        virtual bool isCable(const HTTPHead& head) = 0;
        virtual void count(ReceiverCount which) = 0;
        virtual void recordSender(const std::string& device, bool cable) = 0;
        virtual ReceiverSharedState::Arrival pictureArrived(const std::string& device, bool cable) = 0;
        virtual void deliver(ReceivedFrame frame, const HTTPHead& head) = 0;
        // Room for a body of `length` bytes, asked once the sender is known.
        virtual std::shared_ptr<std::vector<uint8_t>> bodyBuffer(size_t length) {
            return std::make_shared<std::vector<uint8_t>>(length);
        }
        virtual std::string stats() = 0;
        // Hands one whole reply to the network (and moves the idle deadline);
        // the machine hears back through sendCompleted.
        virtual void send(const ReceiverReply& reply) = 0;
        // Ends the connection; called once.
        virtual void close() = 0;
    };

    enum class Phase { head, body, draining, replying, closed };

    ReceiverConnection(Delegate& delegate, const ReceiverLimits& limits);

    void receive(std::span<const uint8_t> data);
    // In the body phase, the part of the body still to come, so a socket can
    // read straight into it; bodyFilled says how much of it was written.
    std::span<uint8_t> bodyRoom();
    void bodyFilled(size_t n);
    // Keeps the body's memory alive while a read into bodyRoom is pending.
    std::shared_ptr<const void> bodyKeeper() const { return body_; }
    // The peer finished its stream or the connection failed.
    void peerGone();
    // Nothing arrived for the idle limit.
    void idleFired();
    // A reply handed to send() went out (or failed, which is the same here).
    void sendCompleted(bool keepAlive);
    // Closes without a reply (the receiver stops, or makes room).
    void close();

    Phase phase() const { return phase_; }
    // Reading goes on in these phases only.
    bool wantsMore() const { return phase_ == Phase::head || phase_ == Phase::body || phase_ == Phase::draining; }
    // Part of a head has arrived and the rest has not.
    bool midHead() const { return phase_ == Phase::head && !headBuffer_.empty(); }
    // Heads read so far; a change tells the next head has begun.
    uint64_t heads() const { return heads_; }
    const std::string& device() const { return device_; }
    int served() const { return served_; }

private:
    void route(HTTPHead head, size_t firstBodySize, std::span<const uint8_t>& rest);
    void finishPicture();
    void reject(int status);
    void replyAndClose(int status, std::string contentType, std::string body);

    Delegate& delegate_;
    const ReceiverLimits limits_;
    Phase phase_ = Phase::head;
    HTTPHeadParser parser_;
    std::vector<uint8_t> headBuffer_;
    HTTPHead bodyHead_;                               // phase body
    size_t length_ = 0;                               // phase body
    size_t filled_ = 0;                               // phase body
    std::shared_ptr<std::vector<uint8_t>> body_;      // phase body
    int64_t remaining_ = 0;                           // phase draining
    std::string device_{DeviceIdentity::loopback};
    bool replySent_ = false;
    bool cable_ = false;
    bool keepAlive_ = false;
    int served_ = 0;
    uint64_t heads_ = 0;
};

namespace SenderLock {
// The same two cuts for any address text (datagram senders).
std::string normalize(std::string_view address);
}  // namespace SenderLock

class Receiver : public std::enable_shared_from_this<Receiver> {
    struct Pass {};

public:
    using SharedState = ReceiverSharedState;

    // More connections than this and the one that has been quiet longest
    // is closed, so one local process cannot use up our descriptors.
    static constexpr size_t maxConnections = 64;
    static constexpr size_t receiveSize = 65536;

    // A stopped receiver. port 0 listens on any free port (see boundPort).
    static std::shared_ptr<Receiver> create(uint16_t port, ReceiverLimits limits, bool loopbackOnly, SenderGate gate,
                                            ClockFn clock = clocks::camera());
    Receiver(Pass, uint16_t port, ReceiverLimits limits, bool loopbackOnly, SenderGate gate, ClockFn clock);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Both only schedule work on the queue, from any thread.
    void start();
    void stop();

    static std::string_view reason(int status);
    // Address texts of a connection, cut at "%" and without "::ffff:"; empty
    // when the socket has no such endpoint.
    static std::string remoteIP(const asio::ip::tcp::socket& socket);
    static std::string localIP(const asio::ip::tcp::socket& socket);

    std::optional<uint16_t> boundPort() const { return shared_->boundPort(); }
    SharedState& shared() { return *shared_; }
    const BodyPool& bodies() const { return *bodies_; }
    // Work handed to the queue after start() or stop() runs after it.
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // The pipeline's side, forwarded from the shared state.
    void setReplyHeaders(SharedState::ReplyHeadersFn fn) { shared_->setReplyHeaders(std::move(fn)); }
    void setFrameTap(SharedState::FrameTap fn) { shared_->setFrameTap(std::move(fn)); }
    void setOnFrameAvailable(SharedState::FrameAvailable fn) { shared_->setOnFrameAvailable(std::move(fn)); }
    void setStatsProvider(SharedState::StatsProvider fn) { shared_->setStatsProvider(std::move(fn)); }
    std::vector<ReceivedFrame> takeLatestFrames() { return shared_->takeLatestFrames(); }
    std::optional<ReceivedFrame> takeLatestFrame() { return shared_->takeLatestFrame(); }
    std::vector<std::string> seatedDevices() const { return shared_->seatedDevices(); }
    ReceiverCounters snapshot() const { return shared_->snapshot(); }
    bool isStreaming() const { return shared_->isStreaming(); }
    std::optional<double> streamingFor() const { return shared_->streamingFor(); }

private:
    class Client;
    friend class Client;

    void build();
    void scheduleRebuild();
    void discardListener();
    void stopNow();
    void accept(asio::ip::tcp::socket socket);
    void makeRoom();
    void forget(uint64_t id);

    const uint16_t port_;
    const ReceiverLimits limits_;
    const bool loopbackOnly_;
    const std::shared_ptr<const SenderGate> gate_;
    const std::shared_ptr<SharedState> shared_;
    const std::shared_ptr<BodyPool> bodies_ = BodyPool::make();
    const std::shared_ptr<SerialQueue> queue_;

    // Queue only.
    bool running_ = false;
    std::shared_ptr<net::TcpListener> listener_;
    uint64_t listenerGeneration_ = 0;
    ListenerBackoff backoff_;
    std::shared_ptr<TimerSource> pendingRebuild_;
    uint64_t nextClientID_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Client>> clients_;
};

}  // namespace mirola
