#include "Sources/AppCore/WakeWatch.h"

#include "Platform/Log/Log.h"

namespace mirola {

std::shared_ptr<WakeWatch> WakeWatch::start(std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic,
                                            std::function<void()> onWake) {
    auto watch = std::make_shared<WakeWatch>(Pass{}, std::move(queue), std::move(bootTime), std::move(monotonic),
                                             std::move(onWake));
    std::weak_ptr<WakeWatch> weak = watch;
    watch->lastGap_ = watch->gap();
    watch->timer_ = watch->queue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->check();
    });
    watch->timer_->schedule(checkInterval, checkInterval);
    return watch;
}

WakeWatch::WakeWatch(Pass, std::shared_ptr<Queue> queue, ClockFn bootTime, ClockFn monotonic, std::function<void()> onWake)
    : queue_(std::move(queue)), bootTime_(std::move(bootTime)), monotonic_(std::move(monotonic)), onWake_(std::move(onWake)) {}

WakeWatch::~WakeWatch() {
    if (timer_) timer_->cancel();
}

void WakeWatch::check() {
    double now = gap();
    bool wokeUp = woke(lastGap_, now);
    lastGap_ = now;
    if (!wokeUp) return;
    log::info("Mirola: the computer woke from sleep");
    onWake_();
}

}  // namespace mirola
