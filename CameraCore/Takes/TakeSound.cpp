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

Reading now() {
    // Read together: the camera clock between two host readings, so the pair
    // is off by at most half the time the three calls took.
    const HostTime before = hostNow();
    const double camera = CameraClock::now();
    const HostTime after = hostNow();
    return {camera, before + (after - before) / 2};
}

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
