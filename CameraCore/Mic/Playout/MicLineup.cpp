/*
 * Decides how long each phone's sound is held back so that all of them line up, and measures how
 * far apart they are. MicLineup tracks which phones are live and on; realignIfDue gathers lags
 * through a callback shaped like MicAligner::lag and turns them into automatic delays. MicAligner
 * reduces each phone's samples to a loudness envelope and finds the shift at which two phones'
 * onsets match best. There is no lock in either class, so callers must keep their calls from
 * overlapping.
 */
#include "CameraCore/Mic/Playout/MicLineup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace mirola {

namespace {

void eraseId(std::vector<std::string>& list, const std::string& id) { list.erase(std::remove(list.begin(), list.end(), id), list.end()); }

bool contains(const std::vector<std::string>& list, const std::string& id) { return std::find(list.begin(), list.end(), id) != list.end(); }

// Envelope kept per phone: trimmed back to the window once it doubles.
constexpr size_t kEnvelopeKeep = 2000;
constexpr size_t kEnvelopeMax = 4000;
// At 1 ms a block, one second of sound from both phones before a lag is given.
constexpr size_t kEnvelopeNeeded = 1000;
constexpr double kAcceptBest = 0.5;
constexpr double kAcceptMargin = 0.1;
// Shifts this close to the best one belong to the same peak and do not count as rivals.
constexpr int kPeakWidth = 5;

// Sum of a[m] * b[m] for m < n, in order. Out of line so that the fuzz build
// can leave this loop without coverage (fuzz/CoverageIgnore.txt): it runs a
// million times per alignment, and each pass would call the fuzzer's compare
// hooks for the sanitizers' own checks while telling it nothing.
[[gnu::noinline]] double innerProduct(const double* a, const double* b, int64_t n) {
    double sum = 0;
    for (int64_t m = 0; m < n; ++m) sum += a[m] * b[m];
    return sum;
}

}  // namespace

// ---- MicLineup ----

bool MicLineup::heard(const std::string& id, double at) {
    auto it = lastHeard_.find(id);
    if (it != lastHeard_.end()) {
        it->second = at;
        return false;
    }
    live_.push_back(id);
    // A phone switched off still becomes live, but stays out of the on-order and so cannot be the
    // reference.
    if (!off_.count(id)) onOrder_.push_back(id);
    lastHeard_[id] = at;
    return true;
}

