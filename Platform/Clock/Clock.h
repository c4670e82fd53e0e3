#pragma once
// Time bases. Components never read a clock directly: they take one of these
// as an injected function so tests can drive time.
#include <functional>

namespace mirola {

// Seconds as a double.
using ClockFn = std::function<double()>;

// The shared time base of pictures, sound, takes and the camera extension:
// CLOCK_BOOTTIME seconds (keeps counting through suspend, same in every process).
struct CameraClock {
    static double now();
};

namespace clocks {
double uptime();  // CLOCK_MONOTONIC seconds ("system uptime")
double wall();    // seconds since 1970-01-01 UTC
inline ClockFn camera() { return [] { return CameraClock::now(); }; }
inline ClockFn monotonic() { return [] { return uptime(); }; }
inline ClockFn wallClock() { return [] { return wall(); }; }
}  // namespace clocks

}  // namespace mirola
