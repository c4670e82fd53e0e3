#pragma once
// Keeps the memory of the phone's mounts learning while a phone sends
// pictures: a look at the last picture's mount every 2.5 s then, and none
// while no phone sends (the first picture that comes wakes it through the
// activity bell).
#include <functional>
#include <memory>

#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class MountWatch : public std::enable_shared_from_this<MountWatch> {
    struct Pass {};

public:
    static constexpr double interval = 2.5;

    // Looks once at once, on `queue`; `sending` and `refresh` run there.
    static std::shared_ptr<MountWatch> start(std::shared_ptr<Queue> queue, std::function<bool()> sending,
                                             std::function<void()> refresh, ActivityBell& bell);
    MountWatch(Pass, std::shared_ptr<Queue> queue, std::function<bool()> sending, std::function<void()> refresh,
               ActivityBell& bell);
    ~MountWatch();
    MountWatch(const MountWatch&) = delete;
    MountWatch& operator=(const MountWatch&) = delete;

    // Queue: true while it waits for a picture instead of the clock.
    bool waiting() const { return !timer_->isArmed(); }

private:
    void look();

    const std::shared_ptr<Queue> queue_;
    const std::function<bool()> sending_;
    const std::function<void()> refresh_;
    ActivityBell& bell_;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<Signal> wake_;
};

}  // namespace mirola
