#pragma once
// Adds up one camera test run: every delivered frame with its analysis, the
// extension's state readings and placeholder matches, into the measured
// fields of a CamTestReport. A plain value: one owner feeds it from one
// thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CameraCore/TestKit/CamTestReport.h"
#include "CameraCore/TestKit/FrameAnalysis.h"

namespace mirola {

class CamTestAccumulator {
public:
    // Times beyond this many milliseconds either side of zero (about 285,000
    // years) are refused like non-finite ones, so no difference of two
    // accepted times overflows or loses whole milliseconds.
    static constexpr double maxTimeMs = 9007199254740992.0;  // 2^53
    // Per-minute counts are kept and reported for this many minutes (a week)
    // at most; later pictures still count in the totals.
    static constexpr int64_t maxMinuteWindows = 7 * 24 * 60;
    static constexpr double gapThresholdMs = 100;
    static constexpr double windowMs = 60000;

    explicit CamTestAccumulator(int64_t seconds) : seconds_(seconds) {}

    void markSessionStart(double epochMs);
    void addPlaceholderMatch(double value);
    // raw is the state property's text, none when it could not be read.
    void addState(const std::optional<std::string>& raw, double epochMs);
    // nowMs and the strip's ms read one wrapping 32-bit millisecond clock.
    void add(const FrameObservation& observation, uint64_t hash, double ptsSeconds, double arrivalEpochMs,
             uint32_t nowMs);

    CamTestReport report() const;

private:
    struct DistinctCounter {
        int64_t total = 0;
        std::vector<int64_t> perWindow;  // one per minute since the first arrival
        void count(int64_t window);
    };
    struct BlockRun {
        int64_t index;
        double start;
        double last;
    };

    void addArrival(double a);
    void addStrip(const FrameObservation& o, uint32_t nowMs, int64_t window);
    void addBlock(int64_t index, double arrival);
    std::vector<double> fullWindows(const DistinctCounter& counter, double spanMs) const;
    std::optional<CamTestEndToEnd> endToEndSummary() const;

    int64_t seconds_;
    std::optional<double> sessionStart_;
    CamTestClasses classes_;
    int64_t deliveredFrames_ = 0;
    std::optional<double> firstArrival_;
    std::optional<double> lastArrival_;
    std::optional<double> firstLiveArrival_;
    std::optional<double> largestGap_;
    int64_t gapsOver100ms_ = 0;
    std::optional<double> lastPts_;
    int64_t ptsBackwards_ = 0;
    DistinctCounter byHash_;
    DistinctCounter bySequence_;
    std::optional<uint64_t> lastHash_;
    std::optional<uint32_t> lastSeq_;
    int64_t sequenceGaps_ = 0;
    int64_t stripMismatches_ = 0;
    std::optional<int64_t> patchErrorMax_;
    int64_t patchErrorSum_ = 0;
    int64_t patchErrorCount_ = 0;
    std::vector<uint32_t> endToEnd_;
    bool sawStrip_ = false;
    std::optional<double> firstStripAge_;
    int64_t quadrantsChecked_ = 0;
    int64_t quadrantsFailed_ = 0;
    std::optional<double> lowestPlaceholderMatch_;
    std::set<int64_t> blockIndices_;
    std::optional<BlockRun> blockRun_;
    std::optional<double> blockMaxFreeze_;
    std::optional<FrameClass> lastClass_;
    std::vector<CamTestTimelineEntry> timeline_;
    std::vector<CamTestStateEntry> state_;
    std::map<std::string, int64_t> contentRects_;
};

}  // namespace mirola
