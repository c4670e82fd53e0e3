// Raises two threads of its own as the app's sound threads are raised, and
// prints how the first was granted, its policy and priority, the process's
// RLIMIT_RTTIME (soft, hard), how often the log said that neither way
// worked and how often that something did not answer in time, then how
// long each raise took:
//   <kernel|realtimeKit|refused> <policy> <priority> <soft> <hard> <said> <late>
//   took <first ms> <second ms>
// With "spin MS [N [together]]" N threads (one by default, the first of them
// the one above) are raised, then run MS milliseconds of CPU time without a pause, one
// after another, or with "together" all at once on one CPU, and a third line
// tells how many threads dropped at the limit, the process's RLIMIT_RTTIME
// after that and each thread's policy after its run (a process the kernel
// killed prints nothing):
//   spun <drops> <soft> <hard> <policy>...
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/RealTime/RealTime.h"

using namespace mirola;
using Clock = std::chrono::steady_clock;

namespace {

long long micros(rlim_t value) { return value == RLIM_INFINITY ? -1LL : static_cast<long long>(value); }

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

// From the kernel: glibc answers pthread_getschedparam from what it saw last.
int policyHere() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

}  // namespace

int main(int argc, char** argv) {
    const bool spin = argc >= 3 && std::strcmp(argv[1], "spin") == 0;
    const int spinMs = spin ? std::atoi(argv[2]) : 0;
    const int spinners = spin ? (argc >= 4 ? std::atoi(argv[3]) : 1) : 0;
    const bool together = spin && argc >= 5 && std::strcmp(argv[4], "together") == 0;
    if (together) {
        // The CPU it runs on now, for every thread it starts from here: one
        // runs, the others wait their turn at the same priority.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    log::CaptureLines lines;
    realtime::Granted granted = realtime::Granted::refused;
    int policy = -1;
    sched_param param{};
    double firstMs = 0, secondMs = 0;

    // Every spinner is raised before the first one runs: the app's sound
    // threads are raised at their start, long before one of them overruns.
    std::mutex m;
    std::condition_variable changed;
    int raised = 0, turn = -1;
    std::vector<int> afterSpin(size_t(spinners), -1);
    auto spinInTurn = [&](int i) {
        {
            std::unique_lock lock(m);
            ++raised;
            changed.notify_all();
            changed.wait(lock, [&] { return together ? turn >= 0 : turn == i; });
        }
        // Its own CPU time, which is what the limit counts: threads that
        // share a CPU each run that long. Reading it never sleeps.
        const double until = threadCpuMs() + spinMs;
        while (threadCpuMs() < until) {
        }
        afterSpin[size_t(i)] = policyHere();
        if (together) return;
        std::lock_guard lock(m);
        ++turn;
        changed.notify_all();
    };

    std::thread first([&] {
        const auto start = Clock::now();
        granted = realtime::raiseThisThread(realtime::soundPriority);
        firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        pthread_getschedparam(pthread_self(), &policy, &param);
        if (spinners > 0) spinInTurn(0);
    });
    std::vector<std::thread> others;
    for (int i = 1; i < spinners; ++i) {
        others.emplace_back([&, i] {
            realtime::raiseThisThread(realtime::soundPriority);
            spinInTurn(i);
        });
    }
    if (spinners > 0) {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return raised == spinners; });
        turn = 0;
        changed.notify_all();
    }
    first.join();
    for (auto& t : others) t.join();
    // Read before the next raise, which sets the margin again on its own.
    rlimit afterSpins{};
    getrlimit(RLIMIT_RTTIME, &afterSpins);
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
    if (spinners > 0) {
        std::printf("spun %llu %lld %lld", static_cast<unsigned long long>(realtime::dropsAtLimit()),
                    micros(afterSpins.rlim_cur), micros(afterSpins.rlim_max));
        for (int p : afterSpin) std::printf(" %d", p);
        std::printf("\n");
    }
    return 0;
}
