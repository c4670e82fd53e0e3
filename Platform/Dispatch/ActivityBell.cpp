#include "Platform/Dispatch/ActivityBell.h"

#include <algorithm>

namespace mirola {

ActivityBell& ActivityBell::shared() {
    static ActivityBell* bell = new ActivityBell();  // rung from threads that may outlive main
    return *bell;
}

void ActivityBell::ring() {
    // Sequentially consistent with the store in await(): either this load
    // sees the waiter, or the waiter's reads (made after await) see what the
    // ringer changed before ringing.
    if (!waiting_.load()) return;
    std::vector<std::weak_ptr<Signal>> waiters;
    {
        std::lock_guard g(lock_);
        waiters.swap(waiters_);
        waiting_.store(false);
    }
    for (auto& weak : waiters)
        if (auto signal = weak.lock()) signal->raise();
}

void ActivityBell::await(const std::shared_ptr<Signal>& signal) {
    if (!signal) return;
    std::lock_guard g(lock_);
    const bool known = std::any_of(waiters_.begin(), waiters_.end(),
                                   [&](const std::weak_ptr<Signal>& w) { return w.lock() == signal; });
    if (!known) waiters_.push_back(signal);
    waiting_.store(true);
}

void ActivityBell::forget(const std::shared_ptr<Signal>& signal) {
    std::lock_guard g(lock_);
    std::erase_if(waiters_, [&](const std::weak_ptr<Signal>& w) {
        auto s = w.lock();
        return !s || s == signal;
    });
    waiting_.store(!waiters_.empty());
}

}  // namespace mirola
