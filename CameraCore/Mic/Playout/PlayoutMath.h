#pragma once

// Helpers shared by the playout's push and pull halves.
#include <cmath>
#include <cstdint>

#include "CameraCore/Mic/Playout/MicPlayout.h"

namespace mirola::playout {

constexpr double kRate = MicPlayout::sampleRate;

inline int64_t roundAway(double v) { return std::llround(v); }

// floor() without a libm call on the per-sample path; positions stay far
// inside the int64 range.
inline int64_t floorInt(double v) {
    const int64_t i = static_cast<int64_t>(v);
    return static_cast<double>(i) > v ? i - 1 : i;
}

// Lane index at which a packet arriving on the drift line at time t ends.
inline double naturalEnd(const MicPlayout::Lane& lane, double t) { return (t - (lane.a + lane.b * (t - lane.t0))) * kRate; }

// The lane's sample at a position, six-point Lagrange interpolation in float
// (silence outside the buffer), and the same at positions pos[0..n) into
// dst, in blocks in the widest form this processor runs.
float readSample(const MicPlayout::Lane& lane, double pos);
void readSamples(const MicPlayout::Lane& lane, const double* pos, int64_t n, float* dst);

}  // namespace mirola::playout
