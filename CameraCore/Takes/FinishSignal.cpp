/*
 * Lets fire() and a time-out task race to answer each waiter on its own queue, with the waiter's
 * taken flag letting the first one through.
 */
#include "CameraCore/Takes/FinishSignal.h"

#include <atomic>
#include <cmath>

namespace mirola {

struct FinishSignal::Waiter {
    std::atomic<bool> taken{false};
    // Weak: the time-out task that holds this waiter sits in that queue.
    std::weak_ptr<Queue> queue;
    std::function<void(bool)> resume;

    void answer(bool fired) {
        if (taken.exchange(true)) return;
        auto target = queue.lock();
        auto run = std::move(resume);
        if (target) target->async([run = std::move(run), fired] { run(fired); });
    }
};

void FinishSignal::fire() {
    std::vector<std::shared_ptr<Waiter>> waiting;
    {
        std::lock_guard guard(lock_);
        fired_ = true;
        waiting.swap(waiters_);
    }
    for (auto& w : waiting) w->answer(true);
}

bool FinishSignal::fired() const {
    std::lock_guard guard(lock_);
    return fired_;
}

void FinishSignal::wait(const std::shared_ptr<Queue>& queue, double timeout, std::function<void(bool)> resume) {
    auto waiter = std::make_shared<Waiter>();
    waiter->queue = queue;
    waiter->resume = std::move(resume);
    {
        std::lock_guard guard(lock_);
        if (!fired_) waiters_.push_back(waiter);
    }
    // fire() may have answered this waiter since the lock was released; the flag then makes this
    // second answer do nothing.
    if (fired()) {
        waiter->answer(true);
        return;
    }
    // An infinite or NaN time-out sets no timer, so only fire() can answer. A negative one counts
    // as 0.
    if (std::isfinite(timeout)) queue->asyncAfter(std::max(0.0, timeout), [waiter] { waiter->answer(false); });
}

}  // namespace mirola
