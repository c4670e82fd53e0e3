// One frame-port connection fed arbitrary bytes in arbitrary chunks, with
// replies completing, idle timers firing and the peer leaving at arbitrary
// points. Whatever arrives: at most one closing reply, nothing after the
// close, every stored body exactly its declared length, and nothing stored
// for a sender that was not identified.
#include <algorithm>
#include <cstdlib>
#include <deque>

#include "CameraCore/Link/BodyPool.h"
#include "CameraCore/Link/FrameReceiver.h"

using namespace mirola;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Driver : ReceiverConnection::Delegate {
    bool identified = true;
    bool closed = false;
    bool finalReplySent = false;
    std::deque<bool> pending;  // keep-alive flag of each reply not yet completed
    ReceiverLimits limits;

    std::optional<std::string> identify(const HTTPHead& head) override {
        if (!identified) return std::nullopt;
        return head.pairingField("X-Mirola-Device").value_or("phone");
    }
    bool isCable(const HTTPHead& head) override { return head.pairingField("X-Mirola-Cable").has_value(); }
    void count(ReceiverCount) override { check(!closed); }
    void recordSender(const std::string&, bool) override { check(!closed && identified); }
    ReceiverSharedState::Arrival pictureArrived(const std::string&, bool) override {
        check(!closed && identified);
        return {};
    }
    void deliver(ReceivedFrame frame, const HTTPHead& head) override {
        check(!closed && identified && frame.body);
        check(head.contentLength && static_cast<int64_t>(frame.size()) == *head.contentLength);
        check(frame.size() >= 1 && static_cast<int64_t>(frame.size()) <= limits.maxBodyBytes);
    }
    // Bodies come from one pool kept across inputs, as the receiver's come
    // from its own: a zeroed buffer of each declared length, made afresh, was a
    // large share of an input's cost.
    std::shared_ptr<std::vector<uint8_t>> bodyBuffer(size_t length) override {
        static const std::shared_ptr<BodyPool> pool = BodyPool::make();
        return pool->take(length);
    }
    std::string stats() override { return "{}"; }
    void send(const ReceiverReply& reply) override {
        check(!closed && !finalReplySent);
        if (!reply.keepAlive) finalReplySent = true;
        check(reply.keepAlive ? reply.status == 200 : true);
        pending.push_back(reply.keepAlive);
    }
    void close() override {
        check(!closed);
        closed = true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Driver d;
    d.identified = (data[0] & 1) != 0;
    if (data[0] & 2) {
        // Small limits reach the size refusals with small inputs.
        d.limits.maxBodyBytes = 64;
        d.limits.maxHeadBytes = 64;
    }
    ReceiverConnection c(d, d.limits);
    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op % 8) {
            case 5:
                if (!d.pending.empty()) {
                    const bool keepAlive = d.pending.front();
                    d.pending.pop_front();
                    c.sendCompleted(keepAlive);
                }
                break;
            case 6:
                c.idleFired();
                break;
            case 7:
                c.peerGone();
                break;
            default: {
                size_t n = std::min<size_t>(size - at, 1 + op / 8 * 4);
                if (const auto room = c.bodyRoom(); !room.empty() && (op & 0x80) != 0) {
                    // As a socket reads a body: straight into its buffer.
                    n = std::min(n, room.size());
                    std::copy_n(data + at, n, room.begin());
                    c.bodyFilled(n);
                } else {
                    c.receive(std::span<const uint8_t>(data + at, n));
                }
                at += n;
                break;
            }
        }
        check(c.phase() == ReceiverConnection::Phase::closed || !d.closed);
    }
    while (!d.pending.empty()) {
        const bool keepAlive = d.pending.front();
        d.pending.pop_front();
        c.sendCompleted(keepAlive);
    }
    c.peerGone();
    c.idleFired();
    check(d.closed);
    return 0;
}
