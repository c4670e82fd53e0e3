/*
 * Keeps a cable session with one attached phone at a time and passes its traffic to the local
 * services. USBAttachPlan chooses which phone to dial and when; pump() acts on that choice, dial()
 * opens a stream, and begin() wraps it in a channel and a Session. Messages go to handshake()
 * until the phone is greeted, and only then are requests, frames and microphone packets served.
 * However a session ends, endSession() clears it, records a wait in the plan and pumps again,
 * which gives the redialling. The plan and the session are worked on queue_, while the status has
 * its own lock so that other threads can read it.
 */
#include "CameraCore/Cable/USBBridge.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "CameraCore/Cable/USBProof.h"
#include "CameraCore/Link/AudioPacket.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

// ---------------------------------------------------------------- plan

void USBAttachPlan::attach(int64_t id) {
    // Keeps the order of arrival, which next() follows, and ignores an id announced twice.
    if (std::find(attached.begin(), attached.end(), id) == attached.end()) attached.push_back(id);
}

// Forgets the phone and any wait it had, so one plugged in again under the same id can be dialled
// at once. Returns whether it was the active one.
bool USBAttachPlan::detach(int64_t id) {
    attached.erase(std::remove(attached.begin(), attached.end(), id), attached.end());
    notBefore.erase(id);
    if (active == id) {
        active.reset();
        return true;
    }
    return false;
}

// Gives the earliest attached phone whose wait is over and marks it active, so nothing more is
// handed out until failed() or detach() clears it. A phone without a notBefore entry has no wait
// at all.
std::optional<int64_t> USBAttachPlan::next(double now) {
    if (active) return std::nullopt;
    for (int64_t id : attached) {
        auto it = notBefore.find(id);
        if (it == notBefore.end() || now >= it->second) {
            if (it != notBefore.end()) notBefore.erase(it);
            active = id;
            return id;
        }
    }
    return std::nullopt;
}

void USBAttachPlan::failed(int64_t id, double now, std::optional<double> wait) {
    // A late failure may belong to a phone that was detached while being dialled. Comparing ids
    // keeps it from clearing another phone that has become active since.
    if (active == id) active.reset();
    if (std::find(attached.begin(), attached.end(), id) == attached.end()) return;
    // Failing at 100 with a wait of 5 bars the phone until 105; without a wait given, retryDelay
    // counts instead.
    notBefore[id] = now + wait.value_or(retryDelay);
}

// Meant to be asked after next() has found nobody: by then each attached phone has a wait, and the
// soonest tells pump() when to look again. Nothing while a phone is active or none is attached.
std::optional<double> USBAttachPlan::retryAt() const {
    if (active) return std::nullopt;
    std::optional<double> soonest;
    for (int64_t id : attached) {
        auto it = notBefore.find(id);
        if (it != notBefore.end() && (!soonest || it->second < *soonest)) soonest = it->second;
    }
    return soonest;
}

// ---------------------------------------------------------------- bridge

struct USBBridge::Session {
    int64_t device = 0;
    std::shared_ptr<USBChannel> channel;
    USBHello hello;
    bool answeredChallenge = false;
    bool askingOwner = false;
    bool greeted = false;
    std::optional<std::string> phoneID;  // the relay id, once greeted
};

