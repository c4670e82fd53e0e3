/*
 * Picks one playout delay for all devices from how late their packets arrive, and reads every
 * device's track at that delay. push() places a packet on its track and logs its lateness in that
 * device's histogram; pull() first updates the delay from the largest need, then takes the same
 * number of frames from each track. devices_ and tracks_ must hold the same names, because the
 * loops look tracks up with at().
 */
#include "CameraCore/Phone/MicSchedule.h"

#include <algorithm>
#include <cmath>

namespace mirola {

MicSchedule::Settings MicSchedule::Settings::corrected() const {
    Settings s = *this;
    // Must come before the clamp below, which requires its lower bound not to exceed its upper
    // one.
    s.maxDelay = std::max(s.maxDelay, s.minDelay);
    s.initialDelay = std::clamp(s.initialDelay, s.minDelay, s.maxDelay);
    s.fadeSamples = std::max(s.fadeSamples, 1);
    s.headroom = std::max(s.headroom, 0.0);
    return s;
}

MicSchedule::MicSchedule(const Settings& settings) : settings_(settings.corrected()), delay_(settings_.initialDelay) {}

void MicSchedule::NeedHistogram::add(double need, double at, double window) {
    // Groups entries by 10-second spans, so that old ones can be dropped a span at a time: a time
    // of 27 falls in the bucket starting at 20.
    const double start = std::floor(at / 10) * 10;
    if (buckets.empty() || buckets.back().start != start) {
        buckets.push_back({start, {}});
        expire(at, window);
    }
    const double scaled = need * 1000;
    // Bins are one millisecond wide and the last takes everything from 1000 up. A need of 0.0234 s
    // lands in bin 23. The upper limit is tested before the cast, as a huge value would not fit an
    // int.
    const int bin = scaled >= bins - 1 ? bins - 1 : std::max(static_cast<int>(scaled), 0);
    buckets.back().bins.push_back(static_cast<uint16_t>(bin));
    ++totals[static_cast<size_t>(bin)];
    ++total;
}

void MicSchedule::NeedHistogram::expire(double at, double window) {
    // A bucket goes only when its whole span has left the window: with a window of 60, the one
    // starting at 20 is dropped at time 90.
    while (!buckets.empty() && at - window >= buckets.front().start + 10) {
        for (uint16_t bin : buckets.front().bins) --totals[bin];
        total -= static_cast<int64_t>(buckets.front().bins.size());
        buckets.erase(buckets.begin());
    }
}

std::optional<double> MicSchedule::NeedHistogram::quantile(double q) const {
    if (total <= 0) return std::nullopt;
    // The rank to reach, at least 1: 0.99 of 50 entries is 49.5, so the 50th smallest decides.
    const int64_t target = std::max<int64_t>(static_cast<int64_t>(std::ceil(q * static_cast<double>(total))), 1);
    int64_t sum = 0;
    for (int k = 0; k < bins; ++k) {
        sum += totals[static_cast<size_t>(k)];
        // Returns the bin's upper edge, so the result covers every need counted in it: bin 23
        // gives 0.024.
        if (sum >= target) return (k + 1) / 1000.0;
    }
    return 1.001;
}

void MicSchedule::push(const std::string& device, uint32_t session, uint32_t seq, double hostTime,
                       const std::vector<float>& samples, double receivedAt) {
    // Times that are no numbers cannot be placed or rounded.
    if (!std::isfinite(hostTime) || !std::isfinite(receivedAt)) return;
    auto it = tracks_.find(device);
    if (it == tracks_.end()) {
        it = tracks_.emplace(device, Track{}).first;
        devices_.push_back(device);
    }
    Track& track = it->second;
    // A refused packet still shows in the statistics, but adds neither sound nor lateness.
    if (hostTime > receivedAt + maxAheadOfArrival) {
        ++track.stats.packets;
        track.stats.samplesIn += static_cast<int64_t>(samples.size());
        return;
    }
    auto placed = track.place(session, seq, hostTime, samples, receivedAt, settings_.fadeSamples,
                              settings_.maxDelay + 0.5);
    // Lateness is taken against the time place() returned, not the packet's own hostTime; an early
    // packet counts as 0.
    if (placed) track.need.add(std::max(receivedAt - *placed, 0.0), receivedAt, settings_.needWindow);
}

void MicSchedule::updateDelay(double now, bool steady) {
    // Scanning the histograms is limited to once per 0.1 s unless the clock steps back; calls in
    // between reuse measuredNeed_.
    if (!lastNeedAt_ || now < *lastNeedAt_ || now - *lastNeedAt_ >= 0.1) {
        lastNeedAt_ = now;
        std::optional<double> largest;
        for (const std::string& d : devices_) {
            Track& t = tracks_.at(d);
            t.need.expire(now, settings_.needWindow);
            // The largest need wins, so one late phone sets the delay for all of them.
            if (auto q = t.need.quantile(settings_.needQuantile)) largest = std::max(largest.value_or(*q), *q);
        }
        measuredNeed_ = largest ? std::optional<double>(*largest + settings_.allowance) : std::nullopt;
        if (!measuredNeed_) return;
    } else if (!measuredNeed_) {
        return;
    }
    const double target = std::clamp(*measuredNeed_, settings_.minDelay, settings_.maxDelay);
    // Rises in one step, since waiting would let more packets miss their playout time.
    if (delay_ < target) {
        delay_ = target;
        return;
    }
    // The headroom leaves a band where the delay rests. Within the limits, a need of 0.08 with
    // headroom 0.02 raises a delay below 0.08 and lowers one above 0.10, but leaves 0.09 alone.
    const double floor = std::clamp(*measuredNeed_ + settings_.headroom, settings_.minDelay, settings_.maxDelay);
    if (delay_ > floor && steady && lastPullAt_)
        delay_ = std::max(delay_ - settings_.fallPerSecond * std::min(now - *lastPullAt_, 0.1), floor);
}

std::map<std::string, std::vector<float>> MicSchedule::pull(int frames, double now) {
    std::map<std::string, std::vector<float>> out;
    if (frames < 1 || !std::isfinite(now)) return out;
    // A first pull, a clock that went back or a pause over half a second counts as a new start,
    // during which the delay may rise but not fall.
    const bool fresh = !lastPullAt_ || now < *lastPullAt_ || now - *lastPullAt_ > 0.5;
    // Has to run before lastPullAt_ is set; otherwise the elapsed time would be 0 and the delay
    // would never fall.
    updateDelay(now, !fresh);
    lastPullAt_ = now;
    for (const std::string& d : devices_) out[d] = tracks_.at(d).pull(frames, now, delay_, fresh, settings_.fadeSamples);
    return out;
}

// The device's lateness history goes with its track, so the next measurement no longer counts it.
void MicSchedule::remove(const std::string& device) {
    tracks_.erase(device);
    std::erase(devices_, device);
}

std::optional<MicSchedule::Stats> MicSchedule::stats(const std::string& device) const {
    auto it = tracks_.find(device);
    if (it == tracks_.end()) return std::nullopt;
    return it->second.stats;
}

// Gives none for an unknown device as well as for a track that has no latency yet.
std::optional<double> MicSchedule::latency(const std::string& device) const {
    auto it = tracks_.find(device);
    if (it == tracks_.end()) return std::nullopt;
    return it->second.latency;
}

int64_t MicSchedule::buffered(const std::string& device) const {
    auto it = tracks_.find(device);
    return it == tracks_.end() ? 0 : it->second.live();
}

}  // namespace mirola