std::optional<double> MicLineup::lastHeard(const std::string& id) const {
    auto it = lastHeard_.find(id);
    if (it == lastHeard_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> MicLineup::expire(double now) {
    std::vector<std::string> gone;
    for (const std::string& id : live_) {
        auto it = lastHeard_.find(id);
        if (it != lastHeard_.end() && now - it->second > quietAfter) gone.push_back(id);
    }
    // The ids are gathered first because erasing from live_ would upset the loop above. The off
    // switch and manual delay are kept, so they hold when the phone returns.
    for (const std::string& id : gone) {
        lastHeard_.erase(id);
        auto_.erase(id);
        eraseId(live_, id);
        eraseId(onOrder_, id);
    }
    return gone;
}

void MicLineup::excuse(double seconds, double now) {
    for (auto& [id, at] : lastHeard_) at = std::min(now, at + seconds);
}

bool MicLineup::isOn(const std::string& id) const { return !off_.count(id); }

void MicLineup::setOn(const std::string& id, bool on) {
    if (on) {
        off_.erase(id);
        // A phone switched on again joins at the end, so a former reference does not get its place
        // back while others are on.
        if (contains(live_, id) && !contains(onOrder_, id)) onOrder_.push_back(id);
    } else {
        off_.insert(id);
        eraseId(onOrder_, id);
    }
}

std::optional<std::string> MicLineup::reference() const {
    if (onOrder_.empty()) return std::nullopt;
    return onOrder_.front();
}

void MicLineup::setManualDelay(const std::string& id, std::optional<int> samples) {
    if (!samples) {
        manual_.erase(id);
        return;
    }
    manual_[id] = std::clamp(*samples, 0, maxDelaySamples);
}

bool MicLineup::isAuto(const std::string& id) const { return !manual_.count(id); }

int MicLineup::delay(const std::string& id) const {
    if (auto m = manual_.find(id); m != manual_.end()) return m->second;
    if (auto a = auto_.find(id); a != auto_.end()) return a->second;
    return 0;
}

bool MicLineup::realignIfDue(double now, const MeasureFn& measured, const InForceFn& inForce) {
    auto force = [&](const std::string& id) { return inForce ? inForce(id) : delay(id); };
    if (!lastMeasured_ || now - *lastMeasured_ >= measureEvery) {
        lastMeasured_ = now;
        if (!onOrder_.empty()) {
            const std::string ref = onOrder_.front();
            const int r = force(ref);
            for (size_t i = 1; i < onOrder_.size(); ++i) {
                const std::string& id = onOrder_[i];
                if (!isAuto(id)) continue;
                // The lag is measured on sound already delayed, so the difference in delays is
                // taken out to get the phone's own lag. With the reference held back 480 samples,
                // the phone 0 and a measured lag of -240, the own lag is -240 - (0 - 480) = 240.
                // When no lag is found, an earlier one from this round stays.
                if (auto lag = measured(id, ref)) heard_[id] = Measured{*lag - (force(id) - r), ref};
            }
        }
    }
    // The first call, or the first after restartAlignClock, only starts the five seconds.
    if (!lastAligned_) {
        lastAligned_ = now;
        return false;
    }
    if (now - *lastAligned_ < alignEvery) return false;
    lastAligned_ = now;
    std::map<std::string, Measured> taken;
    // Emptying heard_ here makes each decision rest on lags measured since the one before.
    taken.swap(heard_);
    if (onOrder_.empty()) return false;
    const std::string& ref = onOrder_.front();
    std::vector<std::pair<std::string, int>> lags{{ref, 0}};
    for (size_t i = 1; i < onOrder_.size(); ++i) {
        const std::string& id = onOrder_[i];
        if (!isAuto(id)) continue;
        auto it = taken.find(id);
        // A lag measured against an earlier reference says nothing about this one and is left out.
        if (it != taken.end() && it->second.reference == ref) lags.emplace_back(id, it->second.lag);
    }
    if (lags.size() < 2) return false;
    int most = lags.front().second;
    for (const auto& entry : lags) most = std::max(most, entry.second);
    bool changed = false;
    for (const auto& [id, lag] : lags) {
        if (!isAuto(id)) continue;
        // The phone furthest behind gets no delay and the others wait for it. With lags of 0, 960
        // and -480, most is 960 and the targets are 960, 0 and 1440.
        const int target = std::min(std::max(most - lag, 0), maxDelaySamples);
        const auto current = auto_.find(id);
        const int was = current == auto_.end() ? 0 : current->second;
        // Shifts under 240 samples (5 ms) are ignored, so small measuring noise does not keep
        // moving the delays.
        if (std::abs(target - was) >= minChangeSamples) {
            auto_[id] = target;
            changed = true;
        }
    }
    return changed;
}

// ---- MicAligner ----

void MicAligner::Track::feed(std::span<const float> samples) {
    for (float s : samples) {
        partialSum += std::fabs(static_cast<double>(s));
        // An unfinished block carries over to the next call, so the envelope does not depend on
        // how the samples are cut up.
        if (++partialCount == blockSamples) {
            envelope.push_back(partialSum / blockSamples);
            partialSum = 0;
            partialCount = 0;
        }
    }
    if (envelope.size() > kEnvelopeMax) envelope.erase(envelope.begin(), envelope.end() - kEnvelopeKeep);
}

void MicAligner::feed(const std::string& id, std::span<const float> samples) { tracks_[id].feed(samples); }

void MicAligner::remove(const std::string& id) { tracks_.erase(id); }

const MicAligner::Track* MicAligner::track(const std::string& id) const {
    auto it = tracks_.find(id);
    return it == tracks_.end() ? nullptr : &it->second;
}

std::vector<double> MicAligner::onsets(const std::vector<double>& envelope, size_t count) {
    count = std::min(count, envelope.size());
    std::vector<double> out;
    if (count < 2) return out;
    out.reserve(count - 1);
    const size_t first = envelope.size() - count;
    for (size_t k = first; k + 1 < envelope.size(); ++k) out.push_back(envelope[k + 1] - envelope[k]);
    return out;
}

std::vector<double> MicAligner::correlations(const std::vector<double>& a, const std::vector<double>& b) {
    const int64_t n = static_cast<int64_t>(std::min(a.size(), b.size()));
    // Running sums give the sum and squares of any stretch by one subtraction, so only the
    // products need a loop per shift.
    std::vector<double> pa(n + 1, 0.0), paa(n + 1, 0.0), pb(n + 1, 0.0), pbb(n + 1, 0.0);
    for (int64_t m = 0; m < n; ++m) {
        pa[m + 1] = pa[m] + a[m];
        paa[m + 1] = paa[m] + a[m] * a[m];
        pb[m + 1] = pb[m] + b[m];
        pbb[m + 1] = pbb[m] + b[m] * b[m];
    }
    std::vector<double> out(2 * maxLagMs + 1, 0.0);
    for (int j = -maxLagMs; j <= maxLagMs; ++j) {
        // Keeps both m and m + j inside 0 to n - 1. With n = 1999 and j = -300, m runs from 300 to
        // 1998 and b is read from 0 to 1698.
        const int64_t lo = std::max<int64_t>(0, -j);
        const int64_t hi = std::min<int64_t>(n, n - j);
        const int64_t pairs = hi - lo;
        if (pairs < 2) continue;
        const double p = static_cast<double>(pairs);
        const double sa = pa[hi] - pa[lo], saa = paa[hi] - paa[lo];
        const double sb = pb[hi + j] - pb[lo + j], sbb = pbb[hi + j] - pbb[lo + j];
        const double sab = innerProduct(a.data() + lo, b.data() + lo + j, pairs);
        const double va = saa - sa * sa / p;
        const double vb = sbb - sb * sb / p;
        // A stretch with almost no variation would divide by nearly zero; its coefficient stays 0.
        // The negated test also catches NaN.
        if (!(va > 1e-12) || !(vb > 1e-12)) continue;
        out[static_cast<size_t>(j + maxLagMs)] = (sab - sa * sb / p) / std::sqrt(va * vb);
    }
    return out;
}

std::optional<int> MicAligner::lag(const std::string& id, const std::string& reference) const {
    const Track* phone = track(id);
    const Track* ref = track(reference);
    if (!phone || !ref) return std::nullopt;
    const size_t g = std::min({phone->envelope.size(), ref->envelope.size(), kEnvelopeKeep});
    if (g < kEnvelopeNeeded) return std::nullopt;
    // Both envelopes are cut to the same length from their newest ends, so the lag is right only
    // if both tracks have been fed up to the same moment.
    const std::vector<double> coeffs = correlations(onsets(ref->envelope, g), onsets(phone->envelope, g));
    size_t best = 0;
    for (size_t i = 1; i < coeffs.size(); ++i)
        if (coeffs[i] > coeffs[best]) best = i;
    std::optional<double> second;
    for (size_t i = 0; i < coeffs.size(); ++i) {
        const size_t dist = i > best ? i - best : best - i;
        if (dist > static_cast<size_t>(kPeakWidth) && (!second || coeffs[i] > *second)) second = coeffs[i];
    }
    const double b = coeffs[best];
    const double runnerUp = second ? *second : -1.0;
    // A repeating sound can match at several shifts, so the best must also stand clear of the
    // runner-up: 0.62 against 0.55 is refused, 0.62 against 0.45 passes.
    if (b < kAcceptBest || b - runnerUp < kAcceptMargin) return std::nullopt;
    // Index maxLagMs means no shift. A best index of 320 is 20 blocks, or 960 samples, behind the
    // reference.
    return (static_cast<int>(best) - maxLagMs) * blockSamples;
}

}  // namespace mirola
