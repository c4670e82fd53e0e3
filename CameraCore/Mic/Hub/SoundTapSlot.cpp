/*
 * Hands the tap out as a shared pointer copied under the lock, so a tap already taken stays alive
 * while setTap swaps in another. Setting a tap runs the onTapping hook first; clearing it does
 * not.
 */
#include "CameraCore/Mic/Hub/SoundTapSlot.h"

#include <utility>

namespace mirola {

std::shared_ptr<const SoundTapSlot::Tap> SoundTapSlot::tap() const {
    std::lock_guard lock(lock_);
    return stored_;
}

void SoundTapSlot::setOnTapping(std::function<void()> onTapping) {
    auto next = onTapping ? std::make_shared<const std::function<void()>>(std::move(onTapping)) : nullptr;
    std::lock_guard lock(lock_);
    onTapping_ = std::move(next);
}

void SoundTapSlot::setTap(Tap tap) {
    auto next = tap ? std::make_shared<const Tap>(std::move(tap)) : nullptr;
    if (next) {
        std::shared_ptr<const std::function<void()>> before;
        {
            std::lock_guard lock(lock_);
            before = onTapping_;
        }
        // Called with the lock released, so the hook can itself call tap(), which takes this lock.
        if (before) (*before)();
    }
    std::shared_ptr<const Tap> old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(stored_, std::move(next));
    }
    // The old tap is released outside the lock: its captures may be heavy.
}

}  // namespace mirola
