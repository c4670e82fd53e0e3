#pragma once
// Notices that the computer woke from sleep: the boot-time clock counts the
// time asleep and the monotonic clock does not, so their gap grows by the
// length of each sleep. The gap is looked at each time the kernel says the
// wall clock jumped (a timerfd armed with TFD_TIMER_CANCEL_ON_SET is
// cancelled on every clock set and on every resume), so nothing runs in
// between; where no such descriptor can be made it is looked at on a
// repeating timer instead.
#include <functional>
#include <memory>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class FdSource;
class SerialQueue;

class WakeWatch : public std::enable_shared_from_this<WakeWatch> {
    struct Pass {};

public:
    static constexpr double checkInterval = 2.0;
    // A shorter growth is clock noise, not a sleep.
    static constexpr double minimumSleep = 1.0;

    static bool woke(double previousGap, double currentGap) { return currentGap - previousGap >= minimumSleep; }

    // Looks when the clock jumps; polls every checkInterval when the kernel
    // cannot tell.
    static std::shared_ptr<WakeWatch> start(std::shared_ptr<SerialQueue> queue, ClockFn bootTime, ClockFn monotonic,
                                            std::function<void()> onWake);
    // Looks every checkInterval on any queue.
    static std::shared_ptr<WakeWatch> polling(std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic,
                                              std::function<void()> onWake);
    WakeWatch(Pass, std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic, std::function<void()> onWake);
    ~WakeWatch();

    // Whether it waits for the kernel's word rather than polling.
    bool onClockJumps() const { return jumps_ != nullptr; }
    // What a jump of the clock does (queue only): looks at the gap once.
    void clockJumped();

private:
    void check();
    void poll();
    bool armJumps();
    double gap() const { return bootTime_() - monotonic_(); }

    const std::shared_ptr<Queue> queue_;
    const ClockFn bootTime_;
    const ClockFn monotonic_;
    const std::function<void()> onWake_;
    std::shared_ptr<TimerSource> timer_;
    int jumpFd_ = -1;
    std::shared_ptr<FdSource> jumps_;
    double lastGap_ = 0;  // queue only
};

}  // namespace mirola
