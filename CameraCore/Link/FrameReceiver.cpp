/*
 * Serves the frame port over HTTP, from the accepted socket to the delivered picture. Receiver
 * runs its listener and clients on one serial queue, so connection state needs no locks. Each
 * Client feeds what its socket reads into a ReceiverConnection, which parses heads, routes them,
 * collects bodies and calls back through Delegate to send, count, deliver or close. A connection
 * moves from head to body and then back to head if kept alive, or through replying to closed.
 * Closing goes through the machine, whose delegate call also removes the client from the
 * receiver's map.
 */
#include "CameraCore/Link/FrameReceiver.h"

#include <algorithm>
#include <deque>
#include <limits>

#include <asio/write.hpp>

#include "CameraCore/Link/PairingWire.h"
#include "Platform/Net/Address.h"
#include "Platform/Net/TcpListener.h"

namespace mirola {

// Content-Length is taken from the body itself, so a sender that keeps the connection can tell
// where this reply ends and the next begins.
std::string ReceiverReply::bytes() const {
    std::string out;
    out.reserve(128 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += Receiver::reason(status);
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
    for (const auto& [name, value] : extraHeaders) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// ---- One connection's rules ------------------------------------------------

ReceiverConnection::ReceiverConnection(Delegate& delegate, const ReceiverLimits& limits)
    : delegate_(delegate), limits_(limits) {}

// Loops because one read can hold the end of one request and the start of the next. A head that
// arrives whole is parsed in place; only an unfinished one is copied to headBuffer_.
void ReceiverConnection::receive(std::span<const uint8_t> data) {
    // Keeps the bytes after a head alive once the head buffer is reset.
    std::vector<uint8_t> held;
    while (!data.empty()) {
        switch (phase_) {
            case Phase::replying:
            case Phase::closed:
                return;
            case Phase::draining: {
                const int64_t size = static_cast<int64_t>(std::min<size_t>(data.size(), std::numeric_limits<int64_t>::max()));
                // Counts down the declared bytes still to be thrown away. With 1000 declared and
                // 200 read along with the head, remaining_ starts at 800, and a read of 800 or
                // more ends the drain. The connection closes here only if the 401 has already gone
                // out; otherwise sendCompleted closes it.
                if (remaining_ - size < 1) {
                    phase_ = Phase::replying;
                    if (replySent_) close();
                } else {
                    remaining_ -= size;
                }
                return;
            }
            case Phase::body: {
                // Takes no more than this body needs. With length_ 100000, filled_ 65000 and 40000
                // bytes at hand, 35000 are copied and 5000 stay in `data` for the next head.
                const size_t take = std::min(length_ - filled_, data.size());
                std::copy_n(data.begin(), take, body_->begin() + static_cast<std::ptrdiff_t>(filled_));
                filled_ += take;
                data = data.subspan(take);
                if (filled_ < length_) return;
                finishPicture();
                break;  // a kept-alive connection goes on with the bytes after the body
            }
            case Phase::head: {
                std::span<const uint8_t> all = data;
                if (!headBuffer_.empty()) {
                    // The parser remembers how far it has searched, so it must see the earlier
                    // bytes again at the same offsets with the new ones after them.
                    headBuffer_.insert(headBuffer_.end(), data.begin(), data.end());
                    all = headBuffer_;
                }
                HTTPHeadResult result = parser_.take(all, limits_.maxHeadBytes);
                switch (result.kind) {
                    case HTTPHeadResult::Kind::needMore:
                        // When the buffer was not empty, the insert above has already added these
                        // bytes; assigning here as well would lose the start of the head.
                        if (headBuffer_.empty()) headBuffer_.assign(data.begin(), data.end());
                        return;
                    case HTTPHeadResult::Kind::malformed:
                        reject(400);
                        return;
                    case HTTPHeadResult::Kind::tooLarge:
                        reject(431);
                        return;
                    case HTTPHeadResult::Kind::head:
                        break;
                }
                std::span<const uint8_t> rest = all.subspan(result.bodyStart);
                // Moving the vector keeps its storage, so `rest` stays valid. This happens at most
                // once per call: headBuffer_ is only filled just before a return, so later heads
                // in the same call are parsed straight from `held`.
                if (!headBuffer_.empty()) held = std::move(headBuffer_);  // `rest` points into it
                headBuffer_.clear();
                ++heads_;
                route(std::move(result.head), rest.size(), rest);
                // route leaves `rest` untouched only when a body follows. In its other outcomes
                // `rest` is empty, which ends the loop.
                data = rest;
                break;
            }
        }
    }
}

// Decides what follows a complete head. The sender is identified before method or path is looked
// at, so an unknown one gets 401 for any path. `rest` must be emptied on every way out except the
// one that enters the body phase, or receive would go on with bytes that belong to no request.
void ReceiverConnection::route(HTTPHead head, size_t firstBodySize, std::span<const uint8_t>& rest) {
    auto device = delegate_.identify(head);
    if (!device) {
        delegate_.count(ReceiverCount::rejectedUnpaired);
        // A head without a usable length, which includes a chunked one, counts as 0, so there is
        // nothing to drain.
        const int64_t declared = head.contentLength.value_or(0);
        rest = {};
        // Too much to read just to be polite: the reply goes out at once and reading stops.
        if (declared > limits_.maxBodyBytes) {
            replyAndClose(401, "text/plain", {});
            return;
        }
        // Read what the sender declared and throw it away, so it sees the
        // answer instead of a reset.
        phase_ = Phase::draining;
        // May be zero or negative when the whole body came along with the head; the check after
        // send handles that case.
        remaining_ = declared - static_cast<int64_t>(firstBodySize);
        replySent_ = false;
        delegate_.send({401, "text/plain", {}, false, {}});
        // The phase is tested again because send runs delegate code, which may already have moved
        // the connection on.
        if (remaining_ <= 0 && phase_ == Phase::draining) {
            phase_ = Phase::replying;
            if (replySent_) close();
        }
        return;
    }
    device_ = std::move(*device);
    // Drops the query, so "/frame?a=1" matches "/frame". Without a '?', find gives npos and the
    // whole path is kept.
    const std::string_view path = std::string_view(head.path).substr(0, head.path.find('?'));

    if (head.method == "POST" && path == "/frame") {
        // Only the presence of the field counts; its value is not looked at.
        keepAlive_ = head.pairingField(PairingWire::keepAliveHeader).has_value();
        if (auto status = RequestGate::frameRejection(head, limits_)) {
            rest = {};
            if (*status == 413) {
                delegate_.count(ReceiverCount::rejectedOversize);
                replyAndClose(413, "text/plain", {});
            } else {
                // The other rejection is 411, for a missing length. It is counted as malformed,
                // unlike 413, which has its own counter.
                reject(*status);
            }
            return;
        }
        // Safe to dereference: frameRejection has already turned away a head without a length.
        const int64_t length = *head.contentLength;
        // An empty post is answered "ok" and closed, even if keep-alive was asked for. No buffer
        // is taken and no picture is counted or delivered.
        if (length < 1) {
            rest = {};
            replyAndClose(200, "text/plain", "ok");
            return;
        }
        cable_ = delegate_.isCable(head);
        delegate_.recordSender(device_, cable_);
        length_ = static_cast<size_t>(length);
        filled_ = 0;
        // Both ways of filling the body, the copy in receive and the direct socket read, rely on
        // this buffer having at least length_ bytes.
        body_ = delegate_.bodyBuffer(length_);
        bodyHead_ = std::move(head);
        phase_ = Phase::body;
        return;  // `rest` is consumed as body
    }
    rest = {};
    if (head.method == "GET" && path == "/stats") {
        replyAndClose(200, "application/json", delegate_.stats());
        return;
    }
    replyAndClose(404, "text/plain", {});
}

std::span<uint8_t> ReceiverConnection::bodyRoom() {
    if (phase_ != Phase::body) return {};
    return std::span<uint8_t>(body_->data() + filled_, length_ - filled_);
}

// Does for a direct socket read what the body case of receive does for copied bytes. The clamp
// keeps filled_ from passing length_, because length_ - filled_ is unsigned and would wrap.
void ReceiverConnection::bodyFilled(size_t n) {
    if (phase_ != Phase::body) return;
    filled_ += std::min(n, length_ - filled_);
    if (filled_ == length_) finishPicture();
}

// Runs once filled_ reaches length_. Body and head are moved to locals and the phase is set before
// any reply is sent, so the connection is ready for its next request by then. The reply is handed
// over before the picture is delivered, so the sender's answer does not wait for the delivery.
void ReceiverConnection::finishPicture() {
    FrameBody body = std::move(body_);
    HTTPHead head = std::move(bodyHead_);
    body_.reset();
    length_ = 0;
    filled_ = 0;
    auto arrival = delegate_.pictureArrived(device_, cable_);
    if (keepAlive_) {
        ++served_;
        // Cleared for each picture: the next head has to ask for keep-alive again.
        keepAlive_ = false;
        phase_ = Phase::head;
        delegate_.send({200, "text/plain", "ok", true, std::move(arrival.extraHeaders)});
    } else {
        phase_ = Phase::replying;
        replySent_ = false;
        delegate_.send({200, "text/plain", "ok", false, std::move(arrival.extraHeaders)});
    }
    delegate_.deliver(ReceivedFrame::make(std::move(body), head, arrival.now, device_), head);
}

void ReceiverConnection::reject(int status) {
    delegate_.count(ReceiverCount::rejectedMalformed);
    replyAndClose(status, "text/plain", {});
}

// The phase must change before send, since sendCompleted closes only a connection that is
// replying. replySent_ is reset first for the same reason.
void ReceiverConnection::replyAndClose(int status, std::string contentType, std::string body) {
    phase_ = Phase::replying;
    replySent_ = false;
    delegate_.send({status, std::move(contentType), std::move(body), false, {}});
}

// Losing the peer in the middle of a body counts as a truncated picture. While draining, no more
// bytes will come, so only the reply is still awaited. While replying, nothing is done here
// because sendCompleted will close.
void ReceiverConnection::peerGone() {
    switch (phase_) {
        case Phase::body:
            delegate_.count(ReceiverCount::truncatedBodies);
            close();
            break;
        case Phase::draining:
            phase_ = Phase::replying;
            if (replySent_) close();
            break;
        case Phase::head:
            close();
            break;
        case Phase::replying:
        case Phase::closed:
            break;
    }
}

void ReceiverConnection::idleFired() {
    switch (phase_) {
        case Phase::body:
            delegate_.count(ReceiverCount::idleDrops);
            break;
        case Phase::head:
            // A kept-alive connection waiting for its next picture is not a drop.
            if (served_ < 1 || !headBuffer_.empty()) delegate_.count(ReceiverCount::idleDrops);
            break;
        default:
            break;
    }
    close();
}

// A final reply can finish while the rejected body is still being drained. Then only replySent_ is
// noted, and the drain closes the connection when it ends.
void ReceiverConnection::sendCompleted(bool keepAlive) {
    if (keepAlive) return;
    replySent_ = true;
    if (phase_ == Phase::replying) close();
}

void ReceiverConnection::close() {
    // This guard, with the phase set before the delegate is called, makes repeated or nested
    // closes harmless and keeps the delegate's close to a single call.
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    headBuffer_ = {};
    body_.reset();
    delegate_.close();
}

// ---- The receiver and its sockets -----------------------------------------

std::string_view Receiver::reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

std::string Receiver::remoteIP(const asio::ip::tcp::socket& socket) { return net::remoteIP(socket); }
std::string Receiver::localIP(const asio::ip::tcp::socket& socket) { return net::localIP(socket); }
std::string SenderLock::normalize(std::string_view address) { return net::normalize(address); }

// Ties one socket to one state machine. The receiver's map owns it, and pending reads and writes
// hold it too, so it can outlive its map entry until their handlers have run.
class Receiver::Client final : public ReceiverConnection::Delegate, public std::enable_shared_from_this<Client> {
public:
    Client(std::weak_ptr<Receiver> owner, uint64_t id, asio::ip::tcp::socket socket, const ReceiverLimits& limits,
           std::shared_ptr<const SenderGate> gate, std::shared_ptr<SharedState> shared,
           std::shared_ptr<BodyPool> bodies)
        : owner_(std::move(owner)), id_(id), socket_(std::move(socket)), gate_(std::move(gate)),
          shared_(std::move(shared)), bodies_(std::move(bodies)), idleSeconds_(limits.idleSeconds),
          headSeconds_(limits.headSeconds),
          machine_(*this, limits) {
        asio::error_code ec;
        const auto remote = socket_.remote_endpoint(ec);
        // Stays 0 if the peer is already gone and the endpoint cannot be read.
        if (!ec) remotePort_ = remote.port();
        ip_ = Receiver::remoteIP(socket_);
    }

    // Kept apart from the constructor because weak_from_this and shared_from_this work only once a
    // shared_ptr owns the object.
    void begin(const std::shared_ptr<SerialQueue>& queue) {
        lastActivity_ = queue->now();
        // The timer holds the client weakly; a strong capture would form a cycle, as the client
        // owns the timer.
        idleTimer_ = queue->makeTimer([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->machine_.idleFired();
        });
        idleTimer_->schedule(idleSeconds_);
        // The head deadline ends the connection as the idle rule would.
        headTimer_ = queue->makeTimer([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->machine_.idleFired();
        });
        readBuffer_.resize(receiveSize);
        readNext();
    }

    void shutdown() { machine_.close(); }
    double lastActivity() const { return lastActivity_; }

    // Delegate.
    std::optional<std::string> identify(const HTTPHead& head) override {
        return gate_->identify(sender(), head.pairingField(PairingWire::tokenHeader),
                               head.pairingField(PairingWire::deviceHeader));
    }
    bool isCable(const HTTPHead& head) override {
        return gate_->bridge && head.isCable(sender(), *gate_->bridge);
    }
    void count(ReceiverCount which) override { shared_->count(which); }
    void recordSender(const std::string& device, bool cable) override { shared_->recordSender(device, cable); }
    ReceiverSharedState::Arrival pictureArrived(const std::string& device, bool cable) override {
        return shared_->pictureArrived(device, cable);
    }
    void deliver(ReceivedFrame frame, const HTTPHead& head) override { shared_->deliver(std::move(frame), head); }
    std::shared_ptr<std::vector<uint8_t>> bodyBuffer(size_t length) override { return bodies_->take(length); }
    std::string stats() override { return shared_->stats(); }

    void send(const ReceiverReply& reply) override {
        if (idleTimer_) idleTimer_->schedule(idleSeconds_);
        // Replies queue up because asio allows only one async_write at a time on a stream; a
        // second one could interleave its bytes with the first.
        outbox_.push_back({std::make_shared<std::string>(reply.bytes()), reply.keepAlive});
        if (!writing_) writeNext();
    }

    void close() override {
        // The timers hold the queue: a closed connection whose last read
        // completes later must not keep the queue (and its thread) alive
        // past the receiver.
        if (idleTimer_) idleTimer_->cancel();
        if (headTimer_) headTimer_->cancel();
        idleTimer_.reset();
        headTimer_.reset();
        asio::error_code ec;
        socket_.shutdown(asio::socket_base::shutdown_both, ec);
        socket_.close(ec);
        outbox_.clear();
        // Removes this client from the map, which may drop the map's last reference to it. Callers
        // therefore need a reference of their own while closing. The lock fails while the receiver
        // is being destroyed, and the step is skipped.
        if (auto owner = owner_.lock()) owner->forget(id_);
    }

private:
    SenderAddress sender() const { return {ip_, remotePort_, Transport::tcp}; }

    void readNext() {
        // A body goes from the socket straight into its own buffer; heads
        // and whatever follows them come through the read buffer.
        if (const auto room = machine_.bodyRoom(); !room.empty()) {
            socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                    [self = shared_from_this(), keep = machine_.bodyKeeper()](const asio::error_code& ec,
                                                                                              size_t n) {
                                        self->onRead(ec, n, keep.get());
                                    });
            return;
        }
        socket_.async_read_some(asio::buffer(readBuffer_.data(), readBuffer_.size()),
                                [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                    self->onRead(ec, n, nullptr);
                                });
    }

    // `into` is the body a read went to, or null for the read buffer.
    void onRead(const asio::error_code& ec, size_t n, const void* into) {
        // Closing cancels pending operations, but their handlers still run; they must not touch
        // the closed machine.
        if (machine_.phase() == ReceiverConnection::Phase::closed) return;
        if (n > 0) {
            if (idleTimer_) idleTimer_->schedule(idleSeconds_);
            if (auto owner = owner_.lock()) lastActivity_ = owner->queue_->now();
            // Both values are taken before the bytes are fed in, to tell a continued head from a
            // new one. If a read completes head 3 and leaves part of head 4, midHead is true
            // before and after, but heads() has changed, so the deadline starts afresh.
            const bool wasMidHead = machine_.midHead();
            const uint64_t heads = machine_.heads();
            if (into != nullptr) {
                machine_.bodyFilled(n);
            } else {
                machine_.receive(std::span<const uint8_t>(readBuffer_.data(), n));
            }
            watchHead(wasMidHead && heads == machine_.heads());
        }
        // While a final reply is going out no new read is started; the write's completion closes
        // the connection. An error is handled only after the bytes that came with it.
        if (!machine_.wantsMore()) return;
        if (ec) {
            machine_.peerGone();
            return;
        }
        readNext();
    }

    // Starts the head deadline when a head begins; a head still pending from
    // before keeps the deadline it has.
    void watchHead(bool sameHead) {
        if (!headTimer_ || machine_.phase() == ReceiverConnection::Phase::closed) return;
        if (!machine_.midHead()) {
            headTimer_->park();
        } else if (!sameHead) {
            headTimer_->schedule(headSeconds_);
        }
    }

    void writeNext() {
        if (outbox_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The copy shares ownership of the bytes, so they survive the write even when close clears
        // the outbox.
        auto message = outbox_.front();
        asio::async_write(socket_, asio::buffer(*message.bytes),
                          [self = shared_from_this(), message](const asio::error_code&, size_t) {
                              // close has emptied the outbox, and pop_front on an empty deque is
                              // undefined.
                              if (self->machine_.phase() == ReceiverConnection::Phase::closed) return;
                              self->outbox_.pop_front();
                              // A failed write is reported like a finished one. If this closes the
                              // connection, the outbox is empty and writeNext below just stops.
                              self->machine_.sendCompleted(message.keepAlive);
                              self->writeNext();
                          });
    }

    struct Message {
        std::shared_ptr<std::string> bytes;
        bool keepAlive = false;
    };

    // Weak because the receiver owns its clients through clients_; a strong pointer back would
    // keep both alive.
    const std::weak_ptr<Receiver> owner_;
    const uint64_t id_;
    asio::ip::tcp::socket socket_;
    const std::shared_ptr<const SenderGate> gate_;
    const std::shared_ptr<SharedState> shared_;
    const std::shared_ptr<BodyPool> bodies_;
    const double idleSeconds_;
    const double headSeconds_;
    ReceiverConnection machine_;
    std::string ip_;
    uint16_t remotePort_ = 0;
    std::shared_ptr<TimerSource> idleTimer_;
    std::shared_ptr<TimerSource> headTimer_;
    std::vector<uint8_t> readBuffer_;
    std::deque<Message> outbox_;
    bool writing_ = false;
    // Queue time of the last read that brought bytes; makeRoom compares it between clients.
    double lastActivity_ = 0;
};

std::shared_ptr<Receiver> Receiver::create(uint16_t port, ReceiverLimits limits, bool loopbackOnly, SenderGate gate,
                                           ClockFn clock) {
    return std::make_shared<Receiver>(Pass{}, port, limits, loopbackOnly, std::move(gate), std::move(clock));
}

// Pass is private, so only create can supply one, while make_shared can still reach this public
// constructor. That ensures a shared_ptr owner, which weak_from_this relies on.
Receiver::Receiver(Pass, uint16_t port, ReceiverLimits limits, bool loopbackOnly, SenderGate gate, ClockFn clock)
    : port_(port), limits_(limits), loopbackOnly_(loopbackOnly),
      gate_(std::make_shared<const SenderGate>(std::move(gate))),
      shared_(std::make_shared<SharedState>(limits, std::move(clock))),
      queue_(SerialQueue::create("ex.mirola.mac.receiver")) {}

Receiver::~Receiver() {
    // Sockets are closed on their own queue.
    if (queue_->isCurrent()) {
        stopNow();
    } else {
        queue_->sync([this] { stopNow(); });
    }
}

void Receiver::start() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        // A second start while running does nothing, so there is no second listener.
        if (!self || self->running_) return;
        self->running_ = true;
        self->backoff_.ready();
        self->build();
    });
}

