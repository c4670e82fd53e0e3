#pragma once
// The level meter's voice waves without drawing: the dB-to-drive mapping,
// a smoother with separate rise and fall times, the per-view motion (three
// smoothers and a ripple clock) and the wave outlines of one frame.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace mirola {

namespace VoiceDrive {
// -42 dB and below give 0, -14 dB and above 1; not finite gives 0.
double drive(double db);
}  // namespace VoiceDrive

struct VoiceFollower {
    double value = 0;
    double rise = 0.05;  // seconds, while below the target
    double fall = 0.2;   // seconds, otherwise
    // Never passes the target; a step of 0 or less changes nothing.
    double advance(double target, double dt);
};

class VoiceWaveMotion {
public:
    static constexpr double maxStep = 0.25;
    explicit VoiceWaveMotion(double start);

    // Once per drawn frame: `now` in seconds; `moving` false keeps the ripples still.
    void advance(double target, double now, bool moving);

    const std::array<double, 3>& swell() const { return swell_; }
    double clock() const { return clock_; }

private:
    std::array<VoiceFollower, 3> followers_;
    std::optional<double> last_;
    std::array<double, 3> swell_{};
    double clock_ = 0;
};

struct WaveRipple {
    double cycles, height, speed, offset;
};

struct VoiceWaveLayer {
    double rest, rise;
    uint32_t colour;  // sRGB of the kit's lilac, jade or lime
    double topOpacity;
    uint32_t bottomColour;
    double bottomOpacity;
    double lineOpacity;
    std::array<WaveRipple, 2> ripples;
};

namespace VoiceWaves {
inline constexpr double step = 4;
const std::array<VoiceWaveLayer, 3>& layers();
struct Point {
    double x, y;
};
// The outline of one layer on a canvas of `width` x `height` points, a point
// every 4 points up to width + 4. A canvas without width has no waves.
std::vector<Point> outline(const VoiceWaveLayer& layer, double swell, double clock, double width, double height);
}  // namespace VoiceWaves

}  // namespace mirola
