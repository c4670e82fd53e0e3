#include "CameraCore/Mic/Playout/MicPlayout.h"

#include <algorithm>
#include <cmath>

#include "CameraCore/Mic/Playout/PlayoutMath.h"

namespace mirola {

using playout::floorInt;
using playout::kRate;
using playout::naturalEnd;
using playout::roundAway;

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;
// Placement beyond this much silence empties the lane instead of filling it.
constexpr int64_t kMaxExtend = 96000;
// A lane catches up a backlog for this long at most: what comes later is
// the network's again.
constexpr double kCatchUpFor = 5.0;
// An arrival that lowers the lane's line by more than this (seconds) came
// faster than the phone's sound plays: its backlog still drains.
constexpr double kLineSettled = 0.001;
// Other phones' arrivals this long after a backlog landed may still have
// waited behind it.
constexpr double kBacklogShadow = 0.25;
// Late arrivals this close together are one spike (a hiccup whose backlog
// landed in parts).
constexpr double kSpikeSpan = 1.0;
// Spikes kept at most: enough to tell recurring ones, bounded whatever comes.
constexpr size_t kSpikesKept = 16;

// Linear fade-in over the first m samples of [first, first + m).
void fadeIn(float* first, int64_t m) {
    for (int64_t k = 1; k <= m; ++k) first[k - 1] *= static_cast<float>(static_cast<double>(k) / static_cast<double>(m + 1));
}

// Linear fade-out: gains m/(m+1) down to 1/(m+1).
void fadeOut(float* first, int64_t m) {
    for (int64_t i = 0; i < m; ++i) first[i] *= static_cast<float>(static_cast<double>(m - i) / static_cast<double>(m + 1));
}

}  // namespace

// ---- Tuning and counters ----

int MicPlayout::Tuning::slackFor(int clientFrames) {
    const int64_t n = std::max(clientFrames, 0);
    const int64_t lag = std::max<int64_t>(n + 4800, 7200);
    const int64_t s = std::max<int64_t>(lag - n, 1680) - 1680;
    return static_cast<int>(std::min<int64_t>(s, 3840));
}

MicPlayout::Tuning MicPlayout::Tuning::forClient(int clientFrames) {
    Tuning t;
    t.slack = slackFor(clientFrames);
    return t;
}

MicPlayout::Stats& MicPlayout::Stats::operator+=(const Stats& o) {
    lends += o.lends;
    pauses += o.pauses;
    pauseSamples += o.pauseSamples;
    cuts += o.cuts;
    cutSamples += o.cutSamples;
    gapFills += o.gapFills;
    repeats += o.repeats;
    droppedOwed += o.droppedOwed;
    resampledSamples += o.resampledSamples;
    replacements += o.replacements;
    drops += o.drops;
    steps += o.steps;
    stepSamples += o.stepSamples;
    aheadDropped += o.aheadDropped;
    jumps += o.jumps;
    rises += o.rises;
    riseSamples += o.riseSamples;
    return *this;
}

// ---- Histogram ----

int MicPlayout::Histogram::bucket(int64_t v) {
    if (v < 48) return 0;
    return static_cast<int>(std::min<int64_t>(v / 48, bucketCount - 1));
}

void MicPlayout::Histogram::add(int64_t v, double t, double window) {
    const int64_t s = floorInt(t / 10.0);
    if (buckets.empty() || buckets.back().index != s) {
        buckets.push_back(Window{s, 0, {}});
        const int64_t oldest = s - static_cast<int64_t>(std::ceil(window / 10.0));
        while (!buckets.empty() && buckets.front().index < oldest) {
            const Window& w = buckets.front();
            for (int i = 0; i < bucketCount; ++i) totals[i] -= w.counts[i];
            total -= w.total;
            buckets.pop_front();
        }
    }
    const int b = bucket(v);
    Window& w = buckets.back();
    w.counts[b] += 1;
    w.total += 1;
    totals[b] += 1;
    total += 1;
}

