#pragma once
// Playout of several phone microphones on the host clock: each phone's
// packets are placed by sequence number and host capture time on one sample
// timeline per phone, and a playout clock pulls equal blocks for every phone
// at a common delay behind real time. The delay rises at once to what the
// packets' lateness needs and falls slowly while playout is steady.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirola {

class MicSchedule {
public:
    static constexpr int sampleRate = 48000;
    // A packet's capture cannot come after its arrival; one timed further
    // ahead than this is refused, so a wrong clock cannot grow a track.
    static constexpr double maxAheadOfArrival = 2.0;

    struct Settings {
        double minDelay = 0;
        double maxDelay = 0;
        double initialDelay = 0;
        int fadeSamples = 1;
        double needQuantile = 0.99;
        double needWindow = 0;
        double allowance = 0;
        double fallPerSecond = 0;
        double headroom = 0;

        // maxDelay at least minDelay, initialDelay within them, at least one
        // fade sample, no negative headroom.
        Settings corrected() const;
        bool operator==(const Settings&) const = default;
    };

    struct Stats {
        int64_t packets = 0;
        int64_t samplesIn = 0;
        int64_t lateSamples = 0;
        int64_t duplicateSamples = 0;
        int64_t missingSamples = 0;
        int64_t playedSamples = 0;
        int64_t servoSteps = 0;
        int64_t holds = 0;
        int64_t heldSamples = 0;
        int64_t skips = 0;
        int64_t skippedSamples = 0;
        int64_t reanchors = 0;
        bool operator==(const Stats&) const = default;
    };

    explicit MicSchedule(const Settings& settings);

    const Settings& settings() const { return settings_; }
    // Later settings get the same corrections as the first ones.
    void setSettings(const Settings& settings) { settings_ = settings.corrected(); }
    double delay() const { return delay_; }
    std::optional<double> measuredNeed() const { return measuredNeed_; }
    const std::vector<std::string>& devices() const { return devices_; }

    void push(const std::string& device, uint32_t session, uint32_t seq, double hostTime,
              const std::vector<float>& samples, double receivedAt);
    std::map<std::string, std::vector<float>> pull(int frames, double now);
    void remove(const std::string& device);

    std::optional<Stats> stats(const std::string& device) const;
    // The playout's lag behind real time at the last pull: the delay plus
    // how far the track plays behind it.
    std::optional<double> latency(const std::string& device) const;
    int64_t buffered(const std::string& device) const;

private:
    struct NeedHistogram {
        static constexpr int bins = 1001;
        // The bins added in one 10-second window, one entry per add: a window
        // holds far fewer adds than there are bins.
        struct Bucket {
            double start;
            std::vector<uint16_t> bins;
        };
        std::vector<Bucket> buckets;
        std::vector<int64_t> totals = std::vector<int64_t>(bins, 0);
        int64_t total = 0;

        void add(double need, double at, double window);
        void expire(double at, double window);
        std::optional<double> quantile(double q) const;
    };

    struct Track {
        Stats stats;
        std::optional<double> latency;
        NeedHistogram need;
        bool started = false;
        uint32_t session = 0;
        uint32_t lastSeq = 0;
        int64_t lastCount = 0;
        int64_t expected = 0;
        int64_t anchorIndex = 0;
        double anchorTime = 0;
        std::vector<float> buf;
        std::vector<uint8_t> has;
        size_t head = 0;
        int64_t base = 0;
        std::optional<int64_t> cursor;
        int64_t hold = 0;
        float gain = 0;
        bool correcting = false;
        bool heard = false;

        int64_t live() const { return static_cast<int64_t>(buf.size() - head); }
        int64_t end() const { return base + live(); }
        int64_t indexAt(double t) const;
        bool received(int64_t i) const;
        float sample(int64_t i) const;
        // Where sample i lies in buf and has (i within base..end()).
        size_t slot(int64_t i) const { return head + static_cast<size_t>(i - base); }

        std::optional<double> place(uint32_t session, uint32_t seq, double hostTime, const std::vector<float>& samples,
                                    double receivedAt, int fade, double keep);
        void trim(int64_t below);
        std::vector<float> pull(int n, double now, double delay, bool fresh, int fade);

    private:
        void fadeOut(std::vector<float>& out, int k);
        void playHold(std::vector<float>& out, int n, bool stretch, int fade);
        void read(std::vector<float>& out, int silent, int n, int adjustment, int fade);
    };

    void updateDelay(double now, bool steady);

    Settings settings_;
    double delay_;
    std::optional<double> measuredNeed_;
    std::vector<std::string> devices_;
    std::map<std::string, Track> tracks_;
    std::optional<double> lastPullAt_;
    std::optional<double> lastNeedAt_;
};

}  // namespace mirola
