/*
 * Simulates phones sending packets of one shared synthetic voice and plays them through the
 * playout, mixer, lineup and aligner, then reports delay, loss handling and alignment. A run first
 * scripts the arrivals and sorts them by time. It then steps a 10 ms clock: each tick delivers the
 * packets that are due, pulls one round of lane audio, mixes it, realigns if the mixer path is in
 * use, and updates the measurements. Script and tick jitter draw from one seeded generator, so
 * adding or moving a draw changes everything after it. Presets supply ready scenarios, and the
 * report renders itself as text.
 */
#include "CameraCore/Mic/Playout/MicSimulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "CameraCore/Mic/Playout/MicLineup.h"
#include "CameraCore/Mic/Playout/MicMixer.h"

namespace mirola {

namespace {

constexpr double kRate = 48000.0;
constexpr double kTick = 0.010;
constexpr double kWatchdog = 1.0;
constexpr int64_t kVoiceBlock = 2400;  // 50 ms syllables

// Stateless hash, so a value depends only on its input and the voice can be computed at any index,
// in any order, without a running generator.
uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, and divides by 2^53, so the result lies in
// [0, 1) and never reaches 1.
double unit(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

// Rounds to the nearest millisecond: 2400 samples give 50.
int ms(double samples) { return static_cast<int>(std::llround(samples * 1000.0 / kRate)); }

struct Arrival {
    double at = 0;
    uint64_t order = 0;
    size_t phone = 0;
    int64_t packet = 0;
};

// Correlates a[m] with b[m + shift], so a positive shift means b runs behind a. The bounds keep
// both indexes valid: with n = 100, shift 10 uses m 0 to 89 and shift -10 uses m 10 to 99. Too
// little overlap or a flat signal returns 0, which also avoids dividing by zero variance.
double pearson(const std::vector<double>& a, const std::vector<double>& b, int64_t shift) {
    const int64_t n = static_cast<int64_t>(std::min(a.size(), b.size()));
    const int64_t lo = std::max<int64_t>(0, -shift), hi = std::min<int64_t>(n, n - shift);
    if (hi - lo < 2) return 0;
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int64_t m = lo; m < hi; ++m) {
        const double x = a[m], y = b[m + shift];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    const double p = static_cast<double>(hi - lo);
    const double va = saa - sa * sa / p, vb = sbb - sb * sb / p;
    if (va <= 1e-12 || vb <= 1e-12) return 0;
    return (sab - sa * sb / p) / std::sqrt(va * vb);
}

// Mean absolute level per 48 samples, one value per millisecond. A tail shorter than 48 samples is
// dropped.
std::vector<double> envelopeOf(const std::vector<float>& s) {
    std::vector<double> env(s.size() / 48, 0.0);
    for (size_t i = 0; i < env.size(); ++i) {
        double sum = 0;
        for (size_t k = 0; k < 48; ++k) sum += std::fabs(static_cast<double>(s[i * 48 + k]));
        env[i] = sum / 48.0;
    }
    return env;
}

}  // namespace

// The level is fixed per 50 ms block while the noise changes every sample: about 55% of blocks are
// loud, at amplitude 0.1 to 0.5, and the rest nearly silent. The loud and quiet pattern gives the
// envelope search something to match, and the noise marks the exact sample. Time before zero is
// silent.
float micSimVoice(int64_t i) {
    if (i < 0) return 0.0f;
    const uint64_t block = static_cast<uint64_t>(i / kVoiceBlock);
    const bool talking = mix64(block * 7 + 1) % 100 < 55;
    const double amp = 0.1 + 0.4 * unit(mix64(block * 7 + 2));
    const double noise = unit(mix64(static_cast<uint64_t>(i) * 13 + 5)) * 2.0 - 1.0;
    return static_cast<float>((talking ? amp : 0.002) * noise);
}

// Finds the lag in two passes. Envelopes give a coarse shift in whole milliseconds, then raw
// samples refine it. Noise matches only at almost the exact shift, so the cheap coarse pass has to
// come first. A positive result means later trails earlier, in samples.
std::optional<int> micSimLag(const std::vector<float>& earlier, const std::vector<float>& later, int maxLag) {
    const std::vector<double> ea = envelopeOf(earlier), eb = envelopeOf(later);
    const int64_t blocks = maxLag / 48;
    double best = -2;
    int64_t bestShift = 0;
    for (int64_t j = -blocks; j <= blocks; ++j) {
        const double c = pearson(ea, eb, j);
        if (c > best) {
            best = c;
            bestShift = j;
        }
    }
    // Empty or silent input correlates as 0 at every shift, so it ends here as no answer instead
    // of a made-up lag.
    if (best < 0.5) return std::nullopt;
    const int64_t n = static_cast<int64_t>(std::min(earlier.size(), later.size()));
    double bestDot = -std::numeric_limits<double>::infinity();
    int64_t fine = bestShift * 48;
    // Searches 2 ms either side of the coarse shift. A coarse 40 covers 1824 to 2016 samples.
    for (int64_t s = bestShift * 48 - 96; s <= bestShift * 48 + 96; ++s) {
        const int64_t lo = std::max<int64_t>(0, -s), hi = std::min<int64_t>(n, n - s);
        if (hi - lo < 48) continue;
        double dot = 0;
        for (int64_t m = lo; m < hi; ++m) dot += static_cast<double>(earlier[m]) * later[m + s];
        // Dividing by the overlap stops shifts with more overlapping samples from winning by
        // length alone.
        dot /= static_cast<double>(hi - lo);
        if (dot > bestDot) {
            bestDot = dot;
            fine = s;
        }
    }
    return static_cast<int>(fine);
}

MicSimReport runMicSimulation(const MicSimScenario& scenario) {
    std::mt19937_64 rng(scenario.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const auto& phones = scenario.phones;

    // Every packet's arrival, scripted up front.
    std::vector<Arrival> arrivals;
    std::vector<int64_t> sent(phones.size(), 0);
    uint64_t order = 0;
    for (size_t i = 0; i < phones.size(); ++i) {
        const MicSimPhone& ph = phones[i];
        const double phoneRate = kRate * (1.0 + ph.clockPpm * 1e-6);
        const int burst = std::max(1, ph.burst);
        int64_t lastGroup = -1;
        double groupJitter = 0;
        for (int64_t p = 0;; ++p) {
            // A packet is complete only once its last sample is captured, hence p + 1. A fast
            // clock fills packets sooner.
            const double sendAt = ph.joinAt + static_cast<double>((p + 1) * ph.packetSamples) / phoneRate;
            // This is the only exit from the loop, so packetSamples must be positive for sendAt to
            // advance.
            if (sendAt > ph.leaveAt || sendAt > scenario.seconds) break;
            ++sent[i];
            // A lost packet still counts as sent and keeps its number, which leaves a gap in the
            // sequence the playout receives.
            if (uniform(rng) < ph.loss) continue;
            // A burst shares one release time and one jitter draw, so its packets keep their order.
            const int64_t group = p / burst;
            if (group != lastGroup) {
                lastGroup = group;
                groupJitter = uniform(rng) * ph.jitter;
            }
            // The whole group waits for its last packet. With 480-sample packets at the nominal
            // rate and bursts of 4, packet 5 is in group 1 and is released 80 ms after joining,
            // although it was full at 60 ms.
            const double releaseAt = ph.joinAt + static_cast<double>((group + 1) * burst * ph.packetSamples) / phoneRate;
            double at = releaseAt + ph.latency + groupJitter;
            // One and a half packet lengths puts a lone packet, without jitter, after its
            // successor but before the one following that.
            if (uniform(rng) < ph.reorder) at += 1.5 * ph.packetSamples / kRate;
            arrivals.push_back(Arrival{at, order++, i, p});
        }
    }
    // Packets of a burst can have equal times and std::sort is not stable, so the order number
    // decides ties.
    std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });

    MicPlayout playout;
    MicMixer mixer(5760);
    MicLineup lineup;
    MicAligner aligner;
    bool mixing = false;
    LaneBlocks lanes;
    std::vector<float> mix;
    std::vector<int16_t> packet;

    // Brings the playout and mixer in line with the lineup's current choice. Entering the mixer
    // path starts a fresh aligner and restarts the align clock, so audio from an earlier mixing
    // spell does not affect the new measurement. Heard state, trim and mute are sent again for
    // every live phone, even if the path did not change.
    auto choosePath = [&] {
        const bool m = lineup.usesMixer();
        if (m != mixing) {
            mixing = m;
            if (m) {
                aligner = MicAligner();
                lineup.restartAlignClock();
            }
        }
        for (const std::string& id : lineup.live()) {
            const bool heard = lineup.isHeard(id);
            playout.setHeard(id, heard);
            playout.setTrim(id, lineup.delay(id));
            mixer.setMuted(id, !heard);
        }
    };

    MicSimReport report;
    report.phones.resize(phones.size());
    for (size_t i = 0; i < phones.size(); ++i) {
        report.phones[i].id = phones[i].id;
        report.phones[i].packetsSent = sent[i];
    }
    std::vector<std::vector<float>> window(phones.size());
    std::vector<double> lastSecondSquares(phones.size(), 0.0);
    std::vector<int64_t> lastSecondCount(phones.size(), 0);
    double delaySum = 0;
    int64_t delayCount = 0;