void MicPlayout::Histogram::move(int64_t from, int64_t to, double t) {
    const int64_t s = floorInt(t / 10.0);
    for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
        if (it->index != s) continue;
        const int bf = bucket(from), bt = bucket(to);
        if (bf == bt || it->counts[bf] < 1) return;
        it->counts[bf] -= 1;
        it->counts[bt] += 1;
        totals[bf] -= 1;
        totals[bt] += 1;
        return;
    }
}

int MicPlayout::Histogram::quantile(double q) const {
    if (total <= 0) return 0;
    const int64_t c = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(q * static_cast<double>(total))));
    int64_t sum = 0;
    for (int i = 0; i < bucketCount; ++i) {
        sum += totals[i];
        if (sum >= c) return (i + 1) * 48;
    }
    return 48048;
}

// ---- Playout: setup and queries ----

MicPlayout::MicPlayout() : tuning_(Tuning()) {}

MicPlayout::MicPlayout(Tuning tuning) : tuning_(tuning) {}

void MicPlayout::reset() { *this = MicPlayout(tuning_); }

void MicPlayout::fit(int clientFrames) { tuning_.slack = Tuning::slackFor(clientFrames); }

void MicPlayout::start(double at) {
    if (!start_) start_ = at;
}

MicPlayout::Lane* MicPlayout::findLane(const std::string& id) {
    for (Lane& l : lanes_)
        if (l.id == id) return &l;
    return nullptr;
}

const MicPlayout::Lane* MicPlayout::lane(const std::string& id) const {
    for (const Lane& l : lanes_)
        if (l.id == id) return &l;
    return nullptr;
}

void MicPlayout::setHeard(const std::string& id, bool heard) {
    heardFor_[id] = heard;
    if (Lane* l = findLane(id)) l->heard = heard;
}

void MicPlayout::setTrim(const std::string& id, int samples) {
    const int trim = std::max(0, samples);
    trimFor_[id] = trim;
    if (Lane* l = findLane(id)) l->trim = trim;
}

void MicPlayout::remove(const std::string& id) {
    lanes_.erase(std::remove_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.id == id; }), lanes_.end());
    heardFor_.erase(id);
    trimFor_.erase(id);
    // A backlog that was landing ends with its lane.
    if (backlogTo_ == std::numeric_limits<double>::infinity() &&
        std::none_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.catchingUp && l.burst; })) {
        backlogTo_ = backlogFrom_;
        for (const Lane& l : lanes_) backlogTo_ = std::max(backlogTo_, l.lastArrival + kBacklogShadow);
    }
}

std::vector<std::string> MicPlayout::devices() const {
    std::vector<std::string> ids;
    ids.reserve(lanes_.size());
    for (const Lane& l : lanes_) ids.push_back(l.id);
    return ids;
}

std::optional<MicPlayout::DeviceStats> MicPlayout::stats(const std::string& id) const {
    const Lane* l = lane(id);
    if (!l) return std::nullopt;
    DeviceStats d;
    d.heard = l->heard;
    d.quantileSamples = l->hist.quantile(tuning_.quantile);
    d.peakSamples = static_cast<int>(l->peak);
    d.ppm = l->b == 0.0 ? 0.0 : l->b * -1'000'000.0;
    d.trimSamples = static_cast<int>(roundAway(l->inForce));
    d.wantedTrimSamples = l->trim;
    d.pauses = l->pauses;
    d.drops = l->drops;
    d.synced = l->synced && !l->absent;
    return d;
}

int MicPlayout::needSamples() const {
    int64_t need = 0;
    for (const Lane& l : lanes_)
        if (l.heard) need = std::max(need, l.need);
    return static_cast<int>(need);
}

int MicPlayout::targetSamples() const {
    const int64_t raw = static_cast<int64_t>(needSamples()) + tuning_.margin - (tuning_.slack - tuning_.fadeSamples);
    return static_cast<int>(std::min<int64_t>(tuning_.maxDelay, std::max<int64_t>(tuning_.minDelay, raw)));
}

int MicPlayout::delaySamples() const { return static_cast<int>(roundAway(static_cast<double>(written_) - timeline_)); }

