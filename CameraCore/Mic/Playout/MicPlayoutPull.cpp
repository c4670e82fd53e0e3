// The playout's pull: the due samples of every lane, read at positions that
// follow each phone's clock, steered toward the target delay.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "CameraCore/Mic/Playout/PlayoutMath.h"

namespace mirola {

using playout::floorInt;
using playout::kRate;
using playout::naturalEnd;
using playout::roundAway;

namespace {

// Keep this much played audio behind the reader (more where the delay may
// grow further at once: compact); compact in larger chunks.
constexpr int64_t kKeepBehind = 4800;
constexpr int64_t kCompactChunk = 48000;
// Withheld samples at which a short pull counts as a lend (more than 20 ms).
constexpr int64_t kLendCounted = 961;
// A backlog that came at once lands within a few ticks; for this long after
// a lane was brought back, what more of it lands brings it back again.
constexpr double kStragglersFor = 1.0;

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
// the same formula serves one sample and blocks of them (by reference: a
// wide block passed by value would change the calling convention).
template <class T>
[[gnu::always_inline]] inline void lagrange(const T& x, const T (&v)[6], T& out) {
    const T xp2 = x + 2.0f, xp1 = x + 1.0f, xm1 = x - 1.0f, xm2 = x - 2.0f, xm3 = x - 3.0f;
    const T p01 = xp2 * xp1, p23 = x * xm1, p45 = xm2 * xm3;
    const T w0 = -(xp1 * p23 * p45) * (1.0f / 120.0f);
    const T w1 = (xp2 * p23 * p45) * (1.0f / 24.0f);
    const T w2 = -(p01 * xm1 * p45) * (1.0f / 12.0f);
    const T w3 = (p01 * x * p45) * (1.0f / 12.0f);
    const T w4 = -(p01 * p23 * xm3) * (1.0f / 24.0f);
    const T w5 = (p01 * p23 * xm2) * (1.0f / 120.0f);
    out = w0 * v[0] + w1 * v[1] + w2 * v[2] + w3 * v[3] + w4 * v[4] + w5 * v[5];
}

float interpolateOne(const MicPlayout::Lane& lane, int64_t f, float x) {
    float v[6];
    for (int i = 0; i < 6; ++i) v[i] = valueAt(lane, f - 2 + i);
    float out;
    lagrange(x, v, out);
    return out;
}

// The lane's sample at one position.
float readOne(const MicPlayout::Lane& lane, double p) {
    const int64_t f = floorInt(p);
    return interpolateOne(lane, f, static_cast<float>(p - static_cast<double>(f)));
}

using Double4 = double __attribute__((vector_size(32)));
using Int4 = int32_t __attribute__((vector_size(16)));

// Blocks of W samples: their buffer indices and values.
template <int W>
struct Block;
template <>
struct Block<4> {
    using I = Int4;
    using F = Float4;
};
template <>
struct Block<8> {
    using I = int32_t __attribute__((vector_size(32)));
    using F = float __attribute__((vector_size(32)));
};

// The lane's samples at positions pos[0..n). Where W positions follow one
// another (a step of one sample each, the common case) the six taps of all
// of them are plain loads, so they are interpolated together. Buffer index
// and fraction come from the position less the buffer's start, which is
// exact for positions at or after it, so they match floorInt's.
template <int W>
[[gnu::always_inline]] inline void readSamplesIn(const MicPlayout::Lane& lane, const double* pos, int64_t n, float* dst) {
    using I = typename Block<W>::I;
    using F = typename Block<W>::F;
    const float* s = lane.buf.data();
    const int64_t size = lane.end - lane.bufStart;
    const bool exact = lane.bufStart >= 0 && size < (int64_t{1} << 30);
    const Double4 start = Double4{} + static_cast<double>(lane.bufStart), zero = Double4{}, top = Double4{} + 0x1p30;
    I step;
    for (int m = 0; m < W; ++m) step[m] = m;
    int64_t j = 0;
    for (; exact && j + W <= n; j += W) {
        // Four positions at a time, less the buffer's start and held inside
        // [0, 2^30] so that they convert without overflow (a held one fails
        // the checks below).
        Double4 rel[W / 4];
        Int4 part[W / 4];
        for (int h = 0; h < W / 4; ++h) {
            Double4 p;
            std::memcpy(&p, pos + j + 4 * h, sizeof p);
            rel[h] = p - start;
            const Double4 held = rel[h] > zero ? (rel[h] < top ? rel[h] : top) : zero;
            part[h] = __builtin_convertvector(held, Int4);
        }
        I i;
        if constexpr (W == 4)
            i = part[0];
        else
            i = __builtin_shufflevector(part[0], part[1], 0, 1, 2, 3, 4, 5, 6, 7);
        // Taken together when the indices follow one another from 2 on and
        // all six taps of the last one lie in the buffer.
        const int32_t i0 = i[0];
        const I apart = i - (i0 + step);
        uint64_t words[sizeof(I) / 8], any = 0;
        std::memcpy(words, &apart, sizeof words);
        for (uint64_t w : words) any |= w;
        if (any == 0 && i0 >= 2 && i0 + W + 3 <= size) {
            Float4 fraction[W / 4];
            for (int h = 0; h < W / 4; ++h)
                fraction[h] = __builtin_convertvector(rel[h] - __builtin_convertvector(part[h], Double4), Float4);
            F x;
            if constexpr (W == 4)
                x = fraction[0];
            else
                x = __builtin_shufflevector(fraction[0], fraction[1], 0, 1, 2, 3, 4, 5, 6, 7);
            // Six named loads: copied in a loop GCC builds the taps on the
            // stack in halves and reads them back whole, which stalls.
            const float* tap = s + i0 - 2;
            F v[6];
            std::memcpy(&v[0], tap, sizeof(F));
            std::memcpy(&v[1], tap + 1, sizeof(F));
            std::memcpy(&v[2], tap + 2, sizeof(F));
            std::memcpy(&v[3], tap + 3, sizeof(F));
            std::memcpy(&v[4], tap + 4, sizeof(F));
            std::memcpy(&v[5], tap + 5, sizeof(F));
            F out;
            lagrange(x, v, out);
            std::memcpy(dst + j, &out, sizeof out);
            continue;
        }
        for (int64_t m = j; m < j + W; ++m) dst[m] = readOne(lane, pos[m]);
    }
    for (; j < n; ++j) dst[j] = readOne(lane, pos[j]);
}

void readSamplesNarrow(const MicPlayout::Lane& lane, const double* pos, int64_t n, float* dst) { readSamplesIn<4>(lane, pos, n, dst); }

#if defined(__x86_64__)
// Eight at a time with fused multiply-adds where the processor has them; the
// samples then differ from the four-wide ones within float rounding.
[[gnu::target("avx2,fma")]] void readSamplesWide(const MicPlayout::Lane& lane, const double* pos, int64_t n, float* dst) {
    readSamplesIn<8>(lane, pos, n, dst);
}
#endif

}  // namespace

namespace playout {

float readSample(const MicPlayout::Lane& lane, double pos) { return readOne(lane, pos); }

void readSamples(const MicPlayout::Lane& lane, const double* pos, int64_t n, float* dst) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (wide) return readSamplesWide(lane, pos, n, dst);
#endif
    readSamplesNarrow(lane, pos, n, dst);
}

}  // namespace playout

