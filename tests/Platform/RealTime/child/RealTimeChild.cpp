// Raises two threads of its own as the app's sound threads are raised, and
// prints how the first was granted, its policy and priority, the process's
// RLIMIT_RTTIME and how often the log said that neither way worked:
//   <kernel|realtimeKit|refused> <policy> <priority> <rttime> <said>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/RealTime/RealTime.h"

using namespace mirola;

int main() {
    log::CaptureLines lines;
    realtime::Granted granted = realtime::Granted::refused;
    int policy = -1;
    sched_param param{};
    std::thread first([&] {
        granted = realtime::raiseThisThread(realtime::soundPriority);
        pthread_getschedparam(pthread_self(), &policy, &param);
    });
    first.join();
    std::thread second([] { realtime::raiseThisThread(realtime::soundPriority); });
    second.join();
    rlimit rttime{};
    getrlimit(RLIMIT_RTTIME, &rttime);
    const char* how = granted == realtime::Granted::kernel ? "kernel"
                      : granted == realtime::Granted::realtimeKit ? "realtimeKit"
                                                                  : "refused";
    std::printf("%s %d %d %lld %zu\n", how, policy & ~SCHED_RESET_ON_FORK, param.sched_priority,
                rttime.rlim_cur == RLIM_INFINITY ? -1LL : static_cast<long long>(rttime.rlim_cur),
                lines.count("sound threads run at normal priority"));
    return 0;
}
