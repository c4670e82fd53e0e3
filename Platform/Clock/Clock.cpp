#include "Platform/Clock/Clock.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>

namespace mirola {

namespace {
double seconds(clockid_t id) {
    timespec ts{};
    // These clocks exist on every Linux we run on; a failure leaves ts at zero.
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
std::atomic<uint64_t> continues{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counted in a signal handler");

void onContinue(int) { continues.fetch_add(1, std::memory_order_relaxed); }

bool watchContinues() {
    struct sigaction action {};
    action.sa_handler = onContinue;
    sigemptyset(&action.sa_mask);
    // Calls that restart go on as if nothing came; the continue itself
    // already ends some waits early without a handler.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGCONT, &action, nullptr) == 0;
}
}  // namespace

double CameraClock::now() { return seconds(CLOCK_BOOTTIME); }

namespace clocks {
double uptime() { return seconds(CLOCK_MONOTONIC); }
double wall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
uint64_t timesContinued() {
    static const bool watching = watchContinues();
    (void)watching;
    return continues.load(std::memory_order_relaxed);
}
}  // namespace clocks

}  // namespace mirola