namespace {

// Unset, empty, "0", "65536" and "80x" all give nothing, so the caller keeps its default. Reading
// *end is valid because the text ends in a NUL.
std::optional<uint16_t> portFrom(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), value);
    if (ec != std::errc() || *end != '\0' || value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool headerSafe(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// No status means the local server gave no usable reply, which the phone sees as 502. Others are
// clamped to fit 16 bits: 70000 becomes 65535 and -1 becomes 0.
uint16_t wireStatus(std::optional<int> status) {
    if (!status) return 502;
    return static_cast<uint16_t>(std::clamp(*status, 0, 65535));
}

}  // namespace

USBBridgePlaces USBBridgePlaces::fromEnvironment() {
    USBBridgePlaces places;
    // Only an absolute path replaces the default socket path.
    if (const char* path = std::getenv("MIROLA_USBMUXD_SOCKET"); path && path[0] == '/') places.socketPath = path;
    if (auto p = portFrom("MIROLA_FRAME_PORT")) places.ports.frame = *p;
    if (auto p = portFrom("MIROLA_COMMAND_PORT")) places.ports.command = *p;
    if (auto p = portFrom("MIROLA_MIC_PORT")) places.ports.audio = *p;
    return places;
}

std::shared_ptr<USBBridge> USBBridge::create(USBMacKey key, Who who, Places places) {
    auto queue = SerialQueue::create(std::string(queueLabel));
    auto mux = USBMuxClient::create(places.socketPath, queue, 2, 3);
    auto services = LoopbackRelay::create(places.ports, 3);
    // Ended in the order work flows: the bridge's own, then the relay it
    // hands the phone's traffic to, then the dialler.
    std::vector<std::shared_ptr<SerialQueue>> queues{queue, services->queue(), mux->connectQueue()};
    auto bridge = create(std::move(mux), std::move(services), std::move(queue), USBWire::phonePort, std::move(key),
                         std::move(who));
    // Only a bridge that made its own queues ends them in stop(). One built through the other
    // create() has an empty list and leaves the queue to whoever supplied it.
    bridge->ownQueues_ = std::move(queues);
    return bridge;
}

std::shared_ptr<USBBridge> USBBridge::create(std::shared_ptr<USBMuxing> mux, std::shared_ptr<USBLocalServices> services,
                                             std::shared_ptr<Queue> queue, uint16_t phonePort, USBMacKey key, Who who,
                                             Timing timing, ClockFn clock) {
    return std::make_shared<USBBridge>(Pass{}, std::move(mux), std::move(services), std::move(queue), phonePort,
                                       std::move(key), std::move(who), timing, std::move(clock));
}

USBBridge::USBBridge(Pass, std::shared_ptr<USBMuxing> mux, std::shared_ptr<USBLocalServices> services,
                     std::shared_ptr<Queue> queue, uint16_t phonePort, USBMacKey key, Who who, Timing timing,
                     ClockFn clock)
    : mux_(std::move(mux)),
      services_(std::move(services)),
      queue_(std::move(queue)),
      phonePort_(phonePort),
      key_(std::move(key)),
      who_(std::move(who)),
      timing_(timing),
      clock_(clock ? std::move(clock) : clocks::monotonic()) {
    plan_.retryDelay = timing_.retryDelay;
}

USBBridge::~USBBridge() {
    // Works directly and not through queue_. Callbacks still pending hold the bridge weakly and
    // find nothing to lock.
    if (retry_) retry_->cancel();
    if (session_ && session_->channel) session_->channel->close();
}

// An id that is already header-safe and short enough passes unchanged. Otherwise the first 8
// digest bytes become 16 hex digits, two per byte (0x3f gives "3f"), so the result is 22
// characters long with its prefix.
std::string USBBridge::relayID(std::string_view helloID) {
    if (headerSafe(helloID) && helloID.size() <= AudioPacket::maxDeviceBytes) return std::string(helloID);
    // Stable for one phone, and safe in every place a device id goes.
    const auto digest = crypto::sha256(helloID);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "cable-";
    for (size_t i = 0; i < 8; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 15];
    }
    return id;
}

void USBBridge::start() {
    auto self = shared_from_this();
    queue_->async([self] {
        if (self->running_) return;
        self->running_ = true;
        std::weak_ptr<USBBridge> weak = self;
        // Both callbacks are set before the client starts, so no phone is announced to nobody.
        // They hold the bridge weakly because the bridge owns the client.
        self->mux_->setOnAttached([weak](const USBMuxDevice& device) {
            if (auto bridge = weak.lock()) bridge->attached(device);
        });
        self->mux_->setOnDetached([weak](int64_t id) {
            if (auto bridge = weak.lock()) bridge->detached(id);
        });
        self->mux_->start();
    });
}

void USBBridge::stop() {
    queue_->sync([this] {
        // Cleared first, because endSession() pumps, and a pump that still saw the bridge running
        // would dial the phone again.
        running_ = false;
        if (retry_) retry_->cancel();
        endSession(session_);
        mux_->stop();
    });
    // Closed after the block above, when the session is gone and begin() refuses new ones, so the
    // phone can hand over no more work.
    services_->close();
    for (const auto& queue : ownQueues_) queue->end();
}

