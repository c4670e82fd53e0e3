/*
 * Takes each adopted connection through hello, proof and approval until one becomes live, then
 * pairs that Mac's answers with numbered frames and requests. A Link sits in waiting_ until
 * bringUp() moves it to live_ or lost() removes it; question_ marks the waiting link the owner is
 * being asked about. received() acts by the link's stage, while proven() and answer() decide its
 * fate. State is touched on the queue, so senders hop there first, and up_ alone has a lock for
 * readers on other threads.
 */
#include "CameraCore/Phone/USBPhoneEnd.h"

#include <algorithm>

#include "CameraCore/Cable/USBProof.h"
#include "Platform/Crypto/Crypto.h"

namespace mirola {

// One connection and how far it has come. The link owns its channel, and the stage tells
// received() which message may come next.
struct USBPhoneEnd::Link {
    enum class Stage { hello, proof, owner, up };
    std::shared_ptr<USBChannel> channel;
    Stage stage = Stage::hello;
    std::optional<USBHello> mac;  // from the proof stage on
    // Made when the hello arrives and kept so that the proof is checked against this link's own
    // challenge.
    USBBytes nonce;
};

// The object must be held by a shared_ptr, since the handlers and senders rely on
// weak_from_this(), which is empty otherwise.
std::shared_ptr<USBPhoneEnd> USBPhoneEnd::create(std::shared_ptr<Queue> queue, USBHello hello,
                                                 std::vector<USBApprovedMac> approved, USBTiming timing,
                                                 ClockFn clock) {
    return std::make_shared<USBPhoneEnd>(Pass{}, std::move(queue), std::move(hello), std::move(approved), timing,
                                         std::move(clock));
}

// An empty clock is replaced by the monotonic one, so clock_ can be called without a check.
USBPhoneEnd::USBPhoneEnd(Pass, std::shared_ptr<Queue> queue, USBHello hello, std::vector<USBApprovedMac> approved,
                         USBTiming timing, ClockFn clock)
    : queue_(std::move(queue)),
      hello_(std::move(hello)),
      timing_(timing),
      clock_(clock ? std::move(clock) : clocks::monotonic()),
      approvals_(std::move(approved)) {}

USBPhoneEnd::~USBPhoneEnd() {
    // Channels left open must not keep beating for an owner that is gone.
    for (auto& link : waiting_) link->channel->close();
    // bringUp() took the live link out of waiting_, so it needs its own close. Weak pointers to
    // this object have expired by now, so these closes reach no handler.
    if (live_) live_->channel->close();
}

bool USBPhoneEnd::isUp() const {
    // up_ mirrors live_ for other threads, which must not read live_ itself.
    std::lock_guard lock(lock_);
    return up_;
}

void USBPhoneEnd::adopt(std::shared_ptr<USBByteStream> stream) {
    // Makes room by ending the oldest link the owner is not being asked about: if the first of
    // four is the question, the second goes.
    if (waiting_.size() >= maxWaiting) {
        for (auto& old : waiting_) {
            if (old != question_) {
                // The copy keeps the link valid while drop() erases it from waiting_, the vector
                // `old` refers into. The erase also spoils the loop's iterators, hence the break.
                drop(std::shared_ptr<Link>(old));
                break;
            }
        }
    }
    auto link = std::make_shared<Link>();
    link->channel = USBChannel::create(std::move(stream), queue_, timing_, clock_);
    waiting_.push_back(link);

    // The channel belongs to the link, so a handler holding the link strongly would form a cycle
    // that keeps both alive.
    std::weak_ptr<USBPhoneEnd> weak = weak_from_this();
    std::weak_ptr<Link> weakLink = link;
    link->channel->setOnMessage([weak, weakLink](const USBMessage& message) {
        auto self = weak.lock();
        auto l = weakLink.lock();
        if (self && l) self->received(message, l);
    });
    link->channel->setOnClosed([weak, weakLink] {
        auto self = weak.lock();
        auto l = weakLink.lock();
        if (self && l) self->lost(l);
    });
    // Started last, so that an early message or close finds the handlers set and the link in
    // waiting_.
    link->channel->start();

    // One deadline covers hello and proof together, as it is not renewed between them. The link in
    // question is exempt, since the owner may take longer to answer.
    queue_->asyncAfter(timing_.helloWithin, [weak, weakLink] {
        auto self = weak.lock();
        auto l = weakLink.lock();
        if (!self || !l || l == self->question_) return;
        // A link that is live or lost has left waiting_, so the late timer does not touch it.
        if (std::find(self->waiting_.begin(), self->waiting_.end(), l) != self->waiting_.end()) self->drop(l);
    });
}

void USBPhoneEnd::received(const USBMessage& message, const std::shared_ptr<Link>& link) {
    // Before a link is up, a message that does not fit its stage ends it; once up, such a message
    // is ignored.
    switch (link->stage) {
        case Link::Stage::up:
            if (auto a = message.as<USBMessage::FrameAck>()) {
                auto it = frames_.find(a->seq);
                // An unknown number is mostly an answer that came after its deadline, whose
                // completion has already run.
                if (it == frames_.end()) return;
                auto done = std::move(it->second);
                // Erased before the completion runs, so neither the deadline nor failWaiting() can
                // run it again.
                frames_.erase(it);
                if (done) done(a->status);
            } else if (auto r = message.as<USBMessage::Reply>()) {
                auto it = requests_.find(r->id);
                if (it == requests_.end()) return;
                auto done = std::move(it->second);
                requests_.erase(it);
                if (done) done(r->status, r->body);
            }
            return;
        case Link::Stage::hello: {
            auto h = message.as<USBMessage::Hello>();
            if (!h || !USBProof::isValidKey(h->hello.key)) return drop(link);
            link->mac = h->hello;
            link->nonce = crypto::randomBytes(USBProof::nonceBytes);
            link->stage = Link::Stage::proof;
            if (!link->channel->isClosed()) link->channel->send(USBMessage{USBMessage::Challenge{link->nonce}});
            return;
        }
        case Link::Stage::proof: {
            auto p = message.as<USBMessage::Proof>();
            if (!p || !USBProof::isValid(p->signature, link->nonce, *link->mac)) return drop(link);
            return proven(*link->mac, link);
        }
        case Link::Stage::owner:
            // The Mac must wait for the owner's word in silence.
            return drop(link);
    }
}

void USBPhoneEnd::proven(const USBHello& mac, const std::shared_ptr<Link>& link) {
    // The question can be opened, or taken over by a new connection with the same key. A Mac with
    // another key cannot push it aside.
    const bool canAsk = foreground_ && (!question_ || (question_->stage == Link::Stage::owner && question_->mac &&
                                                       question_->mac->key == mac.key));
    switch (approvals_.verdict(mac.key, canAsk, clock_())) {
        case USBApprovals::Verdict::allow:
            if (approvals_.rename(mac.key, USBApprovals::displayName(mac.name), mac.kind)) reportApproved();
            return bringUp(link, mac);
        case USBApprovals::Verdict::ask: {
            auto earlier = question_;
            link->stage = Link::Stage::owner;
            // Set before drop(earlier), because lost() withdraws the question if the link it ends
            // is still question_.
            question_ = link;
            if (!link->channel->isClosed()) link->channel->send(USBMessage{USBMessage::AskingOwner{}});
            if (earlier && earlier != link) drop(earlier);  // no longer the question: nothing withdrawn
            // Calling a copy lets the handler replace onQuestion_ without destroying itself while
            // it runs.
            if (auto h = onQuestion_) h(mac);
            return;
        }
        case USBApprovals::Verdict::refuse:
            // Declined is sent only if the owner could have been asked; otherwise the link just
            // closes.
            if (canAsk && !link->channel->isClosed()) link->channel->send(USBMessage{USBMessage::Declined{}});
            return drop(link);
    }
}

void USBPhoneEnd::answer(const std::string& key, bool allow) {
    // The key must match, so a late answer about a withdrawn or replaced question does not decide
    // for another Mac.
    if (!question_ || question_->stage != Link::Stage::owner || !question_->mac || question_->mac->key != key) return;
    auto link = question_;
    const USBHello mac = *link->mac;
    // Cleared before either outcome, so that drop() does not withdraw the question a second time.
    question_.reset();
    if (auto h = onQuestion_) h(std::nullopt);
    if (allow) {
        approvals_.approve(mac.key, mac.id, USBApprovals::displayName(mac.name), mac.kind);
        reportApproved();
        bringUp(link, mac);
    } else {
        approvals_.decline(mac.key, clock_());
        if (!link->channel->isClosed()) link->channel->send(USBMessage{USBMessage::Declined{}});
        drop(link);
    }
}

void USBPhoneEnd::bringUp(const std::shared_ptr<Link>& link, const USBHello& mac) {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), link), waiting_.end());
    if (live_) {
        // Replaced, not gone: the phone stays up, so no down is reported.
        auto old = std::move(live_);
        live_.reset();
        // live_ is already empty, so a lost() call for the old link matches nothing and reports no
        // down.
        old->channel->close();
        // Frames and requests sent to the old Mac end with none here, before the new one can
        // receive any.
        failWaiting();
    }
    link->stage = Link::Stage::up;
    link->mac = mac;
    live_ = link;
    // The phone gives its own hello only here, once the Mac has been admitted.
    if (!link->channel->isClosed()) link->channel->send(USBMessage{USBMessage::Hello{hello_}});
    {
        std::lock_guard lock(lock_);
        up_ = true;
    }
    // Called after the lock is released, so the handler may call isUp() without deadlock.
    if (auto h = onUp_) h(mac);
}

