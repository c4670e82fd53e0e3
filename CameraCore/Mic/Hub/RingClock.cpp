#include "CameraCore/Mic/Hub/RingClock.h"

#include <algorithm>
#include <cmath>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Log/Log.h"

namespace mirola {

thread_local const RingClock* RingClock::tapRunningFor_ = nullptr;

namespace {
// While nothing takes the sound as it is made, the clock wakes every this
// many beats and runs them together.
constexpr int beatsPerRest = 10;
// Beats run one by one at most in a wake. Beyond them the hub stood still
// (its thread or the whole process) for longer than a phone may be silent:
// the clock skips to the last beat due, and the datagrams that came before
// it are dropped as stale (counted), so each phone's lane starts afresh
// from its next datagram, as after a phone that went quiet.
constexpr uint64_t beatsAtOnce = 100;
}  // namespace

RingClock::RingClock(Setup setup)
    : queue_(std::move(setup.queue)),
      uptime_(std::move(setup.uptime)),
      camera_(std::move(setup.camera)),
      ring_(setup.ring),
      tapSlot_(std::move(setup.tapSlot)),
      outputRoad_(std::move(setup.outputRoad)),
      playout_(setup.tuning) {}

RingClock::~RingClock() {
    std::lock_guard lock(lock_);
    if (timer_) timer_->cancel();
}

void RingClock::own(std::weak_ptr<void> owner, Hooks hooks) {
    owner_ = std::move(owner);
    hooks_ = std::move(hooks);
}

bool RingClock::running() const {
    std::lock_guard lock(lock_);
    return timer_ != nullptr;
}

// --- Start and stop

bool RingClock::push(const std::string& device, uint32_t session, uint32_t seq, std::span<const int16_t> samples,
                     double at) {
    std::lock_guard lock(lock_);
    playout_.push(device, session, seq, samples, at);
    if (timer_) return false;
    timer_ = queue_->makeTimer([owner = owner_, this] {
        if (auto o = owner.lock()) runDue(true);
    });
    clockStart_ = uptime_();
    beatsRun_ = 0;
    beatsPerWake_ = 1;
    timer_->schedule(interval, interval);
    return true;
}

bool RingClock::defer(MicSocket::Datagram& datagram, double at) {
    {
        std::lock_guard lock(lock_);
        if (!timer_) return false;
    }
    pending_.push_back({std::move(datagram), at});
    return true;
}

void RingClock::stop() {
    std::lock_guard lock(lock_);
    stopLocked();
}

void RingClock::silence() {
    std::lock_guard lock(lock_);
    stopLocked();
    ring_->wipe(false);
}

void RingClock::stopLocked() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
    ++made_;
    carried_ += playout_.stats();
    playout_ = MicPlayout(playout_.tuning());
    mixer_ = MicMixer(mixerHoldbackSamples);
    lanes_.clear();
}

// --- Beats

void RingClock::mixPulledLocked(int f) {
    mixer_.mixInto(lanes_, f, mix_);
    if (auto tap = tapSlot_->tap()) {
        // A block is timed by where it lies on the ring's timeline, a beat
        // after its first sample like a block that took one beat: a block
        // that makes up for beats the playout lent to a late phone (one that
        // left, say) begins that much before this pull, and a recording of
        // the taps runs on without a gap (or however late a beat runs).
        const double first = *playout_.startTime() + double(playout_.written() - f) / MicPlayout::sampleRate;
        const double lateBy = uptime_() - first - interval;
        // The playout reads each phone's sound its delay after it arrived:
        // a take places the block by its arrival, as it places pictures, and
        // with the delay it was read with, never one read a moment later.
        const double delay = (double(playout_.written()) - playout_.timeline()) / MicPlayout::sampleRate;
        const double time = camera_() - lateBy;
        tapRunningFor_ = this;
        (*tap)(mix_, lanes_, time, time - interval - delay);
        tapRunningFor_ = nullptr;
    }
    ring_->write(mix_.data(), mix_.size());
    outputRoad_->fill(mix_);
}

void RingClock::runDue(bool woken) {
    // Beats never run inside beats (a datagram or a control they lead to).
    if (runningBeats_) return;
    {
        std::lock_guard lock(lock_);
        if (!timer_) return;
    }
    runningBeats_ = true;
    const double now = uptime_();
    size_t next = 0;
    double lastBeat = 0;
    const double firstDue = beatTime(beatsRun_);
    double skippedTo = -1;
    if (firstDue <= now + 1e-9) {
        const auto due = uint64_t((now + 1e-9 - firstDue) / interval) + 1;
        if (due > beatsAtOnce) {
            beatsRun_ += due - 1;
            skippedTo = beatTime(beatsRun_);
        }
    }
    // What came since the last wake; the socket wakes nobody meanwhile.
    // After a stand-still the socket holds seconds of it, all before the
    // beat the clock skipped to: let go without being copied, or this one
    // run of a real-time thread grows with the stand-still.
    int64_t stale = hooks_.drain(
        now, [this](MicSocket::Datagram d, double at) { pending_.push_back({std::move(d), at}); }, takenPerWake,
        skippedTo);
    for (; next < pending_.size() && pending_[next].at < skippedTo; ++next) ++stale;
    if (stale > 0) hooks_.dropped(stale);
    for (;;) {
        const double beat = beatTime(beatsRun_);
        if (beat > now + 1e-9) break;  // a hair after now is the beat the clock woke for
        for (; next < pending_.size() && pending_[next].at < beat; ++next)
            hooks_.take(std::move(pending_[next].datagram), pending_[next].at);
        runBeat(beat);
        ++beatsRun_;
        lastBeat = beat;
    }
    for (; next < pending_.size(); ++next) hooks_.take(std::move(pending_[next].datagram), pending_[next].at);
    pending_.clear();
    runningBeats_ = false;
    if (woken && lastBeat > 0) {
        // How long after the beat it woke for the clock took up its work
        // (after a stall, the first beat it missed).
        std::lock_guard lock(lock_);
        beatLate_.note(now - std::min(lastBeat, firstDue + interval * (beatsPerWake_ - 1)), now);
        queueLate_.note(now - lastBeat, now);
    }
    if (woken) retime();
}

