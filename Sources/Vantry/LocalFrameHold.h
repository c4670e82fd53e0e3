#pragma once
// Pictures waiting out a lip-sync delay, oldest first.
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace mirola {

template <typename Frame>
class LocalFrameHold {
public:
    void push(Frame frame, double capturedAt, double holdMs) {
        entries_.emplace_back(capturedAt + holdMs / 1000.0, std::move(frame));
    }
    // The leading pictures due at `now`, oldest first; stops at the first
    // that is not due, so a shorter hold never overtakes an earlier picture.
    std::vector<Frame> due(double now) {
        std::vector<Frame> out;
        while (!entries_.empty() && entries_.front().first <= now) {
            out.push_back(std::move(entries_.front().second));
            entries_.pop_front();
        }
        return out;
    }
    void removeAll() { entries_.clear(); }
    size_t count() const { return entries_.size(); }

private:
    std::deque<std::pair<double, Frame>> entries_;
};

}  // namespace mirola
