// Raises two threads of its own as the app's sound threads are raised, and
// prints how the first was granted, its policy and priority, the process's
// RLIMIT_RTTIME (soft, hard), how often the log said that neither way
// worked and how often that something did not answer in time, then how
// long each raise took:
//   <kernel|realtimeKit|refused> <policy> <priority> <soft> <hard> <said> <late>
//   took <first ms> <second ms>
// With "spin MS" the first thread then runs MS milliseconds without a pause
// and a third line tells its policy after that and how many threads dropped
// at the limit (a process the kernel killed prints nothing):
//   spun <policy> <drops>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/RealTime/RealTime.h"

using namespace mirola;
using Clock = std::chrono::steady_clock;

namespace {

long long micros(rlim_t value) { return value == RLIM_INFINITY ? -1LL : static_cast<long long>(value); }

// From the kernel: glibc answers pthread_getschedparam from what it saw last.
int policyHere() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

}  // namespace

int main(int argc, char** argv) {
    const int spinMs = argc == 3 && std::strcmp(argv[1], "spin") == 0 ? std::atoi(argv[2]) : 0;
    log::CaptureLines lines;
    realtime::Granted granted = realtime::Granted::refused;
    int policy = -1, afterSpin = -1;
    sched_param param{};
    double firstMs = 0, secondMs = 0;
    std::thread first([&] {
        const auto start = Clock::now();
        granted = realtime::raiseThisThread(realtime::soundPriority);
        firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        pthread_getschedparam(pthread_self(), &policy, &param);
        if (spinMs > 0) {
            // No blocking call in here: only the clock, read through the vDSO.
            const auto until = Clock::now() + std::chrono::milliseconds(spinMs);
            while (Clock::now() < until) {
            }
            afterSpin = policyHere();
        }
    });
    first.join();
    std::thread second([&] {
        const auto start = Clock::now();
        realtime::raiseThisThread(realtime::soundPriority);
        secondMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });
    second.join();
    rlimit rttime{};
    getrlimit(RLIMIT_RTTIME, &rttime);
    const char* how = granted == realtime::Granted::kernel        ? "kernel"
                      : granted == realtime::Granted::realtimeKit ? "realtimeKit"
                                                                  : "refused";
    std::printf("%s %d %d %lld %lld %zu %zu\n", how, policy & ~SCHED_RESET_ON_FORK, param.sched_priority,
                micros(rttime.rlim_cur), micros(rttime.rlim_max), lines.count("sound threads run at normal priority"),
                lines.count("did not answer within"));
    std::printf("took %.0f %.0f\n", firstMs, secondMs);
    if (spinMs > 0) std::printf("spun %d %llu\n", afterSpin, static_cast<unsigned long long>(realtime::dropsAtLimit()));
    return 0;
}