    size_t next = 0;
    // The small addition keeps a quotient that lands just under a whole number from losing its
    // last tick.
    const int64_t tickCount = static_cast<int64_t>(std::floor(scenario.seconds / kTick + 1e-9));
    for (int64_t n = 1; n <= tickCount; ++n) {
        // Jitter is added to the nominal time and does not build up from tick to tick. Tick times
        // stay in order as long as tickJitter is at most 10 ms.
        const double tickAt = static_cast<double>(n) * kTick + uniform(rng) * scenario.tickJitter;
        while (next < arrivals.size() && arrivals[next].at <= tickAt) {
            const Arrival& a = arrivals[next++];
            const MicSimPhone& ph = phones[a.phone];
            const double phoneRate = kRate * (1.0 + ph.clockPpm * 1e-6);
            packet.resize(static_cast<size_t>(ph.packetSamples));
            for (int k = 0; k < ph.packetSamples; ++k) {
                // Turns the phone's own sample count into real time, then reads the shared voice
                // there. All phones therefore carry the same sound, and a drifting clock skips or
                // repeats voice samples.
                const double capturedAt = ph.joinAt + static_cast<double>(a.packet * ph.packetSamples + k) / phoneRate;
                const float v = micSimVoice(std::llround(capturedAt * kRate));
                packet[static_cast<size_t>(k)] = static_cast<int16_t>(std::clamp(std::lround(v * 32767.0f), -32768L, 32767L));
            }
            // The lineup learns of the packet before the playout receives it, so a changed path is
            // already in force when the samples are pushed.
            if (lineup.heard(ph.id, a.at)) choosePath();
            // Sequence numbers start at 1 and advance by seqStride: packet 3 with stride 100 is
            // sent as 301.
            playout.push(ph.id, 1, static_cast<uint32_t>(1 + static_cast<uint64_t>(a.packet) * ph.seqStride), packet, a.at);
        }

        const int f = playout.pull(tickAt, lanes);
        ++report.ticks;
        if (f > 0) {
            report.produced += f;
            mixer.mixInto(lanes, f, mix);
            if (mixing) {
                for (const std::string& id : lineup.live()) {
                    auto it = lanes.find(id);
                    // A live phone with no block this tick is still fed, with an empty span.
                    aligner.feed(id, it == lanes.end() ? std::span<const float>() : std::span<const float>(it->second));
                }
                // The lineup decides when to realign and asks back for the measured lag between
                // two phones and the trim now applied, taken as 0 if the playout has no stats for
                // the phone. New trims are passed on only when it reports a change was due.
                const bool due = lineup.realignIfDue(
                    tickAt, [&](const std::string& id, const std::string& ref) { return aligner.lag(id, ref); },
                    [&](const std::string& id) {
                        auto s = playout.stats(id);
                        return s ? s->trimSamples : 0;
                    });
                if (due)
                    for (const std::string& id : lineup.live()) playout.setTrim(id, lineup.delay(id));
            }
        }

        for (size_t i = 0; i < phones.size(); ++i) {
            const MicPlayout::Lane* lane = playout.lane(phones[i].id);
            if (!lane) continue;
            report.phones[i].maxBufferSamples = std::max<int64_t>(report.phones[i].maxBufferSamples, static_cast<int64_t>(lane->buf.size()));
            auto out = lanes.find(phones[i].id);
            if (out == lanes.end()) continue;
            // Keeps the lane output from the end of the run, after trims, so the final lag shows
            // what alignment achieved.
            if (tickAt >= scenario.seconds - scenario.alignWindow) window[i].insert(window[i].end(), out->second.begin(), out->second.end());
            if (tickAt >= scenario.seconds - 1.0) {
                for (float v : out->second) lastSecondSquares[i] += static_cast<double>(v) * v;
                lastSecondCount[i] += static_cast<int64_t>(out->second.size());
            }
        }

        // Skipping the warm-up keeps start-up delay out of the mean and maxima. The start time
        // must exist before it is dereferenced below.
        if (tickAt >= scenario.warmUp && playout.startTime()) {
            const int delay = playout.delaySamples();
            report.maxDelayMs = std::max(report.maxDelayMs, ms(delay));
            report.maxTargetMs = std::max(report.maxTargetMs, ms(playout.targetSamples()));
            delaySum += delay;
            ++delayCount;
            // Samples real time has called for since playback began, minus those written. One
            // second after the start with 47520 written, 480 are withheld, or 10 ms.
            const double withheld = std::round((tickAt - *playout.startTime()) * kRate) - static_cast<double>(playout.written());
            report.maxWithheldMs = std::max(report.maxWithheldMs, ms(withheld));
        }

        // Runs every 100th tick. Expired phones leave the playout, mixer and aligner first, then
        // the path is chosen again for those that remain.
        if (n % static_cast<int64_t>(kWatchdog / kTick) == 0) {
            const std::vector<std::string> gone = lineup.expire(tickAt);
            for (const std::string& id : gone) {
                playout.remove(id);
                mixer.remove(id);
                aligner.remove(id);
            }
            choosePath();
        }
    }

