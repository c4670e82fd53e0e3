/*
 * Weighs one block per phone by its envelope and sums them to mono, by two routes that share the
 * channels. mixInto takes ready lane blocks from the caller, while pull drains the queues that
 * push fills and setDelay holds back. Both create channels for new ids first, because talking_ is
 * indexed by position in devices_, then measure every channel, and only then give out gains, which
 * need the total of the envelopes. Each call moves envelopes on by one block, and nothing here
 * locks, so calls on one mixer have to come one at a time.
 */
#include "CameraCore/Mic/Playout/MicMixer.h"

#include <algorithm>
#include <cmath>

namespace mirola {

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;
// Buffered mode: queue this far above the kept amount before skipping back
// down to kSkipTo above it.
constexpr int64_t kQueueAbove = 9600;
// Lower than kQueueAbove, so that one skip leaves 4800 samples of room before the next, rather
// than a small cut at each push.
constexpr int64_t kSkipTo = 4800;
// Played samples stay at the front of the queue until head passes this, so the costly erase runs
// rarely.
constexpr int64_t kPlayedKept = 48000;

void clampBlock(std::vector<float>& out) {
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
}

// The ring clock's per-sample loops, built twice: with AVX2 and FMA where the
// processor has them, plain otherwise.
#if defined(__x86_64__)
#define MIROLA_WIDE_LOOP [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define MIROLA_WIDE_LOOP
#endif

// Sum of squares in four partial sums: the ring clock should not wait on one
// long chain of additions. A float's square is exact in double, so the sums
// are the same in either build.
MIROLA_WIDE_LOOP double sumSquares(const float* block, size_t n) {
    double part[4] = {0, 0, 0, 0};
    const size_t whole = n - n % 4;
    for (size_t i = 0; i < whole; i += 4)
        for (size_t q = 0; q < 4; ++q) part[q] += static_cast<double>(block[i + q]) * block[i + q];
    // The remainder joins the first partial sum: for n = 10, whole is 8 and the last two samples
    // land here.
    for (size_t i = whole; i < n; ++i) part[0] += static_cast<double>(block[i]) * block[i];
    return (part[0] + part[1]) + (part[2] + part[3]);
}

// out += block scaled by a gain going from `from` to `to` over the block.
MIROLA_WIDE_LOOP void addScaled(float* out, const float* block, int count, float from, float to) {
    if (from != to) {
        // With k + 1 the last sample gets exactly the end gain, where the next block's ramp
        // begins: from 0 to 1 over 4 samples gives 0.25, 0.5, 0.75, 1.
        const float slope = (to - from) / static_cast<float>(count);
        for (int k = 0; k < count; ++k) out[k] += (from + slope * static_cast<float>(k + 1)) * block[k];
    } else {
        for (int k = 0; k < count; ++k) out[k] += to * block[k];
    }
}

}  // namespace

MicMixer::MicMixer(int holdbackSamples) : holdbackSamples_(std::max(0, holdbackSamples)) {}

// Keeps channels_ and devices_ in step: an id enters both here and leaves both in remove. The
// reference outlives later insertions, as map nodes don't move.
MicMixer::Channel& MicMixer::withChannel(const std::string& id) {
    auto [it, added] = channels_.try_emplace(id);
    if (added) devices_.push_back(id);
    return it->second;
}

const MicMixer::Channel* MicMixer::channel(const std::string& id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : &it->second;
}

void MicMixer::createMissing(const LaneBlocks& lanes) {
    // LaneBlocks is ordered by id, so new channels join in ascending order.
    for (const auto& entry : lanes)
        if (!channels_.count(entry.first)) withChannel(entry.first);
}

// Cuts a long block and pads a short one with zeros, so the block holds exactly `count` samples.
// Null data is fine as long as size is 0.
void MicMixer::fitBlock(std::vector<float>& block, const float* data, size_t size, int count) {
    const size_t n = static_cast<size_t>(count);
    block.resize(n);
    const size_t copied = std::min(size, n);
    if (copied > 0) std::copy(data, data + copied, block.begin());
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(copied), block.end(), 0.0f);
}