void RingClock::runBeat(double at) {
    LaneBlocks aligned;
    bool align = false;
    {
        std::lock_guard lock(lock_);
        const int f = playout_.pull(at, lanes_);
        if (f <= 0) return;
        mixPulledLocked(f);
        if (aligning_) {
            aligned = lanes_;
            align = true;
        }
    }
    // Before the next beat.
    if (align) hooks_.align(std::move(aligned), at);
}

bool RingClock::liveNeeded() const {
    return liveListeners_ > 0 || tapSlot_->tap() != nullptr || outputRoad_->stats().engineReady;
}

void RingClock::retime(bool live) {
    std::lock_guard lock(lock_);
    if (!timer_) return;
    const int want = live || liveNeeded() ? 1 : beatsPerRest;
    if (want == beatsPerWake_) return;
    beatsPerWake_ = want;
    // The next wake on the grid: the next beat, or the tenth from it.
    const double wake = beatTime(beatsRun_ + uint64_t(want - 1));
    timer_->schedule(std::max(0.0, wake - uptime_()), interval * want);
}

void RingClock::listen(bool listening) {
    runDue(false);
    liveListeners_ = std::max(0, liveListeners_ + (listening ? 1 : -1));
    retime();
}

void RingClock::tapComing() {
    runDue(false);
    retime(true);
}

// --- Settings

void RingClock::fit(int clientFrames) {
    {
        std::lock_guard lock(lock_);
        if (playout_.tuning().slack == MicPlayout::Tuning::slackFor(clientFrames)) return;
    }
    // Beats run later than they fall due: a new slack goes in on the hub
    // queue, after the beats due before it.
    queue_->async([owner = owner_, this, clientFrames] {
        auto o = owner.lock();
        if (!o) return;
        runDue(false);
        std::lock_guard lock(lock_);
        playout_.fit(clientFrames);
    });
}

void RingClock::apply(bool aligning, const std::vector<Phone>& phones) {
    std::lock_guard lock(lock_);
    aligning_ = aligning;
    for (const Phone& p : phones) {
        playout_.setHeard(p.id, p.heard);
        playout_.setTrim(p.id, p.delay);
        mixer_.setMuted(p.id, !p.heard);
    }
}

void RingClock::setTrims(const std::vector<std::pair<std::string, int>>& trims) {
    std::lock_guard lock(lock_);
    for (const auto& [id, samples] : trims) playout_.setTrim(id, samples);
}

void RingClock::remove(const std::vector<std::string>& ids) {
    std::lock_guard lock(lock_);
    for (const std::string& id : ids) {
        playout_.remove(id);
        mixer_.remove(id);
    }
}

std::optional<int> RingClock::trimInForce(const std::string& id) const {
    std::lock_guard lock(lock_);
    if (auto s = playout_.stats(id)) return s->trimSamples;
    return std::nullopt;
}

void RingClock::noteQueueLate(double late, double now) {
    std::lock_guard lock(lock_);
    queueLate_.note(late, now);
}

// --- Statistics

MicPlayout::Stats RingClock::playoutTotals() const {
    std::lock_guard lock(lock_);
    MicPlayout::Stats totals = carried_;
    totals += playout_.stats();
    return totals;
}

RingClock::Stats RingClock::stats() const {
    const double now = uptime_();
    Stats r;
    if (tapRunningFor_ == this) {
        log::error("Orvanex audio: ring statistics asked from inside the sound tap, answered empty");
        return r;
    }
    std::lock_guard lock(lock_);
    r.running = timer_ != nullptr;
    r.stats = carried_;
    r.stats += playout_.stats();
    r.slack = playout_.tuning().slack;
    r.delay = static_cast<int>(std::llround(static_cast<double>(playout_.written()) - playout_.timeline()));
    r.target = playout_.targetSamples();
    r.need = playout_.needSamples();
    for (const MicPlayout::Lane& lane : playout_.lanes()) {
        if (auto s = playout_.stats(lane.id)) r.devices.emplace_back(lane.id, *s);
    }
    r.tickLateMaxMs = beatLate_.read(now) * 1000;
    r.queueLateMaxMs = queueLate_.read(now) * 1000;
    return r;
}

}  // namespace mirola