    report.stats = playout.stats();
    report.meanDelayMs = delayCount ? (delaySum / static_cast<double>(delayCount)) * 1000.0 / kRate : 0.0;
    report.finalDelayMs = ms(playout.delaySamples());
    for (size_t i = 0; i < phones.size(); ++i) {
        if (auto s = playout.stats(phones[i].id)) report.phones[i].stats = *s;
        if (lastSecondCount[i] > 0) report.phones[i].outputRms = std::sqrt(lastSecondSquares[i] / static_cast<double>(lastSecondCount[i]));
    }
    // Compares only the first two phones, searching up to 300 ms either way.
    if (phones.size() >= 2) report.alignmentLag = micSimLag(window[0], window[1], 300 * 48);
    return report;
}

// Each name here needs a matching branch in micSimPreset, which returns nothing for a name it does
// not know.
std::vector<std::string> micSimPresetNames() {
    return {"steady", "bursty", "lossy", "reordered", "drift-fast", "drift-slow", "late-join", "two-phones", "runaway-seq", "runaway-rate"};
}

std::optional<MicSimScenario> micSimPreset(std::string_view name) {
    MicSimScenario s;
    MicSimPhone a;
    a.id = "phone-a";
    if (name == "steady") {
        s.phones = {a};
    } else if (name == "bursty") {
        a.burst = 4;  // four packets every 40 ms
        a.jitter = 0.005;
        s.phones = {a};
    } else if (name == "lossy") {
        a.loss = 0.01;
        s.phones = {a};
    } else if (name == "reordered") {
        a.reorder = 0.02;
        s.phones = {a};
    } else if (name == "drift-fast" || name == "drift-slow") {
        // 200 ppm is 9.6 samples a second, so 600 seconds build up 5760 samples, or 120 ms, of
        // drift.
        a.clockPpm = name == "drift-fast" ? 200 : -200;
        s.phones = {a};
        s.seconds = 600;
        s.warmUp = 60;
    } else if (name == "late-join") {
        MicSimPhone b;
        b.id = "phone-b";
        b.joinAt = 5;
        s.phones = {a, b};
        s.seconds = 15;
    } else if (name == "two-phones") {
        // Same voice; the second phone's packets take 40 ms longer.
        MicSimPhone b;
        b.id = "phone-b";
        b.latency = a.latency + 0.040;
        s.phones = {a, b};
        // The first realign overshoots while the trim is still being steered
        // in; two minutes let the later ones settle it.
        s.seconds = 120;
    } else if (name == "runaway-seq") {
        // Numbers run 1, 101, 201, so every packet appears to follow 99 missing ones although none
        // was lost.
        a.seqStride = 100;
        s.phones = {a};
    } else if (name == "runaway-rate") {
        // With 480-sample packets, one is sent every 5 ms while it holds 10 ms of audio at the
        // playout rate.
        a.clockPpm = 1'000'000;  // twice real time
        s.phones = {a};
    } else {
        return std::nullopt;
    }
    return s;
}

// Each line is formatted into a fixed buffer, and snprintf cuts whatever exceeds 255 characters.
// The alignment line appears only with two or more phones, so a missing line differs from one that
// found no clear lag.
std::string MicSimReport::text() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "ticks %lld, produced %lld samples per lane\n", static_cast<long long>(ticks), static_cast<long long>(produced));
    out += line;
    std::snprintf(line, sizeof line, "delay: mean %.1f ms, max %d ms, final %d ms; max target %d ms; max withheld %d ms\n", meanDelayMs,
                  maxDelayMs, finalDelayMs, maxTargetMs, maxWithheldMs);
    out += line;
    std::snprintf(line, sizeof line,
                  "underruns: lends %lld, pauses %lld (%d ms silent); drops %lld; cuts %lld (%d ms); owed dropped %d ms\n",
                  static_cast<long long>(stats.lends), static_cast<long long>(stats.pauses), ms(static_cast<double>(stats.pauseSamples)),
                  static_cast<long long>(stats.drops), static_cast<long long>(stats.cuts), ms(static_cast<double>(stats.cutSamples)),
                  ms(static_cast<double>(stats.droppedOwed)));
    out += line;
    std::snprintf(line, sizeof line,
                  "packets: gap fills %lld, repeats %lld, replacements %lld, steps %lld (%d ms), ahead dropped %d ms, jumps %lld\n",
                  static_cast<long long>(stats.gapFills), static_cast<long long>(stats.repeats), static_cast<long long>(stats.replacements),
                  static_cast<long long>(stats.steps), ms(static_cast<double>(stats.stepSamples)), ms(static_cast<double>(stats.aheadDropped)),
                  static_cast<long long>(stats.jumps));
    out += line;
    for (const MicSimPhoneReport& p : phones) {
        std::snprintf(line, sizeof line,
                      "phone %s: sent %lld, drift %.1f ppm, p999 %d ms, peak %d ms, trim %d ms (wanted %d), synced %s, pauses %d, drops %d, "
                      "max buffer %lld, last-second rms %.3f\n",
                      p.id.c_str(), static_cast<long long>(p.packetsSent), p.stats.ppm, ms(p.stats.quantileSamples), ms(p.stats.peakSamples),
                      ms(p.stats.trimSamples), ms(p.stats.wantedTrimSamples), p.stats.synced ? "yes" : "no", p.stats.pauses, p.stats.drops,
                      static_cast<long long>(p.maxBufferSamples), p.outputRms);
        out += line;
    }
    if (phones.size() >= 2) {
        if (alignmentLag)
            std::snprintf(line, sizeof line, "alignment: second phone %d samples behind the first\n", *alignmentLag);
        else
            std::snprintf(line, sizeof line, "alignment: no clear lag\n");
        out += line;
    }
    return out;
}

}  // namespace mirola
