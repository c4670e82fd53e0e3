#pragma once
// A one-time signal that waiters wait on with a time-out: each waiter is
// answered exactly once, true when the signal fired first, false when its
// time ran out first.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Queue.h"

namespace mirola {

class FinishSignal {
public:
    // From any thread.
    void fire();
    // `resume` runs on `queue`.
    void wait(const std::shared_ptr<Queue>& queue, double timeout, std::function<void(bool)> resume);
    bool fired() const;

private:
    struct Waiter;
    mutable std::mutex lock_;
    bool fired_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mirola
