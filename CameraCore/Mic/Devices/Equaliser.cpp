/*
 * Works out the filter coefficients and linear gain that the header's per-sample process calls
 * then use unchanged.
 */
#include "CameraCore/Mic/Devices/Equaliser.h"

#include <cmath>
#include <numbers>

namespace mirola {

void Biquad::configure(Kind kind, double sampleRate, double frequency, double bandwidthOctaves, double gainDb) {
    const double w0 = 2 * std::numbers::pi * frequency / sampleRate;
    const double cw = std::cos(w0), sw = std::sin(w0);
    // The frequency must lie strictly between 0 and half the sample rate, as this divides by its
    // sine.
    const double alpha = sw * std::sinh(std::numbers::ln2 / 2 * bandwidthOctaves * w0 / sw);
    double b0, b1, b2, a0, a1, a2;
    if (kind == Kind::highPass) {
        b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2;
        a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
    } else {
        // Half the decibels, since the centre gain is a squared: 3.5 dB gives about 1.223, squared
        // 1.496.
        const double a = std::pow(10.0, gainDb / 40);
        b0 = 1 + alpha * a, b1 = -2 * cw, b2 = 1 - alpha * a;
        a0 = 1 + alpha / a, a1 = -2 * cw, a2 = 1 - alpha / a;
    }
    // Dividing by a0 here spares process a division per sample.
    b0_ = b0 / a0, b1_ = b1 / a0, b2_ = b2 / a0, a1_ = a1 / a0, a2_ = a2 / a0;
    reset();
}

Equaliser::Equaliser(double sampleRate) : gain_(std::pow(10.0, globalGainDb / 20)) {
    highPass_.configure(Biquad::Kind::highPass, sampleRate, highPassHz, highPassOctaves);
    presence_.configure(Biquad::Kind::peak, sampleRate, presenceHz, presenceOctaves, presenceDb);
}

}  // namespace mirola
