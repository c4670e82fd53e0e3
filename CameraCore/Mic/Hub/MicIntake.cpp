/*
 * Keeps one datagram socket open for the phones' sound and turns what it reads into verdicts and
 * counters on the hub queue. Datagrams come by two roads: a watched socket pushes them through
 * receive_, or the hub pulls them with drain(); judge() then decides whether one plays, and
 * count() books it. own() has to come before listen(), since the callbacks copy owner_ when the
 * socket is built and do nothing if it cannot be locked. generation_ ties failure reports and
 * retries to the listener they were made for.
 */
#include "CameraCore/Mic/Hub/MicIntake.h"

#include <algorithm>
#include <cstdio>

#include "CameraCore/Mic/Hub/MicUse.h"
#include "Platform/Log/Log.h"

namespace mirola {

MicIntake::MicIntake(Setup setup)
    : queue_(std::move(setup.queue)),
      socketQueue_(std::move(setup.socketQueue)),
      uptime_(std::move(setup.uptime)),
      wall_(std::move(setup.wall)),
      arrivalClock_(std::move(setup.arrivalClock)),
      loopbackOnly_(setup.loopbackOnly),
      gate_(std::move(setup.gate)),
      windowStart_(wall_()) {}

// A read under way on the socket's queue may hold the socket a little longer than this object
// does, so it is cancelled outright instead of merely released.
MicIntake::~MicIntake() {
    if (socket_) socket_->cancel();
}

void MicIntake::own(std::weak_ptr<void> owner, MicSocket::Receive receive) {
    owner_ = std::move(owner);
    receive_ = std::move(receive);
}

// --- Listener

void MicIntake::listen(uint16_t port) {
    port_ = port;
    buildListener();
}

void MicIntake::stop() {
    // Outdates a pending retry and any failure report still queued, so neither can bring the
    // listener back up.
    ++generation_;
    if (socket_) socket_->cancel();
    socket_.reset();
    boundPort_ = 0;
}

void MicIntake::buildListener() {
    const int64_t generation = ++generation_;
    MicSocket::Options options;
    options.port = port_;
    options.loopbackOnly = loopbackOnly_;
    // Numbering goes on from the highest flow judged so far: with conns_ at 7, the new socket's
    // first sender gets 8, so a phone heard again after a rebuild does not look older than before.
    options.flowsAfter = static_cast<uint64_t>(conns_.load());
    MicSocket::Receive receive;
    if (socketQueue_ == queue_) {
        receive = [owner = owner_, this](MicSocket::Datagram d) {
            if (auto o = owner.lock()) receive_(std::move(d));
        };
    } else {
        // The socket reads on another queue here, so each datagram hops to the hub queue. `this`
        // is a bare pointer and is touched only after the owner, which keeps it alive, has been
        // locked.
        receive = [owner = owner_, this, queue = std::weak_ptr<Queue>(queue_)](MicSocket::Datagram d) {
            auto q = queue.lock();
            if (!q) return;
            q->async([owner, this, d = std::move(d)]() mutable {
                if (auto o = owner.lock()) receive_(std::move(d));
            });
        };
    }
    MicSocket::Opened opened = MicSocket::open(options, socketQueue_, std::move(receive));
    if (auto* failure = std::get_if<MicSocket::Failure>(&opened)) {
        rebuildListener(failure->text());
        return;
    }
    socket_ = std::get<std::shared_ptr<MicSocket>>(std::move(opened));
    // The error is reported on the socket's side and handled on the hub queue; by then the socket
    // may have been stopped or replaced, and the generation check drops such a late report.
    socket_->setOnFailure([owner = owner_, this, generation, queue = std::weak_ptr<Queue>(queue_)](int error) {
        auto q = queue.lock();
        if (!q) return;
        q->async([owner, this, generation, error] {
            auto o = owner.lock();
            if (o && generation_ == generation) rebuildListener("read failed, errno " + std::to_string(error));
        });
    });
    backoff_.ready();
    boundPort_ = socket_->port();
    // A fresh socket starts out watched, so a watch(false) given earlier, even while no socket was
    // up, is applied again.
    if (!watched_) socket_->setWatched(false);
    log::info("Mirola audio: listening on :" + std::to_string(socket_->port()));
}

void MicIntake::rebuildListener(const std::string& reason) {
    stop();
    const double d = backoff_.nextDelay();
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f", d);
    log::info("Mirola audio: listener stopped (" + reason + "), trying again in " + delay + "s");
    // Read after stop() has raised it. If stop() left it at 2, the retry runs only while it is
    // still 2; another stop() or listen() makes it 3 and the retry does nothing.
    const int64_t generation = generation_;
    queue_->asyncAfter(d, [owner = owner_, this, generation] {
        auto o = owner.lock();
        // A stop meanwhile leaves the listener down.
        if (o && generation_ == generation) buildListener();
    });
}

void MicIntake::watch(bool watched) {
    watched_ = watched;
    if (socket_) socket_->setWatched(watched);
}

int64_t MicIntake::drain(double now, const std::function<void(MicSocket::Datagram, double at)>& sink, int limit,
                         double staleBefore) {
    // Zero here also means no socket is up. The count returned is not added to staleDrops_;
    // dropStale() does that.
    if (!socket_) return 0;
    // The distance of the two clocks, read once for the whole drain: read
    // against `now` at each datagram, every datagram would seem to have
    // come as much earlier as the drain had run before it (a stalled
    // phone's backlog in front of it takes milliseconds on a busy machine),
    // and a phone whose datagram seemed early is read faster for seconds to
    // catch up with it.
    const double shift = stampShift();
    // The cut on the stamps' own clock, as arrivedAt moves them.
    const double dropBefore = staleBefore > 0 && arrivalClock_ ? staleBefore - shift : 0;
    return socket_->drain(
        [&](MicSocket::Datagram d) {
            const double at = arrivedAt(d, now, shift);
            sink(std::move(d), at);
        },
        limit, dropBefore);
}

// With uptime at 500 and the arrival clock at 1200 the shift is -700: a stamp of 1199.5 becomes
// 499.5, and a staleBefore of 498 becomes a cut at 1198.
double MicIntake::stampShift() const { return arrivalClock_ ? uptime_() - arrivalClock_() : 0; }

double MicIntake::arrivedAt(const MicSocket::Datagram& datagram, double now) const {
    return arrivedAt(datagram, now, stampShift());
}

double MicIntake::arrivedAt(const MicSocket::Datagram& datagram, double now, double shift) const {
    if (datagram.arrival <= 0 || !arrivalClock_) return now;
    // The stamp moved onto the uptime clock (the same stamp again when the
    // two clocks are one). One that came after `now`, while a drain ran, is
    // stamped when it came, never after the uptime clock's reading.
    const double at = datagram.arrival + shift;
    // With `now` at 500, a stamp that lands on 500.02 is kept if the uptime clock already reads
    // 500.03, and held to 500.01 if it reads that.
    return at <= now ? at : std::min(at, uptime_());
}

// --- Judging and counting

std::optional<MicIntake::Played> MicIntake::judge(const MicSocket::Datagram& datagram, double at) {
    // Raised before the verdict, so flows of refused senders count too; buildListener() relies on
    // this being the highest number judged.
    if (static_cast<int64_t>(datagram.flow) > conns_.load()) conns_ = static_cast<int64_t>(datagram.flow);
    if (datagram.truncated) ++truncated_;
    if (datagram.data.size() == 9216) ++at9216_;
    SenderAddress address{datagram.ip, datagram.port, Transport::udp};
    AudioVerdict verdict = senders_.judge(datagram.data, datagram.flow, address, gate_, senderCapacity);
    switch (verdict.kind) {
    case AudioVerdict::Kind::stale:
        ++staleDrops_;
        return std::nullopt;
    case AudioVerdict::Kind::refused:
        ++refused_;
        // The sender's next datagram then gets a new flow number and is judged as a new
        // connection. socket_ can be empty, as a datagram handed to the hub queue before stop()
        // may be judged after it.
        if (socket_) socket_->forget(datagram.sender);
        return std::nullopt;
    case AudioVerdict::Kind::full:
        ++fullDrops_;
        return std::nullopt;
    case AudioVerdict::Kind::play:
        break;
    }
    // When it arrived, on the wall clock.
    MicSending::note(wall_() - (uptime_() - at));
    auto heardFlow = flowHeard_.find(verdict.device);
    if (heardFlow == flowHeard_.end() || heardFlow->second != datagram.flow) {
        flowHeard_[verdict.device] = datagram.flow;
        {
            // counters() copies this string from any thread, so it needs the lock that the atomic
            // counters do without.
            std::lock_guard lock(senderLock_);
            lastSender_ = datagram.sender;
        }
        log::info("Orvanex audio: new sender " + datagram.sender + ", replacing previous");
    }
    // The body still points into the caller's datagram, which must outlive the result.
    return Played{std::move(verdict.device), verdict.body};
}

void MicIntake::count(int64_t bytes, int64_t payloadBytes, double peakDb) {
    lastPeakDb_ = peakDb;
    ++packets_;
    lastPktBytes_ = payloadBytes;
    // The raw minimum starts at INT64_MAX and is published only from here, so readers see 0 until
    // a first datagram is counted.
    minPktBytesRaw_ = std::min(minPktBytesRaw_, bytes);
    minPktBytes_ = minPktBytesRaw_;
    if (bytes > maxPktBytes_.load()) maxPktBytes_ = bytes;
    ++pktsWindow_;
    const double now = wall_();
    // The datagram that closes the window belongs to it: opened at 100.0, a 50th datagram at 101.0
    // publishes 50 and opens the next window at 101.0.
    if (now - windowStart_ >= 1.0) {
        pktsPerSec_ = pktsWindow_;
        pktsWindow_ = 0;
        windowStart_ = now;
    }
    lastPacket_ = now;
}

// Both records have to go: with flowHeard_ left in place, a phone returning on the same flow would
// not be noted as a new sender.
void MicIntake::forget(const std::string& device) {
    senders_.forget(device);
    flowHeard_.erase(device);
}

// Moves the last datagram forward by the stand-still, never past the present: last at 100, 30 s
// stood still and the clock at 135 give 130, so 5 s of silence remain. The distant past is too
// large a number to be moved by this.
void MicIntake::excuse(double seconds) { lastPacket_ = std::min(wall_(), lastPacket_ + seconds); }

MicIntake::Counters MicIntake::counters() const {
    Counters c;
    c.packets = packets_.load();
    c.lastPeakDb = lastPeakDb_.load();
    c.lastPktBytes = lastPktBytes_.load();
    c.minPktBytes = minPktBytes_.load();
    c.maxPktBytes = maxPktBytes_.load();
    c.pktsPerSec = pktsPerSec_.load();
    c.conns = conns_.load();
    c.lastSeq = lastSeq_.load();
    c.staleDrops = staleDrops_.load();
    c.refused = refused_.load();
    c.fullDrops = fullDrops_.load();
    c.truncated = truncated_.load();
    c.at9216 = at9216_.load();
    std::lock_guard lock(senderLock_);
    c.lastSender = lastSender_;
    return c;
}

}  // namespace mirola
