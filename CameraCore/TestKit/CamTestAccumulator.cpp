/*
 * Folds a camera test run into running counts, extremes and lists, from which report() derives
 * rates, percentiles and per-minute figures. add() takes each frame: it records the arrival first,
 * because minute windows are measured from the first one, then hands strip and block frames to
 * their own helpers. Distinct pictures are counted by hash and by sequence number side by side,
 * and report() chooses between the two at the end. Optional members stay empty until a value
 * arrives, so "not measured" differs from zero.
 */
#include "CameraCore/TestKit/CamTestAccumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Shared/CameraState.h"

namespace mirola {

namespace {

bool usableTime(double ms) { return std::isfinite(ms) && std::abs(ms) <= CamTestAccumulator::maxTimeMs; }

// Caller-made observations may carry any patch error; the sum saturates.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Two numbers overflow only when their signs agree, so the sign of b tells which limit was
    // passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Dividing by a span very close to zero can give infinity, which is reported as no value.
std::optional<double> finiteOrNone(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// The total rises before the range check, so pictures outside the kept minutes still count there.
// Minutes skipped by the resize stay at 0: window 0 followed by window 3 leaves four entries.
void CamTestAccumulator::DistinctCounter::count(int64_t window) {
    ++total;
    if (window < 0 || window >= maxMinuteWindows) return;
    const auto k = static_cast<size_t>(window);
    if (perWindow.size() < k + 1) perWindow.resize(k + 1, 0);
    ++perWindow[k];
}

void CamTestAccumulator::markSessionStart(double epochMs) {
    if (usableTime(epochMs)) sessionStart_ = epochMs;
}

void CamTestAccumulator::addPlaceholderMatch(double value) {
    if (!std::isfinite(value)) return;
    lowestPlaceholderMatch_ = lowestPlaceholderMatch_ ? std::min(*lowestPlaceholderMatch_, value) : value;
}

void CamTestAccumulator::addState(const std::optional<std::string>& raw, double epochMs) {
    if (!usableTime(epochMs)) return;
    CamTestStateEntry entry;
    entry.epochMs = epochMs;
    entry.raw = raw;
    // Tells only that text was present; text that fails to parse is still recorded as readable,
    // without the parsed fields.
    entry.readable = raw.has_value();
    if (raw) {
        if (auto parsed = CameraState::parse(*raw)) {
            entry.watchers = parsed->watchers;
            entry.sinkClients = parsed->sinkClients;
            entry.heartbeat = parsed->heartbeat;
        }
    }
    state_.push_back(std::move(entry));
}

// A frame with an unusable arrival time is refused before any state changes, so it doesn't even
// count as delivered.
void CamTestAccumulator::add(const FrameObservation& o, uint64_t hash, double ptsSeconds, double a, uint32_t nowMs) {
    if (!usableTime(a)) return;
    ++deliveredFrames_;
    classes_.count(o.frameClass);
    addArrival(a);

    // Compared with the frame just before, not the highest so far: 5, 3, 4 counts one step back.
    if (lastPts_ && ptsSeconds < *lastPts_) ++ptsBackwards_;
    lastPts_ = ptsSeconds;

    // Only a change of class adds an entry, so each one marks the start of a stretch.
    if (!lastClass_ || *lastClass_ != o.frameClass) {
        timeline_.push_back({a, o.frameClass});
        lastClass_ = o.frameClass;
    }
    if (!firstLiveArrival_ && (o.frameClass == FrameClass::strip || o.frameClass == FrameClass::other))
        firstLiveArrival_ = a;

    // Both times are within 2^53, so the minute index fits easily.
    const double sinceFirst = a - *firstArrival_;
    // An arrival at 59,999 ms after the first falls in window 0, one at 60,000 in window 1. If the
    // clock stepped back behind the first arrival, the frame goes to window 0.
    const int64_t window = sinceFirst > 0 ? static_cast<int64_t>(sinceFirst / windowMs) : 0;

    // Only neighbours are compared, so the hashes A, B, A count as three distinct pictures.
    if (!lastHash_ || *lastHash_ != hash) byHash_.count(window);
    lastHash_ = hash;

    if (o.frameClass == FrameClass::block && o.blockIndex) addBlock(*o.blockIndex, a);
    if (o.frameClass == FrameClass::strip) addStrip(o, nowMs, window);

    if (o.contentRect) {
        const PixelRect& r = o.contentRect.value();
        ++contentRects_[std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
                        std::to_string(r.h)];
    }
}

void CamTestAccumulator::addArrival(double a) {
    if (!lastArrival_) {
        firstArrival_ = a;
    } else {
        const double gap = a - *lastArrival_;
        largestGap_ = largestGap_ ? std::max(*largestGap_, gap) : gap;
        // A gap of exactly the threshold is not counted.
        if (gap > gapThresholdMs) ++gapsOver100ms_;
    }
    lastArrival_ = a;
}

void CamTestAccumulator::addStrip(const FrameObservation& o, uint32_t nowMs, int64_t window) {
    if (o.stripMismatch) ++stripMismatches_;
    if (o.patchError) {
        const int64_t e = *o.patchError;
        patchErrorMax_ = patchErrorMax_ ? std::max(*patchErrorMax_, e) : e;
        patchErrorSum_ = saturatingAdd(patchErrorSum_, e);
        ++patchErrorCount_;
    }
    if (o.quadrantsOK) {
        ++quadrantsChecked_;
        if (!*o.quadrantsOK) ++quadrantsFailed_;
    }
    std::optional<uint32_t> latency;
    if (o.ms && *o.ms != 0) {  // a stamp of 0 means the sender gave none
        // Unsigned subtraction survives the clock's wrap: a stamp of 4294967290 read at 10 gives
        // 16 ms.
        latency = static_cast<uint32_t>(nowMs - *o.ms);
        endToEnd_.push_back(*latency);
    }
    // Only the first strip frame can set the age; if it carries no stamp, the age stays empty for
    // the whole run.
    if (!sawStrip_) {
        sawStrip_ = true;
        if (latency) firstStripAge_ = static_cast<double>(*latency);
    }
    if (o.seq) {
        const uint32_t seq = *o.seq;
        // A repeated number is the same picture again. Going from 10 to 13 adds one gap, however
        // many numbers were skipped.
        if (!lastSeq_ || *lastSeq_ != seq) {
            bySequence_.count(window);
            // Modulo 2^32, so numbering may wrap; a step back is no gap.
            if (lastSeq_ && static_cast<int32_t>(seq - *lastSeq_) >= 2) ++sequenceGaps_;
        }
        lastSeq_ = seq;
    }
}

// A freeze runs from a block index's first arrival to the arrival of the next different index.
// Index 4 at 1000 and 1040, then index 5 at 1500, makes 500 ms. Frames of other classes in between
// don't end the run.
void CamTestAccumulator::addBlock(int64_t index, double arrival) {
    blockIndices_.insert(index);
    if (!blockRun_) {
        blockRun_ = BlockRun{index, arrival, arrival};
    } else if (blockRun_->index != index) {
        const double freeze = arrival - blockRun_->start;
        blockMaxFreeze_ = blockMaxFreeze_ ? std::max(*blockMaxFreeze_, freeze) : freeze;
        blockRun_ = BlockRun{index, arrival, arrival};
    }
    blockRun_->last = arrival;
}

// Gives pictures per second for each whole minute; the unfinished last one is dropped, so 150,000
// ms yields two windows. Minutes past the end of perWindow had no new picture and report 0. A
// count of 1500 becomes 25.
std::vector<double> CamTestAccumulator::fullWindows(const DistinctCounter& counter, double spanMs) const {
    if (!(spanMs >= windowMs)) return {};
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(spanMs / windowMs), maxMinuteWindows);
    std::vector<double> windows;
    windows.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        const int64_t count = k < counter.perWindow.size() ? counter.perWindow[k] : 0;
        windows.push_back(static_cast<double>(count) / 60.0);
    }
    return windows;
}

std::optional<CamTestEndToEnd> CamTestAccumulator::endToEndSummary() const {
    if (endToEnd_.empty()) return std::nullopt;
    // Sorts a copy, leaving the samples in arrival order.
    std::vector<uint32_t> sorted = endToEnd_;
    std::sort(sorted.begin(), sorted.end());
    const auto n = static_cast<double>(sorted.size());
    // Nearest rank, positions counted from 1.
    auto rank = [&](double p) {
        // With ten samples, 0.5 picks the 5th and 0.95 rounds 9.5 up to the 10th.
        const auto position = std::max<size_t>(1, static_cast<size_t>(std::ceil(p * n)));
        return static_cast<double>(sorted[std::min(position, sorted.size()) - 1]);
    };
    return CamTestEndToEnd{rank(0.5), rank(0.95), static_cast<double>(sorted.back())};
}

CamTestReport CamTestAccumulator::report() const {
    CamTestReport r;
    r.schema = CamTestReport::currentSchema;
    r.seconds = seconds_;

    const double span = firstArrival_ && lastArrival_ ? *lastArrival_ - *firstArrival_ : 0;
    // Sequence numbers decide only when strip frames outnumber the "other" class; a tie falls to
    // hashes.
    const bool bySequence = classes_.strip > classes_.other;
    const DistinctCounter& counter = bySequence ? bySequence_ : byHash_;
    if (deliveredFrames_ > 0) r.distinctBy = bySequence ? "sequence" : "hash";
    r.distinctFrames = counter.total;

    const auto windows = fullWindows(counter, span);
    if (span > 0) {
        const double s = span / 1000;
        // Frames bound one interval fewer than their number: 31 frames over 1000 ms are 30 per
        // second.
        r.deliveredFps = finiteOrNone(static_cast<double>(deliveredFrames_ - 1) / s);
        r.distinctFps = finiteOrNone(static_cast<double>(counter.total) / s);
    }
    if (!windows.empty()) {
        r.distinctFpsWindows60s = windows;
        r.distinctFpsMinWindow60s = *std::min_element(windows.begin(), windows.end());
    }

    if (patchErrorCount_ > 0)
        r.patchErrorMean = static_cast<double>(patchErrorSum_) / static_cast<double>(patchErrorCount_);
    r.patchErrorMax = patchErrorMax_;
    r.endToEndMs = endToEndSummary();

    // Both need a marked session start, and turn negative if the frame arrived before that mark.
    if (firstArrival_ && sessionStart_) r.firstFrameMs = *firstArrival_ - *sessionStart_;
    if (firstLiveArrival_ && sessionStart_) r.firstLiveMs = *firstLiveArrival_ - *sessionStart_;

    r.quadrants.result = quadrantsChecked_ == 0 ? "na" : quadrantsFailed_ > 0 ? "fail" : "pass";
    r.quadrants.checked = quadrantsChecked_;
    r.quadrants.failed = quadrantsFailed_;

    // The last run was never closed by a different index, so its length so far is weighed in here.
    // A single block frame gives 0 rather than no value.
    if (blockRun_)
        r.blockMaxFreezeMs = std::max(blockMaxFreeze_.value_or(0), blockRun_->last - blockRun_->start);
    else
        r.blockMaxFreezeMs = blockMaxFreeze_;
    // The set makes the list ascending and free of duplicates.
    if (!blockIndices_.empty()) r.blockIndicesSeen = std::vector<int64_t>(blockIndices_.begin(), blockIndices_.end());

    if (!timeline_.empty()) r.timeline = timeline_;
    if (!state_.empty()) r.state = state_;
    r.contentRects = contentRects_;

    r.deliveredFrames = deliveredFrames_;
    r.largestGapMs = largestGap_;
    r.gapsOver100ms = gapsOver100ms_;
    r.ptsBackwardsCount = ptsBackwards_;
    r.sequenceGaps = sequenceGaps_;
    r.stripFrames = classes_.strip;
    r.stripMismatches = stripMismatches_;
    r.firstStripAgeMs = firstStripAge_;
    r.placeholderMatch = lowestPlaceholderMatch_;
    r.classes = classes_;
    return r;
}

}  // namespace mirola