// ---- Push ----

int64_t MicPlayout::roomAhead(const Lane& lane) const {
    // Before its first pull a lane has no reader to run ahead of; the next
    // tick gives it one.
    if (!lane.pos) return std::numeric_limits<int64_t>::max() / 4;
    return std::max<int64_t>(0, floorInt(*lane.pos) + maxAheadSamples - lane.end);
}

bool MicPlayout::appendSamples(Lane& lane, std::span<const int16_t> samples, bool fade) {
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n > roomAhead(lane)) {
        stats_.aheadDropped += n;
        return false;
    }
    const size_t at = lane.buf.size();
    lane.buf.resize(at + samples.size());
    float* dst = lane.buf.data() + at;
    for (size_t i = 0; i < samples.size(); ++i) dst[i] = static_cast<float>(samples[i]) * kSampleScale;
    if (fade) fadeIn(dst, std::min<int64_t>(n, tuning_.fadeSamples));
    lane.end += n;
    return true;
}

void MicPlayout::push(const std::string& id, uint32_t session, uint32_t seq, std::span<const int16_t> samples, double at) {
    if (samples.empty()) return;
    if (!start_) start_ = at;
    const double t = at - *start_;
    Lane* existing = findLane(id);
    if (existing) {
        if (auto step = pushLane(*existing, session, seq, samples, t)) closeStep(*existing, step->samples, step->from);
        return;
    }
    Lane lane;
    lane.id = id;
    if (auto h = heardFor_.find(id); h != heardFor_.end()) lane.heard = h->second;
    if (auto tr = trimFor_.find(id); tr != trimFor_.end()) lane.trim = tr->second;
    const int64_t n = static_cast<int64_t>(samples.size());
    lane.session = session;
    lane.lastSeq = seq;
    lane.packet = static_cast<int>(n);
    lane.lastArrival = t;
    lane.t0 = t;
    lane.a = t - static_cast<double>(n) / kRate;
    appendSamples(lane, samples, true);
    lanes_.push_back(std::move(lane));
    Lane& added = lanes_.back();
    noteArrival(added, t, added.end);
    // A phone heard for the first time (again) may bring what it held back.
    startCatchingUp(added, t);
}

