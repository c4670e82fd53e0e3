#include "Platform/Clock/Clock.h"

#include <time.h>

#include <chrono>

namespace mirola {

namespace {
double seconds(clockid_t id) {
    timespec ts{};
    // These clocks exist on every Linux we run on; a failure leaves ts at zero.
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double CameraClock::now() { return seconds(CLOCK_BOOTTIME); }

namespace clocks {
double uptime() { return seconds(CLOCK_MONOTONIC); }
double wall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace clocks

}  // namespace mirola
