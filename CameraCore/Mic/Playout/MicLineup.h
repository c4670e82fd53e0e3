#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace mirola {

// Which phone microphones are live and switched on, their on-order (the first
// is the reference) and each phone's manual or automatic delay in samples.
class MicLineup {
public:
    static constexpr int maxDelaySamples = 14400;
    static constexpr int minChangeSamples = 240;
    // A phone without a packet for longer than this falls quiet.
    static constexpr double quietAfter = 3.0;
    static constexpr double measureEvery = 1.0;
    static constexpr double alignEvery = 5.0;

    struct Measured {
        int lag = 0;
        std::string reference;
    };
    // (phone id, reference id) -> lag of the phone's sound in samples, if known.
    using MeasureFn = std::function<std::optional<int>(const std::string&, const std::string&)>;
    // phone id -> delay in samples now in force.
    using InForceFn = std::function<int(const std::string&)>;

    // Records a packet; true when the phone was not live before.
    bool heard(const std::string& id, double at);
    std::optional<double> lastHeard(const std::string& id) const;
    // Phones quiet for more than quietAfter, in live order; they lose their automatic delay.
    std::vector<std::string> expire(double now);
    // The app stood still for `seconds` (nobody listened): that time is no
    // phone's quiet. No phone is heard later than now.
    void excuse(double seconds, double now);

    bool isOn(const std::string& id) const;
    bool isHeard(const std::string& id) const { return isOn(id); }
    void setOn(const std::string& id, bool on);

    const std::vector<std::string>& live() const { return live_; }
    const std::vector<std::string>& liveOn() const { return onOrder_; }
    std::optional<std::string> reference() const;
    bool usesMixer() const { return onOrder_.size() > 1; }

    void setManualDelay(const std::string& id, std::optional<int> samples);
    bool isAuto(const std::string& id) const;
    int delay(const std::string& id) const;

    void restartAlignClock() { lastAligned_.reset(); }
    // Measures at most once a second and decides every five seconds; true
    // when automatic delays changed. Without `inForce` the stored delays count.
    bool realignIfDue(double now, const MeasureFn& measured, const InForceFn& inForce = {});

private:
    std::map<std::string, double> lastHeard_;
    std::vector<std::string> live_;
    std::vector<std::string> onOrder_;
    std::set<std::string> off_;
    std::map<std::string, int> manual_;
    std::map<std::string, int> auto_;
    std::optional<double> lastAligned_;
    std::optional<double> lastMeasured_;
    std::map<std::string, Measured> heard_;
};

// Loudness envelopes (1 ms blocks) of the phones' played-out sound and the lag
// of one phone behind a reference, from the correlation of their onsets.
class MicAligner {
public:
    static constexpr int maxLagMs = 300;
    static constexpr double windowSeconds = 2.0;
    static constexpr int blockSamples = 48;

    struct Track {
        std::vector<double> envelope;
        double partialSum = 0;
        int partialCount = 0;
        void feed(std::span<const float> samples);
    };

    void feed(const std::string& id, std::span<const float> samples);
    void remove(const std::string& id);
    const Track* track(const std::string& id) const;
    // Samples by which the phone's sound lags behind the reference's (negative
    // when it leads); none without a confident estimate.
    std::optional<int> lag(const std::string& id, const std::string& reference) const;

    // First differences of the last `count` envelope values.
    static std::vector<double> onsets(const std::vector<double>& envelope, size_t count);
    // Pearson coefficients of reference onsets against phone onsets shifted by
    // -maxLagMs ... maxLagMs blocks.
    static std::vector<double> correlations(const std::vector<double>& reference, const std::vector<double>& phone);

private:
    std::map<std::string, Track> tracks_;
};

}  // namespace mirola