std::optional<MicPlayout::Step> MicPlayout::pushLane(Lane& lane, uint32_t session, uint32_t seq, std::span<const int16_t> samples,
                                                     double t) {
    const int F = tuning_.fadeSamples;
    const double prev = lane.lastArrival;
    lane.lastArrival = t;
    if (session != lane.session) {
        newSession(lane, session, seq, samples, t);
        return std::nullopt;
    }
    if (seq <= lane.lastSeq) {
        stats_.repeats += 1;
        return std::nullopt;
    }
    const int64_t n = static_cast<int64_t>(samples.size());
    const uint64_t gap = static_cast<uint64_t>(seq - lane.lastSeq - 1);
    lane.lastSeq = seq;
    if (gap > 0) {
        stats_.gapFills += 1;
        fadeOutTail(lane);
        const int64_t fill = static_cast<int64_t>(std::min<uint64_t>(gap * static_cast<uint64_t>(lane.packet),
                                                                     static_cast<uint64_t>(std::max(0, tuning_.maxGapFill))));
        const int64_t kept = std::clamp<int64_t>(roomAhead(lane) - n, 0, fill);
        stats_.aheadDropped += fill - kept;
        lane.buf.resize(lane.buf.size() + static_cast<size_t>(kept), 0.0f);
        lane.end += kept;
        lane.fadeInNext = true;
    }
    lane.packet = static_cast<int>(n);
    const int64_t from = lane.end;
    const bool spaced = t - prev >= static_cast<double>(n) * 0.5 / kRate;
    if (!appendSamples(lane, samples, lane.fadeInNext)) {
        // The audio kept out leaves a seam in the lane (a backlog that came
        // all at once, say): it is faded like a gap, never a bare splice.
        if (!lane.fadeInNext) fadeOutTail(lane);
        lane.fadeInNext = true;
        if (lane.catchingUp) followCatchingUp(lane, t, spaced);
        return std::nullopt;
    }
    lane.fadeInNext = false;

    if (lane.synced || !lane.pos) {
        bool spike = false;
        const int64_t late = noteArrival(lane, t, lane.end, spaced, &spike);
        // A backlog's lateness is the phone's stall, and so is what the
        // others' arrivals waited behind it: no step of the path.
        if (lane.catchingUp) followCatchingUp(lane, t, spaced);
        if (lane.catchingUp || inBacklog(t)) {
            lane.run.clear();
            return std::nullopt;
        }
        if (!spike) {
            lane.run.clear();
            return std::nullopt;
        }
        if (!spaced) lane.run.clear();
        lane.run.push_back(RunEntry{t, late, from, spaced});
        if (static_cast<int>(lane.run.size()) < tuning_.stepPackets || t - lane.run.front().t < tuning_.stepSpan) return std::nullopt;
        int64_t step = lane.run.front().late;
        for (const RunEntry& r : lane.run) step = std::min(step, r.late);
        // The run's arrivals were spikes, kept out of the histogram; behind
        // the new delay they are its usual lateness.
        for (const RunEntry& r : lane.run)
            if (r.counted) lane.hist.add(r.late - step, r.t, tuning_.needWindow);
        const double firstT = lane.run.front().t;
        // The run was the path's new delay, which the step takes: no spikes.
        std::erase_if(lane.spikes, [&](const Spike& k) { return k.t >= firstT; });
        renewNeed(lane, t);
        for (Minimum& m : lane.minima)
            if (m.t >= firstT) m.o -= static_cast<double>(step) / kRate;
        fitDrift(lane);
        const Step closed{step, lane.run.front().from};
        lane.run.clear();
        return closed;
    }

    const int64_t p = floorInt(*lane.pos);
    if (p + 1 + F < lane.end) {
        if (lane.notePending) {
            for (const Arrival& a : lane.pending) noteArrival(lane, a.t, a.end);
            noteArrival(lane, t, lane.end);
        }
        if (lane.catchingUp) followCatchingUp(lane, t, spaced);
        lane.pending.clear();
        lane.unsyncedSince.reset();
        return std::nullopt;
    }
    lane.pending.push_back(Arrival{t, lane.end});
    if (lane.catchingUp) followCatchingUp(lane, t, spaced);
    if (!lane.unsyncedSince) {
        lane.unsyncedSince = t;
        lane.unsyncedFrom = from;
        lane.notePending = (t - prev < tuning_.absentAfter);
        // Back after being absent: what comes now may be what it held back.
        if (!lane.notePending) startCatchingUp(lane, t);
    } else if (spaced || t - *lane.unsyncedSince >= tuning_.replaceAfter) {
        replace(lane, t);
        stats_.replacements += 1;
    }
    return std::nullopt;
}

void MicPlayout::newSession(Lane& lane, uint32_t session, uint32_t seq, std::span<const int16_t> samples, double t) {
    const int64_t n = static_cast<int64_t>(samples.size());
    fadeOutTail(lane);
    lane.session = session;
    lane.lastSeq = seq;
    const int64_t f = roundAway(naturalEnd(lane, t));
    extend(lane, f - n);
    lane.packet = static_cast<int>(n);
    lane.fadeInNext = !appendSamples(lane, samples, true);
    lane.unsyncedSince.reset();
    lane.pending.clear();
    lane.run.clear();
    stats_.replacements += 1;
    if (lane.minima.size() >= lane.fitFrom) lane.fitFrom = 30;
    lane.a = lane.a + (t - lane.t0) * lane.b;
    lane.t0 = t;
    lane.minima.clear();
    // A new session is the phone's stream begun anew, no backlog.
    if (lane.catchingUp) stopCatchingUp(lane, t);
    noteArrival(lane, t, lane.end);
}

