#pragma once
// The lip-sync delay line of one virtual camera: pictures wait here so they
// meet the sound, which the microphone road holds back by its playout delay.
// The delay glides slowly so a change never makes pictures jump in time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace mirola {

template <typename Picture>
class PictureHold {
public:
    static constexpr double glidePerSecond = 0.01;
    static constexpr double maxTarget = 0.4;
    // Longer gaps are a new start: the hold takes the target at once.
    static constexpr double jumpAfterGap = 1.0;

    // NaN reads as no delay.
    static double clampTarget(double seconds) {
        if (!(seconds > 0)) return 0;
        return std::min(seconds, maxTarget);
    }

    // The delay wanted for a microphone playout delay: none while no call
    // uses the phone's microphone, else the playout delay and a margin.
    static double target(double playoutDelay, bool micInUse) {
        if (!micInUse) return 0;
        const double delay = playoutDelay > 0 ? playoutDelay : 0;
        return std::min(delay + 0.1, maxTarget);
    }

    void setTarget(double seconds) { target_ = clampTarget(seconds); }

    // Queues a picture finished at `at` and gives the time it is due.
    double push(Picture picture, double at) {
        if (!lastAt_) {
            hold_ = target_;
        } else {
            const double gap = std::max(at - *lastAt_, 0.0);
            if (gap > jumpAfterGap || std::isnan(gap)) {
                hold_ = target_;
            } else if (hold_ < target_) {
                hold_ = std::min(hold_ + gap * glidePerSecond, target_);
            } else {
                hold_ = std::max(hold_ - gap * glidePerSecond, target_);
            }
        }
        lastAt_ = at;
        const double due = at + hold_;
        waiting_.push_back(Waiting{due, std::move(picture)});
        return due;
    }

    // The newest picture that is due; older due ones are skipped.
    std::optional<Picture> take(double now) {
        size_t dueCount = 0;
        while (dueCount < waiting_.size() && !(waiting_[dueCount].due > now)) ++dueCount;
        if (dueCount == 0) return std::nullopt;
        Picture out = std::move(waiting_[dueCount - 1].picture);
        skipped_ += int64_t(dueCount - 1);
        waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(dueCount));
        return out;
    }

    bool isIdle() const { return waiting_.empty() && hold_ == 0 && target_ == 0; }
    bool isEmpty() const { return waiting_.empty(); }
    void settle() { hold_ = target_; }
    std::optional<double> nextDue() const {
        if (waiting_.empty()) return std::nullopt;
        return waiting_.front().due;
    }

    double hold() const { return hold_; }
    double target() const { return target_; }
    std::optional<double> lastAt() const { return lastAt_; }
    int64_t skipped() const { return skipped_; }
    size_t waitingCount() const { return waiting_.size(); }

private:
    struct Waiting {
        double due = 0;
        Picture picture;
    };
    double hold_ = 0;
    double target_ = 0;
    std::optional<double> lastAt_;
    std::deque<Waiting> waiting_;
    int64_t skipped_ = 0;
};

}  // namespace mirola
