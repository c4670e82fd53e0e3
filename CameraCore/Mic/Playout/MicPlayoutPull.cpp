// The playout's pull: the due samples of every lane, read at positions that
// follow each phone's clock, steered toward the target delay.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "CameraCore/Mic/Playout/PlayoutMath.h"

namespace mirola {

using playout::floorInt;
using playout::kRate;
using playout::naturalEnd;
using playout::roundAway;

namespace {

// Keep this much played audio behind the reader; compact in larger chunks.
constexpr int64_t kKeepBehind = 4800;
constexpr int64_t kCompactChunk = 48000;
// Withheld samples at which a short pull counts as a lend (more than 20 ms).
constexpr int64_t kLendCounted = 961;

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

using Float4 = float __attribute__((vector_size(16)));
using Double2 = double __attribute__((vector_size(16)));

// Six-point Lagrange interpolation at fraction x between v2 and v3, in float:
// the same formula serves one sample and four at once.
template <class T>
[[gnu::always_inline]] inline T lagrange(T x, T v0, T v1, T v2, T v3, T v4, T v5) {
    const T xp2 = x + 2.0f, xp1 = x + 1.0f, xm1 = x - 1.0f, xm2 = x - 2.0f, xm3 = x - 3.0f;
    const T p01 = xp2 * xp1, p23 = x * xm1, p45 = xm2 * xm3;
    const T w0 = -(xp1 * p23 * p45) * (1.0f / 120.0f);
    const T w1 = (xp2 * p23 * p45) * (1.0f / 24.0f);
    const T w2 = -(p01 * xm1 * p45) * (1.0f / 12.0f);
    const T w3 = (p01 * x * p45) * (1.0f / 12.0f);
    const T w4 = -(p01 * p23 * xm3) * (1.0f / 24.0f);
    const T w5 = (p01 * p23 * xm2) * (1.0f / 120.0f);
    return w0 * v0 + w1 * v1 + w2 * v2 + w3 * v3 + w4 * v4 + w5 * v5;
}

float interpolateOne(const MicPlayout::Lane& lane, int64_t f, float x) {
    float v[6];
    for (int i = 0; i < 6; ++i) v[i] = valueAt(lane, f - 2 + i);
    return lagrange(x, v[0], v[1], v[2], v[3], v[4], v[5]);
}

// The lane's samples at buffer index idx[j] + frac[j]. Where four positions
// follow one another (a step of one sample each, the common case) the six
// taps of all four are plain loads, so they are interpolated together.
void readSamples(const MicPlayout::Lane& lane, const int64_t* idx, const float* frac, int64_t n, float* dst) {
    const float* s = lane.buf.data();
    const int64_t size = lane.end - lane.bufStart;
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const int64_t i0 = idx[j];
        if (idx[j + 1] == i0 + 1 && idx[j + 2] == i0 + 2 && idx[j + 3] == i0 + 3 && i0 >= 2 && i0 + 6 < size) {
            Float4 x, v[6];
            std::memcpy(&x, frac + j, sizeof x);
            for (int t = 0; t < 6; ++t) std::memcpy(&v[t], s + i0 - 2 + t, sizeof(Float4));
            const Float4 out = lagrange(x, v[0], v[1], v[2], v[3], v[4], v[5]);
            std::memcpy(dst + j, &out, sizeof out);
        } else {
            for (int64_t m = j; m < j + 4; ++m) dst[m] = interpolateOne(lane, lane.bufStart + idx[m], frac[m]);
        }
    }
    for (; j < n; ++j) dst[j] = interpolateOne(lane, lane.bufStart + idx[j], frac[j]);
}

double interpolateAt(const MicPlayout::Lane& lane, double p) {
    const int64_t f = floorInt(p);
    return interpolate(lane, f, p - static_cast<double>(f));
}

}  // namespace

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
        runTimeline_.resize(static_cast<size_t>(run));
        runRates_.resize(static_cast<size_t>(run));
        {
            // Locals: the stores below could otherwise alias the members.
            double timeline = timeline_, resampled = resampled_;
            const double fallAbove = target + tuning_.headroom;
            double* timelineAt = runTimeline_.data();
            double* rates = runRates_.data();
            for (int64_t j = 0; j < run; ++j) {
                const double d = static_cast<double>(written_ + k + j) - timeline;
                double rate = 1.0;
                if (d < target)
                    rate = growRate;
                else if (d > fallAbove)
                    rate = fallRate;
                timelineAt[j] = timeline;
                rates[j] = rate;
                resampled += 1.0 - rate;
                timeline += rate;
            }
            timeline_ = timeline;
            resampled_ = resampled;
            // Seconds of each sample's timeline position, two at a time.
            int64_t j = 0;
            for (; j + 2 <= run; j += 2) {
                Double2 v;
                std::memcpy(&v, timelineAt + j, sizeof v);
                v /= kRate;
                std::memcpy(timelineAt + j, &v, sizeof v);
            }
            for (; j < run; ++j) timelineAt[j] /= kRate;
        }
        // Each lane is read in passes: its positions first, a serial chain
        // (two lanes at a time so that the chains overlap), then the samples
        // at those positions four at a time, then the rare crossfade and fade.
        struct Reader {
            Lane* lane;
            float* dst;
            int64_t* idx;
            float* frac;
            double* natural;
            double pos;
            bool settling;
            int64_t nearCount;
            // The lane's fields the loop reads, copied: its stores could
            // otherwise alias them.
            int64_t bufStart, nearFrom;
            double b;
        };
        placeIdx_.resize(static_cast<size_t>(2 * run));
        placeFrac_.resize(static_cast<size_t>(2 * run));
        placeNatural_.resize(static_cast<size_t>(2 * run));
        const double* timeAt = runTimeline_.data();
        auto makeReader = [&](size_t i, size_t slot) {
            Lane& l = lanes_[i];
            const size_t at = slot * static_cast<size_t>(run);
            Reader r{&l,       outs_[i]->data() + k, placeIdx_.data() + at, placeFrac_.data() + at, placeNatural_.data() + at,
                     *l.pos,   settling_[i] != 0,    0,  l.bufStart, l.end - 1 - F, l.b};
            // The lane's natural position less its offset at every sample, off
            // the serial chain and two at a time.
            const Double2 a = {l.a, l.a}, b = {l.b, l.b}, t0 = {l.t0, l.t0}, offset = {offsets_[i], offsets_[i]};
            int64_t j = 0;
            for (; j + 2 <= run; j += 2) {
                Double2 t;
                std::memcpy(&t, timeAt + j, sizeof t);
                const Double2 n = (t - (a + b * (t - t0))) * kRate - offset;
                std::memcpy(r.natural + j, &n, sizeof n);
            }
            for (; j < run; ++j) r.natural[j] = naturalEnd(l, timeAt[j]) - offsets_[i];
            return r;
        };
        const double settleBeyond = tuning_.settleBeyond;
        const double* rates = runRates_.data();
        auto place = [&](Reader& r, int64_t j) __attribute__((always_inline)) {
            const double p = r.pos;
            const int64_t f = floorInt(p);
            r.idx[j] = f - r.bufStart;
            r.frac[j] = static_cast<float>(p - static_cast<double>(f));
            r.nearCount += f >= r.nearFrom;
            const double d = rates[j] * (1.0 - r.b);
            const double e = r.natural[j] - p;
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
        const float envStep = static_cast<float>(1.0 / F1);
        const float envFloor = static_cast<float>(0.5 / F1);
        const float envCeil = static_cast<float>(1.0 - 0.5 / F1);
        const bool holding = holding_;
        auto render = [&](const Reader& r) {
            Lane& l = *r.lane;
            l.pos = r.pos;
            if (r.nearCount < run && !l.synced && !l.absent) {
                l.synced = true;
                l.unsyncedSince.reset();
                l.pending.clear();
            }
            readSamples(l, r.idx, r.frac, run, r.dst);
            for (int64_t j = 0; j < run && l.xLeft >= 1; ++j) {
                const double old = interpolateAt(l, l.xFrom);
                const double w = static_cast<double>(F - l.xLeft + 1) / static_cast<double>(F + 1);
                r.dst[j] = static_cast<float>(r.dst[j] * w + old * (1.0 - w));
                l.xFrom += runRates_[static_cast<size_t>(j)] * (1.0 - l.b);
                l.xLeft -= 1;
            }
            if (!holding && r.nearCount == 0 && l.env == 1.0f) return;
            const int64_t endIdx = l.end - l.bufStart;
            float env = l.env;
            for (int64_t j = 0; j < run; ++j) {
                if (holding || r.idx[j] + 1 + F >= endIdx) {
                    env -= envStep;
                    if (env < envFloor) env = 0.0f;
                } else if (env != 1.0f) {
                    env += envStep;
                    if (env > envCeil) env = 1.0f;
                }
                if (env != 1.0f) r.dst[j] *= env;
            }
            l.env = env;
        };
        size_t i = 0;
        for (; i + 1 < laneCount; i += 2) {
            Reader a = makeReader(i, 0), b = makeReader(i + 1, 1);
            for (int64_t j = 0; j < run; ++j) {
                place(a, j);
                place(b, j);
            }
            render(a);
            render(b);
        }
        if (i < laneCount) {
            Reader a = makeReader(i, 0);
            for (int64_t j = 0; j < run; ++j) place(a, j);
            render(a);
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