bool MicMixer::measure(Channel& ch, std::vector<float>& block, double release) {
    const double sum = sumSquares(block.data(), block.size());
    const double rms = std::sqrt(sum / static_cast<double>(block.size()));
    // The floor keeps log10 off zero and puts digital silence at -140 dB, the same as silenceDb.
    ch.level = 20.0 * std::log10(std::max(rms, 1e-7));
    if (ch.muted) return false;
    // Rises at once, falls gradually: envelope 0.5, rms 0.1 and release 0.9 give 0.1 + 0.9 * 0.4 =
    // 0.46. The block must not be empty, or rms divides by zero.
    ch.envelope = rms >= ch.envelope ? rms : rms + release * (ch.envelope - rms);
    return true;
}

std::vector<float> MicMixer::mix(const LaneBlocks& lanes, int count) {
    std::vector<float> out;
    mixInto(lanes, count, out);
    return out;
}

void MicMixer::mixInto(const LaneBlocks& lanes, int count, std::vector<float>& out) {
    out.clear();
    if (count < 1) return;
    createMissing(lanes);
    // Derived from the block length so the decay per second is the same for any count: 480 samples
    // give exp(-480 / 14400), about 0.967.
    const double release = std::exp(-static_cast<double>(count) / (releaseSeconds * sampleRate));
    talking_.assign(devices_.size(), 0);
    double total = 0;
    int talkers = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        Channel& ch = channels_[devices_[i]];
        auto lane = lanes.find(devices_[i]);
        if (lane == lanes.end())
            fitBlock(ch.lastPulled, nullptr, 0, count);
        else
            fitBlock(ch.lastPulled, lane->second.data(), lane->second.size(), count);
        if (measure(ch, ch.lastPulled, release)) {
            talking_[i] = 1;
            total += ch.envelope;
            ++talkers;
        }
    }
    out.assign(static_cast<size_t>(count), 0.0f);
    for (size_t i = 0; i < devices_.size(); ++i) {
        Channel& ch = channels_[devices_[i]];
        float g = 0;
        // Envelopes 0.3 and 0.1 give gains 0.75 and 0.25. Below quietRoom the equal split also
        // avoids dividing by a total of zero.
        if (talking_[i]) g = total < quietRoom ? 1.0f / static_cast<float>(talkers) : static_cast<float>(ch.envelope / total);
        // A channel's first block starts at its full share; later ones ramp from the previous
        // gain. A phone just muted ramps to 0 over one block, which works because its lastPulled
        // is still filled.
        const float s = ch.mixGain.value_or(g);
        ch.mixGain = g;
        if (s == 0.0f && g == 0.0f) continue;
        addScaled(out.data(), ch.lastPulled.data(), count, s, g);
    }
    // Gains can sum above 1 during a ramp: when a second phone joins at 0.5 while the first falls
    // from 1, the block starts near 1.5.
    clampBlock(out);
}

void MicMixer::setMuted(const std::string& id, bool muted) {
    Channel& ch = withChannel(id);
    if (ch.muted == muted) return;
    ch.muted = muted;
    // Cleared both ways, so an unmuted phone starts from its first block's rms and not from an old
    // peak.
    ch.envelope = 0;
}

void MicMixer::remove(const std::string& id) {
    channels_.erase(id);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), id), devices_.end());
}

double MicMixer::level(const std::string& id) const {
    const Channel* ch = channel(id);
    return ch ? ch->level : silenceDb;
}

std::vector<float> MicMixer::lastPulled(const std::string& id) const {
    const Channel* ch = channel(id);
    return ch ? ch->lastPulled : std::vector<float>{};
}

int64_t MicMixer::buffered(const std::string& id) const {
    const Channel* ch = channel(id);
    return ch ? static_cast<int64_t>(ch->samples.size()) - ch->head : 0;
}

// ---- Buffered mode ----

void MicMixer::skip(Channel& ch, int64_t n) {
    ch.head += n;
    if (ch.head > kPlayedKept) {
        ch.samples.erase(ch.samples.begin(), ch.samples.begin() + ch.head);
        ch.head = 0;
    }
}

