#pragma once
// Word that something came in from outside (a phone's picture, datagram or
// request, a cable, a camera plugged in) for pollers that stop while nothing
// is connected. A poller asks to be told before it reads what it watches, so
// an arrival after its reads always reaches it; every place that takes such
// an arrival rings. Ringing costs one atomic load while nobody waits, so the
// receiving paths ring for every arrival, except the microphone's: it rings
// when a phone's sound comes, not for each of its hundred datagrams a second
// (what polls while a phone is heard needs no bell, and a poller waiting for
// pictures would wake for every one).
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Queue.h"

namespace mirola {

class ActivityBell {
public:
    // The process's bell: what the app's receivers ring.
    static ActivityBell& shared();

    // Any thread: raises every signal waiting, once.
    void ring();
    // The signal is raised at the first ring after this call (and then no
    // more until it waits again).
    void await(const std::shared_ptr<Signal>& signal);
    // Stops waiting (a poller that keeps running on its own).
    void forget(const std::shared_ptr<Signal>& signal);
    bool waiting() const { return waiting_.load(); }

private:
    std::atomic<bool> waiting_{false};
    std::mutex lock_;
    std::vector<std::weak_ptr<Signal>> waiters_;
};

}  // namespace mirola
