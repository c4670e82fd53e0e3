#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirola {

// Samples produced for each phone on one ring tick, keyed by phone id.
using LaneBlocks = std::map<std::string, std::vector<float>>;

// Jitter buffer of the phone microphones: one lane per sending phone, pulled
// every ring tick. Holds a delay that follows the measured lateness, follows
// each phone's sample clock and re-places audio after a phone starved.
// A plain value; the owner serialises every call.
class MicPlayout {
public:
    static constexpr int sampleRate = 48000;
    // How far a lane's buffered audio may run ahead of its reader. Legitimate
    // audio stays well below (delay + trim + a packet is under 1 s); a phone
    // that keeps skipping sequence numbers or sends faster than real time
    // would otherwise grow the buffer without bound.
    static constexpr int maxAheadSamples = 3 * sampleRate;

    struct Tuning {
        int slack = 3840;
        int catchUpCap = 7200;
        int minDelay = 0;
        int maxDelay = 16800;
        double quantile = 0.999;
        double needWindow = 120.0;
        // A spike of lateness is kept this long; the need covers the spikes
        // kept only while they recur (two or more kept).
        double peakKeep = 20.0;
        int margin = 1440;
        int headroom = 720;
        int trimPerSecond = 24;
        int settlePerSecond = 240;
        int settleBeyond = 960;
        double settleFor = 10.0;
        int cutBeyond = 4800;
        int fadeSamples = 144;
        int maxGapFill = 48000;
        double absentAfter = 0.75;
        double replaceAfter = 0.5;
        double maxDriftPpm = 150.0;
        int stepAbove = 960;
        int stepPackets = 5;
        double stepSpan = 0.4;

        // Slack left by the sound ring's reader lag for a client reading
        // `clientFrames` per cycle.
        static int slackFor(int clientFrames);
        // Default tuning with the slack for such a client.
        static Tuning forClient(int clientFrames);
        bool operator==(const Tuning&) const = default;
    };

    struct Stats {
        int64_t lends = 0;
        int64_t pauses = 0;
        int64_t pauseSamples = 0;
        int64_t cuts = 0;
        int64_t cutSamples = 0;
        int64_t gapFills = 0;
        int64_t repeats = 0;
        int64_t droppedOwed = 0;
        // The delay no longer changes by reading faster or slower, so
        // nothing is resampled for it: 0, kept for the statistics' readers.
        int64_t resampledSamples = 0;
        int64_t replacements = 0;
        int64_t drops = 0;
        int64_t steps = 0;
        int64_t stepSamples = 0;
        // Samples (audio or silence) kept out of a lane because it ran more
        // than maxAheadSamples ahead of its reader.
        int64_t aheadDropped = 0;
        // Lanes brought back at once to their natural position, far behind
        // it with a backlog that came all at once.
        int64_t jumps = 0;
        // Steps up of a delay already played at (every lane read that much
        // earlier, crossfaded), and their samples.
        int64_t rises = 0;
        int64_t riseSamples = 0;

        Stats& operator+=(const Stats& o);
        bool operator==(const Stats&) const = default;
    };

    struct DeviceStats {
        bool heard = true;
        int quantileSamples = 0;
        int peakSamples = 0;
        double ppm = 0;
        int trimSamples = 0;
        int wantedTrimSamples = 0;
        int pauses = 0;
        int drops = 0;
        bool synced = true;
        bool operator==(const DeviceStats&) const = default;
    };

    // Lateness in 1 ms buckets over 10-second sub-windows.
    struct Histogram {
        static constexpr int bucketCount = 1001;
        struct Window {
            int64_t index = 0;
            int64_t total = 0;
            std::array<int32_t, bucketCount> counts{};
        };
        std::deque<Window> buckets;
        std::array<int64_t, bucketCount> totals{};
        int64_t total = 0;