void MicMixer::push(const std::string& id, uint32_t session, uint32_t seq, std::span<const int16_t> samples) {
    Channel& ch = withChannel(id);
    if (session != ch.session) {
        ch.session = session;
        // Numbering starts over with the session, while samples already queued stay and play out.
        ch.lastSeq = 0;
    }
    if (seq <= ch.lastSeq) return;
    ch.lastSeq = seq;
    for (int16_t s : samples) ch.samples.push_back(static_cast<float>(s) * kSampleScale);
    const int64_t kept = ch.delay + holdbackSamples_;
    const int64_t queued = static_cast<int64_t>(ch.samples.size()) - ch.head;
    // With kept = 1000, a queue of 10601 loses its oldest 4801 samples and goes on with 5800.
    if (queued > kept + kQueueAbove) skip(ch, queued - (kept + kSkipTo));
}

void MicMixer::setDelay(const std::string& id, int samples) {
    Channel& ch = withChannel(id);
    const int64_t next = std::max(0, samples);
    const int64_t queued = static_cast<int64_t>(ch.samples.size()) - ch.head;
    // A shorter delay drops what it no longer holds back, at most down to the new kept amount.
    // From 2400 to 960 with no holdback, a queue of 3000 loses 1440, one of 1500 only 540. A
    // longer delay skips nothing: pull gives silence until the queue has grown past it.
    if (next < ch.delay && queued > holdbackSamples_ + next) skip(ch, std::min(queued - (holdbackSamples_ + next), ch.delay - next));
    ch.delay = next;
}

std::vector<float> MicMixer::pull(int count) { return pull(count, LaneBlocks{}); }

std::vector<float> MicMixer::pull(int count, const LaneBlocks& scheduled) {
    if (count <= 0) return {};
    createMissing(scheduled);
    const double release = std::exp(-static_cast<double>(count) / (releaseSeconds * sampleRate));
    talking_.assign(devices_.size(), 0);
    double total = 0;
    int talkers = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        Channel& ch = channels_[devices_[i]];
        auto given = scheduled.find(devices_[i]);
        // A scheduled block takes precedence, and the channel's own queue is left as it is.
        if (given != scheduled.end()) {
            fitBlock(ch.lastPulled, given->second.data(), given->second.size(), count);
        } else {
            const int64_t keep = ch.delay + holdbackSamples_;
            const int64_t avail = static_cast<int64_t>(ch.samples.size()) - ch.head;
            // With 1200 queued, 960 kept and count 480, 240 samples are taken and fitBlock pads
            // the rest with zeros.
            const int64_t take = avail > keep ? std::min<int64_t>(avail - keep, count) : 0;
            fitBlock(ch.lastPulled, ch.samples.data() + ch.head, static_cast<size_t>(take), count);
            // Has to follow the copy, since skip may erase the samples the pointer above refers
            // to.
            skip(ch, take);
        }
        if (measure(ch, ch.lastPulled, release)) {
            talking_[i] = 1;
            total += ch.envelope;
            ++talkers;
        }
    }
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    if (rampsGain_) {
        for (size_t i = 0; i < devices_.size(); ++i) {
            Channel& ch = channels_[devices_[i]];
            float g = 0;
            if (talking_[i]) g = total < quietRoom ? 1.0f / static_cast<float>(talkers) : static_cast<float>(ch.envelope / total);
            // Unlike mixGain, this gain starts at 0, so a new channel fades in over its first
            // block.
            const float s = ch.gain;
            ch.gain = g;
            if ((s > 0 || g > 0) && static_cast<int>(ch.lastPulled.size()) == count)
                for (int k = 0; k < count; ++k)
                    out[k] += (s + (g - s) * static_cast<float>(k + 1) / static_cast<float>(count)) * ch.lastPulled[k];
        }
        return out;
    }
    // With everyone muted the result is silence, but queues and levels have already moved on.
    if (talkers == 0) return out;
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (!talking_[i]) continue;
        const Channel& ch = channels_[devices_[i]];
        const float g = total < quietRoom ? 1.0f / static_cast<float>(talkers) : static_cast<float>(ch.envelope / total);
        if (g > 0)
            for (int k = 0; k < count; ++k) out[k] += g * ch.lastPulled[k];
    }
    clampBlock(out);
    return out;
}

}  // namespace mirola
