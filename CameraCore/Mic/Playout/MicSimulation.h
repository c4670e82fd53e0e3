#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Mic/Playout/MicPlayout.h"

namespace mirola {

// Scripted arrival patterns driven through the playout, the line-up and the
// mixer on a simulated 10 ms ring clock, the way the microphone hub drives
// them. Deterministic for a given seed.
struct MicSimPhone {
    std::string id;
    double joinAt = 0;       // seconds; the phone starts capturing then
    double leaveAt = std::numeric_limits<double>::infinity();
    double clockPpm = 0;     // sample clock error; positive runs fast
    double latency = 0.020;  // network delay of every packet, s
    double jitter = 0.002;   // extra delay, uniform 0...jitter, s
    double loss = 0;         // probability a packet is lost
    int burst = 1;           // packets held back and delivered together
    double reorder = 0;      // probability a packet arrives after its successor
    uint32_t seqStride = 1;  // sequence step per packet (above 1 skips numbers)
    int packetSamples = 480;
};

struct MicSimScenario {
    std::vector<MicSimPhone> phones;
    double seconds = 10;
    double warmUp = 2;          // figures before this are not reported
    double tickJitter = 0;      // ring clock tick lateness, uniform 0...tickJitter, s
    double alignWindow = 4;     // seconds of output compared for the alignment figure
    uint32_t seed = 1;
};

struct MicSimPhoneReport {
    std::string id;
    MicPlayout::DeviceStats stats;
    int64_t packetsSent = 0;
    int64_t maxBufferSamples = 0;  // largest lane buffer seen
    double outputRms = 0;          // of the phone's lane over the last second
};

struct MicSimReport {
    MicPlayout::Stats stats;
    int64_t ticks = 0;
    int64_t produced = 0;    // samples produced per lane
    int maxDelayMs = 0;      // after warm-up
    double meanDelayMs = 0;  // after warm-up
    int maxTargetMs = 0;     // after warm-up
    int maxWithheldMs = 0;   // largest due but not produced after a tick, after warm-up
    int finalDelayMs = 0;
    std::vector<MicSimPhoneReport> phones;
    // Lag of the second phone's played-out lane behind the first one's over
    // the last alignWindow seconds, in samples; none with fewer than two phones
    // or no clear peak.
    std::optional<int> alignmentLag;

    std::string text() const;
};

// The speaker's voice at sample index i: noise in bursts, shared by all phones.
float micSimVoice(int64_t i);

MicSimReport runMicSimulation(const MicSimScenario& scenario);

// Named scenarios: steady, bursty, lossy, reordered, drift-fast, drift-slow,
// late-join, two-phones, runaway-seq, runaway-rate.
std::optional<MicSimScenario> micSimPreset(std::string_view name);
std::vector<std::string> micSimPresetNames();

// Lag in samples of `later` behind `earlier` within +-maxLag, from the
// envelope then the samples; none without a clear peak.
std::optional<int> micSimLag(const std::vector<float>& earlier, const std::vector<float>& later, int maxLag);

}  // namespace mirola