// Callers pass a copy of question_ or live_, not the member itself, since lost() clears those
// while `link` is still in use.
void USBPhoneEnd::drop(const std::shared_ptr<Link>& link) {
    if (!link->channel->isClosed()) link->channel->close();
    lost(link);
}

// May run twice for one link, from drop() and from the closed handler; the second call finds the
// link nowhere and does nothing.
void USBPhoneEnd::lost(const std::shared_ptr<Link>& link) {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), link), waiting_.end());
    if (link == question_) {
        question_.reset();
        if (auto h = onQuestion_) h(std::nullopt);
    }
    if (link == live_) {
        live_.reset();
        {
            std::lock_guard lock(lock_);
            up_ = false;
        }
        // Completions run with live_ empty and up_ false, and before onDown_, so they already see
        // the phone as down.
        failWaiting();
        if (auto h = onDown_) h();
    }
}

// The maps are emptied into locals first, so completions cannot disturb the loops, and later
// deadlines find nothing left to run.
void USBPhoneEnd::failWaiting() {
    auto frames = std::move(frames_);
    auto requests = std::move(requests_);
    // A moved-from map is valid but not guaranteed empty.
    frames_.clear();
    requests_.clear();
    for (auto& [n, done] : frames) {
        if (done) done(std::nullopt);
    }
    for (auto& [n, done] : requests) {
        if (done) done(std::nullopt, std::nullopt);
    }
}

