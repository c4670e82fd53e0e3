#include "Sources/Panel/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>

#include "Sources/Panel/VoiceWaves.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {

namespace {
// One decimal with a full stop whatever the process's locale (a Qt app takes
// the user's, where printf would write "-9,3").
std::string oneDecimal(float value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, double(value), std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(text, end) : std::string("nan");
}
}  // namespace

const std::string& MeterText::deniedHint() {
    // The sound server refuses clients of another user or without its cookie.
    static const std::string text = sentenceStart(desktopWords.soundServer) +
                                    " refused Mirola. Open Mirola as the user logged in to " +
                                    std::string(desktopWords.computer) + ".";
    return text;
}

std::string MeterText::readout(float peak, float now) {
    return "Peak " + oneDecimal(peak) + " dB   \u00B7   Now " + oneDecimal(now) + " dB";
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
    // A refusal's hint from an earlier start no longer holds.
    model_.hint = MeterModel::startHint;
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
