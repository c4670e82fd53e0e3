#include "CameraCore/Mic/Playout/MicPlayout.h"

#include <algorithm>
#include <cmath>

namespace mirola {

namespace {

constexpr double kRate = MicPlayout::sampleRate;
constexpr float kSampleScale = 1.0f / 32768.0f;
// Placement beyond this much silence empties the lane instead of filling it.
constexpr int64_t kMaxExtend = 96000;
// Keep this much played audio behind the reader; compact in larger chunks.
constexpr int64_t kKeepBehind = 4800;
constexpr int64_t kCompactChunk = 48000;
// Withheld samples at which a short pull counts as a lend (more than 20 ms).
constexpr int64_t kLendCounted = 961;

int64_t roundAway(double v) { return std::llround(v); }

// floor() without a libm call on the per-sample path; positions stay far
// inside the int64 range.
int64_t floorInt(double v) {
    const int64_t i = static_cast<int64_t>(v);
    return static_cast<double>(i) > v ? i - 1 : i;
}

// Linear fade-in over the first m samples of [first, first + m).
void fadeIn(float* first, int64_t m) {
    for (int64_t k = 1; k <= m; ++k) first[k - 1] *= static_cast<float>(static_cast<double>(k) / static_cast<double>(m + 1));
}

// Linear fade-out: gains m/(m+1) down to 1/(m+1).
void fadeOut(float* first, int64_t m) {
    for (int64_t i = 0; i < m; ++i) first[i] *= static_cast<float>(static_cast<double>(m - i) / static_cast<double>(m + 1));
}

inline float valueAt(const MicPlayout::Lane& lane, int64_t j) {
    return (j >= lane.bufStart && j < lane.end) ? lane.buf[static_cast<size_t>(j - lane.bufStart)] : 0.0f;
}

// Six-point Lagrange interpolation of the lane at position f + x.
[[gnu::always_inline]] inline double interpolate(const MicPlayout::Lane& lane, int64_t f, double x) {
    if (x == 0.0) return valueAt(lane, f);
    double v[6];
    if (f - 2 >= lane.bufStart && f + 3 < lane.end) {
        const float* s = lane.buf.data() + (f - 2 - lane.bufStart);
        for (int i = 0; i < 6; ++i) v[i] = s[i];
    } else {
        for (int i = 0; i < 6; ++i) v[i] = valueAt(lane, f - 2 + i);
    }
    const double xp2 = x + 2, xp1 = x + 1, xm1 = x - 1, xm2 = x - 2, xm3 = x - 3;
    // Shared products of the six Lagrange weights.
    const double p01 = xp2 * xp1, p23 = x * xm1, p45 = xm2 * xm3;
    const double w0 = -(xp1 * p23 * p45) * (1.0 / 120.0);
    const double w1 = (xp2 * p23 * p45) * (1.0 / 24.0);
    const double w2 = -(p01 * xm1 * p45) * (1.0 / 12.0);
    const double w3 = (p01 * x * p45) * (1.0 / 12.0);
    const double w4 = -(p01 * p23 * xm3) * (1.0 / 24.0);
    const double w5 = (p01 * p23 * xm2) * (1.0 / 120.0);
    return w0 * v[0] + w1 * v[1] + w2 * v[2] + w3 * v[3] + w4 * v[4] + w5 * v[5];
}

double interpolateAt(const MicPlayout::Lane& lane, double p) {
    const int64_t f = floorInt(p);
    return interpolate(lane, f, p - static_cast<double>(f));
}

// Lane index at which a packet arriving on the drift line at time t ends.
double naturalEnd(const MicPlayout::Lane& lane, double t) { return (t - (lane.a + lane.b * (t - lane.t0))) * kRate; }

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
    if (!appendSamples(lane, samples, lane.fadeInNext)) return std::nullopt;
    lane.fadeInNext = false;
    const bool spaced = t - prev >= static_cast<double>(n) * 0.5 / kRate;