void USBPhoneEnd::setForeground(bool foreground) {
    foreground_ = foreground;
    // Leaving the foreground withdraws the question through lost(). Nothing is recorded as
    // declined, and the Mac is sent no Declined.
    if (!foreground && question_) drop(std::shared_ptr<Link>(question_));
}

void USBPhoneEnd::reportApproved() {
    if (auto h = onApprovedChanged_) h(approvals_.macs());
}

void USBPhoneEnd::forget(const std::string& key) {
    approvals_.forget(key);
    reportApproved();
    // A forgotten Mac loses its live connection at once, not just its next one.
    if (live_ && live_->mac && live_->mac->key == key) drop(std::shared_ptr<Link>(live_));
}

void USBPhoneEnd::forgetMac(const std::string& macID) {
    approvals_.forgetMac(macID);
    reportApproved();
    if (live_ && live_->mac && live_->mac->id == macID) drop(std::shared_ptr<Link>(live_));
}

void USBPhoneEnd::forgetAll() {
    approvals_.forgetAll();
    reportApproved();
    if (live_) drop(std::shared_ptr<Link>(live_));
    // Links still at hello or proof stay, for the emptied approvals will judge them later.
    if (question_) drop(std::shared_ptr<Link>(question_));
}

void USBPhoneEnd::close() {
    if (live_) drop(std::shared_ptr<Link>(live_));
    // drop() erases from waiting_, so the loop walks a copy.
    auto waiting = waiting_;
    for (auto& link : waiting) drop(link);
}

