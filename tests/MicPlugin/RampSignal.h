#pragma once
// A ramp that survives 16-bit WAV files and tells every frame apart from its
// neighbours and from silence: frame k carries a non-zero 16-bit value that
// steps by one (skipping 0) and repeats every 65535 frames.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirola::test {

constexpr uint32_t kRampPeriod = 65535;

inline int16_t rampValue(uint64_t k) {
    uint32_t i = uint32_t(k % kRampPeriod);
    return int16_t(i < 32768 ? int32_t(i) - 32768 : int32_t(i) - 32767);
}
inline float rampSample(uint64_t k) { return float(rampValue(k)) / 32768.0f; }
inline uint32_t rampIndex(int16_t v) { return uint32_t(v < 0 ? v + 32768 : v + 32767); }

struct RampShape {
    size_t leadingSilence = 0;  // frames before the ramp first appears
    size_t soundFrames = 0;     // non-silent frames from then on
    size_t gaps = 0;            // silent stretches after the ramp started
    size_t silentFrames = 0;    // frames in those stretches
    size_t jumps = 0;           // sounding frames that do not follow the previous sounding one
};

// Looks at one channel of 16-bit samples.
inline RampShape shapeOf(const std::vector<int16_t>& samples) {
    RampShape s;
    size_t i = 0;
    while (i < samples.size() && samples[i] == 0) ++i;
    s.leadingSilence = i;
    bool haveLast = false;
    bool inGap = false;
    int16_t last = 0;
    for (; i < samples.size(); ++i) {
        int16_t v = samples[i];
        if (v == 0) {
            if (!inGap) ++s.gaps;
            inGap = true;
            ++s.silentFrames;
            continue;
        }
        inGap = false;
        if (haveLast && rampIndex(v) != (rampIndex(last) + 1) % kRampPeriod) ++s.jumps;
        ++s.soundFrames;
        last = v;
        haveLast = true;
    }
    return s;
}

inline std::vector<int16_t> toPcm16(const std::vector<float>& samples) {
    std::vector<int16_t> out;
    out.reserve(samples.size());
    for (float f : samples) {
        float scaled = f * 32768.0f;
        out.push_back(int16_t(scaled > 32767.0f ? 32767 : (scaled < -32768.0f ? -32768 : scaled)));
    }
    return out;
}

}  // namespace mirola::test