        static int bucket(int64_t v);
        void add(int64_t v, double t, double window);
        void move(int64_t from, int64_t to, double t);
        int quantile(double q) const;
    };

    struct Minimum {
        int64_t bucket = 0;
        double t = 0;
        double o = 0;
    };
    struct Arrival {
        double t = 0;
        int64_t end = 0;
    };
    struct RunEntry {
        double t = 0;
        int64_t late = 0;
        int64_t from = 0;
        bool counted = true;  // a measure of the path (not right behind another)
    };
    // An arrival far later than the lane's usual, and how late.
    struct Spike {
        double t = 0;
        int64_t late = 0;
    };

    struct Lane {
        std::string id;
        bool heard = true;
        int trim = 0;
        std::vector<float> buf;
        int64_t bufStart = 0;
        int64_t end = 0;
        uint32_t session = 0;
        uint32_t lastSeq = 0;
        int packet = 0;
        bool fadeInNext = false;
        double lastArrival = 0;
        double t0 = 0;
        double a = 0;
        double b = 0;
        std::vector<Minimum> minima;
        size_t fitFrom = 10;
        Histogram hist;
        // The recent spikes, and the lateness they ask the need to cover:
        // the second largest of them (what came twice), else 0.
        std::vector<Spike> spikes;
        int64_t peak = 0;
        int64_t need = 0;
        std::optional<double> pos;
        float env = 1.0f;
        bool synced = true;
        bool absent = false;
        std::optional<double> unsyncedSince;
        int64_t unsyncedFrom = 0;
        double xFrom = 0;
        int xLeft = 0;
        int pauses = 0;
        int drops = 0;
        double inForce = 0;
        // The offset behind its natural position that the last pull read
        // the lane at, and how much of its distance from that position
        // changes of the offset may still explain (pull only).
        double readOffset = 0;
        double offsetLeeway = 0;
        // When the lane was last brought back at once (pull only).
        double jumpedAt = -std::numeric_limits<double>::infinity();
        // The lane drains what the phone held back while it was silent (a
        // new lane, or one back after being absent): its arrivals lower its
        // line but are no lateness and close no step, until it sends on its
        // line again (push only).
        bool catchingUp = false;
        bool burst = false;  // ...and some of it came faster than it plays
        double catchingUpSince = 0;
        int onLine = 0;  // spaced arrivals on its line in a row meanwhile
        double lineA = 0, lineB = 0, lineT0 = 0;  // its line at the arrival before
        std::vector<Arrival> pending;
        bool notePending = true;
        std::vector<RunEntry> run;
    };

    // The serial chain of one lane's reading positions over a run of samples:
    // each position follows from the one before, moved by the clock rate and
    // steered toward the lane's natural position (scratch of pull).
    struct Chain {
        const double* natural = nullptr;  // natural position less the offset, per sample
        double* pos = nullptr;            // out: the position each sample is read at
        double start = 0;                 // in: the first position; out: the next one
        double step = 0;                  // 1 - b: the lane's advance per timeline sample
        bool settling = false;
        double nearFrom = 0;    // positions from here on are near the buffer's end
        int64_t nearCount = 0;  // out: positions read near the end
    };

    MicPlayout();
    explicit MicPlayout(Tuning tuning);

    void reset();

    const Tuning& tuning() const { return tuning_; }
    void setTuning(const Tuning& t) { tuning_ = t; }
    // Stores the slack for a reading client of `clientFrames` per cycle.
    void fit(int clientFrames);

    const Stats& stats() const { return stats_; }
    std::optional<DeviceStats> stats(const std::string& id) const;

    void start(double at);
    void setHeard(const std::string& id, bool heard);
    void setTrim(const std::string& id, int samples);
    void remove(const std::string& id);

    // One datagram body: mono 16-bit samples at 48 kHz; `at` in seconds of uptime.
    void push(const std::string& id, uint32_t session, uint32_t seq, std::span<const int16_t> samples, double at);