void Receiver::stop() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopNow();
    });
}

void Receiver::stopNow() {
    running_ = false;
    if (pendingRebuild_) pendingRebuild_->cancel();
    pendingRebuild_.reset();
    discardListener();
    // Each shutdown calls forget, which erases from clients_. Looping over a moved-out map keeps
    // that from invalidating the iteration.
    auto clients = std::move(clients_);
    clients_.clear();
    for (auto& [id, client] : clients) client->shutdown();
}

// Opens a listener under a fresh generation number, which its callbacks capture. If this one is 5,
// discarding it makes the number 6 and the next build 7, so a late callback carrying 5 matches
// nothing and is dropped. The start is counted even if opening fails.
void Receiver::build() {
    ++listenerGeneration_;
    shared_->count(ReceiverCount::listenerStarts);
    const uint64_t generation = listenerGeneration_;
    std::weak_ptr<Receiver> weak = weak_from_this();
    auto opened = net::TcpListener::open(
        queue_, {port_, loopbackOnly_},
        [weak, generation](asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (self && self->running_ && generation == self->listenerGeneration_) self->accept(std::move(socket));
        },
        [weak, generation](std::error_code) {
            auto self = weak.lock();
            if (self && self->running_ && generation == self->listenerGeneration_) self->scheduleRebuild();
        });
    if (!opened.listener) {
        scheduleRebuild();
        return;
    }
    listener_ = std::move(opened.listener);
    backoff_.ready();
    // Reports the port actually bound, which matters when port_ is 0. A rebuild then asks for any
    // free port again, so the number can change.
    shared_->setBoundPort(listener_->port());
}

