#pragma once
// The level meter's logic without a window: the texts it shows, the level
// of one buffer, and how readings move the peak, the drive and the readout.
// Main queue, except `bufferDb`, which runs on the capture thread.
#include <span>
#include <string>

namespace mirola {

struct MeterModel {
    static constexpr const char* startHint = "Say something. The waves should move.";
    std::string device = "\u2026";
    double level = 0;  // drive 0...1, read by the waves every frame, not published
    std::string readout = "Peak \u2014";
    std::string hint = startHint;
};

namespace MeterText {
inline constexpr const char* deniedDevice = "Microphone access denied";
// What lets Mirola listen when the sound server refused it.
const std::string& deniedHint();
inline constexpr const char* noInput = "No input device";
inline constexpr const char* engineError = "Engine error: ";
inline constexpr const char* noDevice = "none";
// "Peak %.1f dB   ·   Now %.1f dB".
std::string readout(float peak, float now);
}  // namespace MeterText

// The level of one buffer from its first channel: RMS in dB with a floor of
// -140 dB; an empty buffer gives none (NaN).
float bufferDb(std::span<const float> firstChannel);

class LevelMeter {
public:
    static constexpr float peakStart = -120;
    static constexpr double readoutGap = 0.1;

    MeterModel& model() { return model_; }
    const MeterModel& model() const { return model_; }
    float peak() const { return peak_; }
    bool running() const { return running_; }

    // The meter starts measuring `device` (the name of what it actually listens to).
    void started(const std::string& device);
    // Capture could not start: the reason goes in the device line.
    void failed(const std::string& reason, const std::string& hint = {});
    // One reading at `now` seconds; `device` is what the reading came from.
    void update(float db, double now, const std::string& device);
    // Keeps the texts; the peak starts again.
    void stop();

private:
    MeterModel model_;
    float peak_ = peakStart;
    bool running_ = false;
    double lastReadout_ = -1e300;
};

}  // namespace mirola