int64_t MicPlayout::usualLate(const Lane& lane) const {
    return std::max<int64_t>(tuning_.stepAbove, lane.hist.quantile(0.9) + 480);
}

int64_t MicPlayout::noteArrival(Lane& lane, double t, int64_t end, bool counted, bool* spiked) {
    if (spiked) *spiked = false;
    const int64_t slot = floorInt(t * 0.5);
    const double o = t - static_cast<double>(end) / kRate;
    // A backlog's arrivals say nothing of the phone's clock.
    if (!lane.catchingUp) {
        if (!lane.minima.empty() && lane.minima.back().bucket == slot) {
            if (o < lane.minima.back().o) lane.minima.back() = Minimum{slot, t, o};
        } else {
            fitDrift(lane);
            lane.minima.push_back(Minimum{slot, t, o});
            if (lane.minima.size() > 31) lane.minima.erase(lane.minima.begin(), lane.minima.end() - 31);
        }
    }
    double pred = lane.a + lane.b * (t - lane.t0);
    if (o < pred) {
        lane.a = o - lane.b * (t - lane.t0);
        pred = o;
    }
    const int64_t late = std::max<int64_t>(0, roundAway((o - pred) * kRate));
    // What a backlog lands with is no jitter the delay should cover: not
    // the stalled phone's lateness, nor the others' while it lands.
    if (lane.catchingUp || inBacklog(t)) return late;
    // Far later than the lane's usual (as a step's arrivals are): a spike,
    // one per hiccup. It stays out of the histogram, whose high quantile
    // over the few arrivals of a lane's first minutes would be the spike
    // itself and hold the need up for the whole window.
    const bool spike = late > usualLate(lane);
    if (spiked) *spiked = spike;
    if (counted && !spike) lane.hist.add(late, t, tuning_.needWindow);
    if (counted && spike) {
        if (!lane.spikes.empty() && t - lane.spikes.back().t < kSpikeSpan) {
            lane.spikes.back().late = std::max(lane.spikes.back().late, late);
        } else {
            lane.spikes.push_back(Spike{t, late});
            if (lane.spikes.size() > kSpikesKept) lane.spikes.erase(lane.spikes.begin());
        }
    }
    renewNeed(lane, t);
    return late;
}

// The need covers what is usual (a high quantile of the lateness over the
// window) and the spikes while they recur. A single spike (the machine or
// the network stood still once) asks nothing: by the time it is known it
// has passed, and covering it would keep the delay up for nothing. Spikes
// that come again within their keep are a pattern the delay waits out, as
// far as the lateness came twice (the second largest kept): one large
// hiccup and a small one after it ask for the small one. Once they stop,
// the need falls back within the keep, and the delay with it.
void MicPlayout::renewNeed(Lane& lane, double t) const {
    std::erase_if(lane.spikes, [&](const Spike& k) { return t - k.t > tuning_.peakKeep; });
    int64_t largest = 0;
    lane.peak = 0;
    for (const Spike& k : lane.spikes) {
        if (k.late > largest) {
            lane.peak = largest;
            largest = k.late;
        } else {
            lane.peak = std::max(lane.peak, k.late);
        }
    }
    lane.need = std::max<int64_t>(lane.peak, lane.hist.quantile(tuning_.quantile));
}

int64_t MicPlayout::lateOf(const Lane& lane, double t, int64_t end) const {
    const double o = t - static_cast<double>(end) / kRate;
    return std::max<int64_t>(0, roundAway((o - (lane.a + lane.b * (t - lane.t0))) * kRate));
}

void MicPlayout::startCatchingUp(Lane& lane, double t) {
    lane.catchingUp = true;
    lane.burst = false;
    lane.catchingUpSince = t;
    lane.onLine = 0;
    lane.lineA = lane.a;
    lane.lineB = lane.b;
    lane.lineT0 = lane.t0;
}