    if (lane.synced || !lane.pos) {
        const int64_t peak = lane.peak;
        const double peakAt = lane.peakAt;
        const int64_t late = noteArrival(lane, t, lane.end);
        const int64_t threshold = std::max<int64_t>(tuning_.stepAbove, lane.hist.quantile(0.9) + 480);
        if (late <= threshold) {
            lane.run.clear();
            return std::nullopt;
        }
        if (lane.run.empty() || !spaced) {
            lane.run.clear();
            lane.runPeak = peak;
            lane.runPeakAt = peakAt;
        }
        lane.run.push_back(RunEntry{t, late, from});
        if (static_cast<int>(lane.run.size()) < tuning_.stepPackets || t - lane.run.front().t < tuning_.stepSpan) return std::nullopt;
        int64_t step = lane.run.front().late;
        for (const RunEntry& r : lane.run) step = std::min(step, r.late);
        for (const RunEntry& r : lane.run) lane.hist.move(r.late, r.late - step, r.t);
        lane.peak = lane.runPeak;
        lane.peakAt = lane.runPeakAt;
        for (const RunEntry& r : lane.run) {
            const int64_t d = r.late - step;
            if (d >= lane.peak || tuning_.peakHold < r.t - lane.peakAt) {
                lane.peak = d;
                lane.peakAt = r.t;
            }
        }
        lane.need = std::max<int64_t>(lane.peak, lane.hist.quantile(tuning_.quantile));
        const double firstT = lane.run.front().t;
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
        lane.pending.clear();
        lane.unsyncedSince.reset();
        return std::nullopt;
    }
    lane.pending.push_back(Arrival{t, lane.end});
    if (!lane.unsyncedSince) {
        lane.unsyncedSince = t;
        lane.unsyncedFrom = from;
        lane.notePending = (t - prev < tuning_.absentAfter);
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
    appendSamples(lane, samples, true);
    lane.fadeInNext = false;
    lane.unsyncedSince.reset();
    lane.pending.clear();
    lane.run.clear();
    stats_.replacements += 1;
    if (lane.minima.size() >= lane.fitFrom) lane.fitFrom = 30;
    lane.a = lane.a + (t - lane.t0) * lane.b;
    lane.t0 = t;
    lane.minima.clear();
    noteArrival(lane, t, lane.end);
}

int64_t MicPlayout::noteArrival(Lane& lane, double t, int64_t end) {
    const int64_t slot = floorInt(t * 0.5);
    const double o = t - static_cast<double>(end) / kRate;
    if (!lane.minima.empty() && lane.minima.back().bucket == slot) {
        if (o < lane.minima.back().o) lane.minima.back() = Minimum{slot, t, o};
    } else {
        fitDrift(lane);
        lane.minima.push_back(Minimum{slot, t, o});
        if (lane.minima.size() > 31) lane.minima.erase(lane.minima.begin(), lane.minima.end() - 31);
    }
    double pred = lane.a + lane.b * (t - lane.t0);
    if (o < pred) {
        lane.a = o - lane.b * (t - lane.t0);
        pred = o;
    }
    const int64_t late = std::max<int64_t>(0, roundAway((o - pred) * kRate));
    lane.hist.add(late, t, tuning_.needWindow);
    if (late >= lane.peak || tuning_.peakHold < t - lane.peakAt) {
        lane.peak = late;
        lane.peakAt = t;
    }
    lane.need = std::max<int64_t>(lane.peak, lane.hist.quantile(tuning_.quantile));
    return late;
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

// ---- Pull ----

int MicPlayout::pull(double at, LaneBlocks& out) {
    for (auto it = out.begin(); it != out.end();) {
        if (findLane(it->first))
            ++it;
        else
            it = out.erase(it);
    }
    auto nothingDue = [&] {
        for (auto& entry : out) entry.second.clear();
        return 0;
    };
    if (!start_) return nothingDue();
    const double now = at - *start_;
    const int64_t due = roundAway(now * kRate) - written_;
    if (due < 1) return nothingDue();

    const int F = tuning_.fadeSamples;
    const double F1 = std::max(1, F);
    const size_t laneCount = lanes_.size();

    for (Lane& l : lanes_) {
        l.absent = now - l.lastArrival > tuning_.absentAfter;
        if (l.absent && l.synced) {
            l.synced = false;
            l.unsyncedSince.reset();
            l.pending.clear();
            l.run.clear();
        }
    }
    int maxPacket = 1;
    bool anyHeard = false;
    int minTrim = 0;
    for (const Lane& l : lanes_) {
        maxPacket = std::max(maxPacket, l.packet);
        if (l.heard) {
            minTrim = anyHeard ? std::min(minTrim, l.trim) : l.trim;
            anyHeard = true;
        }
    }
    const double target = targetSamples();
    // Per lane: behind the natural position by a packet and the trim above the smallest heard trim.
    offsets_.assign(laneCount, 0.0);
    settling_.assign(laneCount, 0);
    blocked_.assign(laneCount, 0);
    outs_.assign(laneCount, nullptr);
    for (size_t i = 0; i < laneCount; ++i) {
        const Lane& l = lanes_[i];
        offsets_[i] = maxPacket + std::max(0, l.trim - minTrim);
        settling_[i] = now - l.t0 < tuning_.settleFor;
    }

    auto jumpAll = [&](double by) {
        for (Lane& l : lanes_) {
            if (!l.pos) continue;
            l.xFrom = *l.pos;
            l.xLeft = F;
            *l.pos += by * (1.0 - l.b);
        }
    };

    const int64_t count = std::min<int64_t>(due, tuning_.catchUpCap);
    if (due > tuning_.catchUpCap) {
        const int64_t skip = due - tuning_.catchUpCap;
        stats_.droppedOwed += skip;
        written_ += skip;
        timeline_ += static_cast<double>(skip);
        jumpAll(static_cast<double>(skip));
    }
    {
        const double T = timeline_ / kRate;
        for (size_t i = 0; i < laneCount; ++i) {
            Lane& l = lanes_[i];
            if (l.pos) continue;
            const double p = naturalEnd(l, T) - offsets_[i];
            l.pos = std::round(p * 1e6) / 1e6;
        }
    }
    for (size_t i = 0; i < laneCount; ++i) {
        std::vector<float>& v = out[lanes_[i].id];
        v.resize(static_cast<size_t>(count));  // cut to what was produced at the end
        outs_[i] = &v;
    }

    auto isActive = [](const Lane& l) { return l.heard && l.synced && !l.absent; };
    const double slowLimit = tuning_.trimPerSecond / kRate;
    const double fastLimit = tuning_.settlePerSecond / kRate;
    const double growRate = 1.0 - tuning_.growPerSecond / kRate;
    const double fallRate = 1.0 + tuning_.fallPerSecond / kRate;
    const double slack = tuning_.slack;
    const double maxRate = std::max({1.0, growRate, fallRate});
    const double maxCorrection = std::max(fastLimit, slowLimit);

    int64_t k = 0;
    while (k < count) {
        const int64_t remaining = count - k;
        const double delay = static_cast<double>(written_ + k) - timeline_;
        const double growth = delay - episodeDelay_;

        if (delay > static_cast<double>(tuning_.maxDelay) + tuning_.cutBeyond) {
            const double c = delay - tuning_.maxDelay;
            jumpAll(c);
            timeline_ += c;
            stats_.cuts += 1;
            stats_.cutSamples += roundAway(c);
            continue;
        }

        bool anyBlocked = false;
        for (size_t i = 0; i < laneCount; ++i) {
            const Lane& l = lanes_[i];
            blocked_[i] = isActive(l) && l.pos && floorInt(*l.pos) + 1 + F >= l.end;
            anyBlocked = anyBlocked || blocked_[i];
        }

        if (anyBlocked && !holding_ && slack >= static_cast<double>(remaining)) {
            if (!lending_) {
                if (remaining >= kLendCounted) {
                    stats_.lends += 1;
                    lending_ = true;
                }
            }
            break;
        }

        enum class Next { play, startHold, continueHold, holdEndCheck };
        Next next;
        if (anyBlocked) {
            for (size_t i = 0; i < laneCount; ++i) {
                Lane& l = lanes_[i];
                if (!blocked_[i] || !isActive(l)) continue;
                bool otherPlays = false;
                for (size_t j = 0; j < laneCount && !otherPlays; ++j)
                    if (j != i && isActive(lanes_[j]) && (!lanes_[j].pos || !blocked_[j])) otherPlays = true;
                if (!otherPlays) continue;
                l.synced = false;
                l.unsyncedSince.reset();
                l.pending.clear();
                l.run.clear();
                l.drops += 1;
                stats_.drops += 1;
            }
            bool stillBlocked = false;
            for (size_t i = 0; i < laneCount; ++i) stillBlocked = stillBlocked || (blocked_[i] && isActive(lanes_[i]));
            if (stillBlocked)
                next = holding_ ? Next::continueHold : Next::startHold;
            else
                next = holding_ ? Next::holdEndCheck : Next::play;
        } else {
            next = holding_ ? Next::holdEndCheck : Next::play;
        }

        if (next == Next::holdEndCheck) {
            bool ends = false;
            bool anyActive = false;
            for (const Lane& l : lanes_) {
                if (!isActive(l)) continue;
                anyActive = true;
                if (std::find(blockers_.begin(), blockers_.end(), l.id) == blockers_.end()) ends = true;
            }
            if (!ends) {
                ends = true;
                for (const Lane& l : lanes_) {
                    if (!isActive(l) || !l.pos) continue;
                    if (static_cast<double>(l.end) - *l.pos < static_cast<double>(remaining + F + 1 + l.packet)) ends = false;
                }
            }
            if (ends) {
                holding_ = false;
                if (!anyActive && growth > 0) {
                    jumpAll(growth);
                    timeline_ += growth;
                    stats_.cuts += 1;
                    stats_.cutSamples += roundAway(growth);
                }
                continue;
            }
            next = Next::continueHold;
        }

        bool fadeOutSample = false;
        if (next == Next::startHold) {
            blockers_.clear();
            for (size_t i = 0; i < laneCount; ++i) {
                Lane& l = lanes_[i];
                if (!blocked_[i] || !isActive(l)) continue;
                blockers_.push_back(l.id);
                l.pauses += 1;
            }
            stats_.pauses += 1;
            episodeDelay_ = delay;
            holding_ = true;
            if (F > 0) {
                fadeLeft_ = F - 1;
                fadeOutSample = true;
                next = Next::play;
            } else {
                next = Next::continueHold;
            }
        }
        if (next == Next::continueHold) {
            if (fadeLeft_ > 0) {
                fadeLeft_ -= 1;
                fadeOutSample = true;
            } else if (slack >= static_cast<double>(remaining)) {
                break;
            } else {
                for (size_t i = 0; i < laneCount; ++i) (*outs_[i])[static_cast<size_t>(k)] = 0.0f;
                ++k;
                stats_.pauseSamples += 1;
                continue;
            }
        }

        // Play. Outside a fade-out, a run of samples is played at once: no
        // lane can come near its end within it, so no rule can apply before
        // its last sample; the lanes are then read one after the other.
        if (!fadeOutSample) {
            lending_ = false;
            holding_ = false;
        }
        int64_t run = 1;
        if (!fadeOutSample) {
            run = remaining;
            for (const Lane& l : lanes_) {
                const double limitEnd = static_cast<double>(l.end - 1 - F);
                const double advance = maxRate * (1.0 - l.b) + maxCorrection + 1e-9;
                if (*l.pos >= limitEnd || advance <= 0) continue;
                run = std::min<int64_t>(run, std::max<int64_t>(1, static_cast<int64_t>(std::ceil((limitEnd - *l.pos) / advance)) - 1));
            }
        }
        runTimes_.resize(static_cast<size_t>(run));
        runRates_.resize(static_cast<size_t>(run));
        for (int64_t j = 0; j < run; ++j) {
            const double d = static_cast<double>(written_ + k + j) - timeline_;
            double rate = 1.0;
            if (d < target)
                rate = growRate;
            else if (d > target + tuning_.headroom)
                rate = fallRate;
            runTimes_[static_cast<size_t>(j)] = timeline_ / kRate;
            runRates_[static_cast<size_t>(j)] = rate;
            resampled_ += 1.0 - rate;
            timeline_ += rate;
        }
        // Lanes are read two at a time so that their positions' serial
        // update chains overlap; each reader keeps its state in registers.
        struct Reader {
            Lane* lane;
            float* dst;
            double pos;
            float env;
            double offset;
            bool settling;
        };
        auto makeReader = [&](size_t i) { return Reader{&lanes_[i], outs_[i]->data() + k, *lanes_[i].pos, lanes_[i].env, offsets_[i], settling_[i] != 0}; };
        auto finishReader = [](const Reader& r) {
            r.lane->pos = r.pos;
            r.lane->env = r.env;
        };
        const float envStep = static_cast<float>(1.0 / F1);
        const float envFloor = static_cast<float>(0.5 / F1);
        const float envCeil = static_cast<float>(1.0 - 0.5 / F1);
        const double settleBeyond = tuning_.settleBeyond;
        const bool holding = holding_;
        auto readOne = [&](Reader& r, int64_t j) __attribute__((always_inline)) {
            Lane& l = *r.lane;
            const double rate = runRates_[static_cast<size_t>(j)];
            const double p = r.pos;
            const int64_t f = floorInt(p);
            const bool nearEnd = f + 1 + F >= l.end;
            if (!nearEnd && !l.synced && !l.absent) [[unlikely]] {
                l.synced = true;
                l.unsyncedSince.reset();
                l.pending.clear();
            }
            double value = interpolate(l, f, p - static_cast<double>(f));
            const double d = rate * (1.0 - l.b);
            if (l.xLeft >= 1) [[unlikely]] {
                const double old = interpolateAt(l, l.xFrom);
                const double w = static_cast<double>(F - l.xLeft + 1) / static_cast<double>(F + 1);
                value = value * w + old * (1.0 - w);
                l.xFrom += d;
                l.xLeft -= 1;
            }
            if (holding || nearEnd) {
                r.env -= envStep;
                if (r.env < envFloor) r.env = 0.0f;
            } else if (r.env != 1.0f) {
                r.env += envStep;
                if (r.env > envCeil) r.env = 1.0f;
            }
            r.dst[j] = r.env == 1.0f ? static_cast<float>(value) : static_cast<float>(value * r.env);

            const double e = naturalEnd(l, runTimes_[static_cast<size_t>(j)]) - r.offset - p;
            // Branches rather than min/max: a saturated or idle correction
            // then keeps the position's serial chain short.
            double correction = 0;
            const double size = std::fabs(e);
            if (size > 0.01) {
                const double limit = (size > settleBeyond || r.settling) ? fastLimit : slowLimit;
                const double wanted = e * 0.001;
                if (wanted > limit)
                    correction = limit;
                else if (wanted < -limit)
                    correction = -limit;
                else
                    correction = wanted;
            }
            r.pos = p + d + correction;
        };
        size_t i = 0;
        for (; i + 1 < laneCount; i += 2) {
            Reader a = makeReader(i), b = makeReader(i + 1);
            for (int64_t j = 0; j < run; ++j) {
                readOne(a, j);
                readOne(b, j);
            }
            finishReader(a);
            finishReader(b);
        }
        if (i < laneCount) {
            Reader a = makeReader(i);
            for (int64_t j = 0; j < run; ++j) readOne(a, j);
            finishReader(a);
        }
        k += run;
    }

    for (size_t i = 0; i < laneCount; ++i) outs_[i]->resize(static_cast<size_t>(k));
    written_ += k;
    stats_.resampledSamples = roundAway(resampled_);
    const double T = timeline_ / kRate;
    for (Lane& l : lanes_)
        if (l.pos) l.inForce = naturalEnd(l, T) - maxPacket - *l.pos;
    for (Lane& l : lanes_) compact(l);
    return static_cast<int>(k);
}

void MicPlayout::compact(Lane& lane) const {
    if (!lane.pos) return;
    const double reader = lane.xLeft >= 1 ? std::min(*lane.pos, lane.xFrom) : *lane.pos;
    int64_t c = floorInt(reader) - kKeepBehind;
    if (lane.unsyncedSince || !lane.pending.empty()) c = std::min(c, lane.unsyncedFrom);
    const int64_t e = std::min(lane.end, c);
    if (c - lane.bufStart > kCompactChunk && e > lane.bufStart) {
        lane.buf.erase(lane.buf.begin(), lane.buf.begin() + (e - lane.bufStart));
        lane.bufStart = e;
    }
}

}  // namespace mirola
