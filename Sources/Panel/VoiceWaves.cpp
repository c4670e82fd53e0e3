/*
 * Turns a sound level into moving wave outlines. A drive value from 0 to 1 becomes the target of
 * three followers, whose swells and shared clock then shape each layer's outline.
 */
#include "Sources/Panel/VoiceWaves.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirola {

double VoiceDrive::drive(double db) {
    if (!std::isfinite(db)) return 0;
    // The power lifts quiet levels: -28 dB is halfway, 0.5, and gives about 0.59.
    return std::pow(std::clamp((db + 42) / 28, 0.0, 1.0), 0.75);
}

double VoiceFollower::advance(double target, double dt) {
    // Written as a negation so that a NaN step is refused too.
    if (!(dt > 0)) return value;
    bool rising = value < target;
    double constant = rising ? rise : fall;
    // Exponential approach: a step as long as the constant covers about 63% of the gap, whatever
    // the frame rate.
    double next = value + (target - value) * (1 - std::exp(-dt / constant));
    value = rising ? std::min(next, target) : std::max(next, target);
    return value;
}

VoiceWaveMotion::VoiceWaveMotion(double start)
    : followers_{VoiceFollower{start, 0.07, 0.26}, VoiceFollower{start, 0.045, 0.18},
                 VoiceFollower{start, 0.025, 0.12}},
      swell_{start, start, start} {}

void VoiceWaveMotion::advance(double target, double now, bool moving) {
    double dt = last_ ? now - *last_ : 0;
    last_ = now;
    // After a pause the waves move on by at most maxStep instead of jumping; a clock running
    // backwards counts as 0.
    dt = std::clamp(dt, 0.0, maxStep);
    for (size_t i = 0; i < followers_.size(); ++i) swell_[i] = followers_[i].advance(target, dt);
    // The quickest follower sets the pace, from 0.7 in silence to 6.7 at full swell.
    if (moving) clock_ += dt * (0.7 + 6 * swell_.back());
}

namespace VoiceWaves {

namespace {
constexpr uint32_t lilac = 0xBBA8F7, jade = 0x6CBF8E, lime = 0xC6F06A;
}

const std::array<VoiceWaveLayer, 3>& layers() {
    static const std::array<VoiceWaveLayer, 3> table{{
        {44, 106, lilac, 0.62, lilac, 0.26, 0.7, {{{1.5, 10, 1.0, 0.0}, {3.2, 5, 1.7, 1.2}}}},
        {30, 96, jade, 1.0, jade, 0.75, 1.0, {{{2.1, 9, 1.4, 2.0}, {4.3, 4, 2.2, 0.4}}}},
        {16, 72, lime, 1.0, jade, 1.0, 1.0, {{{1.8, 8, 1.9, 4.1}, {3.7, 5, 2.6, 2.7}}}},
    }};
    return table;
}

std::vector<Point> outline(const VoiceWaveLayer& layer, double swell, double clock, double width, double height) {
    std::vector<Point> points;
    if (!(width > 0) || !std::isfinite(width) || !std::isfinite(height)) return points;
    const double amplitude = 2.2 * swell + 0.45;
    const double tau = 2 * std::numbers::pi;
    // Enough for the extra point past the edge: width 10 gives x = 0, 4, 8, 12, and 5 places are
    // reserved.
    points.reserve(size_t(width / step) + 3);
    for (double x = 0; x <= width + step; x += step) {
        double u = x / width;
        // The swell's lift is halved at the edges and full in the middle.
        double h = layer.rest + layer.rise * swell * (0.5 + 0.5 * std::sin(std::numbers::pi * u));
        for (const auto& r : layer.ripples)
            h += amplitude * r.height * std::sin(clock * r.speed + u * r.cycles * tau + r.offset);
        points.push_back({x, height - h});
    }
    return points;
}

}  // namespace VoiceWaves

}  // namespace mirola