// A backlog comes faster than it plays, each arrival lowering the line, with
// pauses where the phone (or the network) fell behind even at that; once
// the phone sends on its line again, a packet at a time, neither lowering
// it nor late behind it, it has caught up.
void MicPlayout::followCatchingUp(Lane& lane, double t, bool spaced) {
    if (!spaced && !lane.burst) {
        lane.burst = true;
        // The backlog's window: from the lane's return until it caught up.
        if (backlogTo_ < lane.catchingUpSince) backlogFrom_ = lane.catchingUpSince;
        backlogTo_ = std::numeric_limits<double>::infinity();
    }
    const double lowered = (lane.lineA + lane.lineB * (t - lane.lineT0)) - (lane.a + lane.b * (t - lane.t0));
    lane.lineA = lane.a;
    lane.lineB = lane.b;
    lane.lineT0 = lane.t0;
    const bool onLine = spaced && lowered <= kLineSettled && lateOf(lane, t, lane.end) <= tuning_.stepAbove;
    lane.onLine = onLine ? lane.onLine + 1 : 0;
    if (lane.onLine >= tuning_.stepPackets || t - lane.catchingUpSince >= kCatchUpFor) stopCatchingUp(lane, t);
}

void MicPlayout::stopCatchingUp(Lane& lane, double t) {
    const bool burst = lane.burst;
    lane.catchingUp = false;
    lane.burst = false;
    // Its clock is measured from its own sending on.
    lane.minima.clear();
    if (!burst) return;
    if (std::none_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.catchingUp && l.burst; }))
        backlogTo_ = t + kBacklogShadow;
}

void MicPlayout::fitDrift(Lane& lane) const {
    const size_t n = std::min<size_t>(lane.minima.size(), 30);
    if (n == 0) return;
    const auto first = lane.minima.end() - static_cast<std::ptrdiff_t>(n);
    if (n < lane.fitFrom) {
        double lowest = std::numeric_limits<double>::infinity();
        for (auto it = first; it != lane.minima.end(); ++it) lowest = std::min(lowest, it->o - lane.b * (it->t - lane.t0));
        lane.a = std::min(lane.a, lowest);
        return;
    }
    const double limit = tuning_.maxDriftPpm / 1'000'000.0;
    double mx = 0, mo = 0;
    for (auto it = first; it != lane.minima.end(); ++it) {
        mx += it->t - lane.t0;
        mo += it->o;
    }
    mx /= static_cast<double>(n);
    mo /= static_cast<double>(n);
    double sxx = 0, sxo = 0;
    for (auto it = first; it != lane.minima.end(); ++it) {
        const double dx = (it->t - lane.t0) - mx;
        sxx += dx * dx;
        sxo += dx * (it->o - mo);
    }
    double s = 0;
    if (sxx > 0) s = std::clamp(sxo / sxx, -limit, limit);
    if (std::fabs(s) < 1e-9) s = 0;
    const double c = mo - mx * s;
    double lowest = std::numeric_limits<double>::infinity();
    for (auto it = first; it != lane.minima.end(); ++it) lowest = std::min(lowest, it->o - (c + s * (it->t - lane.t0)));
    lane.a = c + lowest;
    lane.b = s;
}

void MicPlayout::replace(Lane& lane, double t) {
    const int F = tuning_.fadeSamples;
    int64_t shift = 0;
    if (!lane.pending.empty()) {
        double lowest = std::numeric_limits<double>::infinity();
        for (const Arrival& a : lane.pending) lowest = std::min(lowest, naturalEnd(lane, a.t) - static_cast<double>(a.end));
        shift = std::max<int64_t>(0, roundAway(lowest));
    }
    const int64_t e = std::min(std::max(lane.unsyncedFrom, lane.bufStart), lane.end);
    std::vector<float> cut(lane.buf.begin() + (e - lane.bufStart), lane.buf.end());
    lane.buf.resize(static_cast<size_t>(e - lane.bufStart));
    lane.end = e;
    extend(lane, e + shift);
    const size_t at = lane.buf.size();
    lane.buf.insert(lane.buf.end(), cut.begin(), cut.end());
    fadeIn(lane.buf.data() + at, std::min<int64_t>(F, static_cast<int64_t>(cut.size())));
    lane.end += static_cast<int64_t>(cut.size());
    if (lane.minima.size() >= lane.fitFrom) lane.fitFrom = 30;
    lane.a = lane.a + (t - lane.t0) * lane.b;
    lane.t0 = t;
    lane.minima.clear();
    if (lane.notePending)
        for (const Arrival& a : lane.pending) noteArrival(lane, a.t, a.end + shift);
    lane.pending.clear();
    lane.notePending = true;
    lane.unsyncedSince.reset();
}