    // Produces the samples due at `at` for every lane into `out` (one list per
    // lane, keys without a lane removed) and returns how many per lane.
    int pull(double at, LaneBlocks& out);

    std::vector<std::string> devices() const;
    int needSamples() const;
    int targetSamples() const;
    int delaySamples() const;

    // Read-only views for the statistics and the simulation harness.
    const std::vector<Lane>& lanes() const { return lanes_; }
    const Lane* lane(const std::string& id) const;
    std::optional<double> startTime() const { return start_; }
    int64_t written() const { return written_; }
    double timeline() const { return timeline_; }
    bool holding() const { return holding_; }
    bool lending() const { return lending_; }

private:
    struct Step {
        int64_t samples = 0;
        int64_t from = 0;
    };

    Lane* findLane(const std::string& id);
    std::optional<Step> pushLane(Lane& lane, uint32_t session, uint32_t seq, std::span<const int16_t> samples, double t);
    void newSession(Lane& lane, uint32_t session, uint32_t seq, std::span<const int16_t> samples, double t);
    // How late an arrival at t ending at `end` comes, noted. Only a counted
    // one is a measure of the path (one that landed right behind another,
    // faster than it plays, waited behind it: the one before measured that).
    // `spiked` tells whether it came far later than the lane's usual.
    int64_t noteArrival(Lane& lane, double t, int64_t end, bool counted = true, bool* spiked = nullptr);
    // Lateness above this is a spike, not the lane's usual jitter.
    int64_t usualLate(const Lane& lane) const;
    // The need from the histogram and the spikes kept at t.
    void renewNeed(Lane& lane, double t) const;
    // How late an arrival at t ending at `end` comes behind the lane's line.
    int64_t lateOf(const Lane& lane, double t, int64_t end) const;
    void startCatchingUp(Lane& lane, double t);
    void followCatchingUp(Lane& lane, double t, bool spaced);
    void stopCatchingUp(Lane& lane, double t);
    // Whether an arrival at t came while a backlog landed.
    bool inBacklog(double t) const { return t >= backlogFrom_ && t <= backlogTo_; }
    void fitDrift(Lane& lane) const;
    void replace(Lane& lane, double t);
    void closeStep(Lane& lane, int64_t step, int64_t from);
    void insertSilence(Lane& lane, int64_t at, int64_t count);
    void fadeOutTail(Lane& lane) const;
    void extend(Lane& lane, int64_t to) const;
    // Appends packet samples, fading in the first ones when asked; false when
    // the lane has no room ahead of its reader.
    bool appendSamples(Lane& lane, std::span<const int16_t> samples, bool fadeIn);
    int64_t roomAhead(const Lane& lane) const;
    void compact(Lane& lane) const;

    Tuning tuning_;
    Stats stats_;
    std::vector<Lane> lanes_;
    std::map<std::string, bool> heardFor_;
    std::map<std::string, int> trimFor_;
    std::optional<double> start_;
    int64_t written_ = 0;
    double timeline_ = 0;
    bool holding_ = false;
    int fadeLeft_ = 0;
    double episodeDelay_ = 0;
    std::vector<std::string> blockers_;
    bool lending_ = false;
    // Arrivals from backlogFrom_ to backlogTo_ (times since start) came
    // while a phone's backlog landed all at once: the phone's stall, not
    // the network's jitter, so no lane takes them as lateness.
    double backlogFrom_ = std::numeric_limits<double>::infinity();
    double backlogTo_ = -std::numeric_limits<double>::infinity();

    // Scratch of pull, kept to spare the ring clock an allocation per tick.
    std::vector<double> offsets_;
    std::vector<char> settling_;
    std::vector<char> blocked_;
    std::vector<std::vector<float>*> outs_;
    std::vector<double> runTimeline_;
    std::vector<double> placeNatural_;
    std::vector<double> placePos_;
    std::vector<Chain> chains_;
};

}  // namespace mirola
