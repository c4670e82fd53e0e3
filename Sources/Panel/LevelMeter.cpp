#include "Sources/Panel/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Sources/Panel/VoiceWaves.h"

namespace mirola {

std::string MeterText::readout(float peak, float now) {
    char text[96];
    std::snprintf(text, sizeof text, "Peak %.1f dB   \u00B7   Now %.1f dB", double(peak), double(now));
    return text;
}

float bufferDb(std::span<const float> firstChannel) {
    if (firstChannel.empty()) return std::numeric_limits<float>::quiet_NaN();
    float sum = 0;
    for (float x : firstChannel) sum += x * x;
    float rms = std::sqrt(sum / float(firstChannel.size()));
    if (!std::isfinite(rms)) rms = 0;
    return 20 * std::log10(std::max(rms, 1e-7f));
}

void LevelMeter::started(const std::string& device) {
    running_ = true;
    model_.device = device;
}

void LevelMeter::failed(const std::string& reason, const std::string& hint) {
    running_ = false;
    model_.device = reason;
    if (!hint.empty()) model_.hint = hint;
}

void LevelMeter::update(float db, double now, const std::string& device) {
    if (std::isnan(db)) return;
    if (!device.empty() && device != model_.device) model_.device = device;
    model_.level = VoiceDrive::drive(db);
    if (db > peak_) peak_ = db;
    if (now - lastReadout_ > readoutGap) {
        lastReadout_ = now;
        model_.readout = MeterText::readout(peak_, db);
    }
}

void LevelMeter::stop() {
    running_ = false;
    peak_ = peakStart;
}

}  // namespace mirola