void MicPlayout::closeStep(Lane& lane, int64_t step, int64_t from) {
    const int F = tuning_.fadeSamples;
    stats_.steps += 1;
    stats_.stepSamples += step;
    bool solo = lane.heard;
    for (const Lane& other : lanes_)
        if (&other != &lane && other.heard && other.synced && !other.absent) solo = false;
    if (solo && lane.pos) {
        // The reader jumps over the inserted silence, so the lane never runs
        // further ahead of it; still, never allocate more than the lane may hold.
        const int64_t zeros = std::min<int64_t>(step, maxAheadSamples);
        const int64_t p = floorInt(*lane.pos);
        const int64_t v = std::min(std::max(lane.bufStart, std::min(p - 3, from)), lane.end);
        lane.buf.insert(lane.buf.begin() + (v - lane.bufStart), static_cast<size_t>(zeros), 0.0f);
        lane.end += zeros;
        *lane.pos += static_cast<double>(zeros);
        if (lane.xLeft >= 1 && lane.xFrom >= static_cast<double>(v)) lane.xFrom += static_cast<double>(zeros);
        const double excess = (static_cast<double>(written_) - timeline_) - targetSamples();
        if (excess > 0) {
            const double w = std::min(excess, static_cast<double>(zeros));
            timeline_ += w;
            for (Lane& other : lanes_) {
                if (&other == &lane || !other.pos) continue;
                other.xFrom = *other.pos;
                other.xLeft = F;
                *other.pos += w * (1.0 - other.b);
            }
        }
    } else if (lane.pos) {
        insertSilence(lane, std::max(from, floorInt(*lane.pos) + 4 + F), step);
    } else {
        insertSilence(lane, from, step);
    }
}

void MicPlayout::insertSilence(Lane& lane, int64_t x, int64_t count) {
    const int F = tuning_.fadeSamples;
    const int64_t guard = lane.pos ? floorInt(*lane.pos) + 4 : lane.bufStart;
    x = std::clamp(x, lane.bufStart, lane.end);
    const int64_t c = std::min(count, roomAhead(lane));
    stats_.aheadDropped += count - c;
    if (c <= 0) return;
    if (F > 0) {
        const int64_t from = std::max({x - F, guard, lane.bufStart});
        if (x > from) fadeOut(lane.buf.data() + (from - lane.bufStart), x - from);
    }
    lane.buf.insert(lane.buf.begin() + (x - lane.bufStart), static_cast<size_t>(c), 0.0f);
    lane.end += c;
    if (F > 0) {
        const int64_t following = lane.end - (x + c);
        if (following == 0)
            lane.fadeInNext = true;
        else
            fadeIn(lane.buf.data() + (x + c - lane.bufStart), std::min<int64_t>(F, following));
    }
}

void MicPlayout::fadeOutTail(Lane& lane) const {
    const int64_t guard = lane.pos ? floorInt(*lane.pos) + 4 : lane.bufStart;
    const int64_t from = std::max({lane.end - tuning_.fadeSamples, guard, lane.bufStart});
    if (lane.end > from) fadeOut(lane.buf.data() + (from - lane.bufStart), lane.end - from);
}

void MicPlayout::extend(Lane& lane, int64_t to) const {
    if (to <= lane.end) return;
    if (to - lane.end <= kMaxExtend) {
        lane.buf.resize(lane.buf.size() + static_cast<size_t>(to - lane.end), 0.0f);
    } else {
        lane.buf.clear();
        lane.bufStart = to;
    }
    lane.end = to;
}

}  // namespace mirola
