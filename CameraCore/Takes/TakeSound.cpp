// The clocks and the sound timeline of a take.
#include <time.h>

#include <algorithm>
#include <cmath>

#include "CameraCore/Takes/VantryTake.h"

namespace mirola {

namespace TakeClock {

HostTime hostNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return HostTime(ts.tv_sec) * timescale + HostTime(ts.tv_nsec);
}

HostTime ticks(double seconds) { return HostTime(std::llround(seconds * double(timescale))); }

Reading read(const std::function<double()>& camera, const HostClockFn& host) {
    // The camera clock read between two host readings: the pair is off by at
    // most half the window. A thread put aside in between (a loaded machine)
    // would skew a whole sound anchor, so the narrowest of a few tries counts.
    Reading best;
    HostTime bestWindow = -1;
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        const HostTime before = host();
        const double cameraNow = camera();
        const HostTime after = host();
        const HostTime window = after - before;
        if (bestWindow < 0 || window < bestWindow) {
            best = {cameraNow, before + window / 2};
            bestWindow = window;
        }
        if (window <= narrowWindow) break;
    }
    return best;
}

Reading now() { return read([] { return CameraClock::now(); }, hostNow); }

HostTime hostTime(double tick, double cameraNow, HostTime hostNow) { return hostNow - ticks(cameraNow - tick); }

HostTime hostTime(double tick) { return hostTime(tick, now()); }

}  // namespace TakeClock

std::optional<TakeClock::HostTime> TakeSoundTimeline::place(size_t samples, double at,
                                                            const TakeClock::Reading& reading, bool silence) {
    if (samples == 0) return std::nullopt;
    bool anchor = !nextAt;
    const bool turns = silence != filled;
    filled = silence;
    if (nextAt) {
        const double d = at - *nextAt;
        if (d < -drift) {
            join = Join::dropped;
            return std::nullopt;
        }
        anchor = d > drift;
    }
    // Sound and filled silence meet where they are, through a fade.
    join = anchor || turns ? Join::anchored : Join::follows;
    if (anchor) {
        anchorAt = at;
        anchorHost = std::max(TakeClock::hostTime(at, reading), placedUntil);
        anchorSamples = 0;
    }
    const auto hostOf = [this](int64_t count) {
        return anchorHost + TakeClock::ticks(double(count) / double(sampleRate));
    };
    const TakeClock::HostTime when = hostOf(anchorSamples);
    anchorSamples += int64_t(samples);
    nextAt = anchorAt + double(anchorSamples) / double(sampleRate);
    placedUntil = hostOf(anchorSamples);
    return when;
}

std::vector<TakeSoundSeam::Piece> TakeSoundSeam::add(std::span<const float> block,
                                                     std::optional<TakeClock::HostTime> at,
                                                     TakeSoundTimeline::Join join) {
    using Join = TakeSoundTimeline::Join;
    std::vector<Piece> out;
    const size_t n = block.size();
    if (n == 0) return out;
    if (join == Join::dropped || !at) {
        // The end of what waits becomes the end of the dropped block, which
        // the next block continues.
        const size_t m = std::min(held_.size(), n);
        float* tail = held_.data() + (held_.size() - m);
        for (size_t k = 0; k < m; ++k) {
            const float w = float(double(k + 1) / double(m + 1));
            tail[k] = tail[k] * (1.0f - w) + block[n - m + k] * w;
        }
        return out;
    }
    const bool seam = join == Join::anchored && !held_.empty();
    if (seam) {
        const size_t m = held_.size();
        for (size_t k = 0; k < m; ++k) held_[k] *= float(double(m - k) / double(m + 1));
    }
    const size_t keep = std::min(n, size_t(fadeSamples));
    Piece body{std::move(held_), heldAt_};
    if (body.samples.empty() || seam) {
        if (!body.samples.empty()) out.push_back(std::move(body));
        body = Piece{{}, *at};
    }
    const size_t from = body.samples.size();
    body.samples.insert(body.samples.end(), block.begin(), block.end() - std::ptrdiff_t(keep));
    held_.assign(block.end() - std::ptrdiff_t(keep), block.end());
    if (seam) {
        // The new sound fades in over its first samples, wherever they lie.
        const size_t m = std::min(n, size_t(fadeSamples));
        for (size_t k = 0; k < m; ++k) {
            const float g = float(double(k + 1) / double(m + 1));
            if (k < n - keep)
                body.samples[from + k] *= g;
            else
                held_[k - (n - keep)] *= g;
        }
    }
    heldAt_ = *at + TakeClock::ticks(double(n - keep) / double(TakeSoundTimeline::sampleRate));
    if (!body.samples.empty()) out.push_back(std::move(body));
    return out;
}

std::optional<TakeSoundSeam::Piece> TakeSoundSeam::flush() {
    if (held_.empty()) return std::nullopt;
    Piece piece{std::move(held_), heldAt_};
    held_.clear();
    return piece;
}

std::vector<double> TakeSilence::blockTimes(double now, double lastSoundCall, double soundBehind,
                                            std::optional<double> nextAt, double silenceAfter) {
    std::vector<double> times;
    if (now - lastSoundCall < silenceAfter) return times;
    const double end = now - soundBehind;
    double start = nextAt ? *nextAt : lastSoundCall - soundBehind;
    if (end - start > longestFill) start = end - lastFill;
    // Times from the start by multiplication, so long fills do not drift; a
    // hair of tolerance keeps the last whole block.
    for (int k = 0;; ++k) {
        const double t = start + double(k) * block;
        if (t + block > end + 1e-9) break;
        times.push_back(t);
    }
    return times;
}

}  // namespace mirola
