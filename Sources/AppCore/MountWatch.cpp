/*
 * Switches between two ways of being called: a timer while sending_ says true, and the bell's
 * signal while it says false. Both handlers run look, which refreshes first and then picks the way
 * for the next call.
 */
#include "Sources/AppCore/MountWatch.h"

namespace mirola {

std::shared_ptr<MountWatch> MountWatch::start(std::shared_ptr<Queue> queue, std::function<bool()> sending,
                                              std::function<void()> refresh, ActivityBell& bell) {
    auto watch = std::make_shared<MountWatch>(Pass{}, std::move(queue), std::move(sending), std::move(refresh), bell);
    // The watch owns the timer and the signal, so a strong pointer in their handlers would keep it
    // alive for ever.
    std::weak_ptr<MountWatch> weak = watch;
    watch->timer_ = watch->queue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->look();
    });
    watch->wake_ = watch->queue_->makeSignal([weak] {
        if (auto self = weak.lock()) self->look();
    });
    watch->wake_->raise();
    return watch;
}

MountWatch::MountWatch(Pass, std::shared_ptr<Queue> queue, std::function<bool()> sending,
                       std::function<void()> refresh, ActivityBell& bell)
    : queue_(std::move(queue)), sending_(std::move(sending)), refresh_(std::move(refresh)), bell_(bell) {}

MountWatch::~MountWatch() {
    if (wake_) {
        bell_.forget(wake_);
        wake_->cancel();
    }
    if (timer_) timer_->cancel();
}

void MountWatch::look() {
    // Told of the next picture before looking, so none is missed.
    bell_.await(wake_);
    refresh_();
    if (sending_()) {
        bell_.forget(wake_);
        // A look that the signal woke leaves an already armed timer on its beat.
        if (!timer_->isArmed()) timer_->scheduleOnBeat(interval);
    } else {
        timer_->park();
    }
}

}  // namespace mirola