// Frames and requests share this counter: a first frame gets 1 and a request after it 2.
uint32_t USBPhoneEnd::nextNumber() { return ++lastNumber_; }  // wraps to 0 after the largest

void USBPhoneEnd::sendFrame(std::string mount, std::string thermal, std::string pressure, std::vector<uint8_t> jpeg,
                            FrameDone done) {
    std::weak_ptr<USBPhoneEnd> weak = weak_from_this();
    queue_->async([weak, mount = std::move(mount), thermal = std::move(thermal), pressure = std::move(pressure),
                   jpeg = std::move(jpeg), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (done) done(std::nullopt);
            return;
        }
        if (!self->live_) {
            if (done) done(std::nullopt);
            return;
        }
        const uint32_t n = self->nextNumber();
        // Stored before sending, so that an answer always finds it. If the channel is already
        // closed, lost() or the deadline ends the entry.
        self->frames_[n] = std::move(done);
        if (!self->live_->channel->isClosed()) {
            self->live_->channel->send(USBMessage{
                USBMessage::Frame{USBFrame{n, std::move(mount), std::move(thermal), std::move(pressure), std::move(jpeg)}}});
        }
        // Whoever removes the entry runs its completion: the answer, failWaiting() or this
        // deadline. The task holds the phone weakly, so a pending deadline does not keep it alive.
        self->queue_->asyncAfter(self->timing_.frameAckWithin, [weak, n] {
            auto me = weak.lock();
            if (!me) return;
            auto it = me->frames_.find(n);
            if (it == me->frames_.end()) return;
            auto d = std::move(it->second);
            me->frames_.erase(it);
            if (d) d(std::nullopt);
        });
    });
}

// Works as sendFrame() does, but with the replyWithin deadline and a body beside the status.
void USBPhoneEnd::request(std::string method, std::string path, RequestDone done) {
    std::weak_ptr<USBPhoneEnd> weak = weak_from_this();
    queue_->async([weak, method = std::move(method), path = std::move(path), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self || !self->live_) {
            if (done) done(std::nullopt, std::nullopt);
            return;
        }
        const uint32_t n = self->nextNumber();
        self->requests_[n] = std::move(done);
        if (!self->live_->channel->isClosed()) {
            self->live_->channel->send(USBMessage{USBMessage::Request{n, std::move(method), std::move(path)}});
        }
        self->queue_->asyncAfter(self->timing_.replyWithin, [weak, n] {
            auto me = weak.lock();
            if (!me) return;
            auto it = me->requests_.find(n);
            if (it == me->requests_.end()) return;
            auto d = std::move(it->second);
            me->requests_.erase(it);
            if (d) d(std::nullopt, std::nullopt);
        });
    });
}

// Sound has no number and no completion; without an open live channel it is dropped silently.
void USBPhoneEnd::sendMic(std::vector<uint8_t> bytes) {
    std::weak_ptr<USBPhoneEnd> weak = weak_from_this();
    queue_->async([weak, bytes = std::move(bytes)]() mutable {
        auto self = weak.lock();
        if (!self || !self->live_ || self->live_->channel->isClosed()) return;
        self->live_->channel->send(USBMessage{USBMessage::Mic{std::move(bytes)}});
    });
}

}  // namespace mirola
