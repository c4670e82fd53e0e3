#pragma once
// Tone shaping of the output road: a high-pass against rumble, a presence
// lift for speech and a little overall gain. Biquads from the audio EQ
// cookbook, one mono chain (every channel carries the same sample).
#include <cstddef>

namespace mirola {

class Biquad {
public:
    enum class Kind { highPass, peak };
    // bandwidth in octaves; gainDb only for peak.
    void configure(Kind kind, double sampleRate, double frequency, double bandwidthOctaves, double gainDb = 0);
    float process(float x) {
        const double y = b0_ * x + z1_;
        z1_ = b1_ * x - a1_ * y + z2_;
        z2_ = b2_ * x - a2_ * y;
        return float(y);
    }
    void reset() { z1_ = z2_ = 0; }

private:
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double z1_ = 0, z2_ = 0;
};

class Equaliser {
public:
    static constexpr double highPassHz = 95, highPassOctaves = 0.5;
    static constexpr double presenceHz = 3000, presenceOctaves = 1.2, presenceDb = 3.5;
    static constexpr double globalGainDb = 2;

    explicit Equaliser(double sampleRate = 48000);
    float process(float x) { return float(gain_ * presence_.process(highPass_.process(x))); }
    void process(float* samples, size_t count) {
        for (size_t i = 0; i < count; ++i) samples[i] = process(samples[i]);
    }

private:
    Biquad highPass_, presence_;
    double gain_;
};

}  // namespace mirola