USBBridge::Status USBBridge::status() const {
    std::lock_guard lock(lock_);
    return current_;
}

void USBBridge::setStatus(Status status) {
    {
        std::lock_guard lock(lock_);
        // An unchanged status rings no bell. The lock is released before ringing, so whoever
        // answers the bell can call status() without waiting on this thread.
        if (current_ == status) return;
        current_ = std::move(status);
    }
    ActivityBell::shared().ring();
}

void USBBridge::attached(const USBMuxDevice& device) {
    // A phone seen over the network has no cable to tunnel through.
    if (!device.isUSB()) return;
    plan_.attach(device.id);
    pump();
}

void USBBridge::detached(int64_t id) {
    // The plan forgets the phone before its session ends, so the failed() call in endSession()
    // records no wait for it. The pump afterwards also covers a phone unplugged while still being
    // dialled, when there is no session to end.
    plan_.detach(id);
    if (session_ && session_->device == id) endSession(session_);
    pump();
}

// Run after every change to the plan. It either dials the next phone or sets the timer for the
// soonest wait, and does neither while a phone is active.
void USBBridge::pump() {
    if (!running_) return;
    if (retry_) retry_->park();
    const double now = clock_();
    if (auto id = plan_.next(now)) {
        dial(*id);
        return;
    }
    auto at = plan_.retryAt();
    if (!at) return;
    if (!retry_) {
        std::weak_ptr<USBBridge> weak = weak_from_this();
        retry_ = queue_->makeTimer([weak] {
            if (auto self = weak.lock()) self->pump();
        });
    }
    // At 100.5 with a wait until 105, the timer is set for 4.5 seconds. The floor keeps the delay
    // above zero.
    retry_->schedule(std::max(*at - now, 0.001));
}

void USBBridge::dial(int64_t id) {
    std::weak_ptr<USBBridge> weak = weak_from_this();
    mux_->connect(id, phonePort_, [weak, id](USBMuxConnection connection) {
        auto self = weak.lock();
        if (!self) {
            // With the bridge gone, nobody else will take this stream, so it is closed here.
            if (connection.stream) connection.stream->close();
            return;
        }
        if (!connection.stream) {
            self->plan_.failed(id, self->clock_());
            self->pump();
            return;
        }
        self->begin(id, std::move(connection.stream));
    });
}

void USBBridge::begin(int64_t id, std::shared_ptr<USBByteStream> stream) {
    // The dial took time, and meanwhile the bridge may have stopped or the phone been unplugged. A
    // stream that is no longer wanted is closed without touching the plan.
    if (!running_ || session_ || !plan_.isActive(id)) {
        stream->close();
        return;
    }
    auto session = std::make_shared<Session>();
    session->device = id;
    session->channel = USBChannel::create(std::move(stream), queue_, timing_.channel, clock_);
    auto [name, macID] = who_ ? who_() : std::make_pair(std::string("Mac"), std::string());
    // Kept in the session because handshake() computes the proof over this same hello.
    session->hello = USBMacKeys::hello(key_, name, macID);
    session_ = session;

    std::weak_ptr<USBBridge> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    // The session owns the channel, and the channel keeps these callbacks, so a strong session
    // here would make a cycle. They are set before start() so that no message or close goes
    // unheard.
    session->channel->setOnMessage([weak, weakSession](const USBMessage& message) {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->received(message, s);
    });
    session->channel->setOnClosed([weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->endSession(s);
    });
    session->channel->start();
    session->channel->send(USBMessage{USBMessage::Hello{session->hello}});

    queue_->asyncAfter(timing_.channel.helloWithin, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        // The deadline is not cancelled when a session ends, so it first checks that its own
        // session is still the current one. Waiting for the owner lifts the limit, since a person
        // may take longer to answer.
        if (!self || !s || self->session_ != s) return;
        if (!s->greeted && !s->askingOwner) self->endSession(s);
    });
}

