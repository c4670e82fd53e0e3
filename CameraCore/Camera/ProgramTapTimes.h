#pragma once
// The time each program picture handed to the recording tap carries: when
// the newest phone picture it was made from came in, where the cameras' own
// copies of a take place that picture too, however late the composer ran
// (a busy computer composes late, and the tick hands a picture composed in
// between on a tick later still). A tick with nothing newly composed hands
// the last picture again, moved on by the time since it was last handed;
// while a newer picture is on its way into the program (its decode runs
// longer than a tick), only just after the last, so that the newer one
// still lands at its own time. A take's file keeps a picture only after the
// one before it, so a time never goes back nor repeats; and none lies
// before the tap was set, when the take began. A plain value: its owner
// serialises every call.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace mirola {

class ProgramTapTimes {
public:
    // The least step from one picture's time to the next.
    static constexpr double step = 0.001;

    // A tap set at `at`: times start there afresh.
    void restart(double at) {
        from_ = at;
        last_.reset();
    }

    // The time of the picture of `composition` (a number that changes with
    // every composed picture), made from pictures the newest of which came
    // in at `madeFrom`, handed over at `now`; `newerComing` while a newer
    // picture is being decoded or waits to be composed.
    double time(uint64_t composition, double madeFrom, double now, bool newerComing = false) {
        double at = std::max(madeFrom, from_);
        if (last_) {
            if (composition == last_->composition) at = newerComing ? last_->at : last_->at + (now - last_->handed);
            at = std::max(at, last_->at + step);
        }
        last_ = Last{composition, at, now};
        return at;
    }

private:
    struct Last {
        uint64_t composition = 0;
        double at = 0;
        double handed = 0;
    };
    double from_ = -std::numeric_limits<double>::infinity();
    std::optional<Last> last_;
};

}  // namespace mirola
