#pragma once
// A log line that sums up counts since the line before it: at most one
// every `least` seconds, and only when something was counted, so each thing
// counted is told once. The counts never go back; one that did started
// again from nothing (a new counter), and is the new base.
#include <functional>
#include <optional>
#include <utility>

namespace mirola::log {

template <class Counts>
class SummedLine {
public:
    using Since = std::function<Counts(const Counts& now, const Counts& before)>;
    using Any = std::function<bool(const Counts&)>;

    SummedLine(double least, Since since, Any any) : least_(least), since_(std::move(since)), any_(std::move(any)) {}

    // totals: the counts now; now: seconds on a steady clock. What was
    // counted since the last line and over how many seconds, when a line is
    // due (the last one `least` seconds old, or none logged yet); what is
    // not told yet waits for the next line.
    std::optional<std::pair<Counts, double>> due(const Counts& totals, double now) {
        if (!firstLook_) firstLook_ = now;
        const Counts counted = since_(totals, told_);
        if (!any_(counted)) {
            told_ = totals;
            return std::nullopt;
        }
        if (lastLine_ && now - *lastLine_ < least_) return std::nullopt;
        const double from = lastLine_.value_or(*firstLook_);
        lastLine_ = now;
        told_ = totals;
        return std::make_pair(counted, now - from);
    }
    // Whether something counted is not told yet.
    bool owes(const Counts& totals) const { return any_(since_(totals, told_)); }

private:
    double least_;
    Since since_;
    Any any_;
    Counts told_{};
    std::optional<double> lastLine_;
    std::optional<double> firstLook_;  // when no line was logged yet
};

}  // namespace mirola::log