void USBBridge::received(const USBMessage& message, const std::shared_ptr<Session>& session) {
    if (session != session_) return;
    if (!session->greeted) return handshake(message, session);

    std::weak_ptr<USBBridge> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    if (auto r = message.as<USBMessage::Request>()) {
        const uint32_t id = r->id;
        if (!USBBridgeRoutes::allows(r->method, r->path)) {
            session->channel->send(USBMessage{USBMessage::Reply{id, 403, {}}});
            return;
        }
        services_->request(r->method, r->path, session->phoneID,
                           [weak, weakSession, id](std::optional<int> status, std::vector<uint8_t> body) {
                               auto self = weak.lock();
                               if (!self) return;
                               // The services answer on a thread of their own, so the result hops
                               // back to queue_ before it touches the session. Both references are
                               // weak: bridge or phone may be gone by then.
                               self->queue_->async([weak, weakSession, id, status, body = std::move(body)]() mutable {
                                   if (auto bridge = weak.lock()) {
                                       bridge->answer(weakSession,
                                                      USBMessage{USBMessage::Reply{id, wireStatus(status), std::move(body)}});
                                   }
                               });
                           });
    } else if (auto f = message.as<USBMessage::Frame>()) {
        const uint32_t seq = f->frame.seq;
        services_->postFrame(f->frame, session->phoneID, [weak, weakSession, seq](std::optional<int> status) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, weakSession, seq, status] {
                if (auto bridge = weak.lock()) {
                    bridge->answer(weakSession, USBMessage{USBMessage::FrameAck{seq, wireStatus(status)}});
                }
            });
        });
    } else if (auto m = message.as<USBMessage::Mic>()) {
        if (session->phoneID) {
            services_->sendMic(AudioPacket::sealCable(m->bytes, *session->phoneID));
        } else {
            services_->sendMic(m->bytes);
        }
    }
    // Everything else after greeting is ignored.
}

void USBBridge::answer(const std::weak_ptr<Session>& weakSession, USBMessage message) {
    auto session = weakSession.lock();
    if (!session || session->channel->isClosed()) return;  // the phone has gone
    if (session->channel->send(message)) return;
    // A reply too big for one cable message still gets an answer.
    if (auto r = message.as<USBMessage::Reply>(); r && !session->channel->isClosed()) {
        session->channel->send(USBMessage{USBMessage::Reply{r->id, 502, {}}});
    }
}

// Takes the steps in order: one Challenge, answered with a proof, perhaps AskingOwner, then the
// phone's Hello. Anything out of turn, a second Challenge included, ends the session.
void USBBridge::handshake(const USBMessage& message, const std::shared_ptr<Session>& session) {
    if (auto c = message.as<USBMessage::Challenge>()) {
        if (session->answeredChallenge) return endSession(session);
        auto proof = USBMacKeys::proof(key_, c->nonce, session->hello);
        if (!proof) return endSession(session);
        session->answeredChallenge = true;
        session->channel->send(USBMessage{USBMessage::Proof{USBBytes(proof->begin(), proof->end())}});
        return;
    }
    if (message.as<USBMessage::AskingOwner>()) {
        if (!session->answeredChallenge) return endSession(session);
        session->askingOwner = true;
        setStatus(Status::asking());
        return;
    }
    if (message.as<USBMessage::Declined>()) {
        // A refusal after the proof waits declinedRetry before the next dial; one that comes
        // before it counts as an ordinary failure with the plan's own delay.
        return endSession(session, session->answeredChallenge ? std::optional<double>(timing_.declinedRetry)
                                                              : std::nullopt);
    }
    if (auto h = message.as<USBMessage::Hello>()) {
        if (!session->answeredChallenge) return endSession(session);
        session->greeted = true;
        session->askingOwner = false;
        session->phoneID = relayID(h->hello.id);
        services_->sessionStarted();
        setStatus(Status::greeted(h->hello.name, *session->phoneID));
        return;
    }
    endSession(session);
}

// Takes the pointer by value because callers pass session_ itself: through a reference, the reset
// below would empty session too, and the next line would use a null pointer.
void USBBridge::endSession(std::shared_ptr<Session> session, std::optional<double> wait) {
    if (!session || session != session_) return;
    // Reset before the channel closes, so a close callback that comes back here finds another
    // session, or none, and returns.
    session_.reset();
    if (!session->channel->isClosed()) session->channel->close();
    // Only a greeted session was announced with sessionStarted(), so only that one is ended.
    if (session->greeted) services_->sessionEnded();
    setStatus(Status::idle());
    plan_.failed(session->device, clock_(), wait);
    pump();
}

}  // namespace mirola
