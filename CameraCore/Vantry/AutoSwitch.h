#pragma once
// Voice-led camera choice: shows one talker alone once they have clearly been
// the loudest for a while, never cuts again sooner than a hold time after the
// last cut, and goes back to the user's layout when nobody has clearly been
// talking for a while. A plain value: the caller passes the time.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirola {

struct AutoDecision {
    enum class Kind { layout, solo };
    Kind kind = Kind::layout;
    std::string device;  // only for solo

    static AutoDecision layout() { return {}; }
    static AutoDecision solo(std::string device) { return {Kind::solo, std::move(device)}; }
    bool isSolo() const { return kind == Kind::solo; }
    bool operator==(const AutoDecision&) const = default;
};

class AutoSwitch {
public:
    static constexpr double cutAfter = 1.5;      // lead needed before a cut
    static constexpr double hold = 3;            // least time between two cuts
    static constexpr double backAfter = 3;       // without a clear winner before going back
    static constexpr double margin = 6;          // dB louder than every other device
    static constexpr double floor = -52;         // dB, the winner is at least this loud
    static constexpr double gapTolerance = 0.3;  // a lead may drop out this long
    static constexpr double release = 0.3;       // a held peak falls to the level over this
    static constexpr double stall = 1;           // a longer gap between feeds forgets smoothing
    static constexpr double silence = -120;      // dB of a device without a level

    AutoSwitch() = default;

    // `levels` in dB; only devices in `counted` take part. `now` is seconds on
    // a monotonic clock. A level or time that is not a finite number counts
    // as absent (a NaN time changes nothing).
    AutoDecision feed(const std::map<std::string, double>& levels, const std::set<std::string>& counted, double now);
    void reset() { *this = AutoSwitch(); }

    const std::optional<std::string>& leader() const { return candidate_; }
    const AutoDecision& decision() const { return decision_; }

    bool operator==(const AutoSwitch&) const = default;

private:
    struct Smoothed {
        double peak = silence;
        double peakAt = 0;
        bool operator==(const Smoothed&) const = default;
    };

    void track(const std::optional<std::string>& winner, double now);

    std::map<std::string, Smoothed> smoothed_;
    std::optional<double> lastFeed_;
    AutoDecision decision_;
    std::optional<double> lastCut_;
    std::optional<std::string> candidate_;
    double candidateSince_ = 0;
    std::optional<double> candidateLostAt_;
    std::optional<double> noWinnerSince_;
};

// Words of the auto button.
struct VantryWords {
    static constexpr std::string_view autoLabel = "Auto";
    static constexpr std::string_view autoOn = "Auto switching, on";
    static constexpr std::string_view autoOff = "Auto switching, off";
    static constexpr std::string_view autoTip =
        "Auto cuts to whoever is talking, and back to your layout when the talking stops.";
};

}  // namespace mirola