namespace {

// Loops over a run's samples in double, built with AVX2 too where the
// processor has it: without FMA, so that every result stays the same to the
// bit (a fused multiply-add would round differently).
#if defined(__x86_64__)
#define MIROLA_DOUBLE_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define MIROLA_DOUBLE_LOOP
#endif

// Seconds of each sample's timeline position.
MIROLA_DOUBLE_LOOP void toSeconds(double* t, int64_t run) {
    for (int64_t j = 0; j < run; ++j) t[j] /= kRate;
}

// The lane's natural position less its offset at every sample of the run.
MIROLA_DOUBLE_LOOP void naturalPositions(const MicPlayout::Lane& l, double offset, const double* timeAt, int64_t run,
                                         double* natural) {
    const double a = l.a, b = l.b, t0 = l.t0;
    for (int64_t j = 0; j < run; ++j) natural[j] = (timeAt[j] - (a + b * (timeAt[j] - t0))) * kRate - offset;
}

using Chain = MicPlayout::Chain;

struct Steer {
    double slowLimit, fastLimit, settleBeyond;
};

[[gnu::noinline]] void chainOne(Chain& c, int64_t run, const Steer& k) {
    double p = c.start;
    int64_t near = 0;
    for (int64_t j = 0; j < run; ++j) {
        c.pos[j] = p;
        near += p >= c.nearFrom;
        const double e = c.natural[j] - p;
        const double size = std::fabs(e);
        // Mostly the position is close enough and nothing steers: the chain
        // is then one addition per sample, the check running beside it.
        const double next = p + c.step;
        if (!(size > 0.01)) {
            p = next;
            continue;
        }
        const double limit = (size > k.settleBeyond || c.settling) ? k.fastLimit : k.slowLimit;
        const double wanted = e * 0.001;
        double correction = wanted;
        if (wanted > limit)
            correction = limit;
        else if (wanted < -limit)
            correction = -limit;
        p = next + correction;
    }
    c.start = p;
    c.nearCount = near;
}

using Mask2 = int64_t __attribute__((vector_size(16)));

inline Double2 pick(Mask2 m, Double2 a, Double2 b) {
    return reinterpret_cast<Double2>((reinterpret_cast<Mask2>(a) & m) | (reinterpret_cast<Mask2>(b) & ~m));
}

// The same for lanes in pairs, P pairs at once: the steps are those of
// chainOne without its branches on a lane (min/max give the same
// correction), so the positions are the same to the bit, and the chains of
// all pairs overlap.
template <int P>
[[gnu::noinline]] void chainPairs(Chain* c, int64_t run, const Steer& k) {
    Double2 p[P], step[P], beyond[P], nearFrom[P];
    Mask2 near[P];
    for (int q = 0; q < P; ++q) {
        const Chain& a = c[2 * q];
        const Chain& b = c[2 * q + 1];
        p[q] = Double2{a.start, b.start};
        step[q] = Double2{a.step, b.step};
        // A settling lane takes the fast limit at any size.
        constexpr double always = -std::numeric_limits<double>::infinity();
        beyond[q] = Double2{a.settling ? always : k.settleBeyond, b.settling ? always : k.settleBeyond};
        nearFrom[q] = Double2{a.nearFrom, b.nearFrom};
        near[q] = Mask2{0, 0};
    }
    const Double2 idle = {0.01, 0.01};
    const Mask2 magnitude = {INT64_MAX, INT64_MAX};
    for (int64_t j = 0; j < run; ++j) {
        for (int q = 0; q < P; ++q) {
            Chain& a = c[2 * q];
            Chain& b = c[2 * q + 1];
            a.pos[j] = p[q][0];
            b.pos[j] = p[q][1];
            near[q] -= p[q] >= nearFrom[q];
            const Double2 next = p[q] + step[q];
            const Double2 e = Double2{a.natural[j], b.natural[j]} - p[q];
            const Double2 size = reinterpret_cast<Double2>(reinterpret_cast<Mask2>(e) & magnitude);
            const Mask2 steers = size > idle;
            if ((steers[0] | steers[1]) == 0) {
                p[q] = next;
                continue;
            }
            // Both limits' corrections, then the one that applies: the choice
            // waits on the size, not the clamp on the choice.
            const Double2 slow = {k.slowLimit, k.slowLimit}, fast = {k.fastLimit, k.fastLimit};
            const Double2 wanted = e * Double2{0.001, 0.001};
            const Double2 slowUpper = slow < wanted ? slow : wanted, fastUpper = fast < wanted ? fast : wanted;
            const Double2 slowCorrection = -slow > slowUpper ? -slow : slowUpper;
            const Double2 fastCorrection = -fast > fastUpper ? -fast : fastUpper;
            const Double2 correction = pick(size > beyond[q], fastCorrection, slowCorrection);
            p[q] = next + reinterpret_cast<Double2>(reinterpret_cast<Mask2>(correction) & steers);
        }
    }
    for (int q = 0; q < P; ++q) {
        c[2 * q].start = p[q][0];
        c[2 * q + 1].start = p[q][1];
        c[2 * q].nearCount = near[q][0];
        c[2 * q + 1].nearCount = near[q][1];
    }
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
    // A delay short of its target grows to it at once, and one that passed
    // it by more than the headroom (a hold stretched it, a phone whose
    // lateness it covered went) comes back to it at once, every lane read
    // that much earlier or later, crossfaded: read slower or faster until
    // it got there, every phone would be heard off its pitch for seconds
    // or minutes. A hold grows it meanwhile as it must.
    if (!holding_) {
        const double off = target - (static_cast<double>(written_) - timeline_);
        if (off > 0 || off < -tuning_.headroom) {
            timeline_ -= off;
            jumpAll(-off);
            if (off < 0) {
                stats_.cuts += 1;
                stats_.cutSamples += roundAway(-off);
            } else if (written_ > 0) {
                stats_.rises += 1;
                stats_.riseSamples += roundAway(off);
            }
        }
    }
    {
        // A lane that has fallen behind its natural position by more than
        // the playout lets its delay pass its limit was handed a backlog all
        // at once (a phone that stalled and then sent what it held back):
        // steered, it would be heard seconds late for minutes. It comes back
        // at once, crossfaded, as a cut of the delay does, and so do the
        // stragglers of that backlog that land over the next few ticks. What
        // a change of its offset asks (its trim, the largest packet) is left
        // to the steering, however large.
        const double T = timeline_ / kRate;
        for (size_t i = 0; i < laneCount; ++i) {
            Lane& l = lanes_[i];
            const double p = naturalEnd(l, T) - offsets_[i];
            if (l.pos) {
                const double e = p - *l.pos;
                l.offsetLeeway = std::min(l.offsetLeeway + std::fabs(offsets_[i] - l.readOffset), std::fabs(e));
                const double far = now - l.jumpedAt < kStragglersFor ? F1 : tuning_.cutBeyond;
                if (l.xLeft < 1 && e > far + l.offsetLeeway) {
                    l.xFrom = *l.pos;
                    l.xLeft = F;
                    l.pos.reset();
                    l.jumpedAt = now;
                    stats_.jumps += 1;
                }
            }
            l.readOffset = offsets_[i];
            if (l.pos) continue;
            l.pos = std::round(p * 1e6) / 1e6;
            // A lane that starts reading far into the audio it holds came
            // with a backlog too.
            if (*l.pos - static_cast<double>(l.bufStart) > tuning_.cutBeyond) l.jumpedAt = now;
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
    const double slack = tuning_.slack;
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
                const double advance = (1.0 - l.b) + maxCorrection + 1e-9;
                if (*l.pos >= limitEnd || advance <= 0) continue;
                run = std::min<int64_t>(run, std::max<int64_t>(1, static_cast<int64_t>(std::ceil((limitEnd - *l.pos) / advance)) - 1));
            }
        }
        runTimeline_.resize(static_cast<size_t>(run));
        {
            // The timeline runs at the pace of the output: the delay
            // changes by steps, never by reading faster or slower.
            double timeline = timeline_;
            double* timelineAt = runTimeline_.data();
            for (int64_t j = 0; j < run; ++j) {
                timelineAt[j] = timeline;
                timeline += 1.0;
            }
            timeline_ = timeline;
            toSeconds(timelineAt, run);
        }
        // Each lane is read in passes: its natural positions, then the serial
        // chain of its reading positions (lanes in pairs, two pairs at once, so
        // that the chains overlap), then the samples at those positions four
        // at a time, then the rare crossfade and fade.
        const size_t runSize = static_cast<size_t>(run);
        placeNatural_.resize(laneCount * runSize);
        placePos_.resize((laneCount + 1) * runSize);
        chains_.resize(laneCount + 1);
        const double* timeAt = runTimeline_.data();
        for (size_t i = 0; i < laneCount; ++i) {
            const Lane& l = lanes_[i];
            double* natural = placeNatural_.data() + i * runSize;
            naturalPositions(l, offsets_[i], timeAt, run, natural);
            chains_[i] = Chain{natural, placePos_.data() + i * runSize, *l.pos, 1.0 - l.b, settling_[i] != 0,
                               static_cast<double>(l.end - 1 - F)};
        }
        const Steer steer{slowLimit, fastLimit, static_cast<double>(tuning_.settleBeyond)};
        {
            size_t i = 0;
            for (; i + 4 <= laneCount; i += 4) chainPairs<2>(chains_.data() + i, run, steer);
            if (laneCount - i == 3) {
                // A twin of the third lane runs alongside into the spare slot.
                chains_[laneCount] = chains_[i + 2];
                chains_[laneCount].pos = placePos_.data() + laneCount * runSize;
                chainPairs<2>(chains_.data() + i, run, steer);
            } else if (laneCount - i == 2) {
                chainPairs<1>(chains_.data() + i, run, steer);
            } else if (laneCount - i == 1) {
                chainOne(chains_[i], run, steer);
            }
        }
        const float envStep = static_cast<float>(1.0 / F1);
        const float envFloor = static_cast<float>(0.5 / F1);
        const float envCeil = static_cast<float>(1.0 - 0.5 / F1);
        const bool holding = holding_;
        for (size_t i = 0; i < laneCount; ++i) {
            Lane& l = lanes_[i];
            const Chain& c = chains_[i];
            float* dst = outs_[i]->data() + k;
            l.pos = c.start;
            const int64_t nearCount = c.nearCount;
            if (nearCount < run && !l.synced && !l.absent) {
                l.synced = true;
                l.unsyncedSince.reset();
                l.pending.clear();
            }
            playout::readSamples(l, c.pos, run, dst);
            for (int64_t j = 0; j < run && l.xLeft >= 1; ++j) {
                const double old = interpolateAt(l, l.xFrom);
                const double w = static_cast<double>(F - l.xLeft + 1) / static_cast<double>(F + 1);
                dst[j] = static_cast<float>(dst[j] * w + old * (1.0 - w));
                l.xFrom += 1.0 - l.b;
                l.xLeft -= 1;
            }
            if (!holding && nearCount == 0 && l.env == 1.0f) continue;
            float env = l.env;
            for (int64_t j = 0; j < run; ++j) {
                if (holding || c.pos[j] >= c.nearFrom) {
                    env -= envStep;
                    if (env < envFloor) env = 0.0f;
                } else if (env != 1.0f) {
                    env += envStep;
                    if (env > envCeil) env = 1.0f;
                }
                if (env != 1.0f) dst[j] *= env;
            }
            l.env = env;
        }
        k += run;
    }

    for (size_t i = 0; i < laneCount; ++i) outs_[i]->resize(static_cast<size_t>(k));
    written_ += k;
    const double T = timeline_ / kRate;
    for (Lane& l : lanes_)
        if (l.pos) l.inForce = naturalEnd(l, T) - maxPacket - *l.pos;
    for (Lane& l : lanes_) compact(l);
    return static_cast<int>(k);
}

void MicPlayout::compact(Lane& lane) const {
    if (!lane.pos) return;
    const double reader = lane.xLeft >= 1 ? std::min(*lane.pos, lane.xFrom) : *lane.pos;
    // The delay may grow to its largest at once, every reader moved back as
    // far: what it then reads again is still there.
    int64_t c = floorInt(reader) - std::max<int64_t>(kKeepBehind, tuning_.maxDelay + tuning_.fadeSamples + 8);
    if (lane.unsyncedSince || !lane.pending.empty()) c = std::min(c, lane.unsyncedFrom);
    const int64_t e = std::min(lane.end, c);
    if (c - lane.bufStart > kCompactChunk && e > lane.bufStart) {
        lane.buf.erase(lane.buf.begin(), lane.buf.begin() + (e - lane.bufStart));
        lane.bufStart = e;
    }
}

}  // namespace mirola
