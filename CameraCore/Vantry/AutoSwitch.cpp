#include "CameraCore/Vantry/AutoSwitch.h"

#include <algorithm>
#include <cmath>

namespace mirola {

namespace {

// Elapsed times are sums of feed steps; the slack keeps 15 steps of 0.1 s
// counting as 1.5 s.
constexpr double slack = 1e-9;

bool atLeast(double elapsed, double limit) { return elapsed >= limit - slack; }
bool beyondGap(double elapsed) { return elapsed > AutoSwitch::gapTolerance + slack; }

// The device that is at least `floor` loud and `margin` louder than every
// other one, if any. Two devices sharing the top level never give a winner.
std::optional<std::string> clearWinner(const std::map<std::string, double>& levels) {
    if (levels.empty()) return std::nullopt;
    auto top = levels.begin();
    for (auto it = levels.begin(); it != levels.end(); ++it) {
        if (it->second > top->second) top = it;
    }
    if (top->second < AutoSwitch::floor) return std::nullopt;
    double second = AutoSwitch::silence;
    bool any = false;
    for (auto it = levels.begin(); it != levels.end(); ++it) {
        if (it == top) continue;
        second = any ? std::max(second, it->second) : it->second;
        any = true;
    }
    if (top->second - second >= AutoSwitch::margin) return top->first;
    return std::nullopt;
}

}  // namespace

void AutoSwitch::track(const std::optional<std::string>& winner, double now) {
    if (winner) {
        if (!candidate_ || *candidate_ != *winner) {
            candidate_ = winner;
            candidateSince_ = now;
        } else if (candidateLostAt_ && beyondGap(now - *candidateLostAt_)) {
            candidateSince_ = now;
        }
        candidateLostAt_.reset();
        return;
    }
    if (!candidate_) return;
    if (!candidateLostAt_) candidateLostAt_ = now;
    if (beyondGap(now - *candidateLostAt_)) {
        candidate_.reset();
        candidateLostAt_.reset();
    }
}

AutoDecision AutoSwitch::feed(const std::map<std::string, double>& levels, const std::set<std::string>& counted,
                              double now) {
    if (!std::isfinite(now)) return decision_;

    // 1. A stall of feeds forgets what was heard before it.
    if (lastFeed_ && now - *lastFeed_ > stall) {
        smoothed_.clear();
        candidate_.reset();
        candidateLostAt_.reset();
        if (!noWinnerSince_) noWinnerSince_ = *lastFeed_;
        if (decision_.isSolo() && atLeast(now - *noWinnerSince_, backAfter)) decision_ = AutoDecision::layout();
    }
    lastFeed_ = now;

    // 2. Held peaks fall linearly to the current level over `release`.
    std::map<std::string, Smoothed> kept;
    std::map<std::string, double> smoothedLevels;
    std::map<std::string, double> instantLevels;
    for (const auto& device : counted) {
        double level = silence;
        if (auto it = levels.find(device); it != levels.end() && std::isfinite(it->second)) level = it->second;
        Smoothed held{silence, now};
        if (auto it = smoothed_.find(device); it != smoothed_.end()) held = it->second;
        // Clamped both ways so a clock step backwards cannot lift a peak.
        const double share = std::clamp(1 - (now - held.peakAt) / release, 0.0, 1.0);
        double level_s = level + std::max(held.peak - level, 0.0) * share;
        if (level >= level_s) {
            held = Smoothed{level, now};
            level_s = level;
        }
        kept[device] = held;
        smoothedLevels[device] = level_s;
        instantLevels[device] = level;
    }
    smoothed_ = std::move(kept);

    // 3, 4. A cut needs the smoothed and the instantaneous view to agree.
    const auto smoothedWinner = clearWinner(smoothedLevels);
    const auto instantWinner = clearWinner(instantLevels);
    track(instantWinner, now);

    // 5. Decide.
    if (decision_.isSolo() && !counted.count(decision_.device)) {
        noWinnerSince_ = smoothedWinner ? std::nullopt : std::optional<double>(now);
        decision_ = AutoDecision::layout();
    } else if (smoothedWinner) {
        noWinnerSince_.reset();
        const bool alreadySolo = decision_.isSolo() && decision_.device == *smoothedWinner;
        if (!alreadySolo && candidate_ == smoothedWinner && instantWinner == smoothedWinner &&
            atLeast(now - candidateSince_, cutAfter) && (!lastCut_ || atLeast(now - *lastCut_, hold))) {
            decision_ = AutoDecision::solo(*smoothedWinner);
            lastCut_ = now;
        }
    } else {
        if (!noWinnerSince_) noWinnerSince_ = now;
        if (decision_.isSolo() && atLeast(now - *noWinnerSince_, backAfter)) decision_ = AutoDecision::layout();
    }
    return decision_;
}

}  // namespace mirola
