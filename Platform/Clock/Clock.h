#pragma once
// Time bases. Components never read a clock directly: they take one of these
// as an injected function so tests can drive time.
#include <cstdint>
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
// How many times this process was continued after a stop (SIGSTOP, a
// debugger, Ctrl-Z), counted from the first call. Every thread stood still
// then, however busy one of them looked across the stop.
uint64_t timesContinued();
inline std::function<uint64_t()> continued() { return [] { return timesContinued(); }; }
}  // namespace clocks

}  // namespace mirola
