// The hub's ring clock: the 10 ms beats that pull what is due from the
// playout, mix it and hand it to the recorder's tap, the sound ring and the
// output road; and the alignment of phones that follows each mixed beat.
#include <algorithm>
#include <cmath>

#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Log/Log.h"

namespace mirola {

thread_local const AudioBridge* AudioBridge::tapRunningFor_ = nullptr;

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

bool AudioBridge::startRingClockLocked() {
    if (ringTimer_) return false;
    ringTimer_ = queue_->makeTimer([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->runDueBeats(true);
    });
    clockStart_ = uptime_();
    beatsRun_ = 0;
    beatsPerWake_ = 1;
    ringTimer_->schedule(ringInterval, ringInterval);
    return true;
}

void AudioBridge::stopRingClockLocked() {
    if (!ringTimer_) return;
    ringTimer_->cancel();
    ringTimer_.reset();
    ++ringsMade_;
    ringCarried_ += playout_.stats();
    playout_ = MicPlayout(playout_.tuning());
    mixer_ = MicMixer(mixerHoldbackSamples);
    ringLanes_.clear();
}

void AudioBridge::watchSocketUnlessBeatsTake() {
    if (!micSocket_) return;
    bool clockRuns = false;
    {
        std::lock_guard lock(ringLock_);
        clockRuns = ringTimer_ != nullptr;
    }
    micSocket_->setWatched(!clockRuns);
}

void AudioBridge::mixPulledLocked(int f) {
    mixer_.mixInto(ringLanes_, f, ringMix_);
    if (auto tap = tapSlot_->tap()) {
        // A block is timed by where it lies on the ring's timeline, a beat
        // after its first sample like a block that took one beat: a block
        // that makes up for beats the playout lent to a late phone (one that
        // left, say) begins that much before this pull, and a recording of
        // the taps runs on without a gap (or however late a beat runs).
        const double first = *playout_.startTime() + double(playout_.written() - f) / MicPlayout::sampleRate;
        const double lateBy = uptime_() - first - ringInterval;
        tapRunningFor_ = this;
        (*tap)(ringMix_, ringLanes_, camera_() - lateBy);
        tapRunningFor_ = nullptr;
    }
    ring_->write(ringMix_.data(), ringMix_.size());
    outputRoad_->fill(ringMix_);
}

void AudioBridge::runDueBeats(bool woken) {
    // Beats never run inside beats (a datagram or a control they lead to).
    if (runningBeats_) return;
    {
        std::lock_guard lock(ringLock_);
        if (!ringTimer_) return;
    }
    runningBeats_ = true;
    const double now = uptime_();
    // What came since the last wake; the socket wakes nobody meanwhile.
    if (micSocket_) {
        micSocket_->drain(
            [this, now](MicSocket::Datagram d) {
                const double at = arrivedAt(d, now);
                pending_.push_back({std::move(d), at});
            },
            takenPerWake);
    }
    size_t next = 0;
    double lastBeat = 0;
    const double firstDue = beatTime(beatsRun_);
    if (firstDue <= now + 1e-9) {
        const auto due = uint64_t((now + 1e-9 - firstDue) / ringInterval) + 1;
        if (due > beatsAtOnce) {
            beatsRun_ += due - 1;
            const double skippedTo = beatTime(beatsRun_);
            for (; next < pending_.size() && pending_[next].at < skippedTo; ++next) ++staleDrops_;
        }
    }
    for (;;) {
        const double beat = beatTime(beatsRun_);
        if (beat > now + 1e-9) break;  // a hair after now is the beat the clock woke for
        for (; next < pending_.size() && pending_[next].at < beat; ++next)
            take(std::move(pending_[next].datagram), pending_[next].at);
        runBeat(beat);
        ++beatsRun_;
        lastBeat = beat;
    }
    for (; next < pending_.size(); ++next) take(std::move(pending_[next].datagram), pending_[next].at);
    pending_.clear();
    runningBeats_ = false;
    if (woken && lastBeat > 0) {
        // How long after the beat it woke for the clock took up its work
        // (after a stall, the first beat it missed).
        std::lock_guard lock(ringLock_);
        ringTickLate_.note(now - std::min(lastBeat, firstDue + ringInterval * (beatsPerWake_ - 1)), now);
        queueLate_.note(now - lastBeat, now);
    }
    if (woken) retime();
}

void AudioBridge::runBeat(double at) {
    LaneBlocks aligned;
    bool align = false;
    {
        std::lock_guard lock(ringLock_);
        const int f = playout_.pull(at, ringLanes_);
        if (f <= 0) return;
        mixPulledLocked(f);
        if (aligning_) {
            aligned = ringLanes_;
            align = true;
        }
    }
    // Before the next beat.
    if (align) this->align(std::move(aligned), at);
}

bool AudioBridge::liveNeeded() {
    return liveListeners_ > 0 || tapSlot_->tap() != nullptr || outputRoad_->stats().engineReady;
}

void AudioBridge::retime(bool live) {
    std::lock_guard lock(ringLock_);
    if (!ringTimer_) return;
    const int want = live || liveNeeded() ? 1 : beatsPerRest;
    if (want == beatsPerWake_) return;
    beatsPerWake_ = want;
    // The next wake on the grid: the next beat, or the tenth from it.
    const double wake = beatTime(beatsRun_ + uint64_t(want - 1));
    ringTimer_->schedule(std::max(0.0, wake - uptime_()), ringInterval * want);
}

void AudioBridge::listenLive(bool listening) {
    queue_->sync([&] {
        runDueBeats(false);
        liveListeners_ = std::max(0, liveListeners_ + (listening ? 1 : -1));
        retime();
    });
}

void AudioBridge::align(LaneBlocks lanes, double now) {
    if (!mixing_) return;
    static const std::vector<float> none;
    for (const std::string& id : lineup_.live()) {
        auto it = lanes.find(id);
        aligner_.feed(id, it == lanes.end() ? std::span<const float>(none) : std::span<const float>(it->second));
    }
    auto measured = [this](const std::string& id, const std::string& reference) {
        return aligner_.lag(id, reference);
    };
    auto inForce = [this](const std::string& id) {
        std::optional<MicPlayout::DeviceStats> stats;
        {
            std::lock_guard lock(ringLock_);
            stats = playout_.stats(id);
        }
        return stats ? stats->trimSamples : lineup_.delay(id);
    };
    if (!lineup_.realignIfDue(now, measured, inForce)) return;
    std::vector<std::pair<std::string, int>> delays;
    for (const std::string& id : lineup_.live()) delays.emplace_back(id, lineup_.delay(id));
    {
        std::lock_guard lock(ringLock_);
        for (const auto& [id, d] : delays) playout_.setTrim(id, d);
    }
    std::string line = "Mirola audio: lined up";
    for (const auto& [id, d] : delays) line += " " + id + "=" + std::to_string(d / 48) + " ms";
    log::info(line);
    publishMics(true);
}

}  // namespace mirola
