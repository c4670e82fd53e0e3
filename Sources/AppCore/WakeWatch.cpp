/*
 * Tells its owner, through a callback, that the computer has slept. Each check takes a fresh gap()
 * reading, has woke() compare it with the last one kept, and runs onWake_ if that says so. Checks
 * are set off by a timerfd that the kernel cancels when the wall clock jumps or, where that cannot
 * be had, by a repeating timer. A watch can move from the first way to the second while running,
 * but not back.
 */
#include "Sources/AppCore/WakeWatch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"

namespace mirola {

std::shared_ptr<WakeWatch> WakeWatch::start(std::shared_ptr<SerialQueue> queue, ClockFn bootTime, ClockFn monotonic,
                                            std::function<void()> onWake) {
    auto watch = std::make_shared<WakeWatch>(Pass{}, queue, std::move(bootTime), std::move(monotonic),
                                             std::move(onWake));
    // Read before either trigger is set up, so the first check has something to compare with.
    watch->lastGap_ = watch->gap();
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0) {
        watch->jumpFd_ = fd;
        // The watch owns the source, so a strong pointer in its handler would keep the watch alive
        // for good.
        std::weak_ptr<WakeWatch> weak = watch;
        watch->jumps_ = FdSource::create(
            queue, fd, FdSource::Kind::read,
            [weak] {
                if (auto self = weak.lock()) self->clockJumped();
            },
            [fd] { ::close(fd); });
        // Without a source no cancel handler exists to close the descriptor, so it is closed here.
        if (!watch->jumps_) {
            ::close(fd);
        } else if (watch->armJumps()) {
            return watch;
        }
        watch->jumpFd_ = -1;
        watch->jumps_.reset();  // closes the descriptor
    }
    log::info("Mirola: the kernel does not report clock jumps here; looking for sleeps every 2 s");
    watch->poll();
    return watch;
}

std::shared_ptr<WakeWatch> WakeWatch::polling(std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic,
                                              std::function<void()> onWake) {
    auto watch = std::make_shared<WakeWatch>(Pass{}, std::move(queue), std::move(bootTime), std::move(monotonic),
                                             std::move(onWake));
    watch->lastGap_ = watch->gap();
    watch->poll();
    return watch;
}

WakeWatch::WakeWatch(Pass, std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic, std::function<void()> onWake)
    : queue_(std::move(queue)), bootTime_(std::move(bootTime)), monotonic_(std::move(monotonic)), onWake_(std::move(onWake)) {}

WakeWatch::~WakeWatch() {
    if (timer_) timer_->cancel();
    // Closes the descriptor on the queue once no handler can run.
    if (jumps_) jumps_->cancel();
}

// A timer on the wall clock far in the future that never fires: only its
// cancellation, when the clock's distance from the monotonic one changes,
// makes the descriptor readable. Armed again after each cancellation.
bool WakeWatch::armJumps() {
    itimerspec far{};
    far.it_value.tv_sec = std::numeric_limits<time_t>::max();
    // Linux honours cancel-on-set only for an absolute timer on a real-time clock.
    return ::timerfd_settime(jumpFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

void WakeWatch::clockJumped() {
    if (jumpFd_ >= 0) {
        uint64_t expirations = 0;
        // ECANCELED on a jump; the read also clears the readable state.
        while (::read(jumpFd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
        if (!armJumps()) {
            log::error("Mirola: the clock jump watch could not be armed again; looking for sleeps every 2 s");
            jumps_->cancel();
            jumps_.reset();
            jumpFd_ = -1;
            poll();
        }
    }
    // A jump may also be somebody setting the clock, so the gap decides. This runs after a failed
    // re-arm too, or the jump just reported would wait for the timer.
    check();
}

void WakeWatch::poll() {
    timer_ = queue_->makeTimer([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->check();
    });
    timer_->schedule(checkInterval, checkInterval);
}

void WakeWatch::check() {
    double now = gap();
    bool wokeUp = woke(lastGap_, now);
    // Stored whatever the outcome, so one sleep is not measured again at the next check.
    lastGap_ = now;
    if (!wokeUp) return;
    log::info("Mirola: the computer woke from sleep");
    onWake_();
}

}  // namespace mirola
