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

inline int policyHere() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

}  // namespace mirola::test
