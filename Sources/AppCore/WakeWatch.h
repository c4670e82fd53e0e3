#pragma once
// Notices that the computer woke from sleep: the boot-time clock counts the
// time asleep and the monotonic clock does not, so their gap grows by the
// length of each sleep. Checked on a repeating timer.
#include <functional>
#include <memory>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class WakeWatch : public std::enable_shared_from_this<WakeWatch> {
    struct Pass {};

public:
    static constexpr double checkInterval = 2.0;
    // A shorter growth is clock noise, not a sleep.
    static constexpr double minimumSleep = 1.0;

    static bool woke(double previousGap, double currentGap) { return currentGap - previousGap >= minimumSleep; }

    static std::shared_ptr<WakeWatch> start(std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic,
                                            std::function<void()> onWake);
    WakeWatch(Pass, std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic, std::function<void()> onWake);
    ~WakeWatch();

private:
    void check();
    double gap() const { return bootTime_() - monotonic_(); }

    const std::shared_ptr<Queue> queue_;
    const ClockFn bootTime_;
    const ClockFn monotonic_;
    const std::function<void()> onWake_;
    std::shared_ptr<TimerSource> timer_;
    double lastGap_ = 0;  // queue only
};

}  // namespace mirola