void Receiver::discardListener() {
    // Raised before closing, so that a callback caused by the close is already out of date.
    ++listenerGeneration_;
    if (listener_) listener_->close();
    listener_.reset();
    shared_->setBoundPort(std::nullopt);
}

// Replaces only the listener; connections already accepted carry on. Cancelling the earlier timer
// leaves at most one rebuild pending.
void Receiver::scheduleRebuild() {
    discardListener();
    const double delay = backoff_.nextDelay();
    if (pendingRebuild_) pendingRebuild_->cancel();
    pendingRebuild_ = queue_->makeTimer([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        // Must come before build: a failed build stores a new timer here, and resetting afterwards
        // would throw it away.
        self->pendingRebuild_.reset();
        self->build();
    });
    pendingRebuild_->schedule(delay);
}

void Receiver::accept(asio::ip::tcp::socket socket) {
    // Closing a client erases it from the map at once, so with 64 connections there are 63 when
    // the new one is added.
    if (clients_.size() >= maxConnections) makeRoom();
    const uint64_t id = nextClientID_++;
    auto client = std::make_shared<Client>(weak_from_this(), id, std::move(socket), limits_, gate_, shared_, bodies_);
    clients_.emplace(id, client);
    client->begin(queue_);
}

void Receiver::makeRoom() {
    auto quietest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
        return a.second->lastActivity() < b.second->lastActivity();
    });
    if (quietest == clients_.end()) return;
    // A copy, not a reference: shutdown erases the map entry, and the client has to live until the
    // call returns.
    auto client = quietest->second;
    client->shutdown();
}

void Receiver::forget(uint64_t id) { clients_.erase(id); }

}  // namespace mirola
