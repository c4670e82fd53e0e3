// One phone's track of the microphone schedule: placing packets on its
// sample timeline, and playing it out at the schedule's delay with a
// one-sample servo, holds of silence and forward skips, all faded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "CameraCore/Phone/MicSchedule.h"

namespace mirola {

namespace {

// Distances here count samples; the two seconds hold at 48 000 samples a second.
constexpr int64_t reach = 96'000;     // 2 s: further from the buffer starts it anew
constexpr double offBy = 0.008;       // a packet further off its predicted time re-anchors
// Each packet close to its predicted time moves the anchor by this share of the error, so jitter
// averages out while clock drift is followed.
constexpr double anchorFollow = 0.02;
// Dropped samples stay at the front until more than this many gather, so the costly erase stays
// rare.
constexpr int64_t compactAfter = 48'000;
// Marks a received run that reaches the end of read's window, its true length unknown.
constexpr int64_t unbounded = std::numeric_limits<int64_t>::max();

// Halves away from zero, kept far inside int64.
int64_t roundIndex(double v) {
    constexpr double limit = 4e18;
    return static_cast<int64_t>(std::round(std::clamp(v, -limit, limit)));
}

}  // namespace

// At 48 000 samples a second, an anchor of index 1000 at time 10.0 gives index 1480 for time
// 10.01.
int64_t MicSchedule::Track::indexAt(double t) const {
    return anchorIndex + roundIndex((t - anchorTime) * sampleRate);
}

bool MicSchedule::Track::received(int64_t i) const {
    return i >= base && i < end() && has[slot(i)] != 0;
}

float MicSchedule::Track::sample(int64_t i) const { return received(i) ? buf[slot(i)] : 0.f; }

// Finds the packet's first index s, stores what is neither late nor already there, and returns the
// time of s under the updated anchor. An empty packet is counted but does not start the track.
std::optional<double> MicSchedule::Track::place(uint32_t packetSession, uint32_t seq, double hostTime,
                                                const std::vector<float>& samples, double receivedAt, int fade,
                                                double keep) {
    const auto n = static_cast<int64_t>(samples.size());
    ++stats.packets;
    stats.samplesIn += n;
    if (n == 0) return std::nullopt;

    int64_t s = 0;
    bool reanchored = false;
    bool inOrder = true;
    auto timeOf = [&](int64_t index) { return anchorTime + static_cast<double>(index - anchorIndex) / sampleRate; };
    if (!started) {
        started = true;
        anchorIndex = 0;
        anchorTime = hostTime;
        buf.clear();
        has.clear();
        head = 0;
        base = 0;
        session = packetSession;
        s = 0;
    } else if (packetSession != session) {
        // Sequence numbers of two sessions can't be compared, so host time places the packet. The
        // index comes from the old anchor before that moves, which keeps the timeline continuous
        // for the cursor.
        s = indexAt(hostTime);
        session = packetSession;
        ++stats.reanchors;
        anchorIndex = s;
        anchorTime = hostTime;
        reanchored = true;
    } else if (seq <= lastSeq) {
        // Counts back from the last packet's start, taking the packets between to be n long:
        // expected 4800, lastCount 480, lastSeq 10 and seq 8 with n 480 give 3360. The anchor and
        // expected stay put.
        const int64_t predicted = expected - lastCount - n * static_cast<int64_t>(lastSeq - seq);
        s = std::abs(timeOf(predicted) - hostTime) > offBy ? indexAt(hostTime) : predicted;
        inOrder = false;
    } else {
        // Leaves room for lost packets of the same size: seq 13 after 10 with n 480 lands 960 past
        // expected.
        const int64_t predicted = expected + n * static_cast<int64_t>(seq - lastSeq - 1);
        const double p = timeOf(predicted);
        if (std::abs(hostTime - p) <= offBy) {
            s = predicted;
            anchorIndex = s;
            // With p at 10.000 and hostTime 10.005 the anchor time becomes 10.0001.
            anchorTime = p + anchorFollow * (hostTime - p);
        } else {
            s = indexAt(hostTime);
            ++stats.reanchors;
            anchorIndex = s;
            anchorTime = hostTime;
            reanchored = true;
        }
    }
    if (inOrder) {
        lastSeq = seq;
        lastCount = n;
        expected = s + n;
    }

    // Without this a far jump would fill the whole distance with silence.
    if (s > end() + reach || s + n < base - reach) {
        buf.clear();
        has.clear();
        head = 0;
        base = s;
    }
    const int64_t limit = std::min(s + n, end());
    int64_t fadeFrom = limit;
    // After a re-anchor the old sound must join the new where the buffer ends. With s 1000, end
    // 1200 and fade 96, old samples stay up to 1104, then blend until 1200.
    if (reanchored && s < limit) fadeFrom = std::max(s, limit - fade);

    // Samples before the cursor or the buffer's start come too late; the
    // buffer grows once to hold the rest, and what lands in the new room is
    // copied whole.
    const int64_t lateBelow = cursor ? std::max(*cursor, base) : base;
    // With s 1000, n 480 and the cursor at 1200, 200 samples are late; with the cursor at 2000 all
    // 480 are.
    const int64_t from = std::clamp(lateBelow, s, s + n);
    stats.lateSamples += from - s;
    const int64_t fresh = std::max(from, end());
    if (fresh < s + n) {
        // Silence up to the first new sample, then the new samples.
        const auto gap = static_cast<size_t>(fresh - end());
        buf.resize(buf.size() + gap, 0.f);
        // Zero flags leave the gap open for a delayed packet to fill; has must stay as long as
        // buf.
        has.resize(has.size() + gap, 0);
        buf.insert(buf.end(), samples.begin() + (fresh - s), samples.end());
        has.resize(has.size() + static_cast<size_t>(s + n - fresh), 1);
    }
    // Where the buffer already was, a received sample is a duplicate (found a
    // run at a time), except in the fade, where the new sound blends in.
    for (int64_t g = from; g < fadeFrom;) {
        const uint8_t* got = has.data() + slot(g);
        const auto* gap = static_cast<const uint8_t*>(std::memchr(got, 0, static_cast<size_t>(fadeFrom - g)));
        const int64_t next = gap == nullptr ? fadeFrom : g + (gap - got);
        stats.duplicateSamples += next - g;
        if (next < fadeFrom) {
            buf[slot(next)] = samples[static_cast<size_t>(next - s)];
            has[slot(next)] = 1;
        }
        // Steps past the slot just filled, or past fadeFrom when no gap was left, which ends the
        // loop.
        g = next + 1;
    }
    for (int64_t g = std::max(from, fadeFrom); g < limit; ++g) {
        const float value = samples[static_cast<size_t>(g - s)];
        const size_t at = slot(g);
        if (has[at] == 0) {
            buf[at] = value;
            has[at] = 1;
        } else {
            // Over 96 samples m runs from 1/97 to 96/97, so neither end of the blend jumps.
            const float m = static_cast<float>(g - fadeFrom + 1) / static_cast<float>(limit - fadeFrom + 1);
            buf[at] = (1 - m) * buf[at] + m * value;
        }
    }
    trim(indexAt(receivedAt - keep));
    return timeOf(s);
}

// Moves head and base forward together without touching the samples. If the buffer runs empty,
// base jumps on to below: base 100 with 50 live samples and below 400 ends at 400.
void MicSchedule::Track::trim(int64_t below) {
    if (base >= below) return;
    const int64_t drop = std::min(live(), below - base);
    head += static_cast<size_t>(drop);
    base += drop;
    if (live() == 0) {
        buf.clear();
        has.clear();
        head = 0;
        base = below;
    }
    if (head > static_cast<size_t>(compactAfter)) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
        has.erase(has.begin(), has.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

// Ramps from the current gain to zero, for k 4 by 0.75, 0.5, 0.25 and 0. The cursor stays, so a
// hold replays these samples when it ends.
void MicSchedule::Track::fadeOut(std::vector<float>& out, int k) {
    for (int i = 0; i < k; ++i)
        out[static_cast<size_t>(i)] +=
            gain * (1 - static_cast<float>(i + 1) / static_cast<float>(k)) * sample(*cursor + i);
}

// Turns count + adjustment buffered samples into count output samples after the silent ones,
// adding to what out holds. The window looks fade samples further, so the gain can start down
// before a gap is reached.
void MicSchedule::Track::read(std::vector<float>& out, int silent, int n, int adjustment, int fade) {
    const int count = n - silent;
    const int u = std::max(count + adjustment, 1);
    const int window = u + fade;
    std::vector<float> v(static_cast<size_t>(window));
    std::vector<int64_t> run(static_cast<size_t>(window));
    // One look at each sample the buffer holds: its value and how long the
    // received run from it lasts (both stay 0 where nothing was received).
    // The window's samples from lo to hi lie in the buffer.
    const int64_t first = *cursor;
    auto inWindow = [&](int64_t at) -> int {
        if (at <= first) return 0;
        return at >= first + window ? window : static_cast<int>(at - first);
    };
    const int lo = inWindow(base);
    const int hi = inWindow(end());
    for (int j = hi - 1; j >= lo; --j) {
        const size_t at = slot(first + j);
        if (has[at] == 0) continue;
        v[static_cast<size_t>(j)] = buf[at];
        // Going backwards lets each run build on the next: received flags 1 1 1 0 1 1 give 3, 2,
        // 1, 0, unbounded, unbounded.
        if (j == window - 1 || run[static_cast<size_t>(j + 1)] == unbounded) run[static_cast<size_t>(j)] = unbounded;
        else run[static_cast<size_t>(j)] = run[static_cast<size_t>(j + 1)] + 1;
    }
    const float step = 1.f / static_cast<float>(fade);
    std::vector<float> a(static_cast<size_t>(u));
    for (int j = 0; j < u; ++j) {
        const int64_t r = run[static_cast<size_t>(j)];
        const float target = r == 0 ? 0.f : (r == unbounded ? 1.f : std::min(static_cast<float>(r) * step, 1.f));
        // The gain climbs by at most one step per sample but follows the target down at once;
        // before a gap the target itself falls step by step.
        gain = std::min(gain + step, target);
        a[static_cast<size_t>(j)] = gain * v[static_cast<size_t>(j)];
        if (r != 0) {
            ++stats.playedSamples;
            heard = true;
        } else if (heard) {
            ++stats.missingSamples;
        }
    }
    if (u == count) {
        for (int j = 0; j < count; ++j) out[static_cast<size_t>(silent + j)] += a[static_cast<size_t>(j)];
    } else {
        for (int j = 0; j < count; ++j) {
            // Spreads the u samples evenly over count outputs, first on first and last on last:
            // 481 into 480 advances by 480/479. A single output would divide by zero, hence its
            // own case.
            const double x = count == 1 ? 0.0 : static_cast<double>(u - 1) * j / (count - 1);
            const int i0 = static_cast<int>(std::floor(x));
            const int i1 = std::min(u - 1, i0 + 1);
            const float a0 = a[static_cast<size_t>(i0)], a1 = a[static_cast<size_t>(i1)];
            out[static_cast<size_t>(silent + j)] += a0 + (a1 - a0) * static_cast<float>(x - i0);
        }
    }
    *cursor += u;
    trim(*cursor);
}

// Plays pending silence first and, if the hold ends within this block, the buffer after it. The
// gain of zero makes that sound fade in; stretch then takes one buffered sample less.
void MicSchedule::Track::playHold(std::vector<float>& out, int n, bool stretch, int fade) {
    const int silent = static_cast<int>(std::min<int64_t>(n, hold));
    if (gain > 0) fadeOut(out, std::min(silent, fade));
    gain = 0;
    hold -= silent;
    if (heard) stats.missingSamples += silent;
    if (silent < n) {
        read(out, silent, n, stretch ? -1 : 0, fade);
        return;
    }
    trim(*cursor);
}

std::vector<float> MicSchedule::Track::pull(int n, double now, double delay, bool fresh, int fade) {
    std::vector<float> out(static_cast<size_t>(n), 0.f);
    if (!started) return out;
    // The index due at the start of this block: anchor 0 at time 10, now 10.5, delay 0.2 and n 480
    // give 13 920 at 48 000 samples a second.
    const double ideal =
        (now - delay - static_cast<double>(n) / sampleRate - anchorTime) * sampleRate + static_cast<double>(anchorIndex);
    const int64_t idealIndex = roundIndex(ideal);
    if (fresh || !cursor) {
        cursor = idealIndex;
        hold = 0;
        gain = 0;
        correcting = false;
    }
    // Pending silence delays the sample at the cursor, so it counts as playing that much older
    // sound.
    const int64_t position = *cursor - hold;
    const double e = ideal - static_cast<double>(position);
    // The lag behind real time: the delay, plus how far behind it this
    // track plays (e is positive when it plays older sound).
    latency = delay + e / sampleRate;

    // Too far ahead: silence of the same length lets real time catch up, and adding it to hold
    // brings position back to ideal.
    if (e < -480) {
        const int64_t extra = roundIndex(-e);
        hold += extra;
        ++stats.holds;
        stats.heldSamples += extra;
        correcting = false;
        playHold(out, n, false, fade);
    } else if (e > 2400) {
        ++stats.skips;
        stats.skippedSamples += idealIndex - position;
        // Must run before the gain and cursor change, as it uses both; read then adds the new
        // sound on top, making a crossfade.
        if (gain > 0) fadeOut(out, std::min(n, fade));
        hold = 0;
        gain = 0;
        correcting = false;
        cursor = idealIndex;
        read(out, 0, n, 0, fade);
    } else {
        const double size = std::abs(e);
        // The two limits keep the servo from flickering: an error of 100 starts it, 50 leaves it
        // as it was, 20 stops it.
        if (size > 96) correcting = true;
        if (size < 24) correcting = false;
        if (size >= 24 && correcting) {
            ++stats.servoSteps;
            if (e <= 0) {
                if (hold > 0) playHold(out, n, true, fade);
                else read(out, 0, n, -1, fade);
            } else if (hold >= 2) {
                // Behind schedule, a pending hold gives up one sample of silence before any sound
                // is squeezed.
                hold -= 1;
                playHold(out, n, false, fade);
            } else if (hold == 1) {
                hold = 0;
                read(out, 0, n, 0, fade);
            } else {
                read(out, 0, n, +1, fade);
            }
        } else if (hold > 0) {
            playHold(out, n, false, fade);
        } else {
            read(out, 0, n, 0, fade);
        }
    }
    return out;
}

}  // namespace mirola
