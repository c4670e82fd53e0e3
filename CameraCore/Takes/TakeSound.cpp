// The clocks and the sound timeline of a take.
#include <time.h>

#include <algorithm>
#include <cmath>

#include "CameraCore/Takes/VantryTake.h"

namespace mirola {

double TakeSoundTiming::heardAt(double pulledAt, double playoutDelay) {
    const double delay = playoutDelay > 0 ? std::min(playoutDelay, maxDelay) : 0.0;
    return pulledAt - delay - allowance;
}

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
                                                            const TakeClock::Reading& reading) {
    if (samples == 0) return std::nullopt;
    bool anchor = !nextAt;
    if (nextAt) {
        const double d = at - *nextAt;
        if (d < -drift) return std::nullopt;
        anchor = d > drift;
    }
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
