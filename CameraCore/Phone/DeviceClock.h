#pragma once
// The per-phone model between a phone's clock (microseconds) and the host's
// monotonic clock (seconds): learnt from arrivals and from three-stamp clock
// rounds, it places a phone capture time on the host clock, optionally
// slewed so the answer moves smoothly. Plain values; the caller gives the
// time to every operation.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

class DeviceClock {
public:
    static constexpr double roundTripWindow = 30;
    static constexpr double slewJumpBeyond = 0.05;
    static constexpr double resetBeyond = 5;
    static constexpr double longestTrip = 1;
    static constexpr double trustBelow = 0.25;
    static constexpr double trustAbove = 0.02;

    DeviceClock(double window, std::optional<double> slewLimit);

    void observe(uint64_t captureMicros, double receivedAt);
    // A block of sound timed by its end. A sample rate that is not a
    // positive finite number makes the observation meaningless: ignored.
    void observe(uint64_t captureMicros, int64_t samples, double sampleRate, double receivedAt);
    void observeRoundTrip(uint64_t sentMicros, double hostTime, uint64_t answeredMicros);

    std::optional<double> hostTime(uint64_t captureMicros) const;
    std::optional<double> roundTrip() const;
    bool isRoundTripTimed() const { return usedRoundTripOffset().has_value(); }
    std::optional<double> arrivalOffset() const { return currentOffset(); }

    double window() const { return window_; }
    std::optional<double> slewLimit() const { return slewLimit_; }
    std::optional<double> smoothed() const { return smoothed_; }

private:
    struct Arrival {
        double receivedAt;
        double offset;
    };
    struct Round {
        double hostTime;
        double offset;
        double trip;
    };

    void observeOffset(double offset, double receivedAt);
    std::optional<double> currentOffset() const;
    std::optional<double> usedRoundTripOffset() const;
    const Round* roundTripSample() const;
    bool trusted(double offset) const;
    void slew(double limit, double now);

    double window_;
    std::optional<double> slewLimit_;
    std::optional<double> smoothed_;
    std::optional<double> lastObserved_;
    std::deque<Arrival> samples_;
    std::deque<Round> roundTrips_;
};

struct ClockRound {
    uint64_t sentMicros = 0;
    uint64_t hostMicros = 0;
    uint64_t answeredMicros = 0;

    // "sent,host,answered" in decimal.
    static std::optional<ClockRound> parse(std::string_view header);
    std::string header() const;

    bool operator==(const ClockRound&) const = default;
};

class ClockStamps {
public:
    explicit ClockStamps(int keep);

    void issued(uint64_t stamp, const std::string& device);
    // True once per issued stamp.
    bool redeem(uint64_t stamp, const std::string& device);
    void forget(const std::string& device) { issued_.erase(device); }

    int keep() const { return keep_; }
    const std::map<std::string, std::vector<uint64_t>>& issued() const { return issued_; }

private:
    int keep_;
    std::map<std::string, std::vector<uint64_t>> issued_;
};

}  // namespace mirola
