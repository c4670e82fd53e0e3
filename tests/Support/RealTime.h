#pragma once
// Whether this process may run threads at real-time priority, and the
// scheduling policy of the calling thread: for checking that the threads
// that keep audio time ask for it.
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace mirola::test {

// A thread of its own tries, so the caller's stays as it is.
inline bool realTimeAllowed() {
    bool allowed = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return allowed;
}

// From the kernel (glibc answers pthread_getschedparam from what it saw
// last, and gives a new thread its starter's), without SCHED_RESET_ON_FORK,
// which both ways of raising a thread set.
inline int policyHere() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

}  // namespace mirola::test
